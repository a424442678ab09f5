// Workbooks read into tables: Office Open XML (xlsx, xlsm) and its binary form (xlsb), OpenDocument
// spreadsheets and the Excel 97-2003 format (through FreeXL), told apart by content. Sheets are read with
// libxml2's streaming reader, one node at a time, so a sheet never becomes a tree; only non-empty cells are
// kept.

#include <fcntl.h>
#include <fmt/format.h>
#include <freexl.h>
#include <libxml/xmlreader.h>
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/file.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/tabular.hpp"
#include "core/zip_archive.hpp"

namespace brelin {
namespace {

// The XML of one package, read entry by entry against one budget for the whole workbook.
class Package {
  public:
    Package(std::unique_ptr<ZipArchive> zip, std::uint64_t budget) : zip_(std::move(zip)), budget_(budget) {}
    bool has(std::string_view name) const { return zip_->find(name).has_value(); }
    // The entry's bytes; none when it is missing. Past the budget: the error.
    std::expected<std::optional<std::string>, std::string> read(std::string_view name) {
        // A missing entry is not an error here. The caller decides whether a part may be absent,
        // as shared strings and styles may, or has to exist, as a sheet's part does.
        const auto index = zip_->find(name);
        if (!index) return std::optional<std::string>();
        auto bytes = TRY(zip_->read(*index, budget_));
        // The size is compared before it is subtracted because budget_ is unsigned and would wrap
        // below zero. With 100 bytes left, an entry of 100 bytes passes and leaves 0 for the parts
        // read after it. The message names the whole limit, not what was left of it.
        if (bytes.size() > budget_)
            return std::unexpected(fmt::format("it unpacks to more than {} bytes of XML.", limit_));
        budget_ -= bytes.size();
        return std::optional<std::string>(std::move(bytes));
    }

  private:
    std::unique_ptr<ZipArchive> zip_;
    std::uint64_t budget_;
    // Keeps the starting budget for the error message. It has to stay declared after budget_,
    // since members are initialised in order of declaration and this one reads the other.
    std::uint64_t limit_ = budget_;
};

// A streaming reader over one document held in memory.
class XmlReader {
  public:
    // The reader works on the caller's bytes, so they must stay in place as long as it is used.
    // The library takes the length as an int, hence the cap. XML_PARSE_HUGE lifts the parser's
    // built-in size limits, which leaves the Package budget to bound a document, and
    // XML_PARSE_NONET keeps the parser off the network.
    explicit XmlReader(std::string_view xml)
        : reader_(xmlReaderForMemory(xml.data(),
                                     static_cast<int>(std::min<std::size_t>(xml.size(), INT32_MAX)), nullptr,
                                     nullptr, XML_PARSE_NONET | XML_PARSE_NOENT * 0 | XML_PARSE_HUGE)) {}
    ~XmlReader() {
        if (reader_) xmlFreeTextReader(reader_);
    }
    // Two copies would both free the same libxml2 reader.
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    // The next node; false at the end or on an error (see `failed`). A spreadsheet's parts never declare a
    // document type: one that does is refused rather than read with its entities left out.
    bool next() {
        // A reader that could not be created yields no nodes, and failed() then reports true, so
        // callers need no separate check after construction.
        if (!reader_) return false;
        const int read = xmlTextReaderRead(reader_);
        // libxml2 returns 1 for a node, 0 at the end and a negative number on an error. The last
        // two both end the caller's loop, so failed() is what tells a finished document from a
        // broken one.
        failed_ = read < 0;
        // A document type stands before the root element, so this stops the read before any
        // content has been handed out.
        if (read == 1 && xmlTextReaderNodeType(reader_) == XML_READER_TYPE_DOCUMENT_TYPE) {
            failed_ = doctype_ = true;
            return false;
        }
        return read == 1;
    }
    bool failed() const { return failed_ || !reader_; }
    // Why reading `what` failed.
    std::string error(std::string_view what) const;
    bool start() const { return xmlTextReaderNodeType(reader_) == XML_READER_TYPE_ELEMENT; }
    bool end() const { return xmlTextReaderNodeType(reader_) == XML_READER_TYPE_END_ELEMENT; }
    // An element written as "<c/>" gives a start node but no end node. A loop that sets a flag at
    // the start and clears it at the end must ask this first, or the flag would stay set for the
    // nodes that follow.
    bool empty_element() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }
    // White-space nodes count as text too, so a run that holds just a space between two words is
    // not lost when the runs are joined.
    bool text() const {
        const int type = xmlTextReaderNodeType(reader_);
        return type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
               type == XML_READER_TYPE_CDATA || type == XML_READER_TYPE_WHITESPACE;
    }
    // The start and end nodes of one element have the same depth, which is how the readers below
    // find the end that belongs to a phonetic run or an annotation.
    int depth() const { return xmlTextReaderDepth(reader_); }
    // The local name and the qualified name ("table:table-cell").
    std::string_view local() const { return view(xmlTextReaderConstLocalName(reader_)); }
    std::string_view qualified() const { return view(xmlTextReaderConstName(reader_)); }
    // The view is good until the next call of next(), so text that is needed longer has to be
    // appended to a string first.
    std::string_view value() const { return view(xmlTextReaderConstValue(reader_)); }
    // Absent and empty attributes are told apart: the first gives no value, the second an empty
    // string. Callers supply their defaults with value_or, which therefore apply to the absent
    // case alone.
    std::optional<std::string> attribute(const char* name) const {
        xmlChar* value = xmlTextReaderGetAttribute(reader_, reinterpret_cast<const xmlChar*>(name));
        if (!value) return std::nullopt;
        // libxml2 allocates the value for the caller, so it is copied into a string and then
        // released with the library's own xmlFree.
        std::string out(reinterpret_cast<const char*>(value));
        xmlFree(value);
        return out;
    }

