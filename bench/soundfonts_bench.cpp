// Soundfonts: a 215 MB catalogue font over loopback (streamed, hashed, checked and installed), installing a
// 40 MB font from a zip member, checking a real font's structure, and the list the card receives with 50
// added fonts. Each checks its answer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <asio.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/soundfonts/download.hpp"
#include "app/state/services.hpp"
#include "base/file.hpp"
#include "base/hash.hpp"
#include "bench/bench_files.hpp"
#include "core/http/client.hpp"
#include "core/soundfonts/catalog.hpp"
#include "core/soundfonts/folder.hpp"
#include "core/soundfonts/font_check.hpp"
#include "core/soundfonts/install.hpp"
#include "core/soundfonts/tests/font_files.hpp"
#include "core/speech/tests/file_server.hpp"
#include "core/zip_archive.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// Each benchmark builds its input before the timed loop, runs one soundfont operation per
// iteration and compares the outcome with what the setup put in, so a wrong result is reported as
// an error, not as a time. The download and zip benchmarks take their font from font_of and report
// throughput from its real size. The structure check needs no temporary folder: it reads a font
// already on the system. The list benchmark writes its entries to disk first, and the view then
// works from that folder.
struct TempFolder : bench::TempFolder {
    TempFolder() : bench::TempFolder("brelin-bench-soundfonts") {}
};

// A valid SoundFont 2 of about `bytes` bytes whose sample data is random.
std::string font_of(std::size_t bytes) {
    // SoundFont 2 samples are 16 bits wide, so 40,000,000 bytes become 20,000,000 sample points.
    // Headers and tables come on top, which is why callers compare with font.size() and not with
    // the number they asked for.
    soundfonts::testing::FontTables tables;
    tables.sample_points = static_cast<std::uint32_t>(bytes / 2);
    std::string font = soundfonts::testing::soundfont(tables);
    // A RIFF chunk starts with a four-letter id and a four-byte length, so the samples begin 8
    // bytes after the start of "smpl".
    const std::size_t data = font.find("smpl") + 8;
    // The noise is 100 bytes shorter than the samples, so the tail keeps what soundfont() wrote.
    // For the 40 MB font that is 39,999,900 random bytes.
    const std::string noise = bench::random_bytes(tables.sample_points * 2 - 100, 11);
    // Replaces exactly as many bytes as it inserts. The font keeps its size, and the chunk lengths
    // already written in it stay right.
    font.replace(data, noise.size(), noise);
    return font;
}

void BM_SoundfontLoopbackDownload_215MB(benchmark::State& state) {
    TempFolder dir;
    const std::string font = font_of(215 * 1000 * 1000);
    speech::testing::FileServer server(font);
    // The one catalogue entry describes the very bytes the server hands out, with their size and
    // hash taken from font. The seam and the server must both outlive the loop.
    soundfonts::ScopedSoundfontSeam seam(
        fmt::format("[[font]]\nid = \"big\"\nname = \"Big\"\nsize = {}\nurl = \"{}\"\nsha256 = \"{}\"\n",
                    font.size(), server.url(), sha256_hex(font)));
    auto client = *http::Client::open({.user_agent = "Brelin-bench"});
    const AppServices services;
    const fs::path folder = dir.path / "soundfonts";
    for (auto _ : state) {
        auto found = soundfonts::find_soundfont(folder, "big");
        auto size = bench::run_awaitable(download_soundfont(
            services, client, folder, *found, std::make_shared<std::atomic<bool>>(false), nullptr));
        if (!size || *size != font.size()) {
            state.SkipWithError(size ? "wrong size" : size.error().c_str());
            // SkipWithError does not leave the function or end a range-for loop by itself; the
            // return does.
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * font.size()));
}
// Much of a download is waiting for the socket, which CPU time would not count, so the wall clock
// is used.
BENCHMARK(BM_SoundfontLoopbackDownload_215MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SoundfontInstallZipMember_40MB(benchmark::State& state) {
    TempFolder dir;
    const std::string font = font_of(40 * 1000 * 1000);
    const fs::path zip = dir.path / "fonts.zip";
    // The text member comes first, so the install has to get past a member that is no font. The
    // size check below tells the two apart: readme.txt has only 5 bytes.
    if (!write_zip_file(zip, {{"readme.txt", "hello"}, {"Piano.sf2", font}})) {
        state.SkipWithError("no zip");
        return;
    }
    for (auto _ : state) {
        auto size = soundfonts::install_soundfont_file(dir.path / "soundfonts", zip, "bench");
        if (!size || *size != font.size()) {
            state.SkipWithError(size ? "wrong size" : size.error().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * font.size()));
}
BENCHMARK(BM_SoundfontInstallZipMember_40MB)->Unit(benchmark::kMillisecond);

// Debian's fonts: the 40 MB MuseScore General SF3 when installed, else TimGM6mb.
void BM_SoundfontStructureCheck(benchmark::State& state) {
    fs::path path;
    for (const char* candidate :
         {"/usr/share/sounds/sf3/MuseScore_General.sf3", "/usr/share/sounds/sf2/TimGM6mb.sf2"}) {
        if (fs::exists(candidate)) {
            path = candidate;
            break;
        }
    }
    if (path.empty()) {
        state.SkipWithError("no Debian SoundFont installed");
        return;
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::uint64_t size = fs::file_size(path);
    for (auto _ : state) {
        auto summary = soundfonts::check_soundfont_structure(fd.get(), size);
        // A file that passes the check but yields no presets counts as a failure too.
        if (!summary || summary->presets == 0) {
            state.SkipWithError(summary ? "no presets" : summary.error().c_str());
            return;
        }
    }
    // The two candidates differ greatly in size, so times can be compared only between runs with
    // the same label.
    state.SetLabel(path.filename().string());
}
BENCHMARK(BM_SoundfontStructureCheck)->Unit(benchmark::kMillisecond);

void BM_SoundfontListView_50Added(benchmark::State& state) {
    TempFolder dir;
    const fs::path folder = dir.path / "soundfonts";
    std::vector<soundfonts::Entry> added;
    for (int i = 0; i < 50; ++i) {
        soundfonts::Entry entry;
        // Twelve hex digits, padded with zeros: i = 10 gives added-00000000000a.
        entry.id = fmt::format("added-{:012x}", i);
        entry.name = fmt::format("Font {}", i);
        entry.size = 1000 + i;
        entry.url = fmt::format("https://example.org/fonts/{}.sf2", i);
        entry.homepage = "https://example.org";
        added.push_back(entry);
        if (i % 2 == 0) std::ofstream(soundfonts::soundfont_path(folder, entry.id)) << "x";
    }
    if (!soundfonts::write_added_soundfonts(folder, added)) {
        state.SkipWithError("could not write");
        return;
    }
    for (auto _ : state) {
        // The id passed here is the one made above for i = 2, so it names an entry that is in the
        // list.
        auto list = soundfonts::soundfont_list_view(folder, std::string("added-000000000002"));
        // The 50 entries written above plus five that the view supplies itself. If that number
        // changes, this check must change with it.
        if (list["fonts"].size() != 55) {
            state.SkipWithError("wrong list");
            return;
        }
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_SoundfontListView_50Added)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelin
