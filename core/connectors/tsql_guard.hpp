#pragma once
// The checks a statement of the SQL Server query tool passes before it is sent: a scan for statement
// separators, unclosed quotes and comments, and words that write, change settings, run code or steer flow;
// then the envelope that runs it in a transaction always rolled back. SQL Server has no read-only
// transaction, so the scan must see every boundary the server's lexer sees: where a text can be read two
// ways (a line comment broken by a lone carriage return or a Unicode line break; letters glued to a number)
// it scans each reading and refuses when any refuses. Each position is scanned at most once per state, so
// the whole check stays linear in the statement's length.
//
// Thread-safe: pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace brelin {

// None when the statement may run, else the refusal.
std::optional<std::string> check_read_only_tsql(std::string_view statement);
// The batch sent for a query: XACT_ABORT on, the statement inside a transaction, and its rollback.
std::string read_only_envelope(std::string_view statement);

}  // namespace brelin
