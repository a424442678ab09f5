// The listing the Speech card receives (speech_list): both built-in catalogues, 50 added entries in each
// folder, and 1,000 files of installed voices counted for the disk line. Target: under 10 ms.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/speech/listing.hpp"
#include "bench/app_home.hpp"
#include "core/speech/model_dirs.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

void BM_SpeechListing_50AddedEach_1000VoiceFiles(benchmark::State& state) {
    bench::AppHome home;
    const speech::ModelDir folders[] = {speech::speech_dir(), speech::voices_dir()};
    for (const speech::ModelDir& dir : folders) {
        std::vector<speech::Entry> added;
        for (int i = 0; i < 50; ++i) {
            added.push_back(speech::Entry{fmt::format("added-{:012x}", i), fmt::format("Model {}", i), "",
                                          1000u + i, fmt::format("https://example.org/m/{}.bin", i), "", "",
                                          "en"});
        }
        if (!speech::write_added(dir, added)) {
            state.SkipWithError("could not write the list");
            return;
        }
    }
    // Ten installed voices of 100 files each; a few recognition models and part files.
    for (int voice = 0; voice < 10; ++voice) {
        const fs::path folder = speech::model_path(folders[1], fmt::format("added-{:012x}", voice));
        fs::create_directories(folder);
        for (int file = 0; file < 100; ++file)
            std::ofstream(folder / fmt::format("f{}.bin", file)) << "voice data";
    }
    for (int i = 10; i < 15; ++i)
        std::ofstream(speech::model_path(folders[0], fmt::format("added-{:012x}", i))) << "m";
    std::ofstream(speech::part_path(folders[0], "whisper-base")) << "part";
    home.state->config.lock()->voice_model = "added-000000000003";
    for (auto _ : state) {
        OrderedJson listing = speech_listing(*home.state);
        if (listing["voices"].size() < 50 || listing["models"].size() < 55) {
            state.SkipWithError("wrong listing");
            return;
        }
        benchmark::DoNotOptimize(listing);
    }
}
BENCHMARK(BM_SpeechListing_50AddedEach_1000VoiceFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelin
