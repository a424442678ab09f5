#include "app/services.hpp"

#include "app/debug_log.hpp"
#include "app/error_reports.hpp"
#include "app/web_app_client.hpp"

namespace brelin {

AppServices process_services() {
    AppServices services;
    services.debug_log = &debug_log();
    services.reporter = &error_reporter();
    services.web_app = std::make_shared<WebAppClientSlot>();
    return services;
}

}  // namespace brelin
