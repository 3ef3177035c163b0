// plist_get FILE [KEY/KEY/...]: prints the value at that path of a property-list file, for
// scripts that check bundles and profiles. Text, integers, reals and booleans print as such,
// with the type first ("string com.example"); a dictionary prints its keys, one a line.
// Exit status 1 when the file cannot be read or the path is not there.
#include <iostream>
#include <string>

#include "common/plist_reader.h"

int main(int argc, char** argv) {
  using namespace tey;
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: plist_get FILE [KEY/KEY/...]\n";
    return 2;
  }
  auto root = readPropertyListFile(argv[1], 64 << 20);
  if (!root) {
    std::cerr << "plist_get: " << argv[1] << " is not a readable property list\n";
    return 1;
  }
  const PlistValue* at = &*root;
  const std::string path = argc == 3 ? argv[2] : "";
  std::size_t start = 0;
  while (start < path.size()) {
    const auto slash = path.find('/', start);
    const auto key =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const auto* dictionary = std::get_if<PlistDictionary>(&at->value);
    at = dictionary ? dictionary->find(key) : nullptr;
    if (at == nullptr) {
      std::cerr << "plist_get: no " << path.substr(0, slash) << " in " << argv[1] << "\n";
      return 1;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (const auto* text = std::get_if<std::string>(&at->value)) {
    std::cout << "string " << *text << "\n";
  } else if (const auto* integer = std::get_if<std::int64_t>(&at->value)) {
    std::cout << "integer " << *integer << "\n";
  } else if (const auto* real = std::get_if<double>(&at->value)) {
    std::cout << "real " << *real << "\n";
  } else if (const auto* boolean = std::get_if<bool>(&at->value)) {
    std::cout << "bool " << (*boolean ? "true" : "false") << "\n";
  } else if (const auto* dictionary = std::get_if<PlistDictionary>(&at->value)) {
    for (const auto& [key, value] : dictionary->entries) {
      if (const auto* name = std::get_if<std::string>(&key)) std::cout << *name << "\n";
    }
  } else if (const auto* array = std::get_if<PlistArray>(&at->value)) {
    for (const auto& item : *array) {
      if (const auto* text = std::get_if<std::string>(&item.value)) std::cout << *text << "\n";
    }
  } else {
    std::cout << "other\n";
  }
  return 0;
}
