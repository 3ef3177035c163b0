// Captures the filter log's lines while alive; each level can be switched off.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "judge/filter_log.h"

namespace tey::testing {

struct CapturedLine {
  LogLevel level;
  std::string subsystem;
  std::string category;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  std::vector<CapturedLine> lines() const;
  std::vector<std::string> messages() const;
  void clear();
  void setEnabled(LogLevel level, bool enabled);

 private:
  class Backend;
  std::shared_ptr<Backend> backend_;
};

}  // namespace tey::testing