  private:
    static std::string_view view(const xmlChar* text) {
        return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
    }
    xmlTextReaderPtr reader_;
    bool failed_ = false;
    bool doctype_ = false;
};

std::string XmlReader::error(std::string_view what) const {
    if (doctype_) return fmt::format("{}: it declares a document type, which a spreadsheet never has.", what);
    // libxml2 keeps one last error per thread, not per reader. Ask for the text right after the
    // read has failed, before another reader runs. Without a recorded error the message falls back
    // to "malformed XML".
    const xmlError* error = xmlGetLastError();
    std::string text = error && error->message ? std::string(trim_white(error->message)) : "malformed XML";
    return fmt::format("{}: {}", what, text);
}

// Adds a value and checks the budget of cells of the whole read.
struct Sink {
    // One Sink goes through all the sheets of a workbook, so the limit holds for their sum and not
    // for one sheet.
    std::uint64_t limit = kMaxTableCells;
    std::uint64_t cells = 0;
    bool add(Table& table, std::uint32_t column, CellValue value) {
        // Empty cells are neither stored nor counted, so a sheet full of formatted but blank cells
        // costs nothing of the limit.
        if (std::holds_alternative<std::monostate>(value)) return true;
        table.add(column, value);
        // The value is added first and counted afterwards. With a limit of 2, the third value
        // makes cells 3 and the call returns false; the caller then gives up the whole read, so
        // the extra value is never returned.
        return ++cells <= limit;
    }
    std::string too_many() const { return fmt::format("it holds more than {} values.", limit); }
};

CellValue number_value(double number) {
    // Whole numbers become integers, so 3.0 gives 3 while 2.5 stays a real. The bound lies below
    // 2^53, up to which a double holds every whole number exactly. NaN and infinity fail the first
    // comparison and stay reals.
    if (std::fabs(number) < 9e15 && std::trunc(number) == number) return static_cast<std::int64_t>(number);
    return number;
}

// A text cell: null when it holds only white space.
CellValue text_value(std::string_view text) {
    // Trimming serves the test alone: a text with other characters keeps its leading and trailing
    // spaces.
    return trim_white(text).empty() ? CellValue() : CellValue(text);
}

// A date serial of a workbook as text, or the serial as a real when it cannot be placed on the calendar.
std::string serial_text(double serial, bool date1904, bool& placed) {
    using namespace std::chrono;
    // placed is the real result flag. When it stays false the returned text is empty and the
    // caller stores the number instead.
    placed = false;
    if (!std::isfinite(serial)) return {};
    // Day 0 of the 1904 calendar is 1904-01-01, which is 1462 days after the base date used below,
    // 1899-12-30.
    if (date1904) serial += 1462;
    // Excel counts a 29 February 1900 that never was, as serial 60. From 61 on, the base
    // 1899-12-30 is right, and below 60 one day has to be added: serial 1 becomes 2 and gives
    // 1900-01-01, while serial 61 gives 1900-03-01. This follows the 1904 shift, so that those
    // dates are not moved a second time.
    if (serial < 60) serial += 1;
    // Rounding to milliseconds comes before the split into day and time, because the seconds are
    // cut off later. 0.3333333333 of a day is 28799999.997 ms; rounded, it gives 08:00:00 and not
    // 07:59:59.
    const double millis_real = std::round(serial * 86'400'000.0);
    // Years 0 to 9999 only.
    if (millis_real < -693'594.0 * 86'400'000.0 || millis_real > 2'958'465.0 * 86'400'000.0) return {};
    const auto millis = static_cast<std::int64_t>(millis_real);
    const sys_days base = sys_days(year(1899) / December / 30);
    const auto point = time_point<system_clock, milliseconds>(base.time_since_epoch()) + milliseconds(millis);
    // floor goes towards the past also for points before 1970, where a plain cast would round
    // towards zero and leave a negative time of day.
    const sys_days day = floor<days>(point);
    const year_month_day date(day);
    const auto in_day = duration_cast<milliseconds>(point - day).count();
    placed = true;
    std::string text = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    // A date and time at exactly midnight is written as the date alone, the same as a plain date.
    if (in_day == 0) return text;
    const auto seconds = in_day / 1000;
    return text + fmt::format(" {:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::optional<double> parse_double(std::string_view text) {
    text = trim_white(text);
    double value = 0;
    // from_chars does not depend on the locale, so the decimal sign is a point whatever the user's
    // settings. The whole trimmed text must be consumed: "1.5" parses, while "1.5x" and an empty
    // text give no value.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parse_uint(std::string_view text) {
    std::uint32_t value = 0;
    // White space is not trimmed here, and signs, trailing characters and numbers above 32 bits
    // give no value. Callers turn that into their default, or trim first where white space may
    // surround the number.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Columns and rows of a sheet come as they are written; the used range starts at the first used column, so
// the table's columns are shifted to it at the end.
struct SheetRange {
    // With no column seen, first is greater than last, and shifted() recognises an unused sheet by
    // that.
    std::uint32_t first = UINT32_MAX;
    std::uint32_t last = 0;
    void see(std::uint32_t column) {
        first = std::min(first, column);
        last = std::max(last, column);
    }
};

Table shifted(Table&& table, const SheetRange& range) {
    // Columns 1 to 3 in use ask for 3 columns starting at 1. The test also keeps last - first + 1
    // from wrapping when nothing was seen.
    if (range.first <= range.last) table.narrow_columns(range.first, range.last - range.first + 1);
    return std::move(table);
}

// ----- Office Open XML -----

// "B12" gives column 1.
std::optional<std::uint32_t> reference_column(std::string_view reference) {
    // Letters are digits of base 26 that run from 1 to 26, with no zero. "AB12" gives 1 * 26 + 2 =
    // 28, which is column 27 counted from 0. Reading stops at the first character that is not a
    // letter, so the row number plays no part.
    std::uint64_t column = 0;
    std::size_t i = 0;
    for (; i < reference.size(); ++i) {
        const char c = reference[i];
        if (c >= 'A' && c <= 'Z')
            column = column * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
        else if (c >= 'a' && c <= 'z')
            column = column * 26 + static_cast<std::uint64_t>(c - 'a' + 1);
        else
            break;
        // The check stands inside the loop so that a long run of letters is refused before the
        // number can overflow. "XFD" comes to exactly 16384 and is the last column accepted.
        if (column > 16384) return std::nullopt;
    }
    // Without letters there is no column, and column - 1 below would wrap. The sheet reader then
    // falls back to the column after the previous cell.
    if (i == 0) return std::nullopt;
    return static_cast<std::uint32_t>(column - 1);
}

// Whether a number format shows a date or time, and whether it is a duration ("[h]:mm").
struct DateFormat {
    bool date = false;
    bool duration = false;
};

DateFormat custom_format(std::string_view code) {
    // The code is scanned for date letters that are part of the format itself; quoted text,
    // escaped characters and brackets are stepped over. The scan does not stop at the first date
    // letter, because a bracket further on can still mark a duration.
    DateFormat out;
    bool quoted = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (quoted) {
            // Letters between quotes are literal text: the d in 0" days" does not make the format
            // a date.
            quoted = c != '"';
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '\\' || c == '_' || c == '*')
            ++i;
        else if (c == '[') {
            // A bracket that begins with h, m or s counts elapsed time, so "[h]:mm" sets both
            // flags. Others, such as "[Red]", are jumped over whole, or the d in it would be taken
            // for a day. An unclosed bracket ends the scan with what was found so far.
            const std::size_t close = code.find(']', i);
            if (close == std::string_view::npos) break;
            const std::string_view inner = code.substr(i + 1, close - i - 1);
            if (!inner.empty() && (inner[0] == 'h' || inner[0] == 'H' || inner[0] == 'm' || inner[0] == 'M' ||
                                   inner[0] == 's' || inner[0] == 'S'))
                out.date = out.duration = true;
            i = close;
        } else if (c == ';') {
            break;  // the first section decides
        } else if (std::string_view("dDmMyYhHsS").find(c) != std::string_view::npos) {
            out.date = true;
        }
    }
    return out;
}

DateFormat builtin_format(std::uint32_t id) {
    // Built-in formats are known by their id alone. An id outside these ranges is not treated as a
    // date, and 46 is the one that is a duration.
    if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return {true, false};
    if (id == 45 || id == 47) return {true, false};
    if (id == 46) return {true, true};
    return {};
}

struct Styles {
    std::vector<DateFormat> cell_formats;  // by style index
    DateFormat of(std::uint32_t style) const {
        // A style index past the end means no date format, so the cell is read as a plain number.
        return style < cell_formats.size() ? cell_formats[style] : DateFormat{};
    }
};

Styles read_styles(std::string_view xml) {
    Styles styles;
    // Custom formats are gathered on the way and looked up as soon as a cell format names them.
    // One pass is enough because the numFmts element comes before cellXfs in a style sheet.
    std::map<std::uint32_t, DateFormat> custom;
    XmlReader reader(xml);
    // xf elements also occur in cellStyleXfs, which cells do not index. Counting those would shift
    // every style index.
    bool in_cell_xfs = false;
    while (reader.next()) {
        if (reader.start() && reader.local() == "numFmt") {
            auto id = parse_uint(reader.attribute("numFmtId").value_or(""));
            if (id) custom[*id] = custom_format(reader.attribute("formatCode").value_or(""));
        } else if (reader.start() && reader.local() == "cellXfs") {
            in_cell_xfs = !reader.empty_element();
        } else if (reader.end() && reader.local() == "cellXfs") {
            in_cell_xfs = false;
        } else if (in_cell_xfs && reader.start() && reader.local() == "xf") {
            const std::uint32_t id = parse_uint(reader.attribute("numFmtId").value_or("0")).value_or(0);
            const auto found = custom.find(id);
            // An entry is pushed for every xf, whatever its id, since its position in the list is
            // the style index that cells use. A custom format wins over a built-in one with the
            // same id.
            styles.cell_formats.push_back(found != custom.end() ? found->second : builtin_format(id));
        }
    }
    return styles;
}

// The shared strings: each <si>'s text runs joined, phonetic runs left out. All strings in one buffer.
struct SharedStrings {
    std::string text;
    // Offset and length of each string in text. Views would not do while the strings are read,
    // because the buffer may move as it grows.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::string_view at(std::size_t i) const {
        // An index past the end gives an empty text, which text_value turns into an empty cell.
        return i < spans.size() ? std::string_view(text).substr(spans[i].first, spans[i].second) : "";
    }
};

std::expected<SharedStrings, std::string> read_shared_strings(std::string_view xml) {
    SharedStrings strings;
    XmlReader reader(xml);
    std::size_t start = 0;
    // The depth of the open phonetic run, or -1 outside one. While it is set, t elements are not
    // collected.
    int phonetic_depth = -1;
    bool in_t = false;
    while (reader.next()) {
        const std::string_view name = reader.local();
        if (reader.start()) {
            if (name == "si")
                start = strings.text.size();
            else if (name == "rPh" && !reader.empty_element())
                phonetic_depth = reader.depth();
            else if (name == "t" && phonetic_depth < 0)
                in_t = !reader.empty_element();
            // An empty si has no end node, so its span is added here. Leaving it out would shift
            // the index of all strings after it.
            if (name == "si" && reader.empty_element()) strings.spans.emplace_back(start, 0);
        } else if (reader.end()) {
            if (name == "si")
                strings.spans.emplace_back(start, strings.text.size() - start);
            else if (name == "rPh" && reader.depth() == phonetic_depth)
                phonetic_depth = -1;
            else if (name == "t")
                in_t = false;
        } else if (in_t && reader.text()) {
            // The runs of one si go straight into the shared buffer. Runs "ab" and "cd" become
            // "abcd", and the end of the si records one span of length 4.
            strings.text.append(reader.value());
        }
    }
    // Checked after the loop because next() returns false for the end and for an error alike;
    // otherwise a broken file would pass as a shorter list.
    if (reader.failed()) return std::unexpected(reader.error("the shared strings"));
    return strings;
}

struct SheetRef {
    std::string name;
    // Empty when the workbook names a relationship id that was not found.
    std::string path;
};

// "xl/worksheets/sheet1.xml" from the workbook's relationship target.
std::string package_path(std::string_view target) {
    // A target with a leading slash counts from the root of the package, any other from the xl
    // folder. "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" both give
    // "xl/worksheets/sheet1.xml".
    if (target.starts_with('/')) return std::string(target.substr(1));
    std::string path = "xl/";
    path.append(target);
    return path;
}

std::expected<Table, std::string> read_sheet_xml(std::string_view xml, Table table,
                                                 const SharedStrings& strings, const Styles& styles,
                                                 bool date1904, Sink& sink) {
    XmlReader reader(xml);
    SheetRange range;
    // Where a cell without a usable reference goes: one past the previous cell, or column 0 at the
    // start of a row.
    std::uint32_t next_column = 0;
    // The cell being read.
    std::uint32_t column = 0;
    std::string type;
    std::uint32_t style = 0;
    std::string value;
    std::string inline_text;
    bool in_v = false;
    bool in_t = false;
    bool in_cell = false;
    bool in_row = false;
    // Runs at the end of a cell, when its value and inline text are complete, and turns them into
    // one typed value. It returns false once the limit on values is passed.
    auto finish_cell = [&]() -> bool {
        CellValue cell;
        // Declared outside the branch that fills it, so that a view of the text stays valid until
        // the sink has taken the value.
        std::string converted;
        if (type == "s") {
            // For type "s" the v element holds an index into the shared strings and not the text
            // itself. An index that does not parse leaves the cell empty.
            if (auto index = parse_uint(trim_white(value))) cell = text_value(strings.at(*index));
        } else if (type == "inlineStr") {
            cell = text_value(inline_text);
        } else if (type == "str" || type == "d") {
            cell = text_value(value);
        } else if (type == "b") {
            cell = std::int64_t{trim_white(value) == "1" ? 1 : 0};
            // Without this a boolean cell with no value would be stored as 0.
            if (trim_white(value).empty()) cell = {};
        } else if (type == "e") {
            cell = {};
        } else if (auto number = parse_double(value)) {
            const DateFormat format = styles.of(style);
            bool placed = false;
            // Serial 45000 in a date format becomes "2023-03-15". Durations are left out, since a
            // length of time such as 1.5 days has no place on the calendar.
            if (format.date && !format.duration) converted = serial_text(*number, date1904, placed);
            // A date-formatted number that was not placed stays a real even when it is whole;
            // other numbers go through number_value and may become integers.
            if (placed)
                cell = std::string_view(converted);
            else if (format.date)
                cell = *number;
            else
                cell = number_value(*number);
        }
        // Columns are noted just for cells with a value, so blank formatted cells do not widen the
        // used range.
        if (!std::holds_alternative<std::monostate>(cell)) range.see(column);
        return sink.add(table, column, cell);
    };
    while (reader.next()) {
        const std::string_view name = reader.local();
        if (reader.start()) {
            if (name == "row") {
                in_row = !reader.empty_element();
                next_column = 0;
            } else if (name == "c" && in_row) {
                const auto reference = reader.attribute("r");
                column = reference ? reference_column(*reference).value_or(next_column) : next_column;
                // Advanced at the start of the cell and also for empty ones, so that a following
                // cell without a reference still lands in the right column.
                next_column = column + 1;
                type = reader.attribute("t").value_or("n");
                style = parse_uint(reader.attribute("s").value_or("0")).value_or(0);
                // The strings are shared by all cells, so they are cleared here or a cell would
                // begin with the text of the one before.
                value.clear();
                inline_text.clear();
                // An empty c element has no end node and thus never reaches finish_cell; it holds
                // no value to add.
                in_cell = !reader.empty_element();
            } else if (name == "v" && in_cell) {
                in_v = !reader.empty_element();
            } else if (name == "t" && in_cell) {
                in_t = !reader.empty_element();
            }
        } else if (reader.end()) {
            if (name == "c" && in_cell) {
                in_cell = false;
                if (!finish_cell()) return std::unexpected(sink.too_many());
            } else if (name == "row") {
                table.end_row(0);
                in_row = false;
            } else if (name == "v") {
                in_v = false;
            } else if (name == "t") {
                in_t = false;
            }
        } else if (reader.text()) {
            // Text outside v and t, such as that of a formula element, is dropped, so a formula
            // cell gives its stored result. The text may come in several nodes, hence append.
            if (in_v)
                value.append(reader.value());
            else if (in_t)
                inline_text.append(reader.value());
        }
    }
    if (reader.failed()) return std::unexpected(reader.error("the sheet"));
    // The shift waits for the end of the sheet because a later row may still start further to the
    // left.
    return shifted(std::move(table), range);
}

std::expected<std::vector<Table>, std::string> read_xlsx(Package& package, std::uint64_t max_cells) {
    // The caller must have made sure that this part exists, since it is dereferenced below without
    // a test.
    auto workbook = TRY(package.read("xl/workbook.xml"));
    // The relationships are read before the workbook so that each sheet's id can be turned into a
    // path as soon as it is met.
    auto rels = TRY(package.read("xl/_rels/workbook.xml.rels"));
    std::map<std::string, std::string> targets;
    if (rels) {
        XmlReader reader(*rels);
        while (reader.next())
            if (reader.start() && reader.local() == "Relationship")
                targets[reader.attribute("Id").value_or("")] = reader.attribute("Target").value_or("");
    }
    std::vector<SheetRef> sheets;
    bool date1904 = false;
    {
        XmlReader reader(*workbook);
        while (reader.next()) {
            if (!reader.start()) continue;
            if (reader.local() == "workbookPr") {
                const std::string flag = reader.attribute("date1904").value_or("0");
                date1904 = flag == "1" || flag == "true";
            } else if (reader.local() == "sheet") {
                const std::string id = reader.attribute("r:id").value_or("");
                const auto target = targets.find(id);
                sheets.push_back({reader.attribute("name").value_or(""),
                                  target == targets.end() ? std::string() : package_path(target->second)});
            }
        }
        if (reader.failed()) return std::unexpected(reader.error("the workbook"));
    }
    // Cells refer to strings and styles by index, so both are loaded before any sheet. Either part
    // may be missing, which leaves the list empty.
    SharedStrings strings;
    if (auto xml = TRY(package.read("xl/sharedStrings.xml"))) strings = TRY(read_shared_strings(*xml));
    Styles styles;
    if (auto xml = TRY(package.read("xl/styles.xml"))) styles = read_styles(*xml);

    Sink sink{max_cells};
    std::vector<Table> tables;
    for (const SheetRef& sheet : sheets) {
        auto xml = package.read(sheet.path);
        // Two levels of failure: no outer value means the read itself failed, for example on the
        // budget, and no inner value means that the package has no such part. Both end the whole
        // workbook. The messages must begin with "Sheet ", which read_workbook tests for.
        if (!xml)
            return std::unexpected(fmt::format("Sheet {} could not be read: {}", sheet.name, xml.error()));
        if (!*xml)
            return std::unexpected(
                fmt::format("Sheet {} could not be read: its part is missing.", sheet.name));
        auto read = read_sheet_xml(**xml, Table(sheet.name, true), strings, styles, date1904, sink);
        if (!read)
            return std::unexpected(fmt::format("Sheet {} could not be read: {}", sheet.name, read.error()));
        tables.push_back(std::move(*read));
    }
    return tables;
}

// ----- OpenDocument -----

std::expected<std::vector<Table>, std::string> read_ods(Package& package, std::uint64_t max_cells) {
    // All sheets of an OpenDocument file lie in this one part, so a single pass yields all the
    // tables.
    auto content = TRY(package.read("content.xml"));
    if (!content) return std::unexpected(std::string("the package has no content."));
    XmlReader reader(*content);
    Sink sink{max_cells};
    std::vector<Table> tables;
    // Holds a table just between the start and end of a table:table element. Rows and cells met
    // while it is empty are ignored.
    std::optional<Table> table;
    SheetRange range;
    std::uint32_t column = 0;
    std::uint32_t row_repeat = 1;
    // The row being read: its values own their text until the row is written.
    using Owned = std::variant<std::monostate, std::int64_t, double, std::string>;
    // Cells wait here until the end of the row, because a repeated row has to be written several
    // times from one reading.
    std::vector<std::pair<std::uint32_t, Owned>> row;
    // The cell being read.
    std::string cell_text;
    std::string cell_type;
    std::string value_attr;
    std::uint32_t col_repeat = 1;
    bool in_cell = false;
    int paragraphs = 0;
    int annotation_depth = -1;
    // Numbers, booleans, dates and times come from the cell's attribute, not from the displayed
    // text, which is formatted for the reader's eye. Dates and times keep the written form of the
    // attribute. A cell without a type gives no value even if it has text.
    auto finish_cell = [&] {
        Owned value;
        if (cell_type == "float" || cell_type == "percentage" || cell_type == "currency") {
            if (auto number = parse_double(value_attr)) {
                const CellValue cell = number_value(*number);
                if (const auto* i = std::get_if<std::int64_t>(&cell))
                    value = *i;
                else
                    value = std::get<double>(cell);
            }
        } else if (cell_type == "boolean") {
            value = std::int64_t{value_attr == "true" ? 1 : 0};
        } else if (cell_type == "date" || cell_type == "time") {
            if (!value_attr.empty()) value = value_attr;
        } else if (!cell_type.empty() && !trim_white(cell_text).empty()) {
            value = cell_text;
        }
        if (!std::holds_alternative<std::monostate>(value)) {
            // A cell with repeats stands for that many equal neighbours. Repeated at column 2 with
            // a count of 3, it fills columns 2, 3 and 4. An empty one skips this loop and just
            // moves the column on, so wide blank padding costs nothing.
            for (std::uint32_t i = 0; i < col_repeat; ++i) {
                row.emplace_back(column + i, value);
                range.see(column + i);
            }
        }
        column += col_repeat;
    };
    while (reader.next()) {
        const std::string_view name = reader.qualified();
        if (reader.start()) {
            if (name == "table:table") {
                table.emplace(reader.attribute("table:name").value_or(""), true);
                // The used range belongs to one sheet, so it starts afresh here; otherwise the
                // columns of the previous sheet would widen this one.
                range = {};
            } else if (name == "table:table-row" && table) {
                row_repeat =
                    parse_uint(reader.attribute("table:number-rows-repeated").value_or("1")).value_or(1);
                column = 0;
                row.clear();
            } else if ((name == "table:table-cell" || name == "table:covered-table-cell") && table) {
                // The cap is the same 16384 columns the other formats allow and bounds the copies
                // made of one cell. A count that does not parse is taken as 1.
                col_repeat = std::min<std::uint32_t>(
                    parse_uint(reader.attribute("table:number-columns-repeated").value_or("1")).value_or(1),
                    16384);
                cell_type = reader.attribute("office:value-type").value_or("");
                cell_text.clear();
                paragraphs = 0;
                value_attr.clear();
                // The attribute that holds the value depends on the type. Float, percentage and
                // currency share office:value, and a string has none and uses the collected text.
                if (cell_type == "date")
                    value_attr = reader.attribute("office:date-value").value_or("");
                else if (cell_type == "time")
                    value_attr = reader.attribute("office:time-value").value_or("");
                else if (cell_type == "boolean")
                    value_attr = reader.attribute("office:boolean-value").value_or("");
                else if (!cell_type.empty() && cell_type != "string")
                    value_attr = reader.attribute("office:value").value_or("");
                // A cell may carry its whole value in attributes and have no content. It then has
                // no end node, so it must be finished here, or its value and its column would be
                // lost.
                if (reader.empty_element())
                    finish_cell();
                else
                    in_cell = true;
            } else if (in_cell && name == "office:annotation") {
                // The comment attached to a cell sits inside the cell element. While its depth is
                // set, paragraphs and text are passed over so that they do not end up in the
                // value.
                if (!reader.empty_element()) annotation_depth = reader.depth();
            } else if (in_cell && annotation_depth < 0 && name == "text:p") {
                // Paragraphs are joined by a line break and the first gets none before it: "a" and
                // "b" become "a\nb".
                if (paragraphs++ > 0) cell_text += '\n';
            } else if (in_cell && annotation_depth < 0 && name == "text:s") {
                cell_text.append(parse_uint(reader.attribute("text:c").value_or("1")).value_or(1) % 1024,
                                 ' ');
            } else if (in_cell && annotation_depth < 0 && name == "text:tab") {
                cell_text += '\t';
            } else if (in_cell && annotation_depth < 0 && name == "text:line-break") {
                cell_text += '\n';
            }
        } else if (reader.end()) {
            if ((name == "table:table-cell" || name == "table:covered-table-cell") && in_cell) {
                in_cell = false;
                finish_cell();
            } else if (name == "office:annotation" && reader.depth() == annotation_depth) {
                annotation_depth = -1;
            } else if (name == "table:table-row" && table) {
                // A repeated row of values is written once per repeat; a repeated empty row adds nothing.
                const std::uint32_t repeats = row.empty() ? 0 : row_repeat;
                // The repeat count from the file is not capped because the sink ends the loop: a
                // row that gets here has at least one value, so each round uses up part of the
                // limit.
                for (std::uint32_t r = 0; r < repeats; ++r) {
                    for (const auto& [col, value] : row) {
                        CellValue cell;
                        if (const auto* i = std::get_if<std::int64_t>(&value))
                            cell = *i;
                        else if (const auto* d = std::get_if<double>(&value))
                            cell = *d;
                        else if (const auto* t = std::get_if<std::string>(&value))
                            cell = std::string_view(*t);
                        if (!sink.add(*table, col, cell)) return std::unexpected(sink.too_many());
                    }
                    table->end_row(0);
                }
            } else if (name == "table:table" && table) {
                // The end of the sheet is the first point where its used range is known. The reset
                // makes later content count as outside a table until the next one starts.
                tables.push_back(shifted(std::move(*table), range));
                table.reset();
            }
        } else if (in_cell && annotation_depth < 0 && reader.text()) {
            cell_text.append(reader.value());
        }
    }
    if (reader.failed()) return std::unexpected(reader.error("the spreadsheet"));
    return tables;
}

// ----- Binary Office Open XML (.xlsb) -----
//
// The same package as xlsx, with record streams in place of XML. A record is a type (one or two bytes, seven
// bits each, the high bit saying another follows), a size (up to four such bytes) and that many bytes. Only
// the records that carry sheets, strings, number formats and cell values are read; the rest are passed over.

namespace xlsb {

// read_sheet relies on the numbering: the plain and formula cell records run from 1 to 11 without
// a gap, and the rich string at 62 is the one cell record outside that block.
enum Record : std::uint32_t {
    kRowHeader = 0,
    kCellBlank = 1,
    kCellRk = 2,
    kCellError = 3,
    kCellBool = 4,
    kCellReal = 5,
    kCellString = 6,
    kCellSharedString = 7,
    kFormulaString = 8,
    kFormulaNumber = 9,
    kFormulaBool = 10,
    kFormulaError = 11,
    kSharedStringItem = 19,
    kNumberFormat = 44,
    kCellFormat = 47,
    kCellRichString = 62,
    kBeginSheetData = 145,
    kEndSheetData = 146,
    kWorkbookProperties = 153,
    kSheet = 156,
    kBeginCellFormats = 617,
    kEndCellFormats = 618,
};

constexpr std::uint32_t kMaxColumns = 16384;
// Rows and columns are counted from 0, so the greatest valid indices are 1048575 and 16383.
constexpr std::uint32_t kMaxRows = 1048576;

// Reads the fields of one record's bytes; every read is checked against what is left.
class Fields {
  public:
    // Fields are taken from the front in the order of the calls, so a field that is not needed
    // still has to be read to reach the next. The view must outlive the object. Bytes left over at
    // the end of a record are not an error.
    explicit Fields(std::string_view bytes) : bytes_(bytes) {}
    bool u8(std::uint8_t& out) {
        if (bytes_.size() < 1) return false;
        out = static_cast<std::uint8_t>(bytes_[0]);
        bytes_.remove_prefix(1);
        return true;
    }
    bool u16(std::uint16_t& out) {
        std::uint64_t value = 0;
        if (!little(2, value)) return false;
        out = static_cast<std::uint16_t>(value);
        return true;
    }
    bool u32(std::uint32_t& out) {
        std::uint64_t value = 0;
        if (!little(4, value)) return false;
        out = static_cast<std::uint32_t>(value);
        return true;
    }
    bool real(double& out) {
        std::uint64_t value = 0;
        if (!little(8, value)) return false;
        out = std::bit_cast<double>(value);
        return true;
    }
    // A count of UTF-16 code units and the units, as UTF-8 (unpaired surrogates become U+FFFD). A count of
    // 0xFFFFFFFF is the null string where one may be null.
    bool wide_string(std::string& out) {
        out.clear();
        std::uint32_t units = 0;
        if (!u32(units)) return false;
        // The null string is accepted as an empty one.
        if (units == 0xFFFFFFFF) return true;
        // Checked before any unit is read, since unit() has no bounds check of its own. The
        // remaining bytes are halved rather than the count doubled, so a huge count cannot wrap.
        if (units > bytes_.size() / 2) return false;
        for (std::uint32_t i = 0; i < units; ++i) {
            char32_t c = unit(i);
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
                unit(i + 1) <= 0xDFFF) {
                // Two surrogates make one character: D83D and DE00 give 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600. The second unit is skipped so that it is not read again as an
                // unpaired one.
                c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
                ++i;
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                c = 0xFFFD;
            }
            utf8_append(out, c);
        }
        bytes_.remove_prefix(std::size_t{units} * 2);
        return true;
    }

  private:
    bool little(std::size_t size, std::uint64_t& out) {
        if (bytes_.size() < size) return false;
        out = 0;
        // Goes from the last byte to the first because the least significant byte is stored first:
        // the bytes 34 12 give 0x1234.
        for (std::size_t i = size; i-- > 0;) out = out << 8 | static_cast<std::uint8_t>(bytes_[i]);
        bytes_.remove_prefix(size);
        return true;
    }
    char32_t unit(std::size_t i) const {
        return static_cast<char32_t>(static_cast<std::uint8_t>(bytes_[2 * i]) |
                                     static_cast<std::uint8_t>(bytes_[2 * i + 1]) << 8);
    }
    std::string_view bytes_;
};

// The records of one stream, in order.
class Records {
  public:
    explicit Records(std::string_view stream) : rest_(stream) {}
    // The next record; false at the end or when the stream is damaged (see `damaged`).
    bool next(std::uint32_t& type, std::string_view& body) {
        if (rest_.empty()) return false;
        std::uint32_t size = 0;
        // A size larger than the rest of the stream counts as damage, so a body handed out always
        // lies whole within the stream. After false the position may be inside a record, so
        // callers stop there and do not call again.
        if (!varint(2, type) || !varint(4, size) || size > rest_.size()) {
            damaged_ = true;
            return false;
        }
        body = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return true;
    }
    // Has to be asked after the loop, since next() returns false for a clean end and for damage
    // alike.
    bool damaged() const { return damaged_; }

  private:
    bool varint(int most, std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < most; ++i) {
            if (rest_.empty()) return false;
            const auto byte = static_cast<std::uint8_t>(rest_[0]);
            rest_.remove_prefix(1);
            // The lowest seven bits come first. The bytes 99 01 give 0x19 + (1 << 7) = 25 + 128 =
            // 153, the workbook properties record. If the last byte allowed still announces
            // another, the number is refused.
            out |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    }
    std::string_view rest_;
    bool damaged_ = false;
};

constexpr std::string_view kDamaged = "a record is cut short or malformed.";

// An RK number: a 30-bit integer or the top 30 bits of a real, either one perhaps to be divided by 100.
double rk_number(std::uint32_t rk) {
    // Bit 1 chooses between integer and real, and bit 0 the division by 100. The integer 12345
    // with both bits set is stored as 49383; the signed shift brings back 12345 and the division
    // gives 123.45. For a real the two flag bits are masked off and the rest becomes the top of
    // the double, with zeros below.
    double value = (rk & 2) != 0 ? static_cast<double>(static_cast<std::int32_t>(rk) >> 2)
                                 : std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32);
    if ((rk & 1) != 0) value /= 100;
    return value;
}

std::expected<SharedStrings, std::string> read_shared_strings(std::string_view stream) {
    SharedStrings strings;
    Records records(stream);
    std::uint32_t type = 0;
    std::string_view body;
    std::string text;
    while (records.next(type, body)) {
        if (type != kSharedStringItem) continue;
        Fields fields(body);
        std::uint8_t flags = 0;
        // The flags byte is read just to get past it to the text. What may follow the text in the
        // record is left unread.
        if (!fields.u8(flags) || !fields.wide_string(text))
            return std::unexpected(fmt::format("the shared strings: {}", kDamaged));
        // The span is recorded before the text is appended, so that its offset is the old end of
        // the buffer.
        strings.spans.emplace_back(strings.text.size(), text.size());
        strings.text += text;
    }
    if (records.damaged()) return std::unexpected(fmt::format("the shared strings: {}", kDamaged));
    return strings;
}

Styles read_styles(std::string_view stream) {
    Styles styles;
    std::map<std::uint32_t, DateFormat> custom;
    // Format ids in the order of the cell formats, which is the order of the style indices that
    // cells use.
    std::vector<std::uint16_t> format_ids;
    Records records(stream);
    std::uint32_t type = 0;
    std::string_view body;
    bool in_cell_formats = false;
    std::string code;
    while (records.next(type, body)) {
        Fields fields(body);
        std::uint16_t id = 0;
        // A cell format holds its number format id in the second 16-bit field, so the first read
        // into id is simply overwritten. Such records also occur outside the cell formats block,
        // where cells do not index them, hence the flag.
        if (type == kNumberFormat && fields.u16(id) && fields.wide_string(code))
            custom[id] = custom_format(code);
        else if (type == kBeginCellFormats)
            in_cell_formats = true;
        else if (type == kEndCellFormats)
            in_cell_formats = false;
        else if (type == kCellFormat && in_cell_formats && fields.u16(id) && fields.u16(id))
            format_ids.push_back(id);
    }
    // Formats may follow the cell formats that use them, so they are matched once all are read.
    for (std::uint16_t id : format_ids) {
        const auto found = custom.find(id);
        styles.cell_formats.push_back(found != custom.end() ? found->second : builtin_format(id));
    }
    return styles;
}

std::expected<Table, std::string> read_sheet(std::string_view stream, Table table,
                                             const SharedStrings& strings, const Styles& styles,
                                             bool date1904, Sink& sink) {
    Records records(stream);
    SheetRange range;
    std::uint32_t type = 0;
    std::string_view body;
    std::string text;
    // This string and text live outside the loop: their storage is reused from cell to cell, and a
    // view of either stays valid until the sink has taken the value.
    std::string converted;
    bool in_data = false;
    // Tells a fresh row from one whose last kept cell was in column 0; last_column alone could
    // not, and the first cell of a row might be refused as out of order.
    bool row_has_cells = false;
    std::uint32_t last_column = 0;
    while (records.next(type, body)) {
        if (type == kBeginSheetData) {
            in_data = true;
            continue;
        }
        // Nothing after the cell data is looked at, so the records behind it are not checked for
        // damage either.
        if (type == kEndSheetData) break;
        if (!in_data) continue;
        Fields fields(body);
        if (type == kRowHeader) {
            std::uint32_t row = 0;
            if (!fields.u32(row)) return std::unexpected(std::string(kDamaged));
            if (row >= kMaxRows) return std::unexpected(std::string("a row lies outside the sheet."));
            // A row has no end record of its own. The header of the next row closes the one
            // before, and the last row is closed after the loop.
            table.end_row(0);
            row_has_cells = false;
            continue;
        }
        // The remaining cell records all begin with a column and a style, which the code below
        // depends on.
        if (type > kFormulaError && type != kCellRichString) continue;
        std::uint32_t column = 0;
        std::uint32_t style = 0;
        if (!fields.u32(column) || !fields.u32(style)) return std::unexpected(std::string(kDamaged));
        // The style index takes the low 24 bits of the field; the top eight are dropped, or they
        // would make the index far too large.
        style &= 0xFFFFFF;
        if (column >= kMaxColumns) return std::unexpected(std::string("a cell lies outside the sheet."));
        // The table takes a row's cells left to right, as every writer stores them.
        if (row_has_cells && column <= last_column)
            return std::unexpected(std::string("the cells of a row are out of order."));
        CellValue cell;
        double number = 0;
        bool is_number = false;
        switch (type) {
            case kCellRk: {
                std::uint32_t rk = 0;
                if (!fields.u32(rk)) return std::unexpected(std::string(kDamaged));
                number = rk_number(rk);
                is_number = true;
                break;
            }
            // A formula record starts with its stored result, in the same layout as the plain
            // cell. The formula behind it is left unread, so nothing is calculated here.
            case kCellReal:
            case kFormulaNumber:
                if (!fields.real(number)) return std::unexpected(std::string(kDamaged));
                is_number = true;
                break;
            case kCellBool:
            case kFormulaBool: {
                std::uint8_t flag = 0;
                if (!fields.u8(flag)) return std::unexpected(std::string(kDamaged));
                cell = std::int64_t{flag != 0 ? 1 : 0};
                break;
            }
            case kCellString:
            case kFormulaString:
                if (!fields.wide_string(text)) return std::unexpected(std::string(kDamaged));
                cell = text_value(text);
                break;
            case kCellRichString: {
                std::uint8_t flags = 0;
                if (!fields.u8(flags) || !fields.wide_string(text))
                    return std::unexpected(std::string(kDamaged));
                cell = text_value(text);
                break;
            }
            case kCellSharedString: {
                std::uint32_t index = 0;
                if (!fields.u32(index)) return std::unexpected(std::string(kDamaged));
                cell = text_value(strings.at(index));
                break;
            }
            default:  // blanks and errors hold no value
                break;
        }
        if (is_number) {
            // Any bit pattern can stand in a binary real, so NaN and infinity are refused before
            // the number is used.
            if (!std::isfinite(number)) return std::unexpected(std::string(kDamaged));
            const DateFormat format = styles.of(style);
            bool placed = false;
            // The same rule as for xlsx: dates become text, durations and dates that cannot be
            // placed stay reals, and other numbers may become integers.
            if (format.date && !format.duration) converted = serial_text(number, date1904, placed);
            if (placed)
                cell = std::string_view(converted);
            else if (format.date)
                cell = number;
            else
                cell = number_value(number);
        }
        if (std::holds_alternative<std::monostate>(cell)) continue;
        range.see(column);
        row_has_cells = true;
        // Just cells with a value move this mark, since blank ones never reach the table and
        // cannot disturb its order.
        last_column = column;
        if (!sink.add(table, column, cell)) return std::unexpected(sink.too_many());
    }
    if (records.damaged()) return std::unexpected(std::string(kDamaged));
    table.end_row(0);
    return shifted(std::move(table), range);
}

}  // namespace xlsb

