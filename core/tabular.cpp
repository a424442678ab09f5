/*
 * Turns CSV text and workbook sheets into SQLite databases. read_tables picks a reader by the
 * file's extension and fills Table objects, whose first row later gives the column names.
 * save_tables passes the non-empty ones to write_database, which fills a temporary file that takes
 * the destination's name once it is complete. import_attached_sheets joins both halves for
 * attached files and answers a note with the tables made or the reasons for failure. Saves to one
 * destination share a lock, held from the clean-up of old temporary files to the final move.
 */
#include "core/tabular.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/file.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/text/ascii_case.hpp"
#include "store/sqlite/db.hpp"

namespace brelin {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotData = "Only CSV and Excel files can become a database.";
constexpr std::string_view kNoData = "The file has no data.";

// Cuts at either kind of slash, so a name that came from a Windows path loses its folders too.
std::string_view last_component(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The position of the last "." that starts an extension, or npos ("x", ".csv").
std::size_t extension_dot(std::string_view component) {
    const std::size_t dot = component.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

// In lower case and without the dot: "data/Report.XLSX" gives "xlsx", while ".csv" and "notes"
// give an empty text.
std::string extension_of(std::string_view name) {
    const std::string_view component = last_component(name);
    const std::size_t dot = extension_dot(component);
    std::string ext;
    if (dot == std::string_view::npos) return ext;
    for (char c : component.substr(dot + 1)) ext += ascii_lower(c);
    return ext;
}

// Empty, or only Unicode white space.
bool blank(std::string_view text) {
    // A quick way out: one ASCII byte that is not white space settles it without decoding. What
    // remains may still hold white space outside ASCII, which takes the decoded check.
    for (unsigned char c : text) {
        if (c < 0x80 && c != ' ' && (c < '\t' || c > '\r')) return false;
    }
    for (char32_t c : utf8_decode(text))
        if (!is_white_space(c)) return false;
    return true;
}

// Each byte is its own code point, so this cannot fail. Bytes from 0x80 up take two bytes in
// UTF-8; the reserve allows for an eighth of them, and the text grows if there are more.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char c : bytes) utf8_append(out, c);
    return out;
}

// UTF-16 text (after its byte order mark) as UTF-8; a lone surrogate and an odd last byte become U+FFFD.
std::expected<std::string, std::string> utf16_to_utf8(std::string_view bytes, bool big_endian) {
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto first = static_cast<unsigned char>(bytes[2 * i]);
        const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
        units[i] = static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
    }
    if (bytes.size() % 2 != 0) units.push_back(u'\uFFFD');
    std::string out;
    if (units.empty()) return out;
    // ICU counts in int32_t, and the buffer below has three bytes per unit, so the limit is a
    // third of that type's range.
    if (units.size() > static_cast<std::size_t>(INT32_MAX / 3))
        return std::unexpected(std::string("the file is too large."));
    // Three bytes per unit are enough: a single unit needs at most three, and a surrogate pair
    // needs four for its two units.
    out.resize(units.size() * 3);
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = 0;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(),
                       static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
    // A result that fills the buffer exactly leaves no room for a final NUL; ICU reports that as a
    // warning, which does not count as a failure here.
    if (U_FAILURE(status)) return std::unexpected(std::string(u_errorName(status)));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Counts the candidates in the first line, including any inside quotes, and takes the most
// frequent.
char choose_delimiter(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    char choice = ',';
    std::size_t best = 0;
    for (char candidate : {',', ';', '\t', '|'}) {
        const auto count = static_cast<std::size_t>(std::count(line.begin(), line.end(), candidate));
        // With ">=" a tie goes to the later candidate: "a;b,c" has one of each and is split at
        // ";". A first line with none of the four ends with "|", so commas further down stay
        // inside the values.
        if (count >= best) {
            best = count;
            choice = candidate;
        }
    }
    return choice;
}

std::string too_many_cells(std::uint64_t limit) {
    return fmt::format("it holds more than {} values.", limit);
}

// The CSV dialect: double quotes around a field, "" for a quote inside one, no escape character and no
// comments; a record ends at LF, CR or CR LF; fields keep their spaces. A quote inside an unquoted field, and
// text after a closing quote, are kept as they stand.
std::expected<void, std::string> parse_csv(std::string_view text, char delimiter, Table& table,
                                           std::uint64_t max_cells) {
    std::string field;
    std::uint32_t column = 0;
    bool quoted = false;      // inside quotes
    bool was_quoted = false;  // the field began with a quote
    // A blank field adds no cell but still moves the column on, so later fields keep their place:
    // "a,,b" makes cells in columns 0 and 2 and a row of width 3.
    auto end_field = [&] {
        if (!blank(field)) table.add(column, std::string_view(field));
        field.clear();
        ++column;
        was_quoted = false;
    };
    // A record whose fields are all blank leaves no row, because end_row ignores a row without
    // cells.
    auto end_record = [&] {
        end_field();
        table.end_row(column);
        column = 0;
    };
    bool pending = false;  // something of a record has been read
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                // Two quotes inside quotes stand for one and are consumed together: "say ""hi"""
                // within its outer quotes becomes say "hi". A single quote ends the quoted part.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == delimiter) {
            end_field();
            pending = true;
        } else if (c == '\n' || c == '\r') {
            // An empty line has nothing pending and is passed over without touching the table.
            if (pending || !field.empty() || column > 0) end_record();
            pending = false;
            // CR LF is one line end; its LF is skipped here.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '"' && field.empty() && !was_quoted) {
            quoted = true;
            was_quoted = true;
            pending = true;
        } else {
            field += c;
            pending = true;
        }
        // Checked while parsing, so an oversized file is given up early. Characters inside quotes
        // skip this check, but no cell is added until their field ends.
        if (table.cell_count() > max_cells) return std::unexpected(too_many_cells(max_cells));
    }
    // Otherwise one missing quote would quietly turn the rest of the file into a single field.
    if (quoted) return std::unexpected(std::string("a quoted field is not closed at the end of the file."));
    // The last record often has no line end behind it. Its cells are added after the loop, hence
    // the second check of the limit.
    if (pending || !field.empty() || column > 0) end_record();
    if (table.cell_count() > max_cells) return std::unexpected(too_many_cells(max_cells));
    return {};
}

