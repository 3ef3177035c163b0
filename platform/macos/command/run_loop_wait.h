// The frameworks are called on the main thread and answer through completion handlers on the
// main queue. A command waits for them on its main thread by serving the main run loop; any
// other thread (the menu-bar app's chain of verbs) waits without running a run loop, which
// Apple forbids off the main thread: the app's own main thread serves the main queue.
#pragma once

#import <Foundation/Foundation.h>

#include <unistd.h>

#include <atomic>
#include <memory>

namespace tey::macos {

// Where the frameworks are called: the main queue (on the main thread, which it is bound to).
inline void assertMainQueue() { dispatch_assert_queue(dispatch_get_main_queue()); }

// Until done is set or the seconds pass; false on the timeout. On the main thread it serves the
// main run loop meanwhile; elsewhere it only waits.
inline bool waitOnMainRunLoop(const std::atomic<bool>& done, double seconds) {
  NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow:seconds];
  const bool main = NSThread.isMainThread;
  while (!done.load()) {
    if ([deadline timeIntervalSinceNow] <= 0) return false;
    if (!main) {
      ::usleep(10'000);
      continue;
    }
    @autoreleasepool {
      [NSRunLoop.mainRunLoop runMode:NSDefaultRunLoopMode
                          beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.05]];
    }
  }
  return true;
}

// Runs start on the main queue (at once when this is the main thread) and waits until it calls
// finish, from the last of its completion handlers; false on the timeout. What start leaves
// behind is its own to keep alive: the wait may end before it does.
inline bool runOnMainAndWait(void (^start)(dispatch_block_t finish), double seconds) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  dispatch_block_t finish = ^{
    done->store(true);
  };
  if (NSThread.isMainThread) {
    start(finish);
  } else {
    dispatch_async(dispatch_get_main_queue(), ^{
      start(finish);
    });
  }
  return waitOnMainRunLoop(*done, seconds);
}

// A completion handler's work, on the main queue whichever thread the framework answered on.
inline void onMainQueue(dispatch_block_t work) {
  if (NSThread.isMainThread) {
    work();
  } else {
    dispatch_async(dispatch_get_main_queue(), work);
  }
}

}  // namespace tey::macos
