// Data files into tables and tables into SQLite: CSV dialects and encodings, workbooks (xlsx, xlsm, xlsb and
// ods built here), column names and types, the save's all-or-nothing replace, and spreadsheets attached to a
// request.
#include "base/tests/build_paths.hpp"
#include "core/tabular.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <span>
#include <thread>

#include "base/unicode.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"
#include "core/tests/fixtures/xls_fixture.hpp"
#include "core/tests/fixtures/xlsb_fixture.hpp"
#include "core/tests/temp_env.hpp"
#include "core/zip_archive.hpp"
#include "store/sqlite/db.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;

// One sheet: its name and the rows inside <sheetData>.
struct SheetXml {
    std::string name;
    std::string rows;
    std::string prologue = {};  // before the root element
};

// Style 1 is a date, 2 a date and time (custom), 3 a duration, 0 general.
constexpr std::string_view kStyles =
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<numFmts count="2"><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd hh:mm"/>)"
    R"(<numFmt numFmtId="165" formatCode="[h]:mm:ss"/></numFmts>)"
    R"(<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="165"/>)"
    R"(</cellXfs></styleSheet>)";

// Zips the parts a reader needs to get from the workbook to a cell: the sheet list, the
// relationships that turn an r:id into a file, the styles, the shared strings and the sheets
// themselves. Cells with t="s" point into the shared list by zero-based index, and date1904 picks
// the day from which date numbers are counted.
std::string xlsx(const std::vector<SheetXml>& sheets, std::vector<std::string> shared = {},
                 bool date1904 = false) {
    std::string workbook =
        R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
        R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)";
    workbook += fmt::format(R"(<workbookPr date1904="{}"/><sheets>)", date1904 ? 1 : 0);
    std::string rels =
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    std::vector<ZipFileEntry> entries;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // i + 1 ties three places together: sheet 0 gets rId1, whose relationship targets
        // worksheets/sheet1.xml, the entry added below. If one of them drifts, the reader cannot
        // find the sheet.
        workbook +=
            fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", sheets[i].name, i + 1, i + 1);
        rels += fmt::format(R"(<Relationship Id="rId{}" Target="worksheets/sheet{}.xml"/>)", i + 1, i + 1);
        entries.push_back(
            {fmt::format("xl/worksheets/sheet{}.xml", i + 1),
             sheets[i].prologue +
                 R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                 "<sheetData>" +
                 sheets[i].rows + "</sheetData></worksheet>"});
    }
    entries.push_back({"xl/workbook.xml", workbook + "</sheets></workbook>"});
    entries.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
    entries.push_back({"xl/styles.xml", std::string(kStyles)});
    std::string strings = R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
    for (const std::string& s : shared) strings += "<si><t xml:space=\"preserve\">" + s + "</t></si>";
    entries.push_back({"xl/sharedStrings.xml", strings + "</sst>"});
    TempDir dir;
    const fs::path path = dir.path() / "book.xlsx";
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns one. The same holds for the other builders here.
    EXPECT_TRUE(write_zip_file(path, entries));
    return read_all(path);
}

// Takes the table elements as they stand. The mimetype entry comes first, as OpenDocument asks.
// The result is later read under the name calc.xlsx, which shows that the kind of workbook is told
// from its bytes and not from its extension.
std::string ods(const std::string& tables) {
    TempDir dir;
    const fs::path path = dir.path() / "book.ods";
    EXPECT_TRUE(write_zip_file(
        path,
        {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
         {"content.xml",
          R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
          R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
          R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)" +
              tables + "</office:spreadsheet></office:body></office:document-content>"}}));
    return read_all(path);
}

// Marks the storage class as well as the value: 3 stored as a real prints as 3r and as an integer
// prints as 3, and text is quoted, so '7' and 7 differ. A column given the wrong type therefore
// shows up in the row lines too.
std::string value_text(const SqlValue& value) {
    if (value.is_null()) return "null";
    if (auto i = value.as_int()) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value.get())) return fmt::format("{}r", *d);
    if (auto t = value.as_text()) return "'" + *t + "'";
    return "?";
}

// Each table as "name(col TYPE, ...)" followed by its rows, "a|b|c", reals marked with "r" and text quoted.
std::vector<std::string> dump(const fs::path& path) {
    std::vector<std::string> out;
    auto db = Db::open_read_only(path.string());
    EXPECT_TRUE(db);
    if (!db) return out;
    // The rowid order of sqlite_master is the order of creation here, which lets the expected
    // lines follow the order of the sheets.
    auto tables = (*db)->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    for (const Row& table : *tables) {
        const std::string name = *col_text(table, 0);
        std::string head = name + "(";
        auto columns = (*db)->query("SELECT name, type FROM pragma_table_info(?1)", {name});
        for (std::size_t i = 0; i < columns->size(); ++i)
            head += (i ? ", " : "") + *col_text((*columns)[i], 0) + " " + *col_text((*columns)[i], 1);
        out.push_back(head + ")");
        // An identifier cannot be bound as a parameter, so the name is quoted by hand with inner
        // quotes doubled: say "hi" becomes "say ""hi""".
        std::string quoted = "\"";
        for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        auto rows = (*db)->query("SELECT * FROM " + quoted + "\" ORDER BY rowid");
        for (const Row& row : *rows) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + value_text(row[i]);
            out.push_back(line);
        }
    }
    return out;
}

// Reads and saves the file; the database as `dump` gives it, or the error.
std::vector<std::string> through_database(std::string_view name, std::string_view bytes) {
    auto tables = read_tables(name, bytes);
    // A failure to read and a failure to save both come back as one line starting with "error: ",
    // so a case can expect rows or a message through the same list.
    if (!tables) return {"error: " + tables.error()};
    TempDir dir;
    const fs::path path = dir.path() / "out.sqlite";
    auto saved = save_tables(*tables, path);
    if (!saved) return {"error: " + saved.error()};
    return dump(path);
}