bool number_char(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Takes text as a number only when nothing but white space and one leading "+" is lost. "42" is an
// integer, "1e5" and "2.50" are reals; "1-2" and "12 kg" are not numbers. An integer too large for
// 64 bits becomes a real, and a real out of range stays text.
std::variant<std::monostate, std::int64_t, double> text_number(std::string_view text) {
    text = trim_white(text);
    std::string_view rest = text;
    while (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
    // A leading zero marks a code, not a quantity: "007" and "-012" stay text so that their zeros
    // survive, while "0" and "0.5" go on.
    if (rest.size() > 1 && rest.front() == '0' && rest[1] != '.') return {};
    bool digit = false;
    for (char c : text) {
        if (!number_char(c)) return {};
        digit = digit || (c >= '0' && c <= '9');
    }
    // Signs, dots and an "e" alone, such as "-" or "e", are words or placeholders.
    if (!digit) return {};
    std::string_view unsigned_text = text;
    // from_chars does not accept a leading "+", so one is taken off first.
    if (!unsigned_text.empty() && unsigned_text.front() == '+') unsigned_text.remove_prefix(1);
    const char* end = unsigned_text.data() + unsigned_text.size();
    std::int64_t integer = 0;
    if (!unsigned_text.empty() && unsigned_text.front() != '+') {
        auto [p, ec] = std::from_chars(unsigned_text.data(), end, integer);
        // Both parses must reach the end of the text; "1.5" stops the integer parse at the dot and
        // is then read as a real.
        if (ec == std::errc() && p == end) return integer;
        double real = 0;
        auto [q, ec2] = std::from_chars(unsigned_text.data(), end, real);
        if (ec2 == std::errc() && q == end) return real;
    }
    return {};
}

// A header cell's text: text as it is, integers in decimal, reals in the shortest fixed form, null as "".
std::string header_text(const CellValue& value) {
    if (const auto* text = std::get_if<std::string_view>(&value)) return std::string(*text);
    if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
    if (const auto* real = std::get_if<double>(&value)) {
        // Large enough for any double in fixed form: the largest finite value has 309 digits
        // before the point, and the smallest ones need over 320 places behind it.
        char buffer[400];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *real, std::chars_format::fixed);
        if (ec == std::errc()) return std::string(buffer, end);
    }
    return {};
}

enum class ColumnType { unset, integer, real, text };

// A column with no values beneath its header is still `unset` and becomes TEXT.
std::string_view type_name(ColumnType type) {
    return type == ColumnType::integer ? "INTEGER" : type == ColumnType::real ? "REAL" : "TEXT";
}

// Closes the connection on every way out. A failed open can still leave a handle that must be
// closed, and closing a null one does nothing.
struct Sqlite {
    sqlite3* db = nullptr;
    ~Sqlite() { sqlite3_close_v2(db); }
    std::string error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
    bool exec(const std::string& sql) const {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
};

// Finalises the statement on every way out; a statement that was never prepared is null, which
// SQLite ignores.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

// Goes over the data rows twice: once to settle each column's type, once to insert. Row 0 holds
// the column names, so the table needs at least one row; save_tables drops those without.
std::expected<TableSummary, std::string> write_table(const Sqlite& db, const Table& table,
                                                     UniqueNames& used_tables) {
    std::uint32_t columns = 0;
    // Rows may differ in width, so the widest one decides. Columns beyond the header row then get
    // fallback names.
    for (std::size_t r = 0; r < table.row_count(); ++r) columns = std::max(columns, table.row_width(r));
    // A table of SQLite holds a limited number of columns; the table is refused with a message rather than
    // with SQLite's own text. A workbook's tables are its sheets; a CSV file's one table is the file.
    const int most_columns = sqlite3_limit(db.db, SQLITE_LIMIT_COLUMN, -1);
    if (columns > static_cast<std::uint32_t>(most_columns)) {
        return std::unexpected(
            fmt::format("The {} \"{}\" has {} columns; a database table can hold at most {}.",
                        table.typed ? "sheet" : "CSV file", table.name, columns, most_columns));
    }
    std::vector<std::string> names;
    UniqueNames used_columns;
    names.reserve(columns);
    for (std::uint32_t c = 0; c < columns; ++c) {
        // The headers "Name", "", "name" become "Name", "column_2" and "name_2": SQLite treats
        // names that differ only in ASCII case as the same column.
        names.push_back(used_columns.add(header_text(table.at(0, c)), fmt::format("column_{}", c + 1)));
    }
    // May differ from the table's own name, so the summary reports this one.
    const std::string name = used_tables.add(table.name, "table");

    // A type only widens, from unset over integer and real to text: 1 and 2.5 make REAL, and one
    // value that is no number makes TEXT for good. Empty cells are not stored and so have no say.
    std::vector<ColumnType> types(columns, ColumnType::unset);
    for (std::size_t r = 1; r < table.row_count(); ++r) {
        for (const Cell& cell : table.row_cells(r)) {
            ColumnType& type = types[cell.column];
            if (type == ColumnType::text) continue;
            const auto number = cell_number(table.value(cell), table.typed);
            if (std::holds_alternative<std::monostate>(number))
                type = ColumnType::text;
            else if (std::holds_alternative<double>(number))
                type = ColumnType::real;
            else if (type != ColumnType::real)
                type = ColumnType::integer;
        }
    }
    std::string definitions;
    std::string marks;
    for (std::uint32_t c = 0; c < columns; ++c) {
        if (c > 0) {
            definitions += ", ";
            marks += ", ";
        }
        definitions += fmt::format("{} {}", quote_identifier(names[c]), type_name(types[c]));
        marks += '?';
    }
    if (!db.exec(fmt::format("CREATE TABLE {} ({})", quote_identifier(name), definitions)))
        return std::unexpected(db.error());
    Statement insert;
    const std::string sql = fmt::format("INSERT INTO {} VALUES ({})", quote_identifier(name), marks);
    if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &insert.stmt, nullptr) != SQLITE_OK)
        return std::unexpected(db.error());
    for (std::size_t r = 1; r < table.row_count(); ++r) {
        // A statement must be reset before it takes new values. Clearing the bindings matters as
        // well: cells are sparse, and a column without one would otherwise repeat the previous
        // row's value instead of NULL.
        sqlite3_reset(insert.stmt);
        sqlite3_clear_bindings(insert.stmt);
        for (const Cell& cell : table.row_cells(r)) {
            const int index = static_cast<int>(cell.column) + 1;
            CellValue value = table.value(cell);
            // In a numeric column each text was found to be a number in the first pass and is
            // bound as that number. In a TEXT column the text goes in unchanged, so "5" beside
            // "n/a" is stored as written; a workbook's number there is bound as a number and
            // turned into text by the column's affinity.
            if (types[cell.column] != ColumnType::text) {
                const auto number = cell_number(value, table.typed);
                if (const auto* i = std::get_if<std::int64_t>(&number))
                    value = *i;
                else if (const auto* d = std::get_if<double>(&number))
                    value = *d;
            }
            if (const auto* i = std::get_if<std::int64_t>(&value))
                sqlite3_bind_int64(insert.stmt, index, *i);
            else if (const auto* d = std::get_if<double>(&value))
                sqlite3_bind_double(insert.stmt, index, *d);
            else if (const auto* t = std::get_if<std::string_view>(&value))
                sqlite3_bind_text64(insert.stmt, index, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
        }
        if (sqlite3_step(insert.stmt) != SQLITE_DONE) return std::unexpected(db.error());
    }
    // The header row is not counted.
    return TableSummary{name, columns, static_cast<std::int64_t>(table.row_count() - 1)};
}

// One lock per destination, so that two saves of one name never share the temporary file.
std::shared_ptr<std::mutex> destination_lock(const fs::path& destination) {
    static std::mutex guard;
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    // The returned mutex is locked by the caller after this guard is released, so a long save of
    // one file does not hold up saves of others.
    std::lock_guard lock(guard);
    // The map holds weak references, so a lock lives as long as some save uses it. Dropping the
    // expired ones here keeps the map from growing with each new destination.
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex>& slot = locks[destination.lexically_normal().string()];
    std::shared_ptr<std::mutex> mutex = slot.lock();
    if (!mutex) {
        mutex = std::make_shared<std::mutex>();
        slot = mutex;
    }
    return mutex;
}

// Fills an existing empty file with one table per entry, in the given order. An error returns
// without a rollback, so the caller must delete the file. The connection closes on return, before
// the caller moves the file.
std::expected<std::vector<TableSummary>, std::string> write_database(const std::vector<const Table*>& tables,
                                                                     const fs::path& temp) {
    Sqlite db;
    if (sqlite3_open_v2(temp.c_str(), &db.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
        return std::unexpected(db.error());
    // The file is private until it is whole: no journal is needed, a failure deletes it, and it is synced
    // once before it takes its name.
    if (!db.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF") || !db.exec("BEGIN"))
        return std::unexpected(db.error());
    std::vector<TableSummary> summaries;
    UniqueNames used_tables;
    for (const Table* table : tables) {
        auto summary = TRY(write_table(db, *table, used_tables));
        summaries.push_back(std::move(summary));
    }
    if (!db.exec("COMMIT")) return std::unexpected(db.error());
    return summaries;
}

// Eight hexadecimal digits from the time, the process id and a counter. They are the low 32 bits,
// which the nanosecond clock runs through in about 4.3 seconds, so an id can come up again;
// reserve_attached_name has to check that its name is free.
std::string hex_id() {
    static std::atomic<std::uint64_t> draws{0};
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    std::uint64_t value = static_cast<std::uint64_t>(nanos) ^ static_cast<std::uint64_t>(::getpid());
    // A second draw in the same process moves away from the first, also within one clock tick.
    value += draws.fetch_add(1) * 0x9E3779B9u;
    std::string hex = fmt::format("{:x}", value);
    return hex.size() > 8 ? hex.substr(hex.size() - 8) : hex;
}

// Deletes by age alone, seven days after the last write, whatever an entry is called. Folders are
// not entered, and one that is not empty stays. A missing folder simply gives no entries.
void remove_old_files(const fs::path& folder) {
    std::error_code error;
    const auto limit = fs::file_time_type::clock::now() - std::chrono::seconds(604800);
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        const auto written = it->last_write_time(ignored);
        if (!ignored && written < limit) fs::remove(it->path(), ignored);
    }
}

// Removes the temporary files of databases (".sqlite") in `folder` that `is_leftover` picks, given the name
// of the database each was for and when it was last written.
template <typename Pick>
void remove_unfinished_databases(const fs::path& folder, Pick&& is_leftover) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const auto target = temp_name_target(name);
        std::error_code ignored;
        // Three conditions guard unrelated files: the name must have the form of a temporary file,
        // it must belong to a ".sqlite" target, and it must be a regular file.
        if (!target || !target->ends_with(".sqlite") || !it->is_regular_file(ignored)) continue;
        if (is_leftover(*target, it->last_write_time(ignored))) fs::remove(it->path(), ignored);
    }
}

// Removes what saves that were cut short left in the folder of `destination` (with the destination's lock
// held): the temporary files of this destination, and those of other databases there once they are an hour
// old, when no save can still be writing them. Earlier versions wrote "<name>.sqlite.tmp".
void remove_interrupted_saves(const fs::path& destination) {
    // A bare file name has no parent path, and an empty path cannot be listed.
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    const auto stale = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const std::string own = destination.filename().string();
    remove_unfinished_databases(folder, [&](std::string_view target, fs::file_time_type written) {
        // The lock covers this destination alone. Another database's temporary file may be in use
        // by a running save, so only its age can mark it as left over.
        return target == own || written < stale;
    });
    std::error_code error;
    fs::path legacy = destination;
    // "sales.sqlite" becomes "sales.sqlite.tmp", since only the last extension is replaced.
    legacy.replace_extension(".sqlite.tmp");
    fs::remove(legacy, error);
}

// Creates a new empty "attached-{id}.sqlite" in `folder`, exclusively, and answers its name.
std::expected<std::string, std::string> reserve_attached_name(const fs::path& folder) {
    // O_EXCL makes the check and the creation one step, so two imports cannot get the same name. A
    // taken name leads to a new draw; any other error, such as a missing folder, would not go away
    // and ends the attempts.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = fmt::format("attached-{}.sqlite", hex_id());
        const int fd =
            ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            // The empty file stays behind to hold the name until the finished database replaces
            // it.
            return name;
        }
        if (errno != EEXIST) return std::unexpected(errno_text(errno));
    }
    return std::unexpected(std::string("no free name for the database."));
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

}  // namespace

