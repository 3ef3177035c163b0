/*
 * Opens a D-Bus connection synchronously, in a smart pointer that gives up its reference through
 * g_object_unref. An empty address selects GIO's shared connection for the bus type; otherwise a
 * new connection is made to the address, and the type is ignored.
 */
#include "platform/linux/bus_connection.h"

namespace tey {

Expected<BusConnection> connectBus(GBusType type, const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus =
      address.empty()
          ? g_bus_get_sync(type, nullptr, &error)
          : g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
  if (bus == nullptr) {
    // A GError's code is its domain's, not errno.
    Failure failure{error != nullptr ? error->message : "unknown error", 0};
    if (error != nullptr) g_error_free(error);
    return failure;
  }
  return BusConnection(bus, g_object_unref);
}

}  // namespace tey
