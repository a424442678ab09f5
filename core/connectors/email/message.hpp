#pragma once
// Mail messages as the model reads them: the header keys of a summary or a whole message (GMime parses;
// the last occurrence of a header counts), and one whole message with its text, cleaned HTML and
// attachment list.
//
// Thread-safe: each call parses its own copy.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brelin::mail {

// Starts GMime once for the process; every user of it calls this first.
void ensure_gmime();

// subject, from, to, cc, date, message_id of a header section (or a whole message); none when it does not
// parse. Dates keep their own zone ("2024-01-05T10:00:00+05:30").
std::optional<Json> header_fields(std::string_view raw);
// The shape of a message whose header section does not parse: subject, from and to "", date null.
Json unparsed_header_fields();

struct FetchedFlags {
    bool seen = false;
    bool flagged = false;
    bool answered = false;
};

// The result of "email_read_message" from the FETCH's body (none when the server sent none).
std::expected<Json, std::string> read_message_result(const std::optional<std::string>& body,
                                                     const std::string& folder, std::uint32_t uid,
                                                     std::size_t max_chars, FetchedFlags flags);

}  // namespace brelin::mail