// Stores numbers in the cell itself and text in one buffer shared by the table, with its offset
// and length in the cell; offsets stay right when the buffer moves. An empty value adds nothing.
// Cells must come in ascending column order within a row, as end_row takes the last one as the
// widest.
void Table::add(std::uint32_t column, CellValue value) {
    Cell cell;
    cell.column = column;
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        cell.kind = Cell::Kind::integer;
        cell.bits = static_cast<std::uint64_t>(*i);
    } else if (const auto* d = std::get_if<double>(&value)) {
        cell.kind = Cell::Kind::real;
        // Keeps the exact bits of the real, which value() turns back without loss.
        cell.bits = std::bit_cast<std::uint64_t>(*d);
    } else if (const auto* t = std::get_if<std::string_view>(&value)) {
        cell.kind = Cell::Kind::text;
        cell.bits = text_.size();
        cell.text_size = static_cast<std::uint32_t>(t->size());
        text_.append(*t);
    } else {
        return;
    }
    cells_.push_back(cell);
}

// Closes the cells added since the last row. A row without any is dropped, so rows are numbered
// without gaps for blank lines. The width counts trailing blank fields: "a,b,," has cells in
// columns 0 and 1 and a width of 4.
void Table::end_row(std::uint32_t width) {
    if (cells_.size() == row_start_) return;
    rows_.push_back({row_start_, std::max(width, cells_.back().column + 1)});
    row_start_ = cells_.size();
}