// UTF-8 text (beginning with U+FEFF, the mark) as UTF-16 bytes in either order.
std::string utf16(std::string_view utf8, bool big_endian) {
    std::string out;
    for (char32_t c : utf8_decode(utf8)) {
        // Appends one 16-bit unit in the chosen order. The mark U+FEFF goes through here like
        // other characters and comes out as FF FE or FE FF, which is what tells a reader the
        // order.
        auto unit = [&](std::uint16_t u) {
            const char high = static_cast<char>(u >> 8);
            const char low = static_cast<char>(u & 0xFF);
            out += big_endian ? high : low;
            out += big_endian ? low : high;
        };
        // Code points past U+FFFF take two units. For U+1F331, subtracting 0x10000 leaves 0xF331;
        // its upper ten bits are 0x3C and its lower ten 0x331, giving D83C and DF31.
        if (c >= 0x10000) {
            unit(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            unit(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            unit(static_cast<std::uint16_t>(c));
        }
    }
    return out;
}

std::string row(std::initializer_list<std::string_view> cells) {
    std::string out = "<row>";
    for (std::string_view cell : cells) out += cell;
    return out + "</row>";
}

// The bytes are a std::string with its own length, so a file may hold NUL bytes. The expected
// lines are the output of through_database: a header line for each table followed by its rows, or
// a single error line.
struct Case {
    std::string title;
    std::string name;
    std::string bytes;
    std::vector<std::string> expected;
};

// Test names and failure messages show the case's title, not the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.title; }

// gtest accepts letters, digits and underscores in a parameter's name, so the rest turns into
// underscores. Two titles could then look alike, and the index in front keeps the names distinct,
// as in 3_Latin_1_bytes_read_as_ISO_8859_1.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (char c : info.param.title) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return std::to_string(info.index) + "_" + name;
}

class DataFiles : public ::testing::TestWithParam<Case> {};

TEST_P(DataFiles, BecomeTheseTables) {
    EXPECT_EQ(through_database(GetParam().name, GetParam().bytes), GetParam().expected) << GetParam().title;
}

// The first line decides the delimiter. "a;b,c" has one of each, and the semicolon wins; a line
// with two tabs and one comma goes to the tab. A first line with none of them falls back to the
// bar, so "Ann|Bo" splits into two fields and the second column is named column_2. In one.csv the
// first line is empty, so the bar applies again and the next line becomes a single header that is
// just a comma.
std::vector<Case> csv_cases() {
    // A column's type follows from all its values: 1, 2 and 3.5 make a REAL, one x makes the
    // column TEXT, and so does 007, whose zeros a number would lose. Empty fields become null and
    // do not spoil an INTEGER column. " 42 " counts as 42, while text keeps its spaces. The
    // strings built with a length, 18 and 9, need it because a plain literal would end at its
    // first NUL.
    return {
        {"semicolon wins a tie with the comma",
         "Sales 2024.csv",
         "a;b,c\n1;2\n",
         {"Sales 2024(a INTEGER, b,c INTEGER)", "1|2"}},
        {"no delimiter in the first line reads with a bar",
         "names.csv",
         "name\nAnn|Bo\n",
         {"names(name TEXT, column_2 TEXT)", "'Ann'|'Bo'"}},
        {"tab", "t.csv", "a\tb\tc,d\n1\t2\t3\n", {"t(a INTEGER, b INTEGER, c,d INTEGER)", "1|2|3"}},
        {"Latin-1 bytes read as ISO 8859-1",
         "w.csv",
         "caf\xE9,x\n\xE9t\xE9,1\n",
         {"w(caf\xC3\xA9 TEXT, x INTEGER)", "'\xC3\xA9t\xC3\xA9'|1"}},
        {"a byte order mark is dropped",
         "b.csv",
         "\xEF\xBB\xBFid,v\n1,2\n",
         {"b(id INTEGER, v INTEGER)", "1|2"}},
        // What spreadsheet programs save as "Unicode text": UTF-16 with its mark, tab-separated.
        {"UTF-16 little-endian with its mark",
         "u.csv",
         utf16("\xEF\xBB\xBFname\tcaf\xC3\xA9\n\xE6\x97\xA5\xE6\x9C\xAC\t\xF0\x9F\x8C\xB1\n", false),
         {"u(name TEXT, caf\xC3\xA9 TEXT)", "'\xE6\x97\xA5\xE6\x9C\xAC'|'\xF0\x9F\x8C\xB1'"}},
        {"UTF-16 big-endian with its mark",
         "u.csv",
         utf16("\xEF\xBB\xBFname,n\r\nA\xC3\xA9,2\r\n", true),
         {"u(name TEXT, n INTEGER)", "'A\xC3\xA9'|2"}},
        {"a NUL in a header never reaches a name; in a value it is kept",
         "z.csv",
         std::string("a\0b,\0,\"c\"\n1,x\0y,3\n", 18),
         {"z(ab INTEGER, column_2 TEXT, c INTEGER)", std::string("1|'x\0y'|3", 9)}},
        {"ragged rows are filled with nulls",
         "r.csv",
         "a,b\n1,2,3\n4\n",
         {"r(a INTEGER, b INTEGER, column_3 INTEGER)", "1|2|3", "4|null|null"}},
        {"number kinds of a column",
         "k.csv",
         "r,t,z,n,p\n1,1,007,1, 42 \n2,x,008,,7\n3.5,3,009,3,8\n",
         {"k(r REAL, t TEXT, z TEXT, n INTEGER, p INTEGER)", "1r|'1'|'007'|1|42", "2r|'x'|'008'|null|7",
          "3.5r|'3'|'009'|3|8"}},
        {"spaces are kept in text and a blank field is null",
         "s.csv",
         "a,b\n x , \n",
         {"s(a TEXT, b TEXT)", "' x '|null"}},
        {"quotes, doubled quotes, delimiters and line ends inside",
         "q.csv",
         "a,b\r\n\"x,\"\"y\"\"\",\"two\nlines\"\r\n",
         {"q(a TEXT, b TEXT)", "'x,\"y\"'|'two\nlines'"}},
        {"lines of delimiters and blanks are skipped",
         "e.csv",
         "a,b\n,\n\n  ,  \n1,2\r\r\n",
         {"e(a INTEGER, b INTEGER)", "1|2"}},
        {"header names: same name in other case, empty, numbers",
         "h.csv",
         "Name,name,,Name\n1,2,3,4\n",
         {"h(Name INTEGER, name_2 INTEGER, column_3 INTEGER, Name_3 INTEGER)", "1|2|3|4"}},
        {"a stem of spaces gives the table name table", "   .csv", "a\n1\n", {"table(a INTEGER)", "1"}},
        {"a header without data rows", "only.csv", "a,b\n", {"only(a TEXT, b TEXT)"}},
        {"nothing but blank lines", "blank.csv", "\n  \n\t\r\n", {"error: The file has no data."}},
        {"a first line without a delimiter reads the next lines whole", "one.csv", "\n ,\n", {"one(, TEXT)"}},
        {"signs and exponents",
         "n.csv",
         "a,b,c,d\n-0.25,+5,1e3,-01\n0,-7,2E-2,00\n",
         {"n(a REAL, b INTEGER, c REAL, d TEXT)", "-0.25r|5|1000r|'-01'", "0r|-7|0.02r|'00'"}},
        {"another extension",
         "notes.txt",
         "a\n1\n",
         {"error: Only CSV and Excel files can become a database."}},
        {"an unclosed quote",
         "bad.csv",
         "a\n\"open\n",
         {"error: The CSV file could not be read: a quoted field is "
          "not closed at the end of the file."}},
    };
}

INSTANTIATE_TEST_SUITE_P(Csv, DataFiles, ::testing::ValuesIn(csv_cases()), case_name);

std::vector<Case> workbook_cases() {
    // "123" is a shared string, so it stays text in a workbook, and the 7 below it is stored as
    // text too because the column has to be of one type. Column D holds an error value, which
    // becomes null, and nothing else, so its type falls to TEXT. Booleans arrive as 1 and 0.
    const std::string kinds = xlsx(
        {{"Sheet1", row({R"(<c r="A1" t="s"><v>0</v></c>)", R"(<c r="B1" t="s"><v>1</v></c>)",
                         R"(<c r="C1" t="s"><v>2</v></c>)", R"(<c r="D1" t="s"><v>3</v></c>)",
                         R"(<c r="E1" t="s"><v>4</v></c>)"}) +
                        row({R"(<c r="A2" t="s"><v>5</v></c>)", R"(<c r="B2"><v>3.0</v></c>)",
                             R"(<c r="C2" t="b"><v>1</v></c>)", R"(<c r="D2" t="e"><v>#DIV/0!</v></c>)",
                             R"(<c r="E2" t="inlineStr"><is><t>in</t></is></c>)"}) +
                        row({R"(<c r="A3"><v>7</v></c>)", R"(<c r="B3"><v>2.5</v></c>)",
                             R"(<c r="C3" t="b"><v>0</v></c>)", R"(<c r="E3" t="str"><v>formula</v></c>)"})}},
        {"Name", "Amount", "Flag", "Err", "Note", "123"});
    const auto dates = [](bool date1904) {
        // The two date systems lie 1462 days apart, so 45352 in one and 43890 in the other both
        // mean 2024-03-01, and the fraction .6041666667 is 14.5 hours. The low date stays at 59 in
        // both and so names two different days: 1900-02-28 and 1904-02-29. Style 3 is a duration
        // and stays a number of days.
        const int shift = date1904 ? 1462 : 0;
        return xlsx({{"D", row({R"(<c r="A1" t="inlineStr"><is><t>day</t></is></c>)",
                                R"(<c r="B1" t="inlineStr"><is><t>at</t></is></c>)",
                                R"(<c r="C1" t="inlineStr"><is><t>low</t></is></c>)",
                                R"(<c r="D1" t="inlineStr"><is><t>long</t></is></c>)",
                                R"(<c r="E1" t="inlineStr"><is><t>iso</t></is></c>)"}) +
                               row({fmt::format(R"(<c r="A2" s="1"><v>{}</v></c>)", 45352 - shift),
                                    fmt::format(R"(<c r="B2" s="2"><v>{}</v></c>)", 45352.6041666667 - shift),
                                    R"(<c r="C2" s="1"><v>59</v></c>)", R"(<c r="D2" s="3"><v>1.5</v></c>)",
                                    R"(<c r="E2" t="d"><v>2024-03-01T10:00:00</v></c>)"})}},
                    {}, date1904);
    };
    // Table names that differ only in case clash in SQLite, so the sheet data after Data becomes
    // data_2. A used range that starts at C2 drops the empty columns before it. The OpenDocument
    // sheet ends in 1048570 repeated rows of 1024 empty cells, over a billion if they were written
    // out, so the reader has to pass over repeated empty cells without storing them.
    return {
        {"cell kinds of a workbook",
         "Kinds.xlsx",
         kinds,
         {"Sheet1(Name TEXT, Amount REAL, Flag INTEGER, Err TEXT, Note TEXT)", "'123'|3r|1|null|'in'",
          "'7'|2.5r|0|null|'formula'"}},
        {"dates, 1900 system",
         "d.xlsx",
         dates(false),
         {"D(day TEXT, at TEXT, low TEXT, long REAL, iso TEXT)",
          "'2024-03-01'|'2024-03-01 14:30:00'|'1900-02-28'|1.5r|'2024-03-01T10:00:00'"}},
        {"dates, 1904 system",
         "d.xlsm",
         dates(true),
         {"D(day TEXT, at TEXT, low TEXT, long REAL, iso TEXT)",
          "'2024-03-01'|'2024-03-01 14:30:00'|'1904-02-29'|1.5r|'2024-03-01T10:00:00'"}},
        {"sheets Data and data, an empty one passed over, a used range from C2",
         "two.xlsx",
         xlsx({{"Data", R"(<row r="2"><c r="C2" t="inlineStr"><is><t>x</t></is></c></row>)"
                        R"(<row r="3"><c r="D3"><v>1</v></c></row>)"},
               {"Empty", ""},
               {"data", row({R"(<c r="A1" t="inlineStr"><is><t>y</t></is></c>)"}) +
                            row({R"(<c r="A2"><v>2</v></c>)"})}}),
         {"Data(x TEXT, column_2 INTEGER)", "null|1", "data_2(y INTEGER)", "2"}},
        {"every sheet empty",
         "none.xlsx",
         xlsx({{"A", ""}, {"B", "<row r=\"1\"/>"}}),
         {"error: The file has no data."}},
        {"CSV bytes under an .xlsx name",
         "fake.xlsx",
         "a,b\n1,2\n",
         {"error: The Excel file could not be read: Not a zip archive"}},
        {"an Excel 97-2003 workbook",
         "old.xls",
         testing::make_xls({{"Data",
                             {{0, 0, std::string("name")},
                              {0, 1, std::string("amount")},
                              {0, 2, std::string("ok")},
                              {0, 3, std::string("day")},
                              {1, 0, std::string("Ann")},
                              {1, 1, 3.0},
                              {1, 2, true},
                              {1, 3, 45352.0, 16},
                              {2, 0, std::string("Bo")},
                              {2, 1, 2.5},
                              {2, 2, false},
                              {2, 3, 45352.6041666667, 17},
                              {3, 0, std::string("Cy")},
                              {3, 1, 7.0},
                              {3, 3, 59.0, 16}}},
                            {"data", {{0, 0, std::string("x")}, {1, 0, 1.0}}}}),
         {"Data(name TEXT, amount REAL, ok INTEGER, day TEXT)", "'Ann'|3r|1|'2024-03-01'",
          "'Bo'|2.5r|0|'2024-03-01 14:30:00'", "'Cy'|7r|null|'1900-02-28'", "data_2(x INTEGER)", "1"}},
        {"an OpenDocument spreadsheet",
         "calc.xlsx",
         ods(R"(<table:table table:name="Calc"><table:table-row><table:table-cell office:value-type="string">)"
             R"(<text:p>n</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>when</text:p>)"
             R"(</table:table-cell></table:table-row><table:table-row table:number-rows-repeated="2">)"
             R"(<table:table-cell office:value-type="float" office:value="4"/><table:table-cell )"
             R"(office:value-type="date" office:date-value="2024-03-01"/></table:table-row>)"
             R"(<table:table-row table:number-rows-repeated="1048570"><table:table-cell )"
             R"(table:number-columns-repeated="1024"/></table:table-row></table:table>)"),
         {"Calc(n INTEGER, when TEXT)", "4|'2024-03-01'", "4|'2024-03-01'"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Workbooks, DataFiles, ::testing::ValuesIn(workbook_cases()), case_name);

// ----- Binary workbooks -----

using testing::make_xlsb;
using testing::rk_hundredths;
using testing::rk_integer;
using testing::rk_real;
using Xc = testing::XlsbCell;
using XKind = testing::XlsbCell::Kind;

// Shorthand for one cell; row and column count from zero, so 1, 2 is C2. The value's alternative
// must suit the kind, and whole numbers are written as 0u: the variant takes no signed int, since
// that would narrow.
Xc xc(std::uint32_t row, std::uint32_t column, XKind kind,
      std::variant<std::uint32_t, double, std::string> value, std::uint32_t style = 0) {
    return Xc{row, column, kind, std::move(value), style};
}

// The binary workbooks that LibreOffice's import checks too (see scripts/xlsb-fixtures.sh): each starts at
// A1, with no empty rows, so its CSV export lines up with the table. No date before 1 March 1900: there
// LibreOffice's calendar is a day off Excel's (the workbook's), whose 29 February 1900 never was.
std::vector<std::pair<std::string, std::string>> libreoffice_checked_xlsb() {
    const auto dates = [](bool date1904) {
        // Whole days go in through rk_integer and the time of day as a full double, so both number
        // records are covered. The low date is 61 (1900-03-01) in one system and 1 (1904-01-02) in
        // the other, past the day where the two calendars part.
        const double shift = date1904 ? 1462 : 0;
        return make_xlsb(
            {{"Dates",
              {xc(0, 0, XKind::text, "day"), xc(0, 1, XKind::text, "at"), xc(0, 2, XKind::text, "low"),
               xc(1, 0, XKind::rk, rk_integer(45352 - static_cast<int>(shift)), 1),
               xc(1, 1, XKind::real, 45352.6041666667 - shift, 2),
               xc(1, 2, XKind::rk, rk_integer(date1904 ? 1 : 61), 1)}}},
            {}, date1904);
    };
    // The entry's name joins the sheet's name to give the expected file, such as kinds-Second.csv,
    // so a renamed entry needs its CSV renamed too. The kinds workbook has to stay first:
    // binary_workbook_cases and with_part take it as element 0.
    return {
        {"kinds",
         make_xlsb(
             {{"Kinds",
               {xc(0, 0, XKind::shared, 0u), xc(0, 1, XKind::shared, 1u), xc(0, 2, XKind::shared, 2u),
                xc(0, 3, XKind::shared, 3u), xc(0, 4, XKind::shared, 4u), xc(0, 5, XKind::shared, 5u),
                xc(1, 0, XKind::text, "Caf\xC3\xA9 \xE2\x82\xAC"), xc(1, 1, XKind::rk, rk_integer(-42)),
                xc(1, 2, XKind::rk, rk_hundredths(1234)), xc(1, 3, XKind::rk, rk_real(2.5)),
                xc(1, 4, XKind::boolean, 1u), xc(1, 5, XKind::real, 0.1), xc(2, 0, XKind::shared, 6u),
                xc(2, 1, XKind::rk, rk_integer(7)), xc(2, 2, XKind::error, 0x07u),
                xc(2, 3, XKind::real, 1e15), xc(2, 4, XKind::boolean, 0u), xc(2, 5, XKind::real, -3.75)}},
              {"Second", {xc(0, 0, XKind::text, "x"), xc(1, 0, XKind::rk, rk_integer(1))}}},
             {"name", "int", "cents", "half", "flag", "real", "shared text"})},
        {"dates1900", dates(false)},
        {"dates1904", dates(true)},
    };
}

// A table as CSV lines, in the form LibreOffice writes with a comma, "TRUE"/"FALSE" read as 1/0 and error
// values as empty.
std::vector<std::string> csv_lines(const Table& table) {
    std::vector<std::string> lines;
    std::uint32_t width = 0;
    // Rows can differ in width, so short ones are padded to the widest with commas, as a
    // rectangular CSV export has them. Fields are not quoted, and libreoffice_lines splits at
    // every comma, which rules out cell texts with a comma, quote or line break in these
    // workbooks.
    for (std::size_t r = 0; r < table.row_count(); ++r) width = std::max(width, table.row_width(r));
    for (std::size_t r = 0; r < table.row_count(); ++r) {
        std::string line;
        for (std::uint32_t c = 0; c < width; ++c) {
            if (c) line += ',';
            // A null matches none of the branches and leaves the field empty. fmt's {} writes the
            // shortest digits that give the same double back, so 0.1 stays 0.1.
            const CellValue value = table.at(r, c);
            if (const auto* i = std::get_if<std::int64_t>(&value))
                line += std::to_string(*i);
            else if (const auto* d = std::get_if<double>(&value))
                line += fmt::format("{}", *d);
            else if (const auto* t = std::get_if<std::string_view>(&value))
                line += *t;
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> libreoffice_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string out;
        std::size_t start = 0;
        // Cutting by hand keeps an empty field after a trailing comma: "a," gives "a" and an empty
        // one. start is 0 for the first field alone, which is why it can also decide whether a
        // comma goes in front.
        for (;;) {
            const std::size_t comma = line.find(',', start);
            std::string field =
                line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (field == "TRUE") field = "1";
            if (field == "FALSE") field = "0";
            if (field.starts_with('#')) field.clear();
            out += (start ? "," : "") + field;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        lines.push_back(out);
    }
    return lines;
}

TEST(BinaryWorkbooks, ReadAsLibreOfficeImportsThem) {
    // The script that makes the expected CSV files asks for the workbooks themselves.
    if (const char* out = std::getenv("BRELIN_XLSB_FIXTURES_OUT")) {
        // Writing from the same function keeps the files that LibreOffice converts identical to
        // the bytes read below. The test then ends as skipped, since the expected CSV files may
        // not exist yet.
        for (const auto& [name, bytes] : libreoffice_checked_xlsb())
            std::ofstream(fs::path(out) / (name + ".xlsb"), std::ios::binary) << bytes;
        GTEST_SKIP() << "fixtures written to " << out;
    }
    const fs::path expected = build_paths::source_dir() / "core/tests/fixtures/xlsb";
    for (const auto& [name, bytes] : libreoffice_checked_xlsb()) {
        // The bytes are binary but the name says .xlsx: an .xlsb name is not taken as a data file,
        // as DataFileNames shows, so this is how such a workbook gets in.
        auto tables = read_tables(name + ".xlsx", bytes);
        ASSERT_TRUE(tables) << name << ": " << tables.error();
        for (const Table& table : *tables) {
            const fs::path csv = expected / (name + "-" + table.name + ".csv");
            ASSERT_TRUE(fs::exists(csv)) << csv;
            EXPECT_EQ(csv_lines(table), libreoffice_lines(csv)) << csv;
        }
    }
}

// In the second case the data starts at C2, so columns A and B are left out. Row 5 has one blank
// cell and row 6 just two spaces; both are skipped, and the 9 follows directly on the 4. Formula
// cells count by their stored result, and the 1.5 stays a number because its style is a duration.
std::vector<Case> binary_workbook_cases() {
    return {
        {"cell kinds of a binary workbook",
         "Kinds.xlsx",
         libreoffice_checked_xlsb()[0].second,
         {"Kinds(name TEXT, int INTEGER, cents REAL, half REAL, flag INTEGER, real REAL)",
          "'Caf\xC3\xA9 \xE2\x82\xAC'|-42|12.34r|2.5r|1|0.1r",
          "'shared text'|7|null|1000000000000000r|0|-3.75r", "Second(x INTEGER)", "1"}},
        {"formula results, a duration, blanks and a used range from C2",
         "f.xlsm",
         make_xlsb({{"Data",
                     {xc(1, 2, XKind::text, "n"), xc(1, 3, XKind::text, "s"), xc(1, 4, XKind::text, "b"),
                      xc(1, 5, XKind::text, "long"), xc(2, 2, XKind::formula_number, 4.0),
                      xc(2, 3, XKind::formula_text, "sum"), xc(2, 4, XKind::formula_bool, 1u),
                      xc(2, 5, XKind::real, 1.5, 4), xc(4, 2, XKind::blank, 0u), xc(5, 3, XKind::text, "  "),
                      xc(6, 2, XKind::rk, rk_integer(9))}},
                    {"data",
                     {xc(0, 0, XKind::text, "y"), xc(1, 0, XKind::real, 45352.0, 3),
                      xc(2, 0, XKind::rk, rk_integer(59), 3)}}}),
         {"Data(n INTEGER, s TEXT, b INTEGER, long REAL)", "4|'sum'|1|1.5r", "9|null|null|null",
          "data_2(y TEXT)", "'2024-03-01'", "'1900-02-28'"}},
    };
}

INSTANTIATE_TEST_SUITE_P(BinaryWorkbooks, DataFiles, ::testing::ValuesIn(binary_workbook_cases()), case_name);

// A record stream put in place of one part of a sound workbook.
std::string with_part(const std::string& part, const std::string& stream) {
    // The part must match an entry's name exactly. With a misspelled name nothing is replaced, the
    // sound workbook comes back, and the test that uses it fails for want of an error.
    const std::string book = libreoffice_checked_xlsb()[0].second;
    auto zip = ZipArchive::open(book);
    EXPECT_TRUE(zip);
    std::vector<ZipFileEntry> entries;
    for (std::uint64_t i = 0; i < (*zip)->count(); ++i) {
        auto entry = (*zip)->entry(i);
        entries.push_back({entry->raw_name, entry->raw_name == part ? stream : *(*zip)->read(i, 1 << 20)});
    }
    TempDir dir;
    EXPECT_TRUE(write_zip_file(dir.path() / "b.xlsb", entries));
    return read_all(dir.path() / "b.xlsb");
}

// Frames the records as a sheet: record 145, a row record for row 0, the given ones, then record
// 146. Cells passed in land in row 0, unless a row record comes before them, such as far_row.
std::string sheet_of(std::initializer_list<std::string> records) {
    std::string out;
    testing::xlsb_record(out, 145);
    std::string header;
    testing::xlsb_u32(header, 0);
    testing::xlsb_record(out, 0, header);
    for (const std::string& r : records) out += r;
    testing::xlsb_record(out, 146);
    return out;
}

TEST(BinaryWorkbooks, DamagedOrHostileStreamsGetAClearErrorInBoundedMemory) {
    const std::string kSheet = "xl/worksheets/sheet1.bin";
    std::string huge_string;  // claims two billion code units in a record of twelve bytes
    {
        // Three 32-bit values make the twelve bytes, the last being the length 2147483647. A
        // reader that reserved memory from that claim before comparing it with the record would
        // ask for gigabytes.
        std::string body;
        testing::xlsb_u32(body, 0);
        testing::xlsb_u32(body, 0);
        testing::xlsb_u32(body, 0x7FFFFFFF);
        testing::xlsb_record(huge_string, 6, body);
    }
    std::string cut;  // a record that claims more bytes than the stream has
    // The record promises 1000 bytes and holds eight. The same string also serves as a whole
    // shared strings part and a whole workbook part below, where the error names that part instead
    // of a sheet.
    testing::xlsb_varint(cut, 5);
    testing::xlsb_varint(cut, 1000);
    cut += "12345678";
    std::string endless_type = "\xFF\xFF\xFF";  // a type longer than two bytes
    const auto cell = [](std::uint32_t column) {
        return testing::xlsb_cell_record(xc(0, column, XKind::rk, rk_integer(1)));
    };
    std::string far_row;
    {
        std::string header;
        // Rows count from 0 to 1048575, so this is the first number outside; column 16384 in the
        // cases below is the same single step past the last column, XFD.
        testing::xlsb_u32(header, 1048576);
        testing::xlsb_record(far_row, 0, header);
    }
    // The texts name where the damage lies: the sheet by its name, or else the shared strings or
    // the workbook. Two cells in column 3 count as out of order, because columns must strictly
    // rise within a row.
    struct {
        std::string title;
        std::string part;
        std::string stream;
        std::string error;
    } cases[] = {
        {"a string longer than its record", kSheet, sheet_of({huge_string}),
         "Sheet Kinds could not be read: a record is cut short or malformed."},
        {"a record longer than the stream", kSheet, sheet_of({cut}),
         "Sheet Kinds could not be read: a record is cut short or malformed."},
        {"a record type of three bytes", kSheet, endless_type,
         "Sheet Kinds could not be read: a record is cut short or malformed."},
        {"a column past the last", kSheet, sheet_of({cell(16384)}),
         "Sheet Kinds could not be read: a cell lies outside the sheet."},
        {"a row past the last", kSheet, sheet_of({far_row}),
         "Sheet Kinds could not be read: a row lies outside the sheet."},
        {"cells of a row out of order", kSheet, sheet_of({cell(3), cell(3)}),
         "Sheet Kinds could not be read: the cells of a row are out of order."},
        {"a cut shared string", "xl/sharedStrings.bin", cut,
         "The Excel file could not be read: the shared strings: a record is cut short or malformed."},
        {"a cut workbook", "xl/workbook.bin", cut,
         "The Excel file could not be read: the workbook: a record is cut short or malformed."},
    };
    for (const auto& c : cases) {
        auto tables = read_tables("b.xlsx", with_part(c.part, c.stream));
        ASSERT_FALSE(tables) << c.title;
        EXPECT_EQ(tables.error(), c.error) << c.title;
    }
    // A missing sheet part, and the bounds of the whole read.
    auto missing = read_tables("b.xlsx", with_part("xl/_rels/workbook.bin.rels", "<Relationships/>"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Sheet Kinds could not be read: its part is missing.");
    const std::string book = libreoffice_checked_xlsb()[0].second;
    auto cells = read_tables("b.xlsx", book, ReadLimits{.cells = 3});
    ASSERT_FALSE(cells);
    EXPECT_EQ(cells.error(), "Sheet Kinds could not be read: it holds more than 3 values.");
    auto bytes = read_tables("b.xlsx", book, ReadLimits{.xml_bytes = 600});
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().ends_with("it unpacks to more than 600 bytes of XML.")) << bytes.error();
}

TEST(DataFileNames, ExtensionsAndStems) {
    // The extension is what follows the last dot of the last path component, in upper or lower
    // case: Book.XLSM counts, dir.csv/file does not, and both kinds of slash separate. A name that
    // is nothing but .csv is all stem, so it has no extension.
    struct {
        std::string_view name;
        bool data;
        std::string_view stem;
    } cases[] = {{"Sales 2024.csv", true, "Sales 2024"},
                 {"a.b.CSV", true, "a.b"},
                 {"x/y\\Book.XLSM", true, "Book"},
                 {".csv", false, ".csv"},
                 {"b.xlsb", false, "b"},  // its bytes are read under an Excel name
                 {"old.xls", true, "old"},
                 {"n.xlsx", true, "n"},
                 {"noext", false, "noext"},
                 {"dir.csv/file", false, "file"}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_data_file(c.name), c.data) << c.name;
        EXPECT_EQ(data_file_stem(c.name), c.stem) << c.name;
    }
}

TEST(DataFiles, TooManyCellsOrTooMuchXmlFailsBeforeAnythingIsWritten) {
    // The header's two fields count toward the bound as well: three lines of two make 6, one over
    // 5.
    auto csv = read_tables("big.csv", "a,b\n1,2\n3,4\n", ReadLimits{.cells = 5});
    ASSERT_FALSE(csv);
    EXPECT_EQ(csv.error(), "The CSV file could not be read: it holds more than 5 values.");

    // A sheet of zeros that packs small and unpacks past the bound.
    std::string padding(1 << 20, ' ');
    const std::string bomb = xlsx({{"S", padding + row({R"(<c r="A1"><v>1</v></c>)"})}});
    // The packed book is far smaller than the bound of 524288, so the refusal below has to come
    // from the unpacked size and not from the size of the file.
    ASSERT_LT(bomb.size(), 20000u);
    auto book = read_tables("bomb.xlsx", bomb, ReadLimits{.xml_bytes = 1 << 19});
    ASSERT_FALSE(book);
    EXPECT_EQ(book.error(), "Sheet S could not be read: it unpacks to more than 524288 bytes of XML.");
    auto cells = read_tables("many.xlsx", bomb, ReadLimits{.cells = 0});
    ASSERT_FALSE(cells);
    EXPECT_EQ(cells.error(), "Sheet S could not be read: it holds more than 0 values.");
}

TEST(DataFiles, ADamagedExcel97WorkbookIsRefusedAndLeavesNoCopy) {
    TempDir temp;
    testing::ScopedEnv env;
    // Points temporary files at a folder of this test's own, so the check at the end sees a copy
    // left by either read, the sound one as well as the cut one.
    env.set("TMPDIR", temp.path().string());
    std::string bytes = testing::make_xls({{"S", {{0, 0, 1.0}}}});
    ASSERT_TRUE(read_tables("whole.xls", bytes));
    bytes.resize(1024);
    auto tables = read_tables("broken.xls", bytes);
    ASSERT_FALSE(tables);
    EXPECT_TRUE(tables.error().starts_with("The Excel file could not be read: ")) << tables.error();
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(DataFiles, WorkbookBytesUnderACsvNameAreReadAsCsv) {
    auto tables = read_tables("book.csv", xlsx({{"S", row({R"(<c r="A1"><v>1</v></c>)"})}}));
    ASSERT_TRUE(tables) << tables.error();
    ASSERT_EQ(tables->size(), 1u);
    EXPECT_EQ((*tables)[0].name, "book");
    EXPECT_FALSE((*tables)[0].typed);
}

TEST(DataFiles, FarRightCellCostsOneCell) {
    auto tables =
        read_tables("wide.xlsx",
                    xlsx({{"W", row({R"(<c r="XFD1"><v>1</v></c>)"}) + row({R"(<c r="A2"><v>2</v></c>)"})}}));
    ASSERT_TRUE(tables) << tables.error();
    ASSERT_EQ(tables->size(), 1u);
    // XFD is the 16384th column, index 16383. Filling the gap would add 16383 empty cells to the
    // first row; the count of 2 shows that they are not stored, while row_width still reaches to
    // the last cell.
    EXPECT_EQ((*tables)[0].cell_count(), 2u);
    EXPECT_EQ((*tables)[0].row_width(0), 16384u);
    EXPECT_EQ(std::get<std::int64_t>((*tables)[0].at(0, 16383)), 1);
}

TEST(DataFiles, ASheetDeclaringADocumentTypeIsUnreadable) {
    // The entity v would turn the cell into 7 if it were expanded. The sheet is refused for having
    // the declaration at all, so no value from it reaches a table.
    const std::string prologue = R"(<?xml version="1.0"?><!DOCTYPE worksheet [<!ENTITY v "7">]>)";
    auto tables = read_tables(
        "dtd.xlsx", xlsx({{"S", row({R"(<c r="A1" t="inlineStr"><is><t>&v;</t></is></c>)"}), prologue}}));
    ASSERT_FALSE(tables);
    EXPECT_EQ(tables.error(),
              "Sheet S could not be read: the sheet: it declares a document type, which a spreadsheet never "
              "has.");
}

// Equal headers are numbered in one pass; a sheet wider than a table of SQLite can be is refused by name.
TEST(SaveTables, ManyEqualHeadersAndTooManyColumns) {
    TempDir dir;
    std::string header = "a";
    for (int i = 1; i < 2000; ++i) header += ",a";
    // 2000 headers, and one row with 1999 empty fields before the 1: exactly as many columns as
    // SQLite allows by default.
    auto tables = read_tables("wide.csv", header + "\n" + std::string(1999, ',') + "1\n");
    ASSERT_TRUE(tables) << tables.error();
    auto saved = save_tables(*tables, dir.path() / "wide.sqlite");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)[0].columns, 2000);
    auto db = Db::open((dir.path() / "wide.sqlite").string());
    ASSERT_TRUE(db);
    // The first a keeps its name and the n-th gets _n, so the last is a_2000. Asking for three
    // names checks both ends of the numbering without listing all the columns.
    EXPECT_EQ(*(*db)->first_int("SELECT count(*) FROM pragma_table_info('wide') WHERE name IN ('a', 'a_2', "
                                "'a_2000')"),
              3);

    for (int i = 2000; i < 10000; ++i) header += ",a";
    tables = read_tables("wider.csv", header + "\n1\n");
    ASSERT_TRUE(tables) << tables.error();
    auto refused = save_tables(*tables, dir.path() / "wider.sqlite");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The CSV file \"wider\" has 10000 columns; a database table can hold at most 2000.");
    EXPECT_FALSE(fs::exists(dir.path() / "wider.sqlite"));

    auto sheet = read_tables(
        "far.xlsx", xlsx({{"W", row({R"(<c r="A1"><v>1</v></c>)", R"(<c r="XFD1"><v>1</v></c>)"})}}));
    ASSERT_TRUE(sheet) << sheet.error();
    refused = save_tables(*sheet, dir.path() / "far.sqlite");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The sheet \"W\" has 16384 columns; a database table can hold at most 2000.");
}

TEST(UniqueNames, AHundredThousandEqualNamesInOnePass) {
    UniqueNames used;
    std::string last;
    // Trying suffixes from 2 upward for each name would take about five billion lookups here, half
    // of 100000 squared. Remembering how far a name has counted avoids that.
    for (int i = 0; i < 100000; ++i) last = used.add("Name", "t");
    EXPECT_EQ(last, "Name_100000");
    EXPECT_EQ(used.add("name_100000", "t"), "name_100000_2");
}

TEST(SaveTables, AFailedReplaceKeepsTheOldFileAndLeavesNoTemporaryFile) {
    TempDir dir;
    auto tables = read_tables("t.csv", "a\n1\n");
    ASSERT_TRUE(tables);
    const fs::path path = dir.path() / "db" / "sales.sqlite";
    ASSERT_TRUE(save_tables(*tables, path));
    EXPECT_EQ(dump(path), (std::vector<std::string>{"t(a INTEGER)", "1"}));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A folder in the way of the temporary file's rename: the save fails, the database stays.
    const fs::path blocked = dir.path() / "db" / "other.sqlite";
    // A file cannot be renamed over a folder, so this save fails at its last step, when the
    // temporary file is already written and has to be cleaned up.
    fs::create_directories(blocked / "inside");
    auto failed = save_tables(*tables, blocked);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Could not save " + blocked.string() + ": ")) << failed.error();
    EXPECT_FALSE(fs::exists(dir.path() / "db" / "other.sqlite.tmp"));

    auto empty = save_tables({Table("none", false)}, path);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "The file has no data.");
    EXPECT_EQ(dump(path), (std::vector<std::string>{"t(a INTEGER)", "1"}));
    EXPECT_FALSE(fs::exists(dir.path() / "db" / "sales.sqlite.tmp"));
}

// What an interrupted save left is removed by the next save into the folder: the destination's own leftovers
// at once, another database's once an hour old.
TEST(SaveTables, LeftoversOfInterruptedSavesGoAndNamesWithQuotesWork) {
    TempDir dir;
    const fs::path path = dir.path() / "q.sqlite";
    const fs::path own = temp_path_beside(path);
    // Two calls for one destination give two different names, so one leftover can be aged while
    // the other stays new.
    const fs::path other_old = temp_path_beside(dir.path() / "other.sqlite");
    const fs::path other_new = temp_path_beside(dir.path() / "other.sqlite");
    for (const fs::path& p :
         {own, fs::path(own.string() + "-journal"), other_old, other_new, dir.path() / "q.sqlite.tmp"}) {
        std::ofstream stale(p);
        stale << "left over by a crash";
    }
    // Two hours is past the one-hour mark. The hour's grace matters for another database, whose
    // save may still be running and would lose its file.
    fs::last_write_time(other_old, fs::file_time_type::clock::now() - std::chrono::hours(2));
    auto tables = read_tables("say \"hi\".csv", "col \"1\"\nx\n");
    ASSERT_TRUE(tables);
    auto saved = save_tables(*tables, path);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (std::vector<TableSummary>{{"say \"hi\"", 1, 1}}));
    EXPECT_EQ(dump(path), (std::vector<std::string>{"say \"hi\"(col \"1\" TEXT)", "'x'"}));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{other_new.filename().string(), "q.sqlite"}));
}

