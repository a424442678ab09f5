// Data files into databases, the person's databases listed, and a shared folder searched. Targets: a 100 MB
// CSV (1M rows x 10 columns) into a database under 8 s and 1 GB peak memory (both reported); an xlsx of
// 100,000 x 20 under 6 s; databases_list of 20 databases of 1M rows under 1 s; search_shared_folder over
// 200,000 entries, warm, under 2 s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/library/databases.hpp"
#include "bench/bench_files.hpp"
#include "core/folders.hpp"
#include "core/tabular.hpp"
#include "core/zip_archive.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

double peak_megabytes() {
    // Linux gives ru_maxrss in KiB, hence the division. It is the highest value since the process
    // started and never falls, so it includes the input text and any benchmark that ran earlier;
    // run this one alone for a peak of its own.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string big_csv() {
    std::string csv = "id,name,city,amount,price,qty,code,note,day,flag\n";
    // Room for the whole text at once. Growing step by step would hold the old and the new buffer
    // together while copying, and that would raise the reported peak.
    csv.reserve(105u << 20);
    // Row 1234 reads 1234,Customer 1234,City 234,1234.34,34.5,34,C001234, then the note,
    // 2024-03-03 and 0. Days run from 1 to 28, so every date is valid, and the columns mix whole
    // numbers, decimals, text and dates.
    for (int i = 0; i < 1'000'000; ++i)
        csv += fmt::format(
            "{},Customer {},City {},{}.{:02},{}.5,{},C{:06},some longer note text for this "
            "row,2024-03-{:02},{}\n",
            i, i, i % 500, i % 10000, i % 100, i % 300, i % 50, i, i % 28 + 1, i % 2);
    return csv;
}

void BM_Csv100MBIntoDatabase(benchmark::State& state) {
    const std::string csv = big_csv();
    bench::TempFolder dir("brelin-tabular");
    // Reading the text into tables and writing them to the database are timed together, as the
    // target covers both.
    for (auto _ : state) {
        auto tables = read_tables("sales.csv", csv);
        if (!tables) state.SkipWithError(tables.error().c_str());
        auto saved = save_tables(*tables, dir.path / "sales.sqlite");
        if (!saved) state.SkipWithError(saved.error().c_str());
        benchmark::DoNotOptimize(saved);
    }
    state.counters["csv_MB"] = static_cast<double>(csv.size()) / 1e6;
    state.counters["peak_MB"] = peak_megabytes();
}
BENCHMARK(BM_Csv100MBIntoDatabase)->Unit(benchmark::kMillisecond)->Iterations(1);

std::string big_xlsx(const fs::path& folder) {
    std::string sheet =
        R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
    for (int r = 1; r <= 100'000; ++r) {
        sheet += fmt::format(R"(<row r="{}">)", r);
        // Twenty columns stay within the letters A to T, so one character names each. Every fourth
        // one, from A on, is text and the other fifteen are numbers: in row 2, A2 is "text 2" and
        // B2 is 2.25.
        for (int c = 0; c < 20; ++c) {
            const char column = static_cast<char>('A' + c);
            // Inline strings keep the text in the cell itself, so the workbook needs no shared
            // string table.
            if (c % 4 == 0)
                sheet +=
                    fmt::format(R"(<c r="{}{}" t="inlineStr"><is><t>text {}</t></is></c>)", column, r, r + c);
            else
                sheet += fmt::format(R"(<c r="{}{}"><v>{}.25</v></c>)", column, r, r * c);
        }
        sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";
    // The smallest set of parts that leads to the sheet: the workbook names it with rId1, the
    // relationships map rId1 to worksheets/sheet1.xml, and that part holds the rows. The id and
    // the path must agree across the three.
    const fs::path path = folder / "big.xlsx";
    (void)write_zip_file(
        path,
        {{"xl/workbook.xml",
          R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
          R"(<sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
         {"xl/_rels/workbook.xml.rels",
          R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
         {"xl/worksheets/sheet1.xml", sheet}});
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_Xlsx100000x20IntoDatabase(benchmark::State& state) {
    bench::TempFolder dir("brelin-xlsx");
    const std::string bytes = big_xlsx(dir.path);
    for (auto _ : state) {
        auto tables = read_tables("big.xlsx", bytes);
        if (!tables) state.SkipWithError(tables.error().c_str());
        auto saved = save_tables(*tables, dir.path / "big.sqlite");
        if (!saved) state.SkipWithError(saved.error().c_str());
        benchmark::DoNotOptimize(saved);
    }
}
BENCHMARK(BM_Xlsx100000x20IntoDatabase)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DatabasesList20Of1MRows(benchmark::State& state) {
    bench::TempFolder dir("brelin-dblist");
    // Set before the store is opened and the databases are listed, so that both happen with the
    // temporary folder as home.
    setenv("MOXALT_HOME", dir.path.c_str(), 1);
    const fs::path folder = dir.path / "databases";
    fs::create_directories(folder);
    {
        // The inner block frees the table of a million rows before the listing starts. Its first
        // row holds the text n, and the numbers 0 to 999,999 follow.
        Table table("rows", false);
        table.add(0, std::string_view("n"));
        table.end_row(1);
        for (std::int64_t i = 0; i < 1'000'000; ++i) {
            table.add(0, i);
            table.end_row(1);
        }
        if (auto saved = save_tables({table}, folder / "db0.sqlite"); !saved)
            state.SkipWithError(saved.error().c_str());
    }
    // One database is built and copied 19 times, which is much quicker than filling twenty; the
    // listing still finds twenty separate files.
    for (int i = 1; i < 20; ++i) fs::copy_file(folder / "db0.sqlite", folder / fmt::format("db{}.sqlite", i));
    auto store = open_sqlite_store((dir.path / "library.sqlite").string());
    if (!store) {
        state.SkipWithError("no library");
        return;
    }
    for (auto _ : state) {
        OrderedJson list = databases_list(**store);
        // Guards the measurement: a listing that looked in the wrong folder would be fast and mean
        // nothing.
        if (list.size() != 20) state.SkipWithError("not 20 databases");
        benchmark::DoNotOptimize(list);
    }
    // Later benchmarks in the same process must not find the variable pointing at a folder that is
    // removed when this function ends.
    unsetenv("MOXALT_HOME");
}
BENCHMARK(BM_DatabasesList20Of1MRows)->Unit(benchmark::kMillisecond);

void BM_SearchSharedFolder200000(benchmark::State& state) {
    bench::TempFolder dir("brelin-search");
    // 200 folders of 1,000 files, warm in the page cache after the first walk.
    for (int d = 0; d < 200; ++d) {
        const fs::path sub = dir.path / fmt::format("year {}", 1900 + d);
        fs::create_directories(sub);
        // 999 files and the folder they are in make 1,000 entries, so the 200 folders give
        // 200,000.
        for (int f = 0; f < 999; ++f) std::ofstream(sub / fmt::format("report {}.pdf", f));
    }
    const FolderPath location{"docs", dir.path, dir.path};
    (void)search_shared_folder(location, "", {}, false, 1);
    for (auto _ : state) {
        // The words come from different levels: 2024 occurs only in the folder name "year 2024",
        // while report occurs only in file names.
        Json found = search_shared_folder(location, "report 2024 99", {}, false, 2000);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_SearchSharedFolder200000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace brelin
