// Activating and deactivating the filter's system extension, and asking whether it is active,
// through OSSystemExtensionRequest.
#pragma once

#include <functional>
#include <string>

#include "common/expected.h"

namespace tey::macos {

// Say is told what the user must do meanwhile (approve the extension in System Settings).
// Waits for the system's answer on the main run loop.
Expected<void> activateExtension(const std::function<void(const std::string&)>& say);
// Submits the activation request without waiting, as the app does at every launch: an upgraded
// app so replaces the running extension without a click, and one that is already active
// answers at once. Done is called on the main queue; call it from the main thread.
void activateExtensionAtLaunch(std::function<void(Expected<void>)> done);
Expected<void> deactivateExtension(const std::function<void(const std::string&)>& say);

struct ExtensionState {
  bool found = false;  // the system knows a version of it
  bool enabled = false;
  bool awaitingApproval = false;
};
Expected<ExtensionState> extensionState();

}  // namespace tey::macos
