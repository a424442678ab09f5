#pragma once
// The page that shows an OpenUI program while the model is still writing it: an OpenUI app page with an
// empty program, marked as streaming; the host page sends it the program text as it arrives.
//
// Pure; any thread.

#include <string>
#include <string_view>

namespace brelin::openui {

std::string openui_stream_page(std::string_view title);

}  // namespace brelin::openui
