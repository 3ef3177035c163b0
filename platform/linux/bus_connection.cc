/*
 * Opens a D-Bus connection and hands it over with g_object_unref as its deleter; a given address
 * takes precedence over type.
 */
#include "platform/linux/bus_connection.h"

namespace tey {

BusConnection connectBus(GBusType type, const std::string& address, std::string& why) {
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
    why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
  }
  // g_bus_get_sync returns a shared connection, so unref drops only this reference; a null pointer
  // is never unreferenced.
  return {bus, g_object_unref};
}

}  // namespace tey
