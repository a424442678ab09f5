// Speech models: hashing a 190 MB part file, a 200 MB loopback download, unpacking a 100 MB voice archive,
// and finding the voice of a 64 MB Piper model. Each checks its answer. The archive is made once and kept in
// the temporary folder (compressing it takes far longer than reading it).

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <asio.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/hash.hpp"
#include "bench/bench_files.hpp"
#include "bench/memory.hpp"
#include "core/http/client.hpp"
#include "core/speech/added_ids.hpp"
#include "core/speech/tests/file_server.hpp"
#include "core/speech/transfer.hpp"
#include "core/voices/piper.hpp"
#include "core/voices/voice_archive.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// Every benchmark prepares its files or data first and checks each result against sizes, hashes or
// a language known from the setup. The transfer and unpacking benchmarks clean up and verify with
// the timer paused, so only the operation itself is timed. Around it they also measure memory: the
// peak is reset, the resident size is read, and the largest rise over all iterations becomes the
// rss_growth_MiB counter. The voice archive outlives the run and is shared by later ones, while
// the other inputs are made afresh.
struct TempFolder : bench::TempFolder {
    TempFolder() : bench::TempFolder("brelin-bench-speech") {}
};
using bench::random_bytes;

// Makes the parent folders first, because an ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed before the function returns and can be read at
// once.
void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using bench::reset_peak;
using bench::status_kib;

