/*
 * Publishes metrics text as one file in a folder and keeps it fresh from a background thread. Each
 * round takes a snapshot, turns it into text, writes that to a temporary file and renames it over
 * the target. The destructor joins the thread before it writes the down state itself, so the two
 * never write at once and lastSaid_ needs no lock.
 */
#include "platform/linux/usage/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tey {

std::optional<Failure> writeMetricsFile(const std::string& folder, const std::string& text) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const std::string target = folder + "/" + kMetricsFileName;
  // Not ending in .prom: the collector skips it while it is being written.
  const std::string temp = folder + "/." + kMetricsFileName + "." + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failure::fromErrno("cannot write " + temp);
  std::size_t done = 0;
  // write may take fewer bytes than asked: of 10 it may take 6, and the next turn offers the last
  // 4.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Built before close and unlink, which may change errno.
      auto failure = Failure::fromErrno("cannot write " + temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return failure;
    }
    done += static_cast<std::size_t>(n);
  }
  // The collector reads it at once: readable by it, whatever this process's umask.
  ::fchmod(fd, 0644);
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto failure = Failure::fromErrno("cannot replace " + target);
    ::unlink(temp.c_str());
    return failure;
  }
  return std::nullopt;
}

MetricsWriter::MetricsWriter(Options options) : options_(std::move(options)) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // Released for the write, so a slow snapshot or disk does not hold mutex_.
      lock.unlock();
      write(options_.snapshot());
      lock.lock();
      wake_.wait_for(lock, options_.every, [&] { return stopping_; });
    }
  });
}

MetricsWriter::~MetricsWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  FilterMetrics down;
  down.up = false;
  write(down);
}

void MetricsWriter::write(const FilterMetrics& metrics) {
  const auto failure = writeMetricsFile(options_.folder, metricsText(metrics));
  const std::string text = failure ? failure->text() : "";
  // A success empties lastSaid_, so the same failure is told again if it comes back later.
  if (failure && text != lastSaid_ && options_.say) options_.say("metrics: " + text);
  lastSaid_ = text;
}

}  // namespace tey
