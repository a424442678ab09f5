#pragma once
// Unpacking a voice archive (a bzip2-compressed tar, as sherpa-onnx publishes its voices) into a staging
// folder, in one pass while it is read from disk.
//
// libarchive only reads the archive; every member is written by our code after our own path checks (never
// libarchive's disk writer), so nothing lands outside the staging folder: the archive's top folder is
// dropped, and members whose path is absolute or holds "..", "." or a drive prefix are passed over, as are
// links, devices and other non-regular members. Files are made 0644 and folders 0755, whatever the archive
// says; files keep the member's modification time. Past speech_limits()' member bytes or member count the
// unpacking stops with "Could not save: …".

#include <expected>
#include <filesystem>
#include <string>

namespace brelin::voices {

struct UnpackOptions {
    // Leave out a first folder "espeak-ng-data" (a Kokoro model's own copy of the phoneme data).
    bool skip_espeak_data = false;
};

std::expected<void, std::string> unpack_voice_archive(const std::filesystem::path& archive,
                                                      const std::filesystem::path& staging,
                                                      UnpackOptions options = {});

}  // namespace brelin::voices
