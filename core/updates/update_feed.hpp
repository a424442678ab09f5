#pragma once
// The updater's release manifest: the JSON document at the build's feed address that names the newest
// release and, per platform, where its package is and the package's minisign signature. Thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/updates/minisign.hpp"

namespace brelin::updates {

// The most of a manifest that is read; a larger one is no manifest.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// The package this copy would install.
struct UpdateEntry {
    std::string version;
    std::string url;
    std::string signature;
    bool operator==(const UpdateEntry&) const = default;
};

// The refusals of a package whose signature does not bind a newer version.
extern const std::string_view kUnsignedVersion;  // "The update's signature does not name its version."
extern const std::string_view kVersionMismatch;  // "The update's signed version is not the announced one."
extern const std::string_view kNotNewer;         // "The update is not newer than the running version."

// The entry for "linux-<machine>" in the manifest's `platforms`, else the manifest's own top-level `url` and
// `signature`, when its `version` is newer than `running`. None when there is nothing to install: a manifest
// that is no JSON object or has no readable version, no entry for this platform, or no newer version.
std::optional<UpdateEntry> pick_update(std::string_view manifest, std::string_view machine,
                                       std::string_view running);

// The manifest is not signed, so its version alone proves nothing: whoever controls the feed could announce
// an older package with its own genuine signature. The version binds through the signature's trusted comment
// ("version:<version>", signed by the key): nothing when the comment is the key's, names `announced`, and
// that version is newer than `running`; the refusal otherwise. Checked before anything is downloaded.
std::expected<void, std::string> check_signed_version(const MinisignKey& key,
                                                      const MinisignSignature& signature,
                                                      std::string_view announced, std::string_view running);

}  // namespace brelin::updates
