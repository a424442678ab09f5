/*
 * Makes ready what a Piper voice needs beyond its own model: the shared phoneme data folder and,
 * for a linked model, its settings file. prepare_voice_files runs the two in that order, and a
 * failure of the first ends the call before the second starts. The phoneme part holds a lock per
 * voices folder and looks for the data both before and after taking it. The settings part takes no
 * lock and relies on an atomic write. One cancel flag passes through both; waits that do not take
 * the flag themselves are raced against it by unless_cancelled.
 */
#include "core/speech/voice_files.hpp"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <map>
#include <mutex>

#include "base/file.hpp"
#include "core/async/async_mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/http/client.hpp"
#include "core/speech/model_install.hpp"
#include "core/speech/transfer.hpp"
#include "core/text/ascii_case.hpp"

namespace brelin::speech {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<void, std::string>;

// The "tts-models" release of sherpa-onnx. Its SHA-256 and size are pinned alike by independent public
// projects that fetch this file (a Go voice fetcher and a Rust voice set-up, both with 7,252,012 bytes).
constexpr std::string_view kEspeakDataUrl =
    "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/espeak-ng-data.tar.bz2";
constexpr std::string_view kEspeakDataSha256 =
    "4135ccf82e1f40613491c0874d4945ae9e9c7840933d8e25a6f9e003d9ebf533";
constexpr std::uint64_t kEspeakDataBytes = 7'252'012;
constexpr std::string_view kEspeakDataId = "espeak-ng-data";

// Guards `seam`, which the scoped seam sets and clears while espeak_data_entry() may be reading it
// on another thread.
std::mutex seam_mutex;
std::optional<Entry> seam;

// The file "phontab" stands for the whole folder being installed. An error while looking counts as
// absent, which leads to a new installation instead of a failure.
bool has_phontab(const ModelDir& voices) {
    std::error_code ec;
    return fs::is_regular_file(model_path(voices, kEspeakDataId) / "phontab", ec);
}

// One lock per voices folder for the life of the process.
AsyncMutex& preparation_lock(const fs::path& folder) {
    // Guards just the map and is released on return; the wait for the folder's own lock happens
    // afterwards, in the coroutine. Entries are not erased, so the returned reference stays valid.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<AsyncMutex>> locks;
    std::lock_guard lock(mutex);
    auto& slot = locks[folder.lexically_normal().string()];
    if (!slot) slot = std::make_unique<AsyncMutex>();
    return *slot;
}

// Runs `work` unless the flag is set first; a set flag ends it with "Download cancelled.".
template <typename T>
asio::awaitable<std::expected<T, std::string>> unless_cancelled(
    asio::awaitable<std::expected<T, std::string>> work, CancelFlag cancel) {
    using namespace asio::experimental::awaitable_operators;
    // The first of the two to finish decides and the other is cancelled. Index 1 is the cancel
    // wait; index 0 is the work, with its own value or error.
    auto first = co_await (std::move(work) || wait_for_cancel(cancel));
    if (first.index() == 1) co_return std::unexpected(std::string(kDownloadCancelled));
    co_return std::get<0>(std::move(first));
}

// Wraps the lock in an expected, which is the shape unless_cancelled can race.
asio::awaitable<std::expected<AsyncMutex::Lock, std::string>> take_lock(AsyncMutex& mutex) {
    co_return co_await mutex.lock();
}

asio::awaitable<Outcome> make_phoneme_data_ready(std::shared_ptr<http::Client> client, Runtime* runtime,
                                                 ModelDir voices, CancelFlag cancel) {
    if (has_phontab(voices)) co_return Outcome{};
    // Kept until the coroutine ends, so the transfer and the installation both run under the lock.
    auto held = co_await unless_cancelled(take_lock(preparation_lock(voices.path)), cancel);
    if (!held) co_return std::unexpected(held.error());
    // Whoever held the lock before may have made it ready meanwhile.
    if (has_phontab(voices)) co_return Outcome{};
    std::error_code ignored;
    // A folder that lacks "phontab" is an incomplete one; it is cleared so that its remains do not
    // mix with the new installation.
    fs::remove_all(model_path(voices, kEspeakDataId), ignored);
    const Entry entry = espeak_data_entry();
    // Not raced through unless_cancelled, because transfer_model takes the flag itself.
    auto transferred = co_await transfer_model(std::move(client), voices, entry, cancel, nullptr);
    if (!transferred) co_return transferred;
    co_return co_await install_on_blocking_pool(runtime, voices, entry);
}

// The link's address before its first "?" or "#", and the rest from there on.
std::pair<std::string_view, std::string_view> split_query(std::string_view url) {
    // npos is the largest value, so the minimum is the earlier of the two marks, or the one that
    // is present. "en.onnx?raw=1#top" gives "en.onnx" and "?raw=1#top".
    const auto cut = std::min(url.find('?'), url.find('#'));
    if (cut == std::string_view::npos) return {url, {}};
    return {url.substr(0, cut), url.substr(cut)};
}

asio::awaitable<std::expected<std::string, std::string>> fetch_settings(std::shared_ptr<http::Client> client,
                                                                        std::string url) {
    http::Request request = http::Request::download(std::move(url));
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::unexpected(download_failed(response.error()));
    if (response->status() < 200 || response->status() > 299) {
        response->cancel();
        co_return std::unexpected(std::string(kSettingsFileMissing));
    }
    std::string body;
    // next_chunk has three answers: an error, an empty optional at the end of the body, or a piece
    // to append.
    for (;;) {
        auto piece = co_await response->next_chunk();
        if (!piece) co_return std::unexpected(download_failed(piece.error()));
        if (!*piece) break;
        body += **piece;
        // Checked after each piece, so an oversized body is given up early, at most one piece past
        // the limit. A body of exactly the limit is accepted.
        if (body.size() > kMaxVoiceSettingsBytes) {
            response->cancel();
            co_return std::unexpected(std::string(kSettingsFileMissing));
        }
    }
    co_return body;
}

asio::awaitable<Outcome> fetch_settings_file(std::shared_ptr<http::Client> client, ModelDir voices,
                                             Entry entry, CancelFlag cancel) {
    const auto [address, rest] = split_query(entry.url);
    if (!ascii_iends_with(address, ".onnx")) co_return Outcome{};
    const fs::path target = onnx_json_path(voices, entry.id);
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone also counts as present
    // and is left alone.
    if (fs::exists(fs::symlink_status(target, ec))) co_return Outcome{};
    // The query stays behind the new ending: "en.onnx?raw=1" becomes "en.onnx.json?raw=1".
    std::string url = std::string(address) + ".json" + std::string(rest);
    auto body = co_await unless_cancelled(fetch_settings(std::move(client), std::move(url)), cancel);
    if (!body) co_return std::unexpected(body.error());
    if (auto made = create_model_folder(voices.path); !made) co_return made;
    // In one step: a write cut short must never leave a partial file that later counts as present.
    if (auto written = write_file_atomic(target, *body); !written)
        co_return std::unexpected(could_not_save(written.error().text()));
    co_return Outcome{};
}

}  // namespace

