// A failure at a boundary (a file, a socket, the firewall): what was being done, and the
// system's error number taken where it happened.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace tey {

struct Failure {
  std::string what;  // "cannot bind queue 7"
  int error = 0;     // errno at the failing call; 0 when the failure is not the system's

  // Captures errno now: call it right after the failing call.
  static Failure fromErrno(std::string what) { return {std::move(what), errno}; }
  std::string text() const { return error == 0 ? what : what + ": " + std::strerror(error); }
  bool operator==(const Failure&) const = default;
};

}  // namespace tey
