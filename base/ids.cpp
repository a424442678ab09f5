#include "base/ids.hpp"

#include <sodium.h>
#include <uuid/uuid.h>

#include <vector>

#include "base/hash.hpp"

namespace brelin {

std::string new_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

std::string new_moxalt_id() {
    return "moxalt-" + new_uuid();
}

std::string random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> buffer(bytes);
    randombytes_buf(buffer.data(), buffer.size());
    return hex_lower(std::span<const std::uint8_t>(buffer));
}

}  // namespace brelin
