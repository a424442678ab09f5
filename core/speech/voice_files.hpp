#pragma once
// What a voice the person added needs besides its own file: the shared phoneme data folder "espeak-ng-data"
// of the voices folder (one archive, fetched and unpacked once), and for a linked Piper model file its
// settings file (".onnx.json" at the same address), placed where the installation looks for it.
//
// Thread-safe. Making the phoneme data ready is serialised per voices folder by one process-wide lock, so
// two voice downloads never fill one part file from two transfers or unpack it twice: the second finds it
// ready. Every wait (that lock, the transfer, the settings file's answer and body) ends within a second of
// the cancel flag being set.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/speech/download_registry.hpp"
#include "core/speech/model_dirs.hpp"

namespace brelin {
class Runtime;
namespace http {
class Client;
}
}  // namespace brelin

namespace brelin::speech {

// The phoneme data archive every Piper voice reads; in no catalogue and in no "added.json".
Entry espeak_data_entry();

// Test seam: while one lives, espeak_data_entry() is this entry.
class ScopedEspeakDataSeam {
  public:
    explicit ScopedEspeakDataSeam(Entry entry);
    ~ScopedEspeakDataSeam();
    ScopedEspeakDataSeam(const ScopedEspeakDataSeam&) = delete;
    ScopedEspeakDataSeam& operator=(const ScopedEspeakDataSeam&) = delete;
};

// install_download of the folder and entry on the runtime's pool for blocking work (in place without a
// runtime); a failure of the blocking task itself answers its text.
asio::awaitable<std::expected<void, std::string>> install_on_blocking_pool(Runtime* runtime, ModelDir dir,
                                                                           Entry entry);

// Makes the voices folder's phoneme data present (fetching and installing it when its "phontab" is
// missing), then, for an entry whose link names a Piper model file (".onnx" before any query), fetches its
// settings file unless it is already there. No progress is reported and nothing enters the registry.
asio::awaitable<std::expected<void, std::string>> prepare_voice_files(std::shared_ptr<http::Client> client,
                                                                      Runtime* runtime, ModelDir voices,
                                                                      std::optional<Entry> entry,
                                                                      CancelFlag cancel);

// The largest settings file taken (4 MiB).
inline constexpr std::size_t kMaxVoiceSettingsBytes = 4 * 1024 * 1024;

}  // namespace brelin::speech
