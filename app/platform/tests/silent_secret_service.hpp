#pragma once
// A keychain that never answers, for the suites and the start-up benchmark: it owns the Secret Service's name
// on the session bus and swallows every call, as a keyring that waits for a prompter that is not there.
#include <gio/gio.h>

#include <atomic>
#include <string_view>

namespace brelin::testing {

// GDBus runs the filter on its own thread: no main loop is needed.
class SilentSecretService {
  public:
    SilentSecretService() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) return;
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!connection_) return;
        g_dbus_connection_add_filter(connection_, swallow, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) return;
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        owned_ = answer == 1;  // the primary owner
    }
    ~SilentSecretService() {
        if (connection_) g_object_unref(connection_);
    }
    bool owned() const { return owned_; }
    // The calls it swallowed.
    int calls() const { return calls_; }

  private:
    static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            std::string_view(g_dbus_message_get_sender(message) ? g_dbus_message_get_sender(message) : "") !=
                "org.freedesktop.DBus") {
            ++static_cast<SilentSecretService*>(self)->calls_;
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    GDBusConnection* connection_ = nullptr;
    bool owned_ = false;
    std::atomic<int> calls_ = 0;
};

}  // namespace brelin::testing
