/*
 * Turns TOML catalogue texts into entries and picks the list and limits that apply. A text goes
 * through parse_catalog, which has each row read by entry_from_row; parse_or_empty turns a failure
 * into an empty list. catalog_for and speech_limits first look for a test seam, shared through a
 * mutex-guarded pointer, and fall back to the built-in texts or default limits.
 * load_speech_catalog itself never looks at the seam.
 */
#include "core/speech/catalog.hpp"

#include <memory>
#include <mutex>

#include "base/try.hpp"
#include "core/speech/catalog_rows.hpp"
#include "core/voices/voice_catalog.hpp"

namespace brelin::speech {
namespace {

// Digests: each is the SHA-256 of the file at Hugging Face's ggerganov/whisper.cpp at commit 5359861c; two
// public model lists agree on it and on the size (a catalogue of every ggml build read from the repository's
// API tree, and a notice file pinning the tiny, base and small q5_1 files at that commit; base.en and
// tiny.en also in on-device dictation apps that check them the same way).
constexpr std::string_view kSpeechCatalog =
    R"toml(# Speech-recognition models offered for download. No model is shipped with Brelin: each is
# downloaded from `url` and must have exactly `size` bytes and this `sha256`. Every `url` names one file at a
# fixed revision (a commit) of a public model repository, never a moving branch, so the file can never change
# under its digest. `languages` is "multilingual" or "en" (English only).

[[model]]
id = "whisper-tiny"
name = "Whisper Tiny"
about = "The smallest: quick on any device, fine for clear speech, many languages."
size = 32152673
url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-tiny-q5_1.bin"
sha256 = "818710568da3ca15689e31a743197b520007872ff9576237bda97bd1b469c3d7"
license = "MIT"
languages = "multilingual"

[[model]]
id = "whisper-base"
name = "Whisper Base"
about = "A good balance of speed and accuracy, many languages."
size = 59707625
url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-base-q5_1.bin"
sha256 = "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898"
license = "MIT"
languages = "multilingual"

[[model]]
id = "whisper-small"
name = "Whisper Small"
about = "The most accurate on offer, and slower; best on a recent computer or phone."
size = 190085487
url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-small-q5_1.bin"
sha256 = "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb"
license = "MIT"
languages = "multilingual"

[[model]]
id = "whisper-tiny-en"
name = "Whisper Tiny (English)"
about = "Tiny and English only: a little more accurate in English than the multilingual one."
size = 32166155
url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-tiny.en-q5_1.bin"
sha256 = "c77c5766f1cef09b6b7d47f21b546cbddd4157886b3b5d6d4f709e91e66c7c2b"
license = "MIT"
languages = "en"

[[model]]
id = "whisper-base-en"
name = "Whisper Base (English)"
about = "Base size and English only: the best choice for English at a small download."
size = 59721011
url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-base.en-q5_1.bin"
sha256 = "4baf70dd0d7c4247ba2b81fafd9c01005ac77c2f9ef064e00dcf195d0e2fdd2f"
license = "MIT"
languages = "en"
)toml";

// Walks kEntryTextFields and stores each value through its member pointer, so a text field added
// to that table is read here with no further change. The size is read apart because it is an
// integer.
std::expected<Entry, std::string> entry_from_row(const toml::table& row) {
    Entry entry;
    for (const EntryTextField& field : kEntryTextFields) {
        auto value = TRY(row_text(row, field.key, field.required));
        // Only an optional field can be empty here, since row_text answers an error for a required
        // key that is missing; a row without `license` thus gets "".
        entry.*field.member = std::move(value).value_or(std::string());
    }
    auto size = TRY(row_size(row, "size", true));
    // The optional holds a value: with `required` true, row_size answers an error for a missing
    // key, never an empty result.
    entry.size = *size;
    return entry;
}

// What a test puts in place of the built-in data. It is published as a pointer to const, so
// readers can use it without holding the lock.
struct Seam {
    std::vector<Entry> speech;
    std::vector<Entry> voice;
    SpeechLimits limits;
};

// Guards the pointer below, not the Seam it points to; a null pointer means that the built-in data
// applies.
std::mutex seam_mutex;
std::shared_ptr<const Seam> seam;

// Copies the pointer under the lock. The caller's copy keeps that Seam alive even if it is taken
// down right afterwards.
std::shared_ptr<const Seam> current_seam() {
    std::lock_guard lock(seam_mutex);
    return seam;
}

// Drops the error text, and one bad row empties the whole list: if the fourth of five rows lacks
// its `url`, the result has no entries, not three or four.
std::vector<Entry> parse_or_empty(std::string_view text) {
    auto entries = parse_catalog(text);
    return entries ? std::move(*entries) : std::vector<Entry>();
}

}  // namespace

std::expected<std::vector<Entry>, std::string> parse_catalog(std::string_view toml_text) {
    return read_catalog_rows<Entry>(toml_text, "model", entry_from_row);
}

const std::vector<Entry>& load_speech_catalog() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the reference handed out stays valid until the program exits.
    static const std::vector<Entry> entries = parse_or_empty(kSpeechCatalog);
    return entries;
}

const std::vector<Entry>& catalog_for(ModelKind kind) {
    // A seam lives for its whole test, so a reference into it stays valid while it is used.
    if (auto overridden = current_seam())
        return kind == ModelKind::speech ? overridden->speech : overridden->voice;
    if (kind == ModelKind::speech) return load_speech_catalog();
    // Reached only for voices with no seam in place, so a test's voice text never ends up in this
    // lasting list.
    static const std::vector<Entry> voices = parse_or_empty(voices::voice_catalog_text());
    return voices;
}

SpeechLimits speech_limits() {
    if (auto overridden = current_seam()) return overridden->limits;
    // The defaults of SpeechLimits: 4 GiB for a model file, and 8 GiB and 100,000 members for
    // unpacking.
    return {};
}

ScopedSpeechSeam::ScopedSpeechSeam(std::string speech_catalog, std::string voice_catalog,
                                   SpeechLimits limits) {
    // Both texts are parsed before the lock is taken, so other threads wait only for the pointer
    // to be swapped. A text that does not parse gives an empty catalogue, not a return to the
    // built-in one.
    auto made =
        std::make_shared<Seam>(Seam{parse_or_empty(speech_catalog), parse_or_empty(voice_catalog), limits});
    std::lock_guard lock(seam_mutex);
    seam = std::move(made);
}

ScopedSpeechSeam::~ScopedSpeechSeam() {
    std::lock_guard lock(seam_mutex);
    // From here on, new look-ups get the built-in catalogues and default limits again.
    seam.reset();
}

}  // namespace brelin::speech
