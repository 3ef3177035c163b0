/*
 * Decides whether a socket peer may perform a polkit action. Both public questions go through
 * check(), which lets root pass, settles the peer's start time, opens a system bus connection and
 * makes one blocking CheckAuthorization call. An empty optional means allowed and a string is the
 * reason for refusal, so a failure at any step refuses. The calls share one cancellable, which
 * stop() cancels.
 */
#include "platform/linux/control/polkit_authority.h"

#include <gio/gio.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/split_text.h"
#include "companion/ctl_time.h"
#include "platform/linux/bus_connection.h"

namespace tey {

// Searching for the last ')' keeps a name such as "a) b" from shifting the fields. Index 0 must be
// the state, so this relies on splitText giving no empty piece for the space after the
// parenthesis; field 22 is then index 19, and at least 20 pieces are needed.
std::optional<unsigned long long> processStartTime(std::string_view stat) {
  // The name, field 2, may hold spaces and parentheses; the fields after it are plain.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto fields = splitText(stat.substr(close + 1), ' ');
  constexpr std::size_t kStartTime = 22 - 3;  // fields counted from the state, field 3
  if (fields.size() <= kStartTime) return std::nullopt;
  const auto text = fields[kStartTime];
  unsigned long long ticks = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ticks);
  // The whole field must be a number: "123x" or an overflowing value gives nothing rather than a
  // partial result.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return ticks;
}

PolkitAuthority::PolkitAuthority(std::string busAddress, int dialogTimeoutMs)
    : busAddress_(std::move(busAddress)),
      dialogTimeoutMs_(dialogTimeoutMs),
      cancellable_(g_cancellable_new(), g_object_unref) {}

// The cancellable is never reset, so calls made after this fail at once too.
void PolkitAuthority::stop() {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable_.get()));
}

std::optional<std::string> PolkitAuthority::refusal(const Peer& peer, std::string_view action) {
  return check(peer, action, true);
}

// Errors count as no: a bus failure or a timeout also gives false.
bool PolkitAuthority::allowedWithoutAsking(const Peer& peer, std::string_view action) {
  return !check(peer, action, false).has_value();
}

std::optional<std::string> PolkitAuthority::check(const Peer& peer, std::string_view action,
                                                  bool interactive) {
  if (peer.uid == 0) return std::nullopt;
  // polkit compares the start time with the process's own: a pid taken by another process
  // since the caller connected is refused.
  auto start = peer.startTime;
  // If the process is gone the file can't be read, the text stays empty, no ')' is found and the
  // check below refuses.
  if (!start) {
    std::ifstream statFile("/proc/" + std::to_string(peer.pid) + "/stat");
    std::stringstream stat;
    stat << statFile.rdbuf();
    start = processStartTime(stat.str());
  }
  if (!start) return "the asking process has gone";

  std::string why;
  auto connected = connectBus(G_BUS_TYPE_SYSTEM, busAddress_);
  if (!connected) {
    return "polkit cannot be asked (only root may change blocks): " + connected.failure().what;
  }
  const auto bus = std::move(connected).value();

  // g_variant_new below consumes both builders, and the call takes the floating result, so neither
  // is freed here. A return added in between would have to clear them.
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(peer.pid));
  g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(*start));
  g_variant_builder_add(&subject, "{sv}", "uid",
                        g_variant_new_int32(static_cast<gint32>(peer.uid)));
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  constexpr guint32 kAllowUserInteraction = 1;
  const std::string actionId(action);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
      "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
      g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, actionId.c_str(), &details,
                    interactive ? kAllowUserInteraction : 0u, ""),
      G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE,
      interactive ? dialogTimeoutMs_ : kQuickTimeoutMs,
      static_cast<GCancellable*>(cancellable_.get()), &error);
  if (reply == nullptr) {
    // polkit's own timeout is longer than ours: a dialog shown and left alone ends here.
    const bool unanswered =
        interactive && error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    // With the default 120000 ms the text is given 120 seconds. Cancellation is a different error
    // code and takes the general path below.
    if (unanswered) {
      g_error_free(error);
      return "nobody answered the password dialog within " +
             timeLeftText(WallDuration(dialogTimeoutMs_ / 1000.0)) + ", so nothing was changed";
    }
    // Copy the message before the error that owns it is freed.
    why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return "polkit did not answer (only root may change blocks): " + why;
  }
  gboolean authorized = FALSE;
  gboolean challenge = FALSE;
  g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, nullptr);
  g_variant_unref(reply);
  // The challenge flag is not consulted: when polkit would first need a password, authorized is
  // false and the answer is a refusal.
  if (authorized) return std::nullopt;
  return "not authorized: " + actionId;
}

}  // namespace tey
