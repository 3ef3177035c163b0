#import "platform/macos/configuration_observation.h"

#include "common/guarded.h"

namespace {

// The key-value observation's context: tells our change records apart from a superclass's.
void* const kConfigurationContext = const_cast<void**>(&kConfigurationContext);

}  // namespace

// One observation of a provider's "filterConfiguration", ended by -invalidate. The provider
// owns this object (through the core provider's observation handle) and so outlives it; the
// reference is unretained because a weak one is already nil while the provider deallocates,
// when the observation must still be removed from it.
@interface TeyConfigurationObservation : NSObject
- (instancetype)initWithProvider:(NEFilterProvider*)provider handler:(void (^)(void))handler;
- (void)invalidate;
@end

// The handler is read on the thread that reports a change and cleared by -invalidate on
// another: both go through the state's own lock.
@implementation TeyConfigurationObservation {
  struct State {
    __unsafe_unretained NEFilterProvider* provider;
    void (^handler)(void);
  };
  std::unique_ptr<tey::Guarded<State>> _state;
}

- (instancetype)initWithProvider:(NEFilterProvider*)provider handler:(void (^)(void))handler {
  if ((self = [super init])) {
    _state = std::make_unique<tey::Guarded<State>>(State{provider, [handler copy]});
    [provider addObserver:self
               forKeyPath:@"filterConfiguration"
                  options:NSKeyValueObservingOptionNew
                  context:kConfigurationContext];
  }
  return self;
}

- (void)invalidate {
  NEFilterProvider* provider = _state->with([](State& state) {
    NEFilterProvider* observed = state.provider;
    state.provider = nil;
    state.handler = nil;
    return observed;
  });
  // Removed outside the lock: removal waits for a change report under way, which may be
  // waiting for the lock.
  if (provider != nil) {
    [provider removeObserver:self forKeyPath:@"filterConfiguration" context:kConfigurationContext];
  }
}

- (void)observeValueForKeyPath:(nullable NSString*)keyPath
                      ofObject:(nullable id)object
                        change:(nullable NSDictionary*)change
                       context:(nullable void*)context {
  if (context != kConfigurationContext) {
    [super observeValueForKeyPath:keyPath ofObject:object change:change context:context];
    return;
  }
  void (^handler)(void) = _state->with([](const State& state) { return state.handler; });
  if (handler) handler();
}

@end

namespace tey::macos {
namespace {

class ConfigurationObservation final : public Observation {
 public:
  explicit ConfigurationObservation(TeyConfigurationObservation* observation)
      : observation_(observation) {}
  ~ConfigurationObservation() override { [observation_ invalidate]; }

 private:
  TeyConfigurationObservation* observation_;
};

}  // namespace

std::unique_ptr<Observation> observeFilterConfiguration(NEFilterProvider* provider,
                                                        std::function<void()> handler) {
  auto* observation = [[TeyConfigurationObservation alloc] initWithProvider:provider
                                                                    handler:^{
                                                                      handler();
                                                                    }];
  return std::make_unique<ConfigurationObservation>(observation);
}

}  // namespace tey::macos