std::expected<std::vector<Table>, std::string> read_xlsb(Package& package, std::uint64_t max_cells) {
    // As in read_xlsx, the caller must have found this part before, because it is dereferenced
    // without a test.
    auto workbook = TRY(package.read("xl/workbook.bin"));
    auto rels = TRY(package.read("xl/_rels/workbook.bin.rels"));
    std::map<std::string, std::string> targets;
    if (rels) {
        XmlReader reader(*rels);
        while (reader.next())
            if (reader.start() && reader.local() == "Relationship")
                targets[reader.attribute("Id").value_or("")] = reader.attribute("Target").value_or("");
        if (reader.failed()) return std::unexpected(reader.error("the workbook's relationships"));
    }
    std::vector<SheetRef> sheets;
    bool date1904 = false;
    {
        xlsb::Records records(*workbook);
        std::uint32_t type = 0;
        std::string_view body;
        while (records.next(type, body)) {
            xlsb::Fields fields(body);
            if (type == xlsb::kWorkbookProperties) {
                std::uint32_t flags = 0;
                if (!fields.u32(flags))
                    return std::unexpected(fmt::format("the workbook: {}", xlsb::kDamaged));
                // Bit 0 of the flags selects the 1904 calendar; the rest are not used.
                date1904 = (flags & 1) != 0;
            } else if (type == xlsb::kSheet) {
                std::uint32_t state = 0;
                std::string id;
                SheetRef sheet;
                // Two 32-bit fields stand before the relationship id and the name. Neither is
                // used, so both go into the same variable, and sheets are listed whatever these
                // fields say.
                if (!fields.u32(state) || !fields.u32(state) || !fields.wide_string(id) ||
                    !fields.wide_string(sheet.name))
                    return std::unexpected(fmt::format("the workbook: {}", xlsb::kDamaged));
                const auto target = targets.find(id);
                if (target != targets.end()) sheet.path = package_path(target->second);
                sheets.push_back(std::move(sheet));
            }
        }
        if (records.damaged()) return std::unexpected(fmt::format("the workbook: {}", xlsb::kDamaged));
    }
    SharedStrings strings;
    // These streams are charged to the same budget as the XML parts, and both may be missing, for
    // example in a workbook without text.
    if (auto stream = TRY(package.read("xl/sharedStrings.bin")))
        strings = TRY(xlsb::read_shared_strings(*stream));
    Styles styles;
    if (auto stream = TRY(package.read("xl/styles.bin"))) styles = xlsb::read_styles(*stream);

    Sink sink{max_cells};
    std::vector<Table> tables;
    for (const SheetRef& sheet : sheets) {
        auto stream = package.read(sheet.path);
        if (!stream)
            return std::unexpected(fmt::format("Sheet {} could not be read: {}", sheet.name, stream.error()));
        if (!*stream)
            return std::unexpected(
                fmt::format("Sheet {} could not be read: its part is missing.", sheet.name));
        auto read = xlsb::read_sheet(**stream, Table(sheet.name, true), strings, styles, date1904, sink);
        if (!read)
            return std::unexpected(fmt::format("Sheet {} could not be read: {}", sheet.name, read.error()));
        tables.push_back(std::move(*read));
    }
    return tables;
}

