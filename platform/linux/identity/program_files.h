// What makes a program file the same program wherever it lies: its ELF build ID (which a copy,
// appended bytes and a move keep), else its content. Parsing works on bytes read through a
// callback, apart from the files they come from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tey {

// Reads size bytes at offset; fewer (or none) at the end of the file or on failure.
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t size)>;

// The GNU build ID (.note.gnu.build-id) of an ELF file, in hex; nothing for a file that is not
// ELF or has none.
std::optional<std::string> elfBuildId(const ReadAt& read);
// Whether the bytes begin as an ELF file does.
bool looksLikeElf(std::string_view head);

// What one read of a program file's ELF header and notes tells.
struct ProgramHead {
  bool elf = false;
  std::optional<std::string> buildId;
};
ProgramHead programHeadOfFile(int fd);
// The build ID alone, from an open file.
std::optional<std::string> buildIdOfFile(int fd);
// SHA-256 of the whole file, in hex; nothing when it cannot be read or is larger than maxBytes.
std::optional<std::string> contentHashOfFile(int fd, std::uint64_t maxBytes);

// The dynamic loader (ld-linux-x86-64.so.2, ld-linux-aarch64.so.1, ld-musl-*.so.1, ld.so), by
// its file name: run as a command it runs the program its command line names.
bool isDynamicLoader(std::string_view path);
// The program a loader's command line runs: its first argument that is not one of the
// loader's options (and their values); nothing for --list, --verify, --help and the like.
std::optional<std::string> programOfLoaderCommandLine(const std::vector<std::string>& argv);
// Where in the loader's command line that program is: what follows it is its own command line.
std::optional<std::size_t> programIndexOfLoaderCommandLine(const std::vector<std::string>& argv);

}  // namespace tey
