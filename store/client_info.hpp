#pragma once
// The program's version and platform, kept once per process for the headers of the server client's requests.
// Thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "base/version.hpp"

namespace brelin {

struct ClientInfo {
    std::string version;  // kAppVersion
    std::string os;       // "linux x86_64": the operating system and the processor, one space between
};

// Keeps {kAppVersion, os} unless a record is already kept: the first call wins.
void set_client_info(std::string os);

// The kept record; none before set_client_info.
std::optional<ClientInfo> client_info();

// This machine's platform text: "linux" and the processor's name from uname ("linux x86_64").
std::string platform_text();

}  // namespace brelin
