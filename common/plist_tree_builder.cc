/*
 * Turns a sequence of key, open, add and close calls into one value tree. open_ holds the
 * containers still being filled, innermost last, and a container joins its parent only when it is
 * closed. After the first failure the building calls do nothing, so a walker may run on and get
 * the reason from finish.
 */
#include "common/plist_tree_builder.h"

namespace tey {

PlistTreeBuilder::PlistTreeBuilder(int maxDepth) : maxDepth_(maxDepth) {}

void PlistTreeBuilder::fail(std::string reason) {
  // The first reason is kept, as later ones may only follow from it.
  if (problem_.empty()) problem_ = std::move(reason);
}

void PlistTreeBuilder::key(PlistKey key) {
  if (failed()) return;
  if (open_.empty() || !open_.back().container.as<PlistDictionary>()) {
    return fail("a key outside a dictionary");
  }
  if (pendingKey_) return fail("two keys without a value");
  pendingKey_ = std::move(key);
}

bool PlistTreeBuilder::openDictionary() { return open(PlistValue(PlistDictionary{})); }

bool PlistTreeBuilder::openArray() { return open(PlistValue(PlistArray{})); }

bool PlistTreeBuilder::open(PlistValue container) {
  if (failed()) return false;
  // A value at depth maxDepth may still be a container; one below it may not.
  if (static_cast<int>(open_.size()) > maxDepth_) {
    // With maxDepth 64, a container opened while 64 are open still fits; with 65 open it is
    // refused.
    fail("nested deeper than " + std::to_string(maxDepth_) + " levels");
    return false;
  }
  // The key is set aside with its container, leaving pendingKey_ free for keys inside it.
  open_.push_back({std::move(container), std::exchange(pendingKey_, std::nullopt)});
  return true;
}

void PlistTreeBuilder::close() {
  if (failed()) return;
  if (open_.empty()) return fail("a container closed that was never opened");
  if (pendingKey_) return fail("a key without a value");
  Open done = std::move(open_.back());
  open_.pop_back();
  // Brings back the container's own key, which place needs when the parent is a dictionary.
  pendingKey_ = std::move(done.key);
  place(std::move(done.container));
}

void PlistTreeBuilder::add(PlistValue scalar) {
  if (failed()) return;
  if (static_cast<int>(open_.size()) > maxDepth_) {
    return fail("nested deeper than " + std::to_string(maxDepth_) + " levels");
  }
  place(std::move(scalar));
}

void PlistTreeBuilder::place(PlistValue value) {
  if (open_.empty()) {
    if (root_) return fail("more than one value at the top");
    root_ = std::move(value);
    return;
  }
  auto& parent = open_.back().container.value;
  if (auto* dictionary = std::get_if<PlistDictionary>(&parent)) {
    if (!pendingKey_) return fail("a value without a key");
    dictionary->entries.emplace_back(std::move(*pendingKey_), std::move(value));
    pendingKey_.reset();
  } else {
    std::get<PlistArray>(parent).push_back(std::move(value));
  }
}

Expected<PlistValue> PlistTreeBuilder::finish() {
  if (!failed() && !open_.empty()) fail("a container left open");
  if (!failed() && !root_) fail("no value");
  if (failed()) return Failure{problem_, 0};
  // Moves the tree out, so call finish once.
  return std::move(*root_);
}

}  // namespace tey
