#pragma once
// The model's database operations: database_exists (is a database of that name among the SQLite connector's
// files or in a shared folder) and convert_datafile_to_db (a stored CSV or Excel file made into a database).
// Thin: they hand the work to the databases services (core/databases, app/databases).
//
// Blocking: run on the pool for blocking work. Thread-safe.

#include <expected>
#include <string>

#include "app/tools/sysop/sysop.hpp"
#include "core/json.hpp"

namespace brelin {

struct AppState;

// {"exists", "name", "connector", "folders", "truncated"} and "note" when nothing exists;
// "Give the database's name." for a blank name.
std::expected<Json, std::string> database_exists(const sysop::DatabaseExists& op, AppState& state);
// The conversion's answer: {"name", "path", "tables"}, or {"exists", "name", "suggestion"} when the name is
// taken and `replace` is false.
std::expected<Json, std::string> convert_datafile_to_db(const sysop::ConvertDatafileToDb& op, AppState& state);

}  // namespace brelin
