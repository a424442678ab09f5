#pragma once
// The program's version and platform, kept once per process for the headers of the server client's requests.
// Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace brelin {

inline constexpr std::string_view kClientVersion = "0.9.3";

struct ClientInfo {
    std::string version;  // kClientVersion
    std::string os;       // "linux x86_64": the operating system and the processor, one space between
};

// Keeps {kClientVersion, os} unless a record is already kept: the first call wins.
void set_client_info(std::string os);

// The kept record; none before set_client_info.
std::optional<ClientInfo> client_info();

// This machine's platform text: "linux" and the processor's name from uname ("linux x86_64").
std::string platform_text();

}  // namespace brelin
