#pragma once
// Readers of an app's windows as a Brelin server sends them: `Window`, `Windows` (a missing `tree` is the
// app alone), the layout tree `Node` and `CachedApp`. The layout tree is read by store/windows'
// `node_from_json` (store/windows.hpp), whose depth bound holds here too; any other failure of a tree reads
// as "data did not match any variant of untagged enum Node". Whether a layout adds up is the screen model's
// check, not the reader's. The writers sit in store/windows.
//
// Pure functions; thread-safe.

#include <expected>
#include <string>

#include "core/json.hpp"
#include "store/records.hpp"
#include "store/windows.hpp"

namespace brelin::api {

std::expected<Window, std::string> window_from_json(const Json& value);
std::expected<Windows, std::string> windows_from_json(const Json& value);
std::expected<CachedApp, std::string> cached_app_from_json(const Json& value);

}  // namespace brelin::api
