#include "app/ipc/page_sessions.hpp"

#include "app/approval/cancel.hpp"
#include "app/desktop_widgets/desktop_widgets.hpp"
#include "app/ipc/app_context.hpp"
#include "app/state/ended_host_page.hpp"
#include "base/ids.hpp"

namespace brelin {

void renew_session_for_reloaded_page(AppState& state, std::string_view window_label, PageEnd why,
                                     std::string_view busy_frame) {
    if (window_label == kMainWindow.label) {
        state.ipc_token.renew(new_uuid());
        keep_conversations(state, forget_host_page_tasks(state));
        set_hung_app_page(state, why == PageEnd::hung ? app_page_of_address(busy_frame).value_or("") : "");
        state.host_page_ended.set(why);
    }
    if (window_label.starts_with(kWidgetLabelPrefix))
        if (DesktopWidgets* widgets = state.services.desktop_widgets.get())
            widgets->renew_key(window_label, why == PageEnd::hung);
}

}  // namespace brelin
