#pragma once
// What the clarifier-login commands share with the page's texts and with their tests.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace brelin {

// The example of the address refusal; the page matches the whole text, so both name the same address.
inline constexpr std::string_view kClarifierAddressRefusal =
    "Enter the address as a web address, e.g. https://clarifier.example.com/v1";

// The typed address as it is kept: white space and every trailing "/" trimmed, then a final "/v1" and the
// "/" before it. Empty when nothing is left.
std::string clarifier_endpoint(std::string_view typed);

// How long `clarifier_login` waits for the test answer: 10 s, shortened by tests. Thread-safe.
void set_clarifier_test_limit(std::chrono::milliseconds limit);

}  // namespace brelin
