// Speaking and listening on this computer: preparing 2000 characters of English for a Kokoro voice (target
// under 0.2 ms), everything of voices_say but the engine for 10 s of speech at 24 kHz (target under 2 ms),
// and whisper.cpp on 30 s of audio with a tiny random-weight model on 2 threads and on the engine's own
// count, at most 8 (target under 2 s on 8). Each checks its answer.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/speech/speech_calls.hpp"
#include "base/tests/build_paths.hpp"
#include "bench/bench_files.hpp"
#include "core/json.hpp"
#include "core/speech/tests/fake_engines.hpp"
#include "core/speech/whisper_engine.hpp"
#include "core/voices/speech_text.hpp"
#include "core/voices/synthesis.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

std::string english_text(std::size_t chars) {
    const std::string sentence =
        "On the 21st of March 1984 we paid $3.50 for 12 apples at 7:30, about 50% more than the 3 pears. ";
    std::string text;
    while (text.size() + sentence.size() <= chars) text += sentence;
    text.append(chars - text.size(), 'a');
    return text;
}

void BM_NormalizeForSpeech_2000Chars(benchmark::State& state) {
    const std::string text = english_text(2000);
    for (auto _ : state) {
        std::string spoken = voices::normalize_for_speech(text);
        if (spoken.find("twenty first") == std::string::npos) {
            state.SkipWithError("wrong words");
            return;
        }
        benchmark::DoNotOptimize(spoken);
    }
}
BENCHMARK(BM_NormalizeForSpeech_2000Chars)->Unit(benchmark::kMicrosecond);

void BM_VoicesSayOutsideTheEngine_10sAt24kHz(benchmark::State& state) {
    bench::TempFolder dir("brelin-bench-voices");
    const fs::path folder = dir.path / "kokoro-int8";
    fs::create_directories(folder);
    std::ofstream(folder / "model.int8.onnx") << "m";
    auto tts = std::make_shared<speech::testing::FakeTts>();
    tts->rate = 24000;
    tts->samples.resize(240'000);
    for (std::size_t i = 0; i < tts->samples.size(); ++i)
        tts->samples[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
    voices::VoiceCache cache(tts, std::make_shared<speech::testing::FakePhonemizer>());
    const std::string text = english_text(600);
    for (auto _ : state) {
        auto spoken = cache.synthesize(folder, "kokoro-int8", "af_heart", text, 1.0f);
        if (!spoken || spoken->samples.size() != 240'000) {
            state.SkipWithError("no samples");
            return;
        }
        OrderedJson answer;
        answer["pcm"] = pcm_base64(spoken->samples);
        answer["rate"] = spoken->sample_rate;
        benchmark::DoNotOptimize(to_json_text(answer));
        tts->generations.clear();
    }
}
BENCHMARK(BM_VoicesSayOutsideTheEngine_10sAt24kHz)->Unit(benchmark::kMillisecond);

void BM_Whisper30sTinyModel(benchmark::State& state) {
    bench::TempFolder dir("brelin-bench-whisper");
    const fs::path model_file = dir.path / "tiny.bin";
    const std::string command = "/usr/bin/python3 '" +
                                (build_paths::source_dir() / "core/speech/tests/tiny_whisper.py").string() + "' '" +
                                model_file.string() + "' 51865";
    if (std::system(command.c_str()) != 0) {
        state.SkipWithError("the tiny model was not made");
        return;
    }
    auto model = speech::whisper_engine()->load(model_file);
    if (!model) {
        state.SkipWithError(model.error().c_str());
        return;
    }
    std::vector<float> samples(480'000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>((i * 7919) % 2000) / 4000.0f - 0.25f;
    speech::RecognitionModel::Run run{samples, "en", std::nullopt, static_cast<int>(state.range(0))};
    for (auto _ : state) {
        auto heard = (*model)->transcribe(run);
        if (!heard) {
            state.SkipWithError(heard.error().c_str());
            return;
        }
    }
}
// Two threads, and the engine's own count where the machine has more cores (more threads than cores only
// wait on each other).
BENCHMARK(BM_Whisper30sTinyModel)
    ->Apply([](benchmark::internal::Benchmark* b) {
        b->Arg(2);
        if (speech::engine_threads() > 2) b->Arg(speech::engine_threads());
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace brelin
