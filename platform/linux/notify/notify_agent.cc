/*
 * Listens to the filter on a Unix socket and turns its drop events into desktop notifications.
 * runNotifyAgent connects to the session bus once, then loops: connect, ask for events, cut the
 * received bytes into lines, hand each line after the first to DropNotifier::onLine, and show what
 * it returns. The notifier lives outside that loop, so its quiet periods carry over a
 * reconnection. Everything runs on one thread with blocking calls, so a slow notification server
 * holds up the reading of further events.
 */
#include "platform/linux/notify/notify_agent.h"

#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "companion/app_suggestions.h"
#include "companion/control_protocol.h"
#include "companion/ctl_time.h"
#include "platform/linux/bus_connection.h"
#include "platform/linux/identity/desktop_index.h"
#include "platform/linux/identity/linux_app_identity.h"

namespace tey {

DropNotifier::DropNotifier(
    std::function<std::optional<std::pair<std::string, std::string>>(std::string_view)> menu,
    std::function<std::string(WallTime, WallTime)> localTime)
    : menu_(std::move(menu)), localTime_(std::move(localTime)) {}

std::optional<Notification> DropNotifier::onLine(std::string_view line, WallTime now) {
  // With exceptions turned off, malformed text comes back as a discarded value. The object test
  // must come before value(), which throws on anything that is not an object.
  const auto event = nlohmann::json::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object() || event.value("event", "") != "drop") {
    return std::nullopt;
  }
  const auto id = event.find("id");
  if (id == event.end() || !id->is_string()) return std::nullopt;
  const std::string app = id->get<std::string>();
  const auto last = lastShown_.find(app);
  // Returning before the time is stored means quiet runs from the last notification, not the last
  // drop: shown at 1000, a drop at 1029 is dropped silently and one at 1030.5 is shown, so a
  // program that keeps trying is still reported now and then.
  if (last != lastShown_.end() && now - last->second < kQuiet) return std::nullopt;
  lastShown_.insert_or_assign(app, now);
  const auto entry = menu_(app);
  // A program known only by its path is named by its file name, as a person knows it.
  std::string name = entry ? entry->first : programFileNameOf(app).value_or(app);
  std::string summary = name + " is blocked";
  // A missing or null "until" leaves the summary without an end.
  if (const auto until = event.find("until"); until != event.end() && until->is_number()) {
    summary += " until " + localTime_(wallTimeFromSeconds(until->get<double>()), now);
  }
  // Only the user's own processes are told of: a user's block is the listener's own.
  if (const auto user = event.find("user"); user != event.end() && user->is_number_unsigned()) {
    summary += " (your own block)";
  }
  return Notification{std::move(summary), entry ? entry->second : ""};
}

namespace {

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit as well, hence >= and the + 1 in the copy; a longer path is
  // refused rather than cut to a different one.
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// "18:30" today, "tomorrow 09:00", else the date too.
std::string endText(WallTime at, WallTime now) {
  std::string text = dayAndTimeText(at, now);
  constexpr std::string_view kToday = "today ";
  if (text.starts_with(kToday)) text.erase(0, kToday.size());
  return text;
}

void show(GDBusConnection* bus, const Notification& notification) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  // g_variant_new ends both builders and the call takes over the floating tuple, so the reply is
  // all there is to release. The 0 asks for a new notification instead of replacing one, and -1
  // leaves the display time to the server. The call waits at most 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "tey", 0u, notification.icon.c_str(),
                    notification.summary.c_str(), "", &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
  } else {
    std::cerr << "tey-filter-notify: cannot show a notification: " << error->message << "\n";
    g_error_free(error);
  }
}

}  // namespace

int runNotifyAgent(const std::string& socketPath, const std::string& busAddress) {
  auto connected = connectBus(G_BUS_TYPE_SESSION, busAddress);
  if (!connected) {
    std::cerr << "tey-filter-notify: no session bus: " << connected.failure().what << "\n";
    return 1;
  }
  const auto bus = std::move(connected).value();
  auto options = LinuxIdentityOptions::fromEnvironment();
  DesktopIndex desktops(std::move(options.dataDirs), std::move(options.searchPath));
  // The lambda holds desktops by reference, so desktops has to be declared before the notifier and
  // outlive it.
  DropNotifier notifier(
      [&](std::string_view id) -> std::optional<std::pair<std::string, std::string>> {
        auto entry = desktops.menuEntry(id);
        if (!entry) return std::nullopt;
        return std::pair{entry->name, entry->icon};
      },
      endText);
  const RealTimeSource clock;
  // Keeps the waiting message to one per outage, although the connection is retried every five
  // seconds; a successful connection resets it.
  bool saidWaiting = false;
  for (;;) {
    const int fd = connectTo(socketPath);
    if (fd < 0) {
      if (!saidWaiting)
        std::cerr << "tey-filter-notify: waiting for the filter at " << socketPath << "\n";
      saidWaiting = true;
      std::this_thread::sleep_for(std::chrono::seconds(5));
      continue;
    }
    saidWaiting = false;
    // A steady clock, because this measures how long the connection lasted and must not shift when
    // the system time is set.
    const auto connected = std::chrono::steady_clock::now();
    const std::string request = controlRequestLine({Verb::events, {}, std::nullopt, false});
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // A read can end in the middle of a line or hold several, so the unfinished tail waits here
    // for the next read. It is new for each connection, so half a line from a lost one is not
    // joined to the next reply.
    std::string pending;
    bool first = true;  // the reply to the request itself
    char buffer[4096];
    // Both 0 (the filter closed the connection) and -1 (an error) end the loop and lead to a
    // reconnection.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (first) {
          first = false;
          continue;
        }
        if (const auto notification = notifier.onLine(line, clock.now()))
          show(bus.get(), *notification);
      }
    }
    ::close(fd);
    // Refused, or its place given up to another user's: not again at once, and not in a loop.
    if (std::chrono::steady_clock::now() - connected < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

}  // namespace tey
