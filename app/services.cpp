#include "app/services.hpp"

#include "app/account_client.hpp"
#include "app/debug_log.hpp"
#include "app/error_reports.hpp"

namespace brelin {

AppServices process_services() {
    AppServices services;
    services.debug_log = &debug_log();
    services.reporter = &error_reporter();
    services.web_app = std::make_shared<WebAppClientSlot>();
    return services;
}

}  // namespace brelin
