// Stand-ins for the desktop's D-Bus services on a private bus, for the program tests.
//
//   dbus_stub polkit BUS_ADDRESS
//     polkit's authority: allows "org.pelmo.tey.block" to anyone and nothing else, as polkit
//     does with allow_active=yes and auth_admin for a user who cannot give an administrator's
//     password. Each question is written as "ACTION KIND uid=UID pid=PID start-time=TICKS".
//   dbus_stub polkit-dialog BUS_ADDRESS
//     the same, but what it does not allow is asked of a person who never answers: the question
//     is written and never answered (one asked without a dialog is refused at once).
//   dbus_stub polkit BUS_ADDRESS UID
//     as polkit, and "org.pelmo.tey.see-all" allowed to UID, as a rule for administrators would.
//   dbus_stub notifications BUS_ADDRESS
//     the notification server: each Notify is written as "notify ICON|SUMMARY".
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Plays one of two desktop services, picked by the first argument, and prints a line on stdout for
// each CheckAuthorization or Notify call, so that a test can read what was asked. The main
// function joins the given bus, registers an object described by one of the XML texts, asks for
// the service's name, prints "ready" and enters the GLib loop. The matching handler runs from that
// loop and answers through the invocation it is handed. Every line is flushed at once, since a
// pipe would otherwise hold it back.
constexpr const char* kPolkit = R"xml(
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

// GDBus checks a call's arguments against these types before the handler sees them. The eight
// inputs make the tuple (susssasa{sv}i), which onNotify's format string must keep matching.
constexpr const char* kNotifications = R"xml(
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

bool neverRefuse = false;  // polkit-dialog
gint32 seesAll = -1;       // the uid allowed to see every user's blocks

void onPolkit(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "CheckAuthorization") != 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    return;
  }
  const gchar* kind = nullptr;
  GVariant* details = nullptr;
  const gchar* action = nullptr;
  guint32 flags = 0;
  g_variant_get(parameters, "((&s@a{sv})&s@a{ss}u&s)", &kind, &details, &action, nullptr, &flags,
                nullptr);
  guint32 pid = 0;
  guint64 start = 0;
  gint32 uid = -1;
  g_variant_lookup(details, "pid", "u", &pid);
  g_variant_lookup(details, "start-time", "t", &start);
  g_variant_lookup(details, "uid", "i", &uid);
  g_variant_unref(details);
  std::printf("%s %s uid=%d pid=%u start-time=%llu\n", action, kind, uid, pid,
              static_cast<unsigned long long>(start));
  std::fflush(stdout);
  const gboolean allowed = std::strcmp(action, "org.pelmo.tey.block") == 0 ||
                           (uid == seesAll && std::strcmp(action, "org.pelmo.tey.see-all") == 0);
  constexpr guint32 kAllowUserInteraction = 1;
  if (neverRefuse && !allowed && (flags & kAllowUserInteraction) != 0) {
    g_object_ref(invocation);  // the dialog stays open
    return;
  }
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE("a{ss}"));
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("((bba{ss}))", allowed, FALSE, &none));
}

void onNotify(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "Notify") != 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    return;
  }
  const gchar* icon = nullptr;
  const gchar* summary = nullptr;
  // Only the third and fourth arguments, icon and summary, are kept; a null pointer skips a value
  // without taking a reference to it.
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, &icon, &summary, nullptr,
                nullptr, nullptr, nullptr);
  std::printf("notify %s|%s\n", icon, summary);
  std::fflush(stdout);
  // Calls are handled one after another on the main loop's thread, so a plain static is enough.
  // Counting starts at 1 because 0 is not a valid notification id.
  static guint32 serial = 0;
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++serial));
}

}  // namespace

int main(int argc, char** argv) {
  neverRefuse = argc == 3 && std::strcmp(argv[1], "polkit-dialog") == 0;
  const bool polkit =
      (argc == 3 || argc == 4) && (std::strcmp(argv[1], "polkit") == 0 || neverRefuse);
  if (argc == 4 && polkit) seesAll = std::atoi(argv[3]);
  if ((argc != 3 && !(argc == 4 && polkit)) ||
      (!polkit && std::strcmp(argv[1], "notifications") != 0)) {
    std::fprintf(stderr, "usage: dbus_stub polkit|polkit-dialog|notifications BUS_ADDRESS [UID]\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[2],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "dbus_stub: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(polkit ? kPolkit : kNotifications, nullptr);
  const GDBusInterfaceVTable vtable = {polkit ? onPolkit : onNotify, nullptr, nullptr, {}};
  g_dbus_connection_register_object(
      bus, polkit ? "/org/freedesktop/PolicyKit1/Authority" : "/org/freedesktop/Notifications",
      node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", polkit ? "org.freedesktop.PolicyKit1" : "org.freedesktop.Notifications",
                    0u),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (owned == nullptr) {
    std::fprintf(stderr, "dbus_stub: %s\n", error->message);
    return 1;
  }
  g_variant_unref(owned);
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