// ----- Excel 97-2003 (.xls) -----

// FreeXL reads only from a path: the bytes go to a 0600 file in a private folder, removed when done.
class PrivateCopy {
  public:
    explicit PrivateCopy(std::string_view bytes) {
        std::string folder = (std::filesystem::temp_directory_path() / "brelin-xls-XXXXXX").string();
        // mkdtemp replaces the six X in place, so it needs a string it may write to. The folder it
        // makes is open to the current user alone.
        if (!::mkdtemp(folder.data())) {
            error_ = errno_text(errno);
            return;
        }
        // Set after the folder exists, so the destructor removes nothing when creating it failed.
        // If a later step fails, folder_ is already set and the folder still goes away.
        folder_ = folder;
        path_ = folder_ / "book.xls";
        // O_EXCL makes the call fail if the file is already there, so the bytes always go into a
        // new file.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error_ = errno_text(errno);
            return;
        }
        if (const int failed = write_all_fd(fd, bytes); failed != 0) error_ = errno_text(failed);
        ::close(fd);
    }
    ~PrivateCopy() {
        // The removal may fail, but a destructor has nobody to tell, so the error_code overload is
        // used and its result dropped.
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    // A second copy would remove the folder while the first still uses it.
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    // Empty on success. It must be checked before path() is used, since the constructor reports
    // its failures here.
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
    std::string error_;
};

