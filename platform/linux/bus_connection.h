// A D-Bus connection: the system's or the session's bus, or a bus at an address (a private one
// in tests).
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "common/expected.h"

namespace tey {

using BusConnection = std::unique_ptr<GDBusConnection, decltype(&g_object_unref)>;

// A failure with the bus's reason when it cannot be reached.
Expected<BusConnection> connectBus(GBusType type, const std::string& address);

}  // namespace tey
