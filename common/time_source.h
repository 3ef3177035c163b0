// Wall-clock time reaches the logic only through a TimeSource handed in by the host.
#pragma once

#include <atomic>
#include <chrono>

namespace tey {

// Seconds since 1970-01-01 00:00:00 UTC as a 64-bit float: the unit expiries are compared in.
// Holding the moment in that unit keeps it exact for every finite time a host can give (an
// integer tick count would round a fraction down and wrap past the year 2262).
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

// A length of wall-clock time, in the same unit.
using WallDuration = std::chrono::duration<double>;

inline double secondsSince1970(WallTime t) { return t.time_since_epoch().count(); }

inline WallTime wallTimeFromSeconds(double seconds) {
  return WallTime(std::chrono::duration<double>(seconds));
}

// Thread-safe: implementations may be called from any thread.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual WallTime now() const = 0;
};

class RealTimeSource final : public TimeSource {
 public:
  WallTime now() const override {
    return std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
  }
};

// A clock that only moves when told to. Thread-safe.
class ManualTimeSource final : public TimeSource {
 public:
  explicit ManualTimeSource(double seconds = 0) { set(seconds); }
  WallTime now() const override { return wallTimeFromSeconds(seconds_.load()); }
  void set(double seconds) { seconds_.store(seconds); }
  void set(WallTime t) { seconds_.store(secondsSince1970(t)); }

 private:
  std::atomic<double> seconds_{0};
};

}  // namespace tey