// At start every hidden copy of an unfinished save goes, however new, in the databases folder and in its
// folder of attached databases; the person's databases and other files stay.
TEST(SaveTables, TheStartSweepsEveryUnfinishedSave) {
    TempDir dir;
    const fs::path attached = dir.path() / std::string(kAttachedFolder);
    fs::create_directories(attached);
    const fs::path copy = temp_path_beside(dir.path() / "sales.sqlite");
    // A journal beside the copy and a copy in the attached folder go as well. The hidden copy of
    // notes.txt in the other list stays, because its destination is not a database.
    const fs::path gone[] = {copy, fs::path(copy.string() + "-journal"),
                             temp_path_beside(attached / "attached-1a2b.sqlite")};
    const fs::path kept[] = {dir.path() / "sales.sqlite", dir.path() / "notes.txt",
                             temp_path_beside(dir.path() / "notes.txt")};
    for (const auto& list : {std::span<const fs::path>(gone), std::span<const fs::path>(kept)})
        for (const fs::path& p : list) std::ofstream(p) << "bytes";
    remove_unfinished_saves(dir.path());
    for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    remove_unfinished_saves(dir.path() / "missing");  // no folder: nothing to do
}

TEST(AttachedSheets, OneDatabaseForAllWithTheNoteForTheModel) {
    TempDir dir;
    const fs::path folder = dir.path() / "attached";
    // Budget.xlsx has a single sheet called Sheet1 and its table is named after the file; the two
    // sheets of Years.xlsx keep their own names. Q2 has a header and no data, so its column falls
    // back to TEXT.
    const std::string budget = xlsx({{"Sheet1", row({R"(<c r="A1" t="inlineStr"><is><t>m</t></is></c>)"}) +
                                                    row({R"(<c r="A2"><v>5</v></c>)"})}});
    const std::string two = xlsx({{"Q1", row({R"(<c r="A1" t="inlineStr"><is><t>a</t></is></c>)"}) +
                                             row({R"(<c r="A2"><v>1</v></c>)"})},
                                  {"Q2", row({R"(<c r="A1" t="inlineStr"><is><t>b</t></is></c>)"})}});
    // The two files that fail do not keep the other two out. Failures known beforehand come in
    // through the second argument and are listed after those found here; when nothing is usable
    // they come first, as the next test shows.
    AttachedDatabase made = import_attached_sheets(
        {{"Budget.xlsx", budget}, {"Years.xlsx", two}, {"bad.xlsx", "nope"}, {"empty.csv", "\n"}},
        {"photo.csv: The file's data is missing."}, folder);
    ASSERT_FALSE(made.database.empty()) << made.note;
    EXPECT_TRUE(made.database.starts_with("attached-") && made.database.ends_with(".sqlite"))
        << made.database;
    EXPECT_LE(made.database.size(), std::string("attached-12345678.sqlite").size());
    EXPECT_EQ(
        made.note,
        fmt::format("\n\n(The user attached spreadsheets. Their data is in the SQLite database `{0}`: call "
                    "sqlite_schema and sqlite_query with `database: \"{0}\"`. These calls need no approval. "
                    "The files are also stored with the user's files.)"
                    "\n- Budget.xlsx \u2192 table \"Budget\" (1 columns, 1 rows)"
                    "\n- Years.xlsx \u2192 table \"Q1\" (1 columns, 1 rows)"
                    "\n- Years.xlsx \u2192 table \"Q2\" (1 columns, 0 rows)"
                    "\nNot in the database: bad.xlsx: The Excel file could not be read: Not a zip archive; "
                    "empty.csv: The file has no data.; photo.csv: The file's data is missing.",
                    made.database));
    EXPECT_EQ(dump(folder / made.database),
              (std::vector<std::string>{"Budget(m INTEGER)", "5", "Q1(a INTEGER)", "1", "Q2(b TEXT)"}));
}

