/*
 * Checks how a display name is made from a link or path, and how a Piper voice's file name is
 * split into a name and a language. Both are tables of input and expected output with no state
 * between cases. The two meet when link_display_name is told the link is a voice: it uses the
 * Piper name if the stem fits, and the plain stem if not.
 */
#include "core/speech/naming.hpp"

#include <gtest/gtest.h>

namespace brelin::speech {
namespace {

TEST(Naming, LinkDisplayNames) {
    struct Case {
        std::string link;
        bool voice;
        std::string name;
    };
    const std::string stem100(100, 'm');
    // Query and fragment are cut before the last path part is taken, so "a#frag/b.bin" gives "a".
    // One ending is removed, percent codes are decoded, and a byte that is not UTF-8 becomes the
    // replacement character. Names stop at 80 characters, and a blank result falls back to
    // "Whisper".
    for (const Case& c : {
             Case{"https://h.example/models/ggml-medium_q8.bin?download=true", false, "ggml-medium q8"},
             Case{"https://h.example/x/", false, "x"},
             Case{"https://h.example/m/%20%20.bin", false, "Whisper"},
             Case{"https://h.example/m/" + stem100 + ".bin", false, std::string(80, 'm')},
             Case{"https://h.example/a#frag/b.bin", false, "a"},
             Case{"C:\\models\\tiny_model.gguf", false, "tiny model"},
             Case{"/home/me/voice.tar.bz2.onnx", false, "voice.tar.bz2"},
             Case{"https://h.example/vits-piper-en_US-test_voice-medium.tar.bz2", true, "Piper Test Voice"},
             Case{"https://h.example/vits-piper-en_US-test_voice-medium.tar.bz2", false,
                  "vits-piper-en US-test voice-medium"},
             Case{"https://h.example/de_DE-thorsten-medium.onnx", true, "Piper Thorsten"},
             Case{"https://h.example/not-a-voice.onnx", true, "not-a-voice"},
             Case{"https://h.example/%C3%A9t%C3%A9_%FF.bin", false, "\xc3\xa9t\xc3\xa9 \xef\xbf\xbd"},
             Case{"", false, "Whisper"},
         }) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(link_display_name(c.link, c.voice), c.name);
    }
}

TEST(Naming, PiperVoiceNaming) {
    struct Case {
        std::string_view stem;
        std::optional<PiperNaming> naming;
    };
    // A stem needs two or three language letters, an underscore, two region letters, a hyphen and
    // a name; the vits-piper- prefix may be left out. Empty pieces between underscores are
    // skipped, so "__thor__sten_" gives "Thor Sten".
    for (const Case& c : {
             Case{"vits-piper-en_US-test_voice-medium", PiperNaming{"Piper Test Voice", "en-US"}},
             Case{"EN_us-x", PiperNaming{"Piper X", "en-US"}},
             Case{"en-US-x", std::nullopt},
             Case{"e_US-x", std::nullopt},
             Case{"en_USA-x", std::nullopt},
             Case{"en_US-", std::nullopt},
             Case{"en_US", std::nullopt},
             Case{"deu_DE-__thor__sten_", PiperNaming{"Piper Thor Sten", "deu-DE"}},
             Case{"pt_PT-tug\xc3\xa3o-medium", PiperNaming{"Piper Tug\xc3\xa3o", "pt-PT"}},
             Case{"vits-piper-", std::nullopt},
         }) {
        SCOPED_TRACE(c.stem);
        EXPECT_EQ(piper_voice_naming(c.stem), c.naming);
    }
}

}  // namespace
}  // namespace brelin::speech