struct XlsHandle {
    const void* handle = nullptr;
    ~XlsHandle() {
        if (handle) freexl_close(handle);
    }
};

std::string freexl_error(int code) {
    return fmt::format("it is not a workbook FreeXL can read (error {}).", code);
}

std::expected<std::vector<Table>, std::string> read_xls(std::string_view bytes, std::uint64_t max_cells) {
    PrivateCopy copy(bytes);
    if (!copy.error().empty()) return std::unexpected(copy.error());
    // Declared after the copy so that it is destroyed first: the workbook is closed before its
    // file is removed.
    XlsHandle xls;
    if (int code = freexl_open(copy.path().c_str(), &xls.handle); code != FREEXL_OK) {
        // Cleared so that the destructor does not close a handle that was never opened
        // successfully.
        xls.handle = nullptr;
        return std::unexpected(freexl_error(code));
    }
    unsigned int sheets = 0;
    if (int code = freexl_get_info(xls.handle, FREEXL_BIFF_SHEET_COUNT, &sheets); code != FREEXL_OK)
        return std::unexpected(freexl_error(code));
    Sink sink{max_cells};
    std::vector<Table> tables;
    for (unsigned int index = 0; index < sheets; ++index) {
        const char* name = nullptr;
        // A sheet whose name cannot be read is still read, under an empty name.
        std::string sheet_name =
            freexl_get_worksheet_name(xls.handle, static_cast<unsigned short>(index), &name) == FREEXL_OK &&
                    name
                ? std::string(name)
                : std::string();
        // Gives the message the "Sheet " start that read_workbook tests for, as the other formats
        // do.
        auto failed = [&](std::string why) {
            return std::unexpected(fmt::format("Sheet {} could not be read: {}", sheet_name, why));
        };
        // The calls for dimensions and cell values take no sheet number and refer to the active
        // sheet, so this must come before them in each round.
        if (int code = freexl_select_active_worksheet(xls.handle, static_cast<unsigned short>(index));
            code != FREEXL_OK)
            return failed(freexl_error(code));
        unsigned int rows = 0;
        unsigned short columns = 0;
        if (int code = freexl_worksheet_dimensions(xls.handle, &rows, &columns); code != FREEXL_OK)
            return failed(freexl_error(code));
        Table table(sheet_name, true);
        SheetRange range;
        for (unsigned int r = 0; r < rows; ++r) {
            for (unsigned short c = 0; c < columns; ++c) {
                FreeXL_CellValue cell{};
                // A cell that cannot be fetched is treated as empty and does not end the read.
                if (freexl_get_cell_value(xls.handle, r, c, &cell) != FREEXL_OK) continue;
                CellValue value;
                switch (cell.type) {
                    case FREEXL_CELL_INT:
                        value = std::int64_t{cell.value.int_value};
                        break;
                    case FREEXL_CELL_DOUBLE:
                        value = number_value(cell.value.double_value);
                        break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT:
                        value = cell.value.text_value ? text_value(cell.value.text_value) : CellValue();
                        break;
                    case FREEXL_CELL_DATE:
                    // FreeXL delivers dates and times as finished text, so serial_text and the
                    // 1904 setting play no part for this format.
                    case FREEXL_CELL_DATETIME:
                    case FREEXL_CELL_TIME:
                        if (cell.value.text_value) value = std::string_view(cell.value.text_value);
                        break;
                    default:
                        break;
                }
                if (std::holds_alternative<std::monostate>(value)) continue;
                // Follows the test for empty values, so blank cells inside the sheet's stated
                // dimensions do not widen the used range.
                range.see(c);
                if (!sink.add(table, c, value)) return failed(sink.too_many());
            }
            table.end_row(0);
        }
        tables.push_back(shifted(std::move(table), range));
    }
    return tables;
}

}  // namespace