TEST(AttachedSheets, NothingUsableGivesTheFailureNoteAndNoFile) {
    TempDir dir;
    const fs::path folder = dir.path() / "attached";
    AttachedDatabase made =
        import_attached_sheets({{"Book.xlsx", "not a zip"}}, {"x.csv: The file's data is missing."}, folder);
    EXPECT_EQ(made.database, "");
    EXPECT_EQ(
        made.note,
        "\n\n(The user attached these spreadsheets, stored with their files, but they could not be put in a "
        "database: Book.xlsx. x.csv: The file's data is missing.; Book.xlsx: The Excel file could not be "
        "read: Not a zip archive)");
    std::error_code error;
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
}

TEST(AttachedSheets, OldFilesGoAndTwoImportsAtOnceGetTwoDatabases) {
    TempDir dir;
    const fs::path folder = dir.path() / "attached";
    fs::create_directories(folder);
    const auto now = fs::file_time_type::clock::now();
    // A week is 604800 seconds. One file is a second older and goes; the other is 100 seconds
    // younger, which leaves a slow run time to finish before that file would age out too.
    for (auto [name, age] : {std::pair{"old.sqlite", 604801}, std::pair{"fresh.sqlite", 604700}}) {
        std::ofstream(folder / name) << "x";
        fs::last_write_time(folder / name, now - std::chrono::seconds(age));
    }
    AttachedDatabase first;
    AttachedDatabase second;
    // Each thread writes to its own variable, and the joins come before the first read, so the
    // test itself has no race; what is under test is two imports picking a name in the same
    // folder.
    std::thread a([&] { first = import_attached_sheets({{"a.csv", "x\n1\n"}}, {}, folder); });
    std::thread b([&] { second = import_attached_sheets({{"b.csv", "y\n2\n"}}, {}, folder); });
    a.join();
    b.join();
    ASSERT_FALSE(first.database.empty()) << first.note;
    ASSERT_FALSE(second.database.empty()) << second.note;
    EXPECT_NE(first.database, second.database);
    EXPECT_EQ(dump(folder / first.database), (std::vector<std::string>{"a(x INTEGER)", "1"}));
    EXPECT_EQ(dump(folder / second.database), (std::vector<std::string>{"b(y INTEGER)", "2"}));
    EXPECT_FALSE(fs::exists(folder / "old.sqlite"));
    EXPECT_TRUE(fs::exists(folder / "fresh.sqlite"));
}

