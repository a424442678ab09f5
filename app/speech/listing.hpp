#pragma once
// What the speech commands answer about the models and voices: the listing of both folders with each
// model's state (`speech_list` and every command that changes models) and the recognition status apps read
// before they listen (`speech_status`, the offer, the desktop-widget call).

#include "core/json.hpp"

namespace brelin {

struct AppState;

// {"models", "downloading", "voices", "disk_used"}.
OrderedJson speech_listing(AppState& state);

// {"ready", "model", "models"}: whether a recognition model is in use, its id, and every recognition model
// with whether it is installed.
OrderedJson speech_status_impl(AppState& state);

}  // namespace brelin
