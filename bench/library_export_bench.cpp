// Apps archives at the sizes people reach: importing 1,000 pages of 50 KB into a library of 10,000 apps
// (target under 10 s), an entry of 1 GiB of zeros read only to its 20 MiB + 1 byte bound (under 0.5 s), and
// exporting 1,000 apps into an archive (under 3 s). A library of 10,000 apps takes a while to build: the full
// sizes run only when BRELIN_BENCH_LARGE is set; otherwise (the quick run of CI) a tenth of them. The "apps"
// and "entries" counters tell which size ran.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "app/commands/library_export.hpp"
#include "app/state/state.hpp"
#include "bench/bench_files.hpp"
#include "core/appfile.hpp"
#include "core/apps_archive.hpp"
#include "core/config.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"
#include "core/zip_archive.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// Only the presence of the variable counts, so an empty value or "0" also selects the full sizes.
bool large_wanted() {
    return std::getenv("BRELIN_BENCH_LARGE") != nullptr;
}

// Both sizes are settled before main starts, so the variable has to be in the environment when the
// process is launched.
const int kLibraryApps = large_wanted() ? 10000 : 1000;
const int kEntries = large_wanted() ? 1000 : 100;
constexpr std::size_t kPageBytes = 50 * 1024;

// A page of about `bytes` that differs from every other by its number.
std::string page_of(int n, std::size_t bytes) {
    // The number seeds the generator too, so the same `n` gives the same page on every run.
    std::string page = "<!doctype html><html><head><title>App " + std::to_string(n) + "</title></head><body>";
    std::mt19937 rng(static_cast<unsigned>(n));
    while (page.size() < bytes)
        page += "<div class=\"row\">cell " + std::to_string(rng() % 100000) + "</div>\n";
    // Size is tested before each row, so a page runs past `bytes` by at most one row and these
    // closing tags.
    return page + "</body></html>";
}

// A library file of `apps` apps, made once per run.
const fs::path& library_of(int apps) {
    // Both statics are set by the first call alone: a later call with another `apps` gets the
    // library already made.
    static bench::TempFolder folder("brelin-archive-bench");
    static const fs::path path = [apps] {
        fs::path file = folder.path / "library.sqlite";
        auto store = open_sqlite_store(file.string()).value();
        // Pages here are numbered from 100000 and the imported ones from 0, so no imported page
        // equals a library page and the import can be expected to add every one.
        for (int i = 0; i < apps; ++i)
            (void)store->insert_app("request " + std::to_string(i), "Library app " + std::to_string(i),
                                    page_of(100000 + i, 2 * 1024), "bench", "model", "en");
        return file;
    }();
    return path;
}

void BM_ImportAppsZip(benchmark::State& bench) {
    bench::TempFolder folder("brelin-import-bench");
    std::vector<ZipFileEntry> entries;
    for (int i = 0; i < kEntries; ++i)
        entries.push_back({"app " + std::to_string(i) + ".html", page_of(i, kPageBytes)});
    const fs::path archive = folder.path / "apps.zip";
    if (!write_zip_file(archive, entries)) return bench.SkipWithError("the archive could not be made");
    // Fetched before the loop, so that building the library is not timed.
    const fs::path& source = library_of(kLibraryApps);
    for (auto _ : bench) {
        bench.PauseTiming();
        const fs::path copy = folder.path / "copy.sqlite";
        // fs::copy_file fails when its target exists, so an earlier copy goes first. Removing a
        // file that is not there is no error.
        fs::remove(copy);
        fs::copy_file(source, copy);
        auto store = open_sqlite_store(copy.string()).value();
        AppState state("token", Config{}, store, nullptr);
        bench.ResumeTiming();
        ArchiveImport how;
        how.confirmed = true;
        auto answer = import_apps_archive(state, archive, how);
        // A failed call, an answer of another kind and a count short of kEntries all end in the
        // same error, so a partial import never passes as a fast one.
        const auto* counts = answer ? std::get_if<ZipImportCounts>(&*answer) : nullptr;
        if (!counts || counts->added != kEntries)
            return bench.SkipWithError("the import did not add every page");
    }
    bench.counters["apps"] = kLibraryApps;
    bench.counters["entries"] = kEntries;
}
BENCHMARK(BM_ImportAppsZip)->Unit(benchmark::kMillisecond)->Iterations(1);

// Low byte first, as ZIP stores its numbers: 0x4b50 becomes 50 4b. Bits above the sixteenth are
// dropped.
void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
// Low half first, so 0x04034b50 becomes 50 4b 03 04. Only 32 bits are kept, which holds the 1 GiB
// size (0x40000000).
void put32(std::string& out, unsigned long v) {
    put16(out, static_cast<unsigned>(v & 0xffff));
    put16(out, static_cast<unsigned>((v >> 16) & 0xffff));
}

