/*
 * Holds the voice catalogue as TOML text inside the program and gives it out in two forms: the
 * text itself, and entries taken from the speech catalogue for the voice kind. No state is kept
 * here besides the constant text. The ids do more than label rows: install_model names the staging
 * folder and the finished voice folder after them, and is_kokoro_id reads their prefix to decide
 * how an archive is unpacked. A change to a row's id therefore changes where its voice is
 * installed and possibly how.
 */
#include "core/voices/voice_catalog.hpp"

namespace brelin::voices {
namespace {

// Each digest below is the SHA-256 of the release archive as GitHub publishes it for the asset, and is pinned
// alike, with the row's exact size, by several independent public voice installers and manifests (named in
// the comment above each `sha256`). The archives exist only as assets of the moving "tts-models" release
// (no fixed-revision copy of them is published), so the digest and the size are what fix each file.
constexpr std::string_view kVoiceCatalog =
    R"toml(# Voices for speaking: Kokoro and Piper models, run by sherpa-onnx. No voice is shipped with Brelin:
# each archive is downloaded from `url`, must have exactly `size` bytes and this `sha256`, and is unpacked
# into a folder of its own. The release tag moves, so the checksum is what pins the file.
# Kokoro is under the Apache 2.0 licence. `languages` lists what the archive's dictionaries can say; text in
# other languages stays with the system's voices.

[[model]]
id = "kokoro-int8"
name = "Kokoro"
about = "Natural voices at a modest download. The one to start with."
size = 132353410
url = "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/kokoro-int8-multi-lang-v1_0.tar.bz2"
# Size and digest as pinned by a Rust voice-pack table, a C++/Qt model list, a Kotlin asset
# build and a Python installer.
sha256 = "72c347230107ef8a31098ec4d468a605244beef5f1ed00db97efa13518800653"
license = "Apache-2.0"
languages = "en,zh"

[[model]]
id = "kokoro"
name = "Kokoro (full)"
about = "The same voices with a little more detail, for a much larger download."
size = 349886476
url = "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/kokoro-multi-lang-v1_0.tar.bz2"
# Size and digest as pinned by a Go speech-model table, a Rust model fetcher, a Dart model
# list and a C++/Qt model list.
sha256 = "60703707bc05ccd48d60e1eb723f38b07d6e474795a0b6a588d7220400e0f7a4"
license = "Apache-2.0"
languages = "en,zh"

# Piper voices: each is one voice, most of them in a language Kokoro cannot say here; `languages` is the
# voice's language. Licences differ voice by voice (each is the one on the voice's model card); only voices
# free to use for any purpose are offered.

[[model]]
id = "piper-en-us-ljspeech"
name = "Piper LJSpeech"
about = "One small voice, with no dictionary limits: it says any word of its language."
size = 67169893
url = "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/vits-piper-en_US-ljspeech-medium.tar.bz2"
# Size and digest as pinned by a Python voice loader, two Rust artifact tables and a
# container build.
sha256 = "3dfb4b759d8be032a4903a9538d128b0fda2a06ab1de6cbc2d93a97e2dd83dba"
license = "Public domain"
languages = "en-US"

[[model]]
id = "piper-en-gb-cori"
name = "Piper Cori"
about = "One small voice, with no dictionary limits: it says any word of its language."
size = 67257412
url = "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/vits-piper-en_GB-cori-medium.tar.bz2"
# Size and digest as pinned by a Rust voice list, a Kotlin asset table, a Swift voice list
# and a CMake test-voice list.
sha256 = "49c9a5361bbdd95d7ca9687c4de11e5908481f65e7c7c368960df79949fdac2b"
license = "Public domain"
languages = "en-GB"

[[model]]
id = "piper-de-de-thorsten"
name = "Piper Thorsten"
about = "One small voice, with no dictionary limits: it says any word of its language."
size = 67214254
url = "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/vits-piper-de_DE-thorsten-medium.tar.bz2"
# Size and digest as pinned by a Kotlin model registry, a TypeScript voice list and two
# shell fetchers.
sha256 = "50487d9c95fdf2191f31d2588569381063ba1591dcd4c7d4bdd30f12b2191714"
license = "CC0"
languages = "de-DE"

[[model]]
id = "piper-es-es-davefx"
name = "Piper DaveFX"
about = "One small voice, with no dictionary limits: it says any word of its language."
size = 67184952
url = "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/vits-piper-es_ES-davefx-medium.tar.bz2"
# Size and digest as pinned by a Kotlin voice list, a Dart voice list, a TypeScript voice
# pack and a Kotlin model registry.
sha256 = "a3f6beb54a9cb893279f72978a22f807a4d9fc9c7848157b524d5cc7b7f58b22"
license = "CC0"
languages = "es-ES"

[[model]]
id = "piper-fr-fr-siwis"
name = "Piper Siwis"
about = "One small voice, with no dictionary limits: it says any word of its language."
size = 67207459
url = "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/vits-piper-fr_FR-siwis-medium.tar.bz2"
# Size and digest as pinned by a Kotlin model registry, a Rust voice-pack table and two shell
# fetchers.
sha256 = "375909aa30842b3a4efa10b1beb1d761af792960ae6873b4d53889f96c66195b"
license = "CC-BY-4.0"
languages = "fr-FR"

[[model]]
id = "piper-nl-be-nathalie"
name = "Piper Nathalie"
about = "One small voice, with no dictionary limits: it says any word of its language."
size = 67226472
url = "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/vits-piper-nl_BE-nathalie-medium.tar.bz2"
# Size and digest as pinned by a Rust voice-pack table, two Rust model lists and a Kotlin
# voice check.
sha256 = "c7484313abea395243e872196bc75181c07aad8120b8a61e0f6f4b3863b6a7c8"
license = "CC0"
languages = "nl-BE"

[[model]]
id = "piper-pt-br-faber"
name = "Piper Faber"
about = "One small voice, with no dictionary limits: it says any word of its language."
size = 67183065
url = "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/vits-piper-pt_BR-faber-medium.tar.bz2"
# Size and digest as pinned by a Dart voice manifest, a TypeScript voice, a Kotlin model
# registry and several CI build scripts.
sha256 = "7add3f923ad6bc25ca8a192805fd1a64d1b3893e4611c4a9719545a825039a83"
license = "CC0"
languages = "pt-BR"

[[model]]
id = "piper-pt-pt-tugao"
name = "Piper Tugão"
about = "One small voice, with no dictionary limits: it says any word of its language."
size = 67195014
url = "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/vits-piper-pt_PT-tugao-medium.tar.bz2"
# Size and digest as pinned by a Kotlin model registry, a Dart voice list, a Swift voice list
# and a Rust voice-pack table.
sha256 = "6b4f0a7bfc957bef26d6ac0703a8fa1ba659c8ab2df8b294f20206551859070c"
license = "CC0"
languages = "pt-PT"
)toml";

}  // namespace

// The view points into a string literal, so it stays valid for the whole run and nobody has to
// free it. The literal is raw with the delimiter "toml": quotes and parentheses inside need no
// escapes, and only the closing parenthesis followed by that delimiter and a quote ends it. The
// "#" lines are TOML comments, but they are part of the returned text. In a row, `url`, `size` and
// `sha256` describe one and the same archive, so pointing a row at another archive means changing
// all three together.
std::string_view voice_catalog_text() {
    return kVoiceCatalog;
}

// Returns a reference to the list that speech::catalog_for gives out, not a copy. is_kokoro_id
// searches it from the front and stops at the first equal id, so ids must be distinct. For
// "kokoro-int8" it stops at the first row and answers true; for "piper-en-us-ljspeech" it passes
// both Kokoro rows and answers false. A row whose id does not start with "piper-" is treated as
// Kokoro: its archive's "espeak-ng-data" is left out and nothing is handed to the shared folder,
// so a new Piper row needs that prefix.
const std::vector<speech::Entry>& load_voice_catalog() {
    return speech::catalog_for(speech::ModelKind::voice);
}

}  // namespace brelin::voices