Entry espeak_data_entry() {
    {
        std::lock_guard lock(seam_mutex);
        if (seam) return *seam;
    }
    return Entry{
        std::string(kEspeakDataId),     "espeak-ng data", "", kEspeakDataBytes, std::string(kEspeakDataUrl),
        std::string(kEspeakDataSha256), "GPL-3.0",        ""};
}

// Seams do not nest: a second one replaces the first one's entry, and whichever ends first clears
// it for both.
ScopedEspeakDataSeam::ScopedEspeakDataSeam(Entry entry) {
    std::lock_guard lock(seam_mutex);
    seam = std::move(entry);
}

ScopedEspeakDataSeam::~ScopedEspeakDataSeam() {
    std::lock_guard lock(seam_mutex);
    seam.reset();
}

asio::awaitable<Outcome> install_on_blocking_pool(Runtime* runtime, ModelDir dir, Entry entry) {
    // The closure owns its folder and entry, as it may run on another thread. Exceptions become
    // error texts here; the outer handler covers those that come from the pool.
    auto install = [dir = std::move(dir), entry = std::move(entry)]() -> Outcome {
        try {
            return install_download(dir, entry);
        } catch (const std::exception& failure) {
            return std::unexpected(std::string(failure.what()));
        }
    };
    if (!runtime) co_return install();
    try {
        co_return co_await runtime->run_blocking(std::move(install));
    } catch (const std::exception& failure) {
        co_return std::unexpected(std::string(failure.what()));
    }
}

asio::awaitable<Outcome> prepare_voice_files(std::shared_ptr<http::Client> client, Runtime* runtime,
                                             ModelDir voices, std::optional<Entry> entry, CancelFlag cancel) {
    // Later steps poll the flag, so a caller without one gets a flag that stays unset.
    if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
    auto ready = co_await make_phoneme_data_ready(client, runtime, voices, cancel);
    if (!ready) co_return ready;
    if (!entry) co_return Outcome{};
    co_return co_await fetch_settings_file(std::move(client), std::move(voices), std::move(*entry),
                                           std::move(cancel));
}

}  // namespace brelin::speech
