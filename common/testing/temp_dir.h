// Test helpers: a temporary folder that removes itself, and property-list files in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tey::testing {

class TempDir {
 public:
  TempDir();
  // Made in the folder under instead of the temporary one.
  explicit TempDir(const std::filesystem::path& under);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the folder, creating the folders on the way; returns its full path.
  std::filesystem::path write(std::string_view relative, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// An XML property list whose top level is the given body (e.g. "<dict>...</dict>").
std::string xmlPlist(std::string_view body);
// The same document in the binary encoding (converted by the property-list library).
std::string binaryPlistFromXml(std::string_view xml);
// An Info.plist naming the bundle identifier.
std::string infoPlist(std::string_view bundleIdentifier);

}  // namespace tey::testing
