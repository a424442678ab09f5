#pragma once
// The updater's release manifest: the JSON document at the build's feed address that names the newest
// release and, per platform, where its package is and the package's minisign signature. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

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

// The entry for "linux-<machine>" in the manifest's `platforms`, else the manifest's own top-level `url` and
// `signature`, when its `version` is newer than `running`. None when there is nothing to install: a manifest
// that is no JSON object or has no readable version, no entry for this platform, or no newer version.
std::optional<UpdateEntry> pick_update(std::string_view manifest, std::string_view machine,
                                       std::string_view running);

}  // namespace brelin::updates
