// A command waits for the frameworks' completion handlers by serving the main run loop, which
// also serves the main queue that most of them answer on.
#pragma once

#import <Foundation/Foundation.h>

#include <atomic>

namespace tey::macos {

// Serves the main run loop until done is set or the seconds pass; false on the timeout.
inline bool waitOnMainRunLoop(const std::atomic<bool>& done, double seconds) {
  NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow:seconds];
  while (!done.load()) {
    if ([deadline timeIntervalSinceNow] <= 0) return false;
    @autoreleasepool {
      [NSRunLoop.mainRunLoop runMode:NSDefaultRunLoopMode
                          beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.05]];
    }
  }
  return true;
}

}  // namespace tey::macos
