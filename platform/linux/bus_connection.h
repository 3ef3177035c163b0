// A D-Bus connection: the system's or the session's bus, or a bus at an address (a private one
// in tests).
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace tey {

using BusConnection = std::unique_ptr<GDBusConnection, decltype(&g_object_unref)>;

// Null, with why, when the bus cannot be reached.
BusConnection connectBus(GBusType type, const std::string& address, std::string& why);

}  // namespace tey
