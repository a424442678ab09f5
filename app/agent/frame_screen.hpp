#pragma once
// The program's `ScreenServices` (app/state/screen_services.hpp): window pages go into the page store
// (`AppState::widget_pages`) and are shown by the host page's app frames; events go to the page through
// `emit_task_event` (app/desktop/events.hpp); windows are saved with the task's app in the library.
//
// Thread-safe, as the interface says; the state must outlive it.

#include <memory>

#include "app/state/screen_services.hpp"

namespace brelin {

std::shared_ptr<ScreenServices> make_frame_screen(AppState& state);

}  // namespace brelin
