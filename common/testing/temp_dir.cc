/*
 * Gives a test a folder of its own that is deleted with the handle, and builds property-list
 * fixtures as text. The binary form is made by parsing the XML form with libplist and writing the
 * resulting tree out again, so both encodings hold the same values.
 */
#include "common/testing/temp_dir.h"

#include <plist/plist.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tey::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& under) {
  // mkdtemp replaces the six X's in place, so it needs this writable string, which afterwards
  // holds the real path.
  std::string pattern = (under / "tey-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view bytes) const {
  // relative must not start with a slash: joining an absolute path would drop the temporary
  // folder.
  const auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full;
}

// The body goes in as it stands, so text in it must already be escaped for XML.
std::string xmlPlist(std::string_view body) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n") +
         std::string(body) + "\n</plist>\n";
}

std::string binaryPlistFromXml(std::string_view xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (root == nullptr) throw std::runtime_error("test fixture is not a property list");
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  // Binary lists contain zero bytes, so the length is passed; the copy is made before the
  // library's buffer is freed.
  std::string out(bytes, length);
  std::free(bytes);
  return out;
}

std::string infoPlist(std::string_view bundleIdentifier) {
  return xmlPlist("<dict><key>CFBundleIdentifier</key><string>" + std::string(bundleIdentifier) +
                  "</string><key>CFBundleName</key><string>App</string></dict>");
}

}  // namespace tey::testing