// A ZIP archive of one entry, "zeros.html", of `size` zero bytes, deflated piece by piece so that the zeros
// are never held at once (1 GiB deflates to about 1 MiB).
std::string zeros_archive(std::size_t size) {
    const std::string zeros(1 << 20, '\0');
    z_stream z{};
    // Negative window bits ask zlib for raw deflate data, with no zlib header or trailer, which is
    // what a ZIP entry holds. Level 1 is the fastest.
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string data;
    unsigned long crc = crc32(0, nullptr, 0);
    char out[1 << 16];
    for (std::size_t left = size;;) {
        // The same 1 MiB block is fed again and again, 1,024 times for 1 GiB; the last piece may
        // be shorter.
        const std::size_t piece = std::min(left, zeros.size());
        crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(piece));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(piece);
        left -= piece;
        // Chosen after `left` is reduced, so the last piece itself carries Z_FINISH and deflate
        // closes the stream with it.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled output buffer may mean that more is waiting, so deflate is called
        // again until it leaves room.
        do {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = sizeof out;
            deflate(&z, flush);
            data.append(out, sizeof out - z.avail_out);
        } while (z.avail_out == 0);
        if (left == 0) break;
    }
    deflateEnd(&z);
    const std::string name = "zeros.html";
    // The local and central headers share their middle fields; the central one adds a version in
    // front and five fields behind. It reads `crc` and `data`, so it can run only after the
    // deflating.
    auto header = [&](bool central) {
        std::string h;
        put32(h, central ? 0x02014b50 : 0x04034b50);
        if (central) put16(h, 20);
        put16(h, 20);
        // No flags: checksum and sizes are already known, so no data descriptor follows the entry.
        put16(h, 0);
        put16(h, 8);
        put16(h, 0);
        // The DOS date 1980-01-01: year 0 counted from 1980, month 1, day 1.
        put16(h, (1 << 5) | 1);
        put32(h, crc);
        put32(h, data.size());
        put32(h, size);
        put16(h, static_cast<unsigned>(name.size()));
        put16(h, 0);
        if (central) {
            put16(h, 0);
            put16(h, 0);
            put16(h, 0);
            put32(h, 0);
            // Offset of the local header, which is 0 because the entry opens the archive.
            put32(h, 0);
        }
        return h + name;
    };
    std::string archive = header(false) + data;
    // Taken before the central header is appended, as the end record must give the place where it
    // starts.
    const std::size_t central_at = archive.size();
    const std::string central = header(true);
    archive += central;
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, 1);
    put16(archive, 1);
    put32(archive, central.size());
    put32(archive, central_at);
    put16(archive, 0);
    return archive;
}

void BM_ReadGibibyteOfZerosToTheBound(benchmark::State& bench) {
    bench::TempFolder folder("brelin-zeros-bench");
    const fs::path path = folder.path / "zeros.zip";
    {
        // The inner scope ends the writing descriptor's life before the timed loop opens the file.
        UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (write_all_fd(out.get(), zeros_archive(std::size_t{1} << 30)) != 0)
            return bench.SkipWithError("the archive could not be made");
    }
    for (auto _ : bench) {
        auto archive = ZipArchive::open_file(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
        if (!archive) return bench.SkipWithError("the archive could not be opened");
        auto bytes = (*archive)->read(0, kMaxArchivePageBytes);
        // The one byte past the bound tells an entry that is too long from one of exactly the
        // permitted size, without inflating the rest.
        if (!bytes || bytes->size() != kMaxArchivePageBytes + 1) return bench.SkipWithError("wrong bound");
    }
}
BENCHMARK(BM_ReadGibibyteOfZerosToTheBound)->Unit(benchmark::kMillisecond);

void BM_ExportAppsZip(benchmark::State& bench) {
    bench::TempFolder folder("brelin-export-bench");
    std::vector<std::pair<std::string, std::string>> apps;
    // Fifty titles are shared out, so 1,000 apps have twenty of each and unique_html_name has
    // clashes to settle.
    for (int i = 0; i < kEntries; ++i)
        apps.emplace_back("App " + std::to_string(i % 50), page_of(i, 20 * 1024));
    for (auto _ : bench) {
        // Starts empty in each iteration; otherwise the names of the previous archive would count
        // as taken.
        std::set<std::string> used;
        std::vector<ZipFileEntry> entries;
        for (const auto& [title, page] : apps)
            entries.push_back(
                {unique_html_name(used, title), app_file_text(Meta{title, "a request", "2026-01-01"}, page)});
        if (!write_zip_file(folder.path / "out.zip", entries))
            return bench.SkipWithError("the archive failed");
    }
    bench.counters["apps"] = static_cast<double>(apps.size());
}
BENCHMARK(BM_ExportAppsZip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
