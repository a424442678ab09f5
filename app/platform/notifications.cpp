#include "app/platform/notifications.hpp"

#include <gio/gio.h>

#include <string_view>

namespace brelin {
namespace {

constexpr int kBusTimeoutMs = 2000;
constexpr std::string_view kFreedesktop = "org.freedesktop.Notifications";

// One synchronous call on the bus; null on any failure.
GVariant* bus_call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                   const char* method, GVariant* parameters, const char* reply_type) {
    return g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
                                       nullptr, nullptr);
}

bool has_owner(GDBusConnection* bus, std::string_view name) {
    GVariant* reply = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", std::string(name).c_str()), "(b)");
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

bool reads_markup(GDBusConnection* bus) {
    GVariant* reply = bus_call(bus, std::string(kFreedesktop).c_str(), "/org/freedesktop/Notifications",
                               std::string(kFreedesktop).c_str(), "GetCapabilities", nullptr, "(as)");
    // Unknown counts as markup: escaping plain text costs less than markup read from a stranger's name.
    if (reply == nullptr) return true;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    bool markup = false;
    const gchar* capability = nullptr;
    while (g_variant_iter_next(iter, "&s", &capability))
        if (std::string_view(capability) == "body-markup") markup = true;
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return markup;
}

}  // namespace

std::optional<DesktopShell::NotificationService> session_notification_service() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return std::nullopt;
    std::optional<DesktopShell::NotificationService> service;
    if (has_owner(bus, kFreedesktop)) {
        service = DesktopShell::NotificationService{reads_markup(bus)};
    } else if (has_owner(bus, "org.gtk.Notifications") || has_owner(bus, "org.freedesktop.portal.Desktop")) {
        // These read no markup of their own; the desktop behind them may, so the body is still escaped.
        service = DesktopShell::NotificationService{true};
    }
    g_object_unref(bus);
    return service;
}

}  // namespace brelin