// Shifts the table left by `first` columns. No cell may lie before `first`, as the unsigned
// subtraction would wrap, and `width` must cover the cells that remain, because it replaces each
// row's own width.
void Table::narrow_columns(std::uint32_t first, std::uint32_t width) {
    for (Cell& cell : cells_) cell.column -= first;
    for (RowRef& row : rows_) row.width = width;
}

// A row ends where the next begins, and the last one ends at `row_start_`, so cells not yet closed
// by end_row do not show. The row must exist; it is not checked here.
std::span<const Cell> Table::row_cells(std::size_t row) const {
    const std::uint64_t end = row + 1 < rows_.size() ? rows_[row + 1].first : row_start_;
    return {cells_.data() + rows_[row].first, static_cast<std::size_t>(end - rows_[row].first)};
}

// Text comes back as a view into the table's buffer: it is valid while the table lives and no
// further text is added.
CellValue Table::value(const Cell& cell) const {
    switch (cell.kind) {
        case Cell::Kind::integer:
            return static_cast<std::int64_t>(cell.bits);
        case Cell::Kind::real:
            return std::bit_cast<double>(cell.bits);
        case Cell::Kind::text:
            return std::string_view(text_).substr(cell.bits, cell.text_size);
    }
    return {};
}

// Searches the row, since blank cells are not stored. A row or column outside the table reads as
// empty, which lets write_table ask for headers past the end of the first row.
CellValue Table::at(std::size_t row, std::uint32_t column) const {
    if (row >= rows_.size()) return {};
    for (const Cell& cell : row_cells(row))
        if (cell.column == column) return value(cell);
    return {};
}

