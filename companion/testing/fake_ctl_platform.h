// A platform for the command in tests: a store made by the test, a clock it moves, and only the
// hooks a test gives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "companion/companion_verbs.h"
#include "companion/ctl_platform.h"

namespace tey::testing {

// Forwards each override to the member function object that a test sets. makeStore and clock have
// no fallback and must be set before store() or now() is called; the other hooks may stay empty,
// and the override then answers with nothing, an empty name or a default Window.
class FakeCtlPlatform final : public CtlPlatform {
 public:
  CommandPlatform kind = CommandPlatform::linux;
  std::function<std::unique_ptr<BlockListStore>(const CtlOptions&)> makeStore;
  std::shared_ptr<const TimeSource> clock;
  std::function<std::optional<int>(Verb, const CtlOptions&, BlockListStore&, CtlStreams)> ownVerb;
  std::function<std::optional<CtlAnswer>(const CtlOptions&, CtlStreams)> before;
  std::function<Window(const std::string&, WallDuration, WallTime)> calendar;
  std::function<std::optional<std::uint32_t>(const std::string&)> uidOf;
  std::function<std::string(std::uint32_t)> nameOf;
  std::function<std::uint32_t()> runner;  // who runs the command, where it writes the list itself

  CommandPlatform platform() const override { return kind; }
  std::unique_ptr<BlockListStore> store(const CtlOptions& options) const override {
    return makeStore(options);
  }
  WallTime now() const override { return clock->now(); }
  // The hook writes to io itself and returns only an exit status, so that is wrapped as an answer
  // already written. An empty status is passed on as no answer.
  std::optional<CtlAnswer> verb(Verb verb, const CtlOptions& options, BlockListStore& store,
                                CtlStreams io) const override {
    const auto status = ownVerb ? ownVerb(verb, options, store, io) : std::nullopt;
    if (!status) return std::nullopt;
    return CtlAnswer::written(*status);
  }
  std::optional<CtlAnswer> first(const CtlOptions& options, CtlStreams io) const override {
    return before ? before(options, io) : std::nullopt;
  }
  Window window(const std::string& on, WallDuration length, WallTime now) const override {
    return calendar ? calendar(on, length, now) : Window{};
  }
  std::optional<std::uint32_t> userId(const std::string& name) const override {
    return uidOf ? uidOf(name) : std::nullopt;
  }
  // An empty name is also what userNameOf gives for a uid without one.
  std::string userName(std::uint32_t uid) const override { return nameOf ? nameOf(uid) : ""; }
  // The hook returns a plain uid, so the result is empty only where no hook is set.
  std::optional<std::uint32_t> caller() const override {
    return runner ? std::optional(runner()) : std::nullopt;
  }
};

}  // namespace tey::testing
