// A stand-in for the desktop's notification server on a private bus, for the agent's tests:
// each Notify is written to standard output as "notify ICON|SUMMARY".
//
//   notification_stub BUS_ADDRESS
#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

// GDBus checks a call's arguments against this description and answers a mismatch itself, so the
// format string in onCall must agree with it.
constexpr const char* kInterface = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)xml";

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "Notify") != 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    return;
  }
  const gchar* icon = nullptr;
  const gchar* summary = nullptr;
  // The & lends strings that belong to parameters, so they must not be freed; a null skips a
  // value. The icon is the third argument and the summary the fourth.
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, &icon, &summary, nullptr,
                nullptr, nullptr, nullptr);
  std::printf("notify %s|%s\n", icon, summary);
  // Standard output may be a pipe, where the line would otherwise stay in the buffer.
  std::fflush(stdout);
  // Each Notify gets a new id, from 1 up, as 0 is not a valid one.
  static guint32 serial = 0;
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++serial));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: notification_stub BUS_ADDRESS\n");
    return 2;
  }
  GError* error = nullptr;
  // A message bus connection says Hello and gets its unique name, without which it could own no
  // other.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "notification_stub: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  // Registered before the name is requested, so that a client that finds the name finds the object
  // too. Calls that arrive before the main loop runs wait for it.
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &error);
  if (owned == nullptr) {
    std::fprintf(stderr, "notification_stub: %s\n", error->message);
    return 1;
  }
  g_variant_unref(owned);
  std::printf("ready\n");
  std::fflush(stdout);
  // onCall is dispatched from this loop, and nothing here quits it: the stub runs until it is
  // ended from outside.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
