#include "app/state/services.hpp"

#include "app/state/web_app_slot.hpp"
#include "app/diagnostics/debug_log.hpp"
#include "app/diagnostics/error_reports.hpp"

namespace brelin {

AppServices process_services() {
    AppServices services;
    services.debug_log = &debug_log();
    services.reporter = &error_reporter();
    services.web_app = std::make_shared<WebAppClientSlot>();
    return services;
}

}  // namespace brelin
