// What the filter tells the usage ledger of the flows it identified, from the thread that
// decides them. One per such thread; an implementation never blocks nor takes a lock there.
#pragma once

#include <cstdint>
#include <string>

namespace tey {

class FlowUsage {
 public:
  virtual ~FlowUsage() = default;
  // A new connection of app for uid, on the socket the kernel knows by cookie (0: none), so
  // that its bytes can be counted from the kernel's own counts.
  virtual void opened(const std::string& app, std::uint32_t uid, std::uint64_t socketCookie) = 0;
  // A connection of app refused, the application being blocked for uid (count of them).
  virtual void refused(const std::string& app, std::uint32_t uid, std::uint64_t count = 1) = 0;
  // Once a second, from the same thread: what was told since goes to the ledger.
  virtual void second() = 0;
};

}  // namespace tey
