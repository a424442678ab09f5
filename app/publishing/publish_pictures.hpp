#pragma once
// The pictures chosen in the publish dialog, named by their keys (core/publishing/picture_keys.hpp): read
// back through the library and loaded from it, from a shared folder or from the web, a HEIC picture turned
// into the JPEG a page carries, and kept in a small cache of the process so that the dialog's thumbnails,
// the preview and the publishing do not load one picture three times.
//
// A web picture comes only from the public internet: every connection's address is checked as it is made
// (redirects too), and one on this computer or its local network gets no request. A folder picture is opened
// with no link followed below the folder's own path.
//
// Blocks (library, files, network, picture decoding): call it on the pool for blocking work. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/address.hpp"
#include "core/publishing/picture_checks.hpp"

namespace brelin {

struct AppState;
class Store;

inline constexpr std::string_view kPictureDataMissingText = "A picture you chose is missing its data.";
// The largest picture read from a shared folder or the web.
inline constexpr std::size_t kMaxLoadedPicture = 31'457'280;

// The last loaded pictures of the process, newest last, at most kCapacity. The lock is held only to look an
// entry up or to put one in: never across a load or a library call, and nothing under it throws or copies
// bytes, so a hit hands out the same shared bytes.
class PictureCache {
  public:
    static constexpr std::size_t kCapacity = 12;

    struct Entry {
        std::string key;
        publish::PictureSource source;
        std::shared_ptr<const std::string> bytes;
        std::int64_t stamp = 0;
    };

    PictureCache();
    // The entry under `key`, or null.
    std::shared_ptr<const Entry> find(std::string_view key) const;
    // Replaces an entry under the same key, then drops the oldest beyond kCapacity.
    void insert(std::shared_ptr<const Entry> entry) noexcept;
    // The keys, oldest first (tests).
    std::vector<std::string> keys() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const Entry>> entries_;  // oldest first; room for one more than kCapacity
};

// How pictures are loaded. The program uses the defaults; tests shorten the time and let loopback through.
struct PictureLoadOptions {
    // Whether a web picture may come from a connection's address: the public internet only.
    std::function<bool(std::string_view address)> address_allowed = http::is_public_address;
    // The whole web exchange, every redirect included.
    std::chrono::milliseconds web_time_limit{30'000};
    // Where loaded pictures are kept for the steps that follow (the publish commands' one cache); null:
    // nothing is kept.
    PictureCache* cache = nullptr;
};

// The options the commands load with: the defaults and their cache, with the services' address policy when
// tests set one.
PictureLoadOptions picture_load_options(const AppState& state, PictureCache& cache);

// A key read back into its source, a stored file's through the library (it must be there and be a
// publishable picture); publish::kPictureGoneText otherwise.
std::expected<publish::PictureSource, std::string> parse_picture_key(Store& store, std::string_view key);

// The picture of `source`, from the cache or loaded and then cached. Messages: kPictureDataMissingText for
// a stored file without data; the folder rules' own refusals; "“<name>”: <reason>." for what a folder file,
// a web picture or a conversion fails with.
std::expected<publish::LoadedPicture, std::string> load_picture(AppState& state,
                                                                const publish::PictureSource& source,
                                                                const PictureLoadOptions& options);

// Each key read back and loaded, in order; the first message ends it.
std::expected<std::vector<publish::LoadedPicture>, std::string> load_chosen_pictures(
    AppState& state, const std::vector<std::string>& keys, const PictureLoadOptions& options);

}  // namespace brelin