void BM_SpeechPartFileSha256_190MB(benchmark::State& state) {
    TempFolder dir;
    const std::string bytes = random_bytes(190 * 1000 * 1000, 3);
    // The expected hash comes from the bytes in memory, so it does not depend on the file reading
    // being measured.
    const std::string expected = sha256_hex(bytes);
    const fs::path part = dir.path / "whisper-small.bin.part";
    write_file(part, bytes);
    for (auto _ : state) {
        auto digest = speech::file_digest(part);
        if (!digest || digest->bytes != bytes.size() || digest->sha256 != expected) {
            state.SkipWithError("wrong digest");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SpeechPartFileSha256_190MB)->Unit(benchmark::kMillisecond);

void BM_SpeechLoopbackTransfer_200MB(benchmark::State& state) {
    TempFolder dir;
    const std::string data = random_bytes(200 * 1000 * 1000, 5);
    speech::testing::FileServer server(data);
    auto client = *http::Client::open({.user_agent = "Brelin-bench"});
    const speech::ModelDir models{dir.path / "speech", speech::ModelKind::speech};
    const speech::Entry entry{"whisper-bench", "Bench",          "", data.size(),
                              server.url(),    sha256_hex(data), "", "en"};
    long growth_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Removes the part file of the iteration before, so that no transfer can build on bytes
        // already fetched.
        speech::remove_part_file(models, entry.id);
        reset_peak();
        // Read after the peak is reset and before the timer resumes. The 200 MB held in data are
        // already resident by now, so they are part of this base and do not count as growth.
        const long before = status_kib("VmRSS:");
        state.ResumeTiming();
        auto done = bench::run_awaitable(speech::transfer_model(client, models, entry, nullptr, nullptr));
        state.PauseTiming();
        // VmHWM is the peak resident size of the whole process. With 230,000 KiB before and a peak
        // of 238,192 KiB the growth is 8,192 KiB, reported as 8 MiB. The maximum keeps the worst
        // iteration.
        growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
        // The transfer leaves its result at the part path, so that file is hashed here, outside
        // the timed section.
        auto digest = speech::file_digest(speech::part_path(models, entry.id));
        if (!done || !digest || digest->sha256 != entry.sha256) {
            state.SkipWithError(done ? "wrong file" : done.error().c_str());
            return;
        }
        // The timer must be running again when an iteration ends, because the next one starts by
        // pausing it.
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}
BENCHMARK(BM_SpeechLoopbackTransfer_200MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A Piper-like archive: a 60 MB model that hardly compresses, and 40 MB of phoneme data text that does.
constexpr std::size_t kArchiveModelBytes = 60 * 1000 * 1000;
// 400 files of 100,000 bytes make up the 40 MB of text.
constexpr std::size_t kArchiveDataFiles = 400;
constexpr std::size_t kArchiveDataBytes = 100 * 1000;

// Returns the archive from an earlier run if there is one, without looking inside. Whoever changes
// the contents or the sizes above must also change the file name, or the old archive is used and
// the size check in the unpacking benchmark fails.
fs::path bench_archive() {
    const fs::path path = fs::temp_directory_path() / "brelin-bench-voice-100MB-v1.tar.bz2";
    if (fs::exists(path)) return path;
    // Written under another name and renamed only when complete, so an interrupted run leaves no
    // half-written archive where the next run would find it. Both names are in the same folder, so
    // the rename copies nothing.
    const fs::path making = fs::path(path.string() + ".making");
    archive* writer = archive_write_new();
    archive_write_add_filter_bzip2(writer);
    archive_write_set_format_gnutar(writer);
    archive_write_open_filename(writer, making.c_str());
    auto add = [&](const std::string& name, std::string_view bytes) {
        archive_entry* member = archive_entry_new();
        archive_entry_set_pathname(member, name.c_str());
        archive_entry_set_filetype(member, AE_IFREG);
        archive_entry_set_perm(member, 0644);
        // A tar header holds the member's size, so the size has to be set before the header is
        // written, and the header goes before the data.
        archive_entry_set_size(member, static_cast<la_int64_t>(bytes.size()));
        archive_write_header(writer, member);
        archive_write_data(writer, bytes.data(), bytes.size());
        archive_entry_free(member);
    };
    add("vits-piper-en_US-bench-medium/en_US-bench-medium.onnx", random_bytes(kArchiveModelBytes, 9));
    std::string text;
    // The two remainders keep the text varied yet easy to compress: i = 1000 gives "word23
    // phoneme61 ".
    for (std::size_t i = 0; text.size() < kArchiveDataBytes; ++i)
        text += fmt::format("word{} phoneme{} ", i % 977, i % 313);
    // The loop stops at or just past the limit. Cutting the rest makes each file exactly 100,000
    // bytes, which the expected total relies on.
    text.resize(kArchiveDataBytes);
    for (std::size_t i = 0; i < kArchiveDataFiles; ++i)
        add(fmt::format("vits-piper-en_US-bench-medium/espeak-ng-data/file{}", i), text);
    // Closing writes out what is still buffered and the end of the archive, so it must come before
    // the rename.
    archive_write_close(writer);
    archive_write_free(writer);
    fs::rename(making, path);
    return path;
}

void BM_SpeechUnpackVoiceArchive_100MB(benchmark::State& state) {
    const fs::path archive_path = bench_archive();
    TempFolder dir;
    // 60,000,000 + 400 × 100,000 = 100,000,000 bytes, counted unpacked. The throughput below uses
    // this number too, not the size of the compressed file.
    const std::uint64_t expected = kArchiveModelBytes + kArchiveDataFiles * kArchiveDataBytes;
    long growth_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Files left from the previous iteration would otherwise be added to the total below.
        fs::remove_all(dir.path / "staging");
        reset_peak();
        const long before = status_kib("VmRSS:");
        state.ResumeTiming();
        auto unpacked = voices::unpack_voice_archive(archive_path, dir.path / "staging");
        state.PauseTiming();
        growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
        std::uint64_t total = 0;
        for (const auto& file : fs::recursive_directory_iterator(dir.path / "staging"))
            if (file.is_regular_file()) total += file.file_size();
        if (!unpacked || total != expected) {
            state.SkipWithError(unpacked ? "wrong size unpacked" : unpacked.error().c_str());
            return;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected));
    state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}
BENCHMARK(BM_SpeechUnpackVoiceArchive_100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpeechPiperVoiceInFolder_64MB(benchmark::State& state) {
    TempFolder dir;
    const fs::path folder = dir.path / "voices" / "vits-piper-en_US-bench-medium";
    // The phoneme data lies beside the voice folder, not inside it; the folder itself holds just
    // the tokens and the model.
    write_file(dir.path / "voices" / "espeak-ng-data" / "phontab", "p");
    write_file(folder / "tokens.txt", "a 1\n");
    std::string model = random_bytes(64 * 1024 * 1024, 11);
    const std::string keys = "sample_rate ... language";
    // Puts the key names 100 bytes before the end of the otherwise random model, at offset
    // 67,108,764 of 67,108,864. The 24 characters fit, so the model keeps its size.
    std::memcpy(model.data() + model.size() - 100, keys.data(), keys.size());
    write_file(folder / "en_US-bench-medium.onnx", model);
    for (auto _ : state) {
        auto voice = voices::piper_voice_in_folder(folder);
        // The folder and the model file are named with en_US, but the voice must report the form
        // with a hyphen.
        if (!voice || voice->lang != "en-US") {
            state.SkipWithError("no voice found");
            return;
        }
    }
    // Counts the whole model for each iteration, however much of it the lookup reads.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model.size()));
}
BENCHMARK(BM_SpeechPiperVoiceInFolder_64MB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
