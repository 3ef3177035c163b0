// A stand-in for polkit's authority on a private bus, for the control socket's tests: it
// allows "org.pelmo.tey.block" to anyone and nothing else, as polkit does with allow_active=yes
// and auth_admin for a user who cannot give an administrator's password. Each question is
// written to standard output as "ACTION uid=UID pid=PID start-time=TICKS".
//
//   polkit_stub BUS_ADDRESS
#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

// The subject is a structure of a kind and a dictionary, and the result is a structure too, so the
// format in onCall and its reply both need an inner pair of brackets. GDBus itself refuses calls
// whose arguments do not match.
constexpr const char* kInterface = R"xml(
<node>
  <interface name="org.freedesktop.PolicyKit1.Authority">
    <method name="CheckAuthorization">
      <arg type="(sa{sv})" name="subject" direction="in"/>
      <arg type="s" name="action_id" direction="in"/>
      <arg type="a{ss}" name="details" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="s" name="cancellation_id" direction="in"/>
      <arg type="(bba{ss})" name="result" direction="out"/>
    </method>
  </interface>
</node>)xml";

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "CheckAuthorization") != 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    return;
  }
  const gchar* kind = nullptr;
  GVariant* details = nullptr;
  const gchar* action = nullptr;
  // kind and action are borrowed from parameters, while @a{sv} yields a reference of its own,
  // released after the lookups.
  g_variant_get(parameters, "((&s@a{sv})&s@a{ss}u&s)", &kind, &details, &action, nullptr, nullptr,
                nullptr);
  guint32 pid = 0;
  guint64 start = 0;
  gint32 uid = -1;
  // A lookup leaves its variable alone when the key is missing or has another type, so the line
  // then shows the defaults: uid=-1 pid=0 start-time=0.
  g_variant_lookup(details, "pid", "u", &pid);
  g_variant_lookup(details, "start-time", "t", &start);
  g_variant_lookup(details, "uid", "i", &uid);
  g_variant_unref(details);
  // The subject's kind is printed between action and uid, as in "org.pelmo.tey.block unix-process
  // uid=1000 pid=42 start-time=777".
  std::printf("%s %s uid=%d pid=%u start-time=%llu\n", action, kind, uid, pid,
              static_cast<unsigned long long>(start));
  std::fflush(stdout);
  // Only an exact match is allowed. The FALSE in the reply says that authenticating would not
  // change the answer, so a denied caller gets a final no.
  const gboolean allowed = std::strcmp(action, "org.pelmo.tey.block") == 0;
  GVariantBuilder none;
  // g_variant_new takes the entries and ends the builder, so it needs no clearing afterwards.
  g_variant_builder_init(&none, G_VARIANT_TYPE("a{ss}"));
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("((bba{ss}))", allowed, FALSE, &none));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: polkit_stub BUS_ADDRESS\n");
    return 2;
  }
  GError* error = nullptr;
  // Both flags are needed: one makes this side the client in the authentication, the other
  // registers it with the bus so that it can own a name.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "polkit_stub: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  // The object is in place before the name is requested: whoever finds the name can call it.
  g_dbus_connection_register_object(bus, "/org/freedesktop/PolicyKit1/Authority",
                                    node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.PolicyKit1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  if (owned == nullptr) {
    std::fprintf(stderr, "polkit_stub: %s\n", error->message);
    return 1;
  }
  g_variant_unref(owned);
  // Printed after the bus has answered the name request, and flushed, so that a script can wait
  // for this line before it sends calls.
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Calls are handled from inside this loop, one at a time; no code here quits it.
  g_main_loop_run(loop);
  return 0;
}
