#pragma once
// The process's speech engines: the recognition cache over whisper.cpp and the voice cache over the
// text-to-speech library, put into the application state at set-up. Their idle threads start at first use
// and are joined when the state's services go.

namespace brelin {

struct AppState;

void install_speech_engines(AppState& state);

}  // namespace brelin
