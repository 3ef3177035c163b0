// The system extension's process entry: hand the process to the system, then serve the main
// queue for ever.
#import <Foundation/Foundation.h>
#import <NetworkExtension/NetworkExtension.h>
#include <dispatch/dispatch.h>

#include <memory>

#include "judge/filter_log.h"
#include "platform/macos/apple_platform.h"
#include "provider/filter_data_provider.h"
#include "provider/filter_host.h"

namespace {

class SystemExtensionProcess final : public tey::ExtensionProcessHost {
 public:
  void startSystemExtensionMode() override {
    @autoreleasepool {
      [NEProvider startSystemExtensionMode];
    }
  }
  [[noreturn]] void dispatchMain() override { dispatch_main(); }
};

}  // namespace

int main() {
  tey::filterLog().setBackend(std::make_shared<tey::macos::OsLogBackend>(
      tey::filterLog().subsystem().c_str(), tey::filterLog().category().c_str()));
  SystemExtensionProcess process;
  tey::runExtensionProcess(process);
}
