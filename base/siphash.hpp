#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds) over bytes: the hash Python uses for
// strings and bytes, and the one that tags the synthesiser scripts' addresses. Not a MAC here: the keys are
// given by the caller. Thread-safe.

#include <cstdint>
#include <string_view>

namespace brelin {

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace brelin