// Goes by the extension alone, in any letter case; the content is first looked at when the file is
// read.
bool is_data_file(std::string_view name) {
    const std::string ext = extension_of(name);
    return ext == "csv" || ext == "xls" || ext == "xlsx" || ext == "xlsm";
}

// Removes only the last extension: "in/sales.2024.csv" gives "sales.2024".
std::string data_file_stem(std::string_view name) {
    const std::string_view component = last_component(name);
    const std::size_t dot = extension_dot(component);
    return std::string(dot == std::string_view::npos ? component : component.substr(0, dot));
}

std::expected<Table, std::string> read_csv_table(std::string_view name, std::string_view bytes,
                                                 const ReadLimits& limits) {
    // Spreadsheet programs write "Unicode text" as UTF-16 with its byte order mark, either way round.
    std::string decoded;
    std::string_view text = bytes;
    const bool little = bytes.starts_with("\xFF\xFE");
    // The byte order mark decides first, because UTF-16 read as single bytes would come out as
    // garbage.
    if (little || bytes.starts_with("\xFE\xFF")) {
        auto utf8 = utf16_to_utf8(bytes.substr(2), !little);
        if (!utf8) return std::unexpected("The CSV file could not be read: " + utf8.error());
        decoded = std::move(*utf8);
        text = decoded;
    } else {
        // The UTF-8 mark is dropped, or it would become part of the first column's name.
        if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
        text = bytes;
        // Bytes that are not valid UTF-8 are taken as Latin-1, which gives every byte a character,
        // so this step cannot fail.
        if (!valid_utf8(bytes)) {
            decoded = latin1_to_utf8(bytes);
            text = decoded;
        }
    }
    // `false` marks the table as untyped: its cells are all text, and numbers are recognised when
    // it is written. The table copies the fields, so `decoded` may end with this function.
    Table table(data_file_stem(name), false);
    if (auto parsed = parse_csv(text, choose_delimiter(text), table, limits.cells); !parsed)
        return std::unexpected("The CSV file could not be read: " + parsed.error());
    return table;
}

