#include "platform/linux/identity/program_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.h"

namespace tey {
namespace {

std::optional<std::string> buildIdOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto id = buildIdOfFile(fd);
  ::close(fd);
  return id;
}

std::optional<std::string> hashOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto hash = contentHashOfFile(fd, 1 << 30);
  ::close(fd);
  return hash;
}

// What binutils says the build ID is.
std::string readelfBuildId(const std::string& path) {
  FILE* pipe = ::popen(("readelf -n " + path + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
    text.append(buffer, n);
  ::pclose(pipe);
  const auto at = text.find("Build ID: ");
  if (at == std::string::npos) return {};
  return text.substr(at + 10, text.find('\n', at) - at - 10);
}

// A copy keeps the build ID, and so does a copy with bytes appended; the content hash tells a
// copy apart from a changed one. A file that is not ELF has no build ID.
TEST(ProgramFiles, ABuildIdTravelsWithTheProgram) {
  const std::string original = "/bin/true";
  const auto id = buildIdOf(original);
  ASSERT_TRUE(id);
  const auto expected = readelfBuildId(original);
  if (!expected.empty()) {
    EXPECT_EQ(*id, expected);
  }

  testing::TempDir dir;
  const auto copy = (dir.path() / "copy").string();
  std::filesystem::copy_file(original, copy);
  const auto grown = (dir.path() / "grown").string();
  std::filesystem::copy_file(original, grown);
  std::ofstream(grown, std::ios::app) << 'x';
  EXPECT_EQ(buildIdOf(copy), id);
  EXPECT_EQ(buildIdOf(grown), id);
  EXPECT_EQ(hashOf(copy), hashOf(original));
  EXPECT_NE(hashOf(grown), hashOf(original));

  const auto text = dir.write("script.py", "print(1)\n").string();
  EXPECT_FALSE(buildIdOf(text));
  EXPECT_EQ(hashOf(text)->size(), 64u);
  // A header that lies about its tables is nothing, not a crash.
  std::string bytes(64, '\0');
  bytes.replace(0, 6,
                "\x7f"
                "ELF\x02\x01",
                6);
  bytes[0x38] = 10;  // ten program headers, beyond the end
  bytes[0x36] = 56;
  EXPECT_FALSE(elfBuildId([&](std::uint64_t offset, std::size_t size) {
    return offset < bytes.size() ? bytes.substr(offset, size) : std::string();
  }));
}

TEST(ProgramFiles, TheLoaderRunsTheProgramItsCommandLineNames) {
  for (const char* loader : {"/lib64/ld-linux-x86-64.so.2", "/usr/lib/ld-linux-aarch64.so.1",
                             "/lib/ld-musl-x86_64.so.1"}) {
    EXPECT_TRUE(isDynamicLoader(loader)) << loader;
  }
  EXPECT_FALSE(isDynamicLoader("/usr/bin/ldd"));
  EXPECT_FALSE(isDynamicLoader("/usr/bin/ld"));
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> program;
    std::optional<std::size_t> at;  // where the program's own command line starts
  };
  const Case cases[] = {
      {{"ld.so", "/opt/app/app", "--flag"}, "/opt/app/app", 1},
      {{"ld.so", "--library-path", "/x", "--argv0", "name", "./app"}, "./app", 5},
      {{"ld.so", "--inhibit-cache", "--", "--odd"}, "--odd", 3},
      {{"ld.so", "/usr/bin/python3.11", "app.py"}, "/usr/bin/python3.11", 1},
      {{"ld.so", "--list", "/opt/app/app"}, std::nullopt, std::nullopt},
      {{"ld.so"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(programOfLoaderCommandLine(c.argv), c.program);
    EXPECT_EQ(programIndexOfLoaderCommandLine(c.argv), c.at);
  }
}

}  // namespace
}  // namespace tey
