#pragma once
// Apps that come from other people, sent to the inbox or taken from a group's shelf. They enter the library
// as pages only (provider "shared", which marks them as received), once per page, and bring a picture only
// when it is an image's data address.
//
// Blocking (the Store): run on the pool for blocking work. Thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "store/windows.hpp"

namespace brelin {

class Store;

struct ReceivedApp {
    std::int64_t app_id = 0;
    bool added = false;  // false: the library already held an app with exactly this page
};

// The library's app whose page is exactly `html`, or a new one with `windows`. Store failures give the
// library's text ("no rows" for a missing row); an app added before its windows failed to save stays.
std::expected<ReceivedApp, std::string> receive_app(Store& store, const std::string& request,
                                                    const std::string& title, const std::string& html,
                                                    const Windows& windows);

// Whether a picture from another person may be kept: "data:image/" and at least 11 bytes. A web address is
// never kept, so showing the app's card asks no other server.
bool is_picture_data(std::string_view picture);

}  // namespace brelin