std::expected<std::vector<Table>, std::string> read_tables(std::string_view file_name, std::string_view bytes,
                                                           const ReadLimits& limits) {
    const std::string ext = extension_of(file_name);
    if (ext == "csv") {
        auto table = TRY(read_csv_table(file_name, bytes, limits));
        std::vector<Table> tables;
        // Moved in, as an initializer list would copy the whole table.
        tables.push_back(std::move(table));
        return tables;
    }
    if (ext == "xls" || ext == "xlsx" || ext == "xlsm") return read_workbook(bytes, limits);
    return std::unexpected(std::string(kNotData));
}

// In a typed table the text cells are text on purpose, so a workbook's text "42" is not a number
// here, while the same field from a CSV file is.
std::variant<std::monostate, std::int64_t, double> cell_number(const CellValue& value, bool typed) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* t = std::get_if<std::string_view>(&value); t && !typed) return text_number(*t);
    return {};
}

std::string UniqueNames::add(std::string_view text, std::string_view fallback) {
    // Names become SQL identifiers: what is compared here is what a statement will hold.
    std::string base(trim_white(identifier_name(text)));
    if (base.empty()) base = fallback;
    // Names are compared in ASCII lower case but kept as written: "Name", "name", "NAME" become
    // "Name", "name_2", "NAME_3".
    const std::string key = to_ascii_lower(base);
    std::string candidate = base;
    if (taken_.contains(key)) {
        // Counters go on from where the last name of this base stopped: each taken name is passed over at
        // most once, by the one base it can be made from.
        std::uint64_t& counter = next_counter_.try_emplace(key, 2).first->second;
        // A numbered name may already be there as a name of its own: after "a" and "a_2", a second
        // "a" passes over "a_2" and becomes "a_3".
        do {
            candidate = fmt::format("{}_{}", base, counter++);
        } while (taken_.contains(to_ascii_lower(candidate)));
    }
    taken_.insert(to_ascii_lower(candidate));
    return candidate;
}

