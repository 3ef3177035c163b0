// Linked into every test program: before any test runs, the process gets a world of its own,
// so that no test reads the files of whoever runs it or of the machine's other users.
//  - HOME and the XDG_*_HOME folders name a fresh empty folder (removed at exit): a desktop
//    file in the runner's ~/.local/share/applications is never an installed application here.
//  - As root, in a mount namespace of its own, the other users' homes and the machine's
//    Flatpak and snap exports (which the filter, running as root, reads beside the user's own
//    folders) are hidden behind empty folders. Nothing outside the process sees a change.
// A test that wants these folders populated writes them (or sets the variables) itself.
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

class TestWorld {
 public:
  TestWorld() : owner_(::getpid()) {
    std::error_code error;
    const auto temp = std::filesystem::temp_directory_path(error);
    std::string pattern = ((error ? std::filesystem::path("/tmp") : temp) / "tey-home-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) return;
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    for (const auto& [name, below] :
         {std::pair{"XDG_DATA_HOME", ".local/share"}, std::pair{"XDG_CONFIG_HOME", ".config"},
          std::pair{"XDG_CACHE_HOME", ".cache"}, std::pair{"XDG_STATE_HOME", ".local/state"}}) {
      const auto folder = home_ / below;
      std::filesystem::create_directories(folder, error);
      ::setenv(name, folder.c_str(), 1);
    }
    if (::geteuid() == 0) hideOtherUsers();
  }
  ~TestWorld() {
    // A forked child that exits leaves the folder to the process that made it.
    if (!home_.empty() && ::getpid() == owner_) {
      std::error_code ignored;
      std::filesystem::remove_all(home_, ignored);
    }
  }
  TestWorld(const TestWorld&) = delete;
  TestWorld& operator=(const TestWorld&) = delete;

 private:
  static void hideOtherUsers() {
    // Where no mount namespace can be had (a container without the right), the folders stay
    // as they are: the tests still pass on a machine whose users installed nothing.
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    for (const char* folder : {"/home", "/var/lib/flatpak", "/var/lib/snapd/desktop"}) {
      std::error_code error;
      if (std::filesystem::is_directory(folder, error)) {
        ::mount("tey-test-world", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
      }
    }
  }

  pid_t owner_;
  std::filesystem::path home_;
};

const TestWorld world;

}  // namespace