TEST(CellNumbers, TextCountsOnlyInCsvTables) {
    // A zero in front of another digit, as in 007 or -01, keeps the text from counting as a
    // number, but 0 and 0.5 do count. 9223372036854775808 is 2 to the 63rd, one past the largest
    // 64-bit integer, so it comes back as a double.
    struct {
        std::string_view text;
        std::variant<std::monostate, std::int64_t, double> number;
    } cases[] = {{" 42 ", std::int64_t{42}},
                 {"007", {}},
                 {"-01", {}},
                 {"0", std::int64_t{0}},
                 {"0.5", 0.5},
                 {"-0.25", -0.25},
                 {"1e3", 1000.0},
                 {"12a", {}},
                 {"--1", {}},
                 {"9223372036854775808", 9223372036854775808.0},
                 {"+", {}},
                 {"", {}}};
    for (const auto& c : cases) {
        EXPECT_EQ(cell_number(CellValue(c.text), false), c.number) << c.text;
        // With true as the second argument even " 42 " stays text, as in a workbook, where cells
        // carry their own type. A cell that holds a real number still counts there.
        EXPECT_EQ(cell_number(CellValue(c.text), true),
                  (std::variant<std::monostate, std::int64_t, double>{}))
            << c.text;
    }
    EXPECT_EQ(cell_number(CellValue(3.5), true), (std::variant<std::monostate, std::int64_t, double>{3.5}));
}

TEST(UniqueNames, CountersAgainstEveryNameUsed) {
    UniqueNames used;
    // Names are trimmed and compared without regard to case. " Name_2 " meets name_2 and so starts
    // its own numbering as Name_2_2. Empty and blank names fall back to t, then t_2. NAME_4 is
    // free and kept as given, so when the last name reaches 4 it finds that taken and moves on to
    // 5.
    std::vector<std::string> got;
    for (std::string_view name : {"Name", "name", "Name", " Name_2 ", "", "  ", "NAME_4", "name"})
        got.push_back(used.add(name, "t"));
    EXPECT_EQ(got, (std::vector<std::string>{"Name", "name_2", "Name_3", "Name_2_2", "t", "t_2", "NAME_4",
                                             "name_5"}));
}

}  // namespace
}  // namespace brelin
