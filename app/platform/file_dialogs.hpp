#pragma once
// The system's file dialogs on GtkFileChooserNative (through the desktop portal where there is one).
// Thread-safe: a call from a worker is carried to the main thread and waits there for the person; a call on
// the main thread itself is refused as cancelled, since it would wait on itself.

#include <functional>
#include <memory>

#include "app/desktop/dialog_service.hpp"

typedef struct _GtkWindow GtkWindow;

namespace brelin {

// `parent` gives the window the dialogs belong to, asked on the main thread (null: none).
std::shared_ptr<DialogService> make_gtk_dialogs(std::function<GtkWindow*()> parent);

}  // namespace brelin
