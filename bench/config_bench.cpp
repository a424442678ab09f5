// load_config and save_config on a realistic settings file in a temporary data folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "base/ids.hpp"

namespace brelin {
namespace {

// Measures reading and writing the settings through the same load_config and save_config calls the
// program uses. A DataFolder has to exist before either call, because its constructor points
// MOXALT_HOME at a temporary folder. The load benchmark first saves typical_config so that there
// is a file to read, while the save benchmark writes the same settings again in each iteration.
Config typical_config() {
    Config config;
    config.provider = "anthropic";
    config.language = "en";
    config.providers["anthropic"].model = "claude-sonnet-4-5";
    config.providers["anthropic"].context_windows = {{"claude-sonnet-4-5", 200000},
                                                     {"claude-opus-4-1", 200000}};
    config.providers["openai"].model = "gpt-5";
    config.providers["openai"].max_steps = 40;
    config.providers["local"].base_url = "http://127.0.0.1:11434/v1";
    config.storage = Storage{StorageMode::local, std::nullopt};
    return config;
}

class DataFolder {
  public:
    // The last argument, 1, replaces a value already set, so the benchmark does not work on the
    // person's own settings.
    DataFolder() : path_(std::filesystem::temp_directory_path() / new_moxalt_id()) {
        ::setenv("MOXALT_HOME", path_.c_str(), 1);
    }
    // The variable is left naming the removed folder, so each benchmark needs a DataFolder of its
    // own.
    ~DataFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

  private:
    std::filesystem::path path_;
};

void BM_LoadConfig(benchmark::State& state) {
    DataFolder folder;
    if (!save_config(typical_config())) {
        state.SkipWithError("could not write the settings file");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(load_config());
}
BENCHMARK(BM_LoadConfig);

void BM_SaveConfig(benchmark::State& state) {
    DataFolder folder;
    const Config config = typical_config();
    for (auto _ : state) {
        if (!save_config(config)) {
            state.SkipWithError("could not write the settings file");
            return;
        }
    }
}
BENCHMARK(BM_SaveConfig);

}  // namespace
}  // namespace brelin
