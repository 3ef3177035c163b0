// Wall-clock time reaches the logic only through a TimeSource handed in by the host.
#pragma once

#include <atomic>
#include <chrono>

namespace tey {

using WallTime = std::chrono::system_clock::time_point;

// Seconds since 1970-01-01 00:00:00 UTC, the unit of block-list expiries.
inline double secondsSince1970(WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

inline WallTime wallTimeFromSeconds(double seconds) {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds)));
}

// Thread-safe: implementations may be called from any thread.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual WallTime now() const = 0;
};

class RealTimeSource final : public TimeSource {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
};

// A clock that only moves when told to. Thread-safe.
class ManualTimeSource final : public TimeSource {
 public:
  explicit ManualTimeSource(double seconds = 0) { set(seconds); }
  WallTime now() const override { return WallTime(WallTime::duration(ticks_.load())); }
  void set(double seconds) {
    ticks_.store(wallTimeFromSeconds(seconds).time_since_epoch().count());
  }
  void set(WallTime t) { ticks_.store(t.time_since_epoch().count()); }

 private:
  std::atomic<WallTime::rep> ticks_{0};
};

}  // namespace tey
