#pragma once
// A small Piper voice settings file (".onnx.json") of the voice tests: an English voice "test".

#include <string_view>

namespace brelin::voices::testing {

inline constexpr std::string_view kPiperSettings = R"({
  "audio": {"sample_rate": 22050},
  "espeak": {"voice": "en-us"},
  "language": {"code": "en_US", "name_english": "English"},
  "dataset": "test",
  "num_speakers": 0,
  "phoneme_id_map": {"b": [2], "a": [2, 9], "c": [1]}
}
)";

}  // namespace brelin::voices::testing
