#pragma once
// The built-in design-system catalogue compiled into the program (generated from core/design-systems.json by
// core/design_systems.cmake). Read-only, any thread.

#include <string_view>

namespace brelin::design {

// The text of core/design-systems.json.
std::string_view embedded_design_systems();

}  // namespace brelin::design
