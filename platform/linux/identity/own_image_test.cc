/*
 * Tests the judgement twice: on texts written by hand, one changed input at a time, and through
 * LinuxAppIdentifier on real processes of this same program. For the real ones the program starts
 * itself again through env, with loader variables set, or forks and traces its child. The helper
 * test is what the restarted program runs, so that it stays alive while it is looked at. Controls
 * that must stay exempt stand beside the refused cases, so a refusal can be laid to the one thing
 * that differs.
 */
#include "platform/linux/identity/own_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "platform/linux/identity/linux_app_identity.h"

namespace tey {
namespace {

using testing::ChildProcess;
using ::testing::HasSubstr;

// ThreadSanitizer maps a deleted file of its own in /tmp, which a user could have written: a
// program built with it is never this blocker's own.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMapsAUsersFile = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang tells of the sanitizer through __has_feature, GCC through the macro above. The test is
// nested because a compiler without __has_feature could not parse it in the same condition.
constexpr bool kMapsAUsersFile = true;
#else
constexpr bool kMapsAUsersFile = false;
#endif
#else
constexpr bool kMapsAUsersFile = false;
#endif
using testing::TempDir;

// Reads through a stream buffer, which keeps the NUL bytes that separate the entries of environ.
std::string selfText(const char* name) {
  std::ifstream in(std::string("/proc/self/") + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OwnImage, TheRunningImageDecides) {
  TempDir dir;  // under /tmp: where any user may write
  const std::string mine = dir.write("libmine.so", "x").string();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // Only the first line has a file to judge: the other two have inode 0, one with no name and one
  // with [heap].
  const std::string maps =
      "55d0-55d1 r-xp 00000000 08:01 1234 /usr/bin/env\n"
      "7f00-7f01 rw-p 00000000 00:00 0 \n"
      "7f01-7f02 rw-p 00000000 00:00 0 [heap]\n";
  const std::string status = "Name:\tenv\nTracerPid:\t0\nUid:\t0\t0\t0\t0\n";
  // The literal holds a NUL, at which a constructor without a length would stop. 10 for
  // HOME=/root, 1 for the NUL and 20 for the preload make 31. The bare name libc.so.6 has no slash
  // and so is passed over.
  const std::string environment = std::string("HOME=/root\0LD_PRELOAD=libc.so.6", 31);
  struct Case {
    const char* name;
    std::string executable, maps, environment, status;
    std::optional<std::string> why;  // a part of the reason given, or nothing when ours
  };
  // Each case but the last changes one input of the first, so the reason must come from that
  // input. The preload case puts the user's library second after a space (29 is the length up to
  // and including it), the audit case after a colon, so both ways of separating are split. The
  // last case feeds in this process's real texts.
  const Case cases[] = {
      {"installed program", "/usr/bin/env", maps, environment, status, std::nullopt},
      {"program a user could have written", mine, maps, environment, status, "its program"},
      {"a deleted program", "/usr/bin/env (deleted)", maps, environment, status, "its program"},
      {"a memfd", "/memfd:x (deleted)", maps, environment, status, "its program"},
      {"traced", "/usr/bin/env", maps, environment, "TracerPid:\t4321\n", "traced by process 4321"},
      {"tracer unreadable", "/usr/bin/env", maps, environment, "", "status"},
      {"preloaded from a user's place", "/usr/bin/env", maps,
       std::string("A=1\0LD_PRELOAD=/usr/lib/x.so ", 29) + mine, status, "LD_PRELOAD names"},
      {"audited from a user's place", "/usr/bin/env", maps, "LD_AUDIT=/lib:" + mine, status,
       "LD_AUDIT names"},
      {"preloaded from an installed place", "/usr/bin/env", maps, "LD_PRELOAD=/usr/bin/env", status,
       std::nullopt},
      {"maps a user's file", "/usr/bin/env",
       maps + "7f02-7f03 r-xp 00000000 08:01 99 " + mine + "\n", environment, status, "it maps"},
      {"maps a deleted file", "/usr/bin/env",
       maps + "7f02-7f03 r-xp 00000000 08:01 99 /usr/lib/x.so (deleted)\n", environment, status,
       "it maps"},
      {"maps unreadable", "/usr/bin/env", "", environment, status, "mappings"},
      {"this process as it runs", exe, selfText("maps"), selfText("environ"), selfText("status"),
       kMapsAUsersFile ? std::optional<std::string>("it maps") : std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto why = whyImageNotOurs(c.executable, c.maps, c.environment, c.status);
    if (!c.why) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      // Stops the test here, since the next line reads the value.
      ASSERT_TRUE(why.has_value());
      EXPECT_THAT(*why, HasSubstr(*c.why));
    }
  }
}

// Run by the tests below as a process of this very program.
TEST(OwnImageHelper, WaitsWhenAsked) {
  // In an ordinary run the variable is not set; without this skip the whole test program would
  // wait in pause.
  if (std::getenv("TEY_OWN_IMAGE_WAIT") == nullptr) GTEST_SKIP() << "only as a helper";
  ::pause();
}

// Gives the tests a second, real process of this program. It has to be started anew because the
// loader reads its variables at program start, and setting them in a running process would load
// nothing.
class OwnProcessTest : public ::testing::Test {
 protected:
  // This program again, started through env with extra variables.
  std::unique_ptr<ChildProcess> again(std::vector<std::string> variables) {
    // Under AddressSanitizer a library loaded ahead of its runtime would stop the child.
    variables.insert(variables.begin(),
                     {"TEY_OWN_IMAGE_WAIT=1", "ASAN_OPTIONS=verify_asan_link_order=0"});
    // Has to follow the variables: env takes NAME=VALUE arguments up to the first that is not one,
    // and runs that with the rest as its arguments.
    variables.push_back(self_);
    variables.push_back("--gtest_filter=OwnImageHelper.WaitsWhenAsked");
    auto child = std::make_unique<ChildProcess>("/usr/bin/env", variables);
    // Until env has become this program and waits in the helper.
    for (int i = 0; i < 200; ++i) {
      std::error_code error;
      const auto exe =
          std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", error);
      // Both conditions are needed. The link alone would already match while the new program is
      // still loading its libraries, and a sleeping state alone could be that of env.
      if (!error && exe == self_ &&
          selfTextOf(child->pid(), "status").find("State:\tS") != std::string::npos)
        break;
      // 200 rounds of 10 ms wait about two seconds at most; after that the child is returned as it
      // is, and the test's own checks decide.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
  }

  static std::string selfTextOf(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Takes the path from this process's own mappings, so that no distribution's library folder is
  // written down here. With no libm mapped the result is empty and the caller skips.
  static std::string installedLibm() {
    std::istringstream maps(selfTextOf(::getpid(), "maps"));
    for (std::string line; std::getline(maps, line);) {
      const auto at = line.find('/');
      if (at != std::string::npos && line.find("/libm.so") != std::string::npos)
        return line.substr(at);
    }
    return "";
  }

  std::string self_ = std::filesystem::read_symlink("/proc/self/exe").string();
  LinuxAppIdentifier identifier_{LinuxIdentityOptions{}};
  TempDir dir_;
};

TEST_F(OwnProcessTest, APreloadFromAUsersPlaceTakesTheExemption) {
  if (kMapsAUsersFile) GTEST_SKIP() << "this build is never exempt";
  const std::string libm = installedLibm();
  if (libm.empty()) GTEST_SKIP() << "no libm mapped";
  const std::string copy = (dir_.path() / "libm.so.6").string();
  // The copy has the same bytes as the installed library, so the place is what sets the last two
  // cases apart from the preload control.
  std::filesystem::copy_file(libm, copy);
  struct Case {
    const char* name;
    std::vector<std::string> variables;
    bool own;
  };
  const Case cases[] = {
      {"plain (control)", {}, true},
      {"preload of an installed library (control)", {"LD_PRELOAD=" + libm}, true},
      {"preload of a user's copy", {"LD_PRELOAD=" + copy}, false},
      {"audit library of a user's", {"LD_AUDIT=" + copy}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child = again(c.variables);
    const auto identity = identifier_.identify(child->pid());
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->executable, self_);
    EXPECT_EQ(identity->ownExecutable, c.own);
    if (!c.own) {
      EXPECT_THAT(identity->notes, ::testing::Contains(HasSubstr("not exempt")));
    }
  }
}

TEST_F(OwnProcessTest, ATracedProcessIsNotExempt) {
  if (kMapsAUsersFile) GTEST_SKIP() << "this build is never exempt";
  // A fork without exec keeps the program, the environment and the mapped files, so nothing but
  // the tracer will tell the two answers apart.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto before = identifier_.identifyAfresh(child);
  // PTRACE_SEIZE attaches without stopping the child, yet shows in its TracerPid.
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, child, nullptr, nullptr), 0) << std::strerror(errno);
  const auto traced = identifier_.identifyAfresh(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked after the child is killed and reaped, so that a failure here does not leave it
  // waiting.
  ASSERT_NE(before, nullptr);
  ASSERT_NE(traced, nullptr);
  EXPECT_TRUE(before->ownExecutable);
  EXPECT_FALSE(traced->ownExecutable);
}

}  // namespace
}  // namespace tey