// Picks such files whatever their age and takes no lock, so it must run only while no save is
// writing in either folder.
void remove_unfinished_saves(const fs::path& folder) {
    for (const fs::path& place : {folder, folder / kAttachedFolder}) {
        remove_unfinished_databases(place, [](std::string_view, fs::file_time_type) { return true; });
    }
}

// Answers one summary per non-empty table, in the order given; import_attached_sheets relies on
// that to match them with their files. An existing database at the destination stays as it is
// until the final move.
std::expected<std::vector<TableSummary>, std::string> save_tables(const std::vector<Table>& tables,
                                                                  const fs::path& destination) {
    std::vector<const Table*> kept;
    for (const Table& table : tables)
        if (table.row_count() > 0) kept.push_back(&table);
    if (kept.empty()) return std::unexpected(std::string(kNoData));

    std::error_code error;
    if (destination.has_parent_path()) {
        fs::create_directories(destination.parent_path(), error);
        if (error) return std::unexpected(error.message());
    }
    const std::shared_ptr<std::mutex> mutex = destination_lock(destination);
    // Declared after `mutex`, so it unlocks before the reference that keeps the mutex alive is
    // dropped. The clean-up below needs it held.
    std::lock_guard lock(*mutex);
    remove_interrupted_saves(destination);
    const fs::path temp = temp_path_beside(destination);
    // Created first with access for the owner alone; SQLite then opens the empty file as a new
    // database and keeps those permissions.
    if (auto made = create_file_if_missing(temp, 0600); !made) return std::unexpected(made.error().text());

    auto summaries = write_database(kept, temp);
    if (!summaries) {
        fs::remove(temp, error);
        return summaries;
    }
    // By now the connection is closed and the file complete, so readers of the destination find
    // either the old database or the whole new one.
    if (auto moved = move_into_place(temp, destination, Durability::file); !moved) {
        fs::remove(temp, error);
        return std::unexpected(
            fmt::format("Could not save {}: {}", destination.string(), moved.error().text()));
    }
    return summaries;
}