std::expected<std::vector<Table>, std::string> read_workbook(std::string_view bytes,
                                                             const ReadLimits& limits) {
    auto fail = [](std::string_view reason) {
        return std::unexpected(fmt::format("The Excel file could not be read: {}", reason));
    };
    // These four bytes open a compound file, the container of the old binary format. The content
    // decides and not a file name, which this function never sees.
    if (bytes.starts_with("\xD0\xCF\x11\xE0")) {
        auto tables = read_xls(bytes, limits.cells);
        // A message that starts with "Sheet " already says what failed and goes out unchanged;
        // others get the general opening. Changing the wording in the readers would change which
        // of the two applies.
        if (!tables && !tables.error().starts_with("Sheet ")) return fail(tables.error());
        return tables;
    }
    auto zip = ZipArchive::open(bytes);
    if (!zip) return fail(zip.error());
    // One budget covers all parts of the workbook, so many small parts are bounded just as one
    // large part is.
    Package package(std::move(*zip), limits.xml_bytes);
    std::expected<std::vector<Table>, std::string> tables;
    // The main part tells the formats apart, and the first match wins. The tests also keep a
    // promise to read_xlsx and read_xlsb, which dereference their workbook part without looking.
    if (package.has("xl/workbook.xml"))
        tables = read_xlsx(package, limits.cells);
    else if (package.has("content.xml"))
        tables = read_ods(package, limits.cells);
    else if (package.has("xl/workbook.bin"))
        tables = read_xlsb(package, limits.cells);
    else
        return fail("the package holds no workbook.");
    if (!tables && !tables.error().starts_with("Sheet ")) return fail(tables.error());
    return tables;
}

}  // namespace brelin
