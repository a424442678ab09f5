/*
 * Builds the starting set of services: the log and reporter are pointers to existing objects,
 * while each call makes its own web client slot and connector registry.
 */
#include "app/state/services.hpp"

#include "app/diagnostics/debug_log.hpp"
#include "app/diagnostics/error_reports.hpp"
#include "app/state/connector_registry.hpp"
#include "app/state/web_app_slot.hpp"

namespace brelin {

AppServices process_services() {
    AppServices services;
    services.debug_log = &debug_log();
    services.reporter = &error_reporter();
    services.web_app = std::make_shared<WebAppClientSlot>();
    services.connectors = std::make_shared<ConnectorRegistry>();
    return services;
}

}  // namespace brelin