// A sheet that cannot be read does not stop the others; it ends up among the problems in the note.
// The answer has an empty database name when nothing could be saved.
AttachedDatabase import_attached_sheets(std::vector<AttachedSheet> sheets, std::vector<std::string> problems,
                                        const fs::path& folder) {
    remove_old_files(folder);
    std::vector<std::string> names;
    for (const AttachedSheet& sheet : sheets) names.push_back(sheet.name);

    std::vector<std::string> own_problems;
    std::vector<Table> tables;
    std::vector<std::string> sources;
    for (AttachedSheet& sheet : sheets) {
        auto read = read_tables(sheet.name, sheet.bytes);
        // Frees the raw bytes now, swapping because clear() may keep the memory, so they do not
        // pile up beside the tables.
        std::string().swap(sheet.bytes);
        if (!read) {
            own_problems.push_back(fmt::format("{}: {}", sheet.name, read.error()));
            continue;
        }
        // save_tables would drop empty tables by itself, but then its summaries would no longer
        // line up with `sources`.
        std::erase_if(*read, [](const Table& table) { return table.row_count() == 0; });
        if (read->empty()) {
            own_problems.push_back(fmt::format("{}: {}", sheet.name, kNoData));
            continue;
        }
        // A lone sheet is better known by its file: "Sheet1" of "sales.xlsx" becomes the table
        // "sales". Several sheets keep their own names.
        if (read->size() == 1) read->front().name = data_file_stem(sheet.name);
        for (Table& table : *read) {
            tables.push_back(std::move(table));
            sources.push_back(sheet.name);
        }
    }

    auto failure = [&](std::vector<std::string> reasons) {
        return AttachedDatabase{
            {},
            fmt::format(
                "\n\n(The user attached these spreadsheets, stored with their files, but they could not be "
                "put in a database: {}. {})",
                join(names, ", "), join(reasons, "; "))};
    };
    if (tables.empty()) {
        std::vector<std::string> reasons = problems;
        reasons.insert(reasons.end(), own_problems.begin(), own_problems.end());
        return failure(std::move(reasons));
    }
    // Starts as an error, so that without a reserved name nothing is saved and the reason passes
    // on to `saved`.
    std::expected<std::string, std::string> name = std::unexpected(std::string());
    if (auto made = create_private_folders(folder); !made)
        name = std::unexpected(made.error().text());
    else
        name = reserve_attached_name(folder);
    std::expected<std::vector<TableSummary>, std::string> saved =
        name ? save_tables(tables, folder / *name) : std::unexpected(name.error());
    if (!saved) {
        std::error_code ignored;
        // Removes the empty file that held the name; save_tables cleans up just its own temporary
        // file.
        if (name) fs::remove(folder / *name, ignored);
        std::vector<std::string> reasons = problems;
        reasons.push_back(saved.error());
        return failure(std::move(reasons));
    }
    std::string note = fmt::format(
        "\n\n(The user attached spreadsheets. Their data is in the SQLite database `{0}`: call sqlite_schema "
        "and "
        "sqlite_query with `database: \"{0}\"`. These calls need no approval. The files are also stored with "
        "the "
        "user's files.)",
        *name);
    // The i-th summary belongs to the i-th source, since both follow the order of `tables`. The
    // table name is taken from the summary, as it may have been changed to be unique.
    for (std::size_t i = 0; i < saved->size(); ++i) {
        const TableSummary& summary = (*saved)[i];
        note += fmt::format("\n- {} \u2192 table \"{}\" ({} columns, {} rows)", sources[i], summary.name,
                            summary.columns, summary.rows);
    }
    own_problems.insert(own_problems.end(), problems.begin(), problems.end());
    if (!own_problems.empty()) note += "\nNot in the database: " + join(own_problems, "; ");
    return {*name, std::move(note)};
}

}  // namespace brelin
