#include "base/fileio.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

namespace tarnwick {

Status WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System(what, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status PwriteAll(int fd, std::string_view data, std::uint64_t offset, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System(what, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return Ok();
}

Result<std::string> ReadAll(int fd, std::string_view what) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System(what, errno);
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::System("open " + path, errno);
  auto data = ReadAll(fd, "read " + path);
  ::close(fd);
  return data;
}

Status FlushGroup::Flush(const std::string& key) {
  std::unique_lock lock(mu_);
  Key& k = keys_[key];  // stays put while other keys come and go: map nodes are stable
  ++k.callers;
  // The flush running now began before this call; the next one to begin covers it.
  const std::uint64_t mine = k.started + 1;
  Outcome& outcome = k.outcomes[mine];
  ++outcome.waiting;
  auto end = [&](Status result) {
    k.finished = mine;
    outcome.result = std::move(result);
    outcome.ended.notify_all();
    // Those who arrived meanwhile need the next flush: one of them runs it.
    if (auto next = k.outcomes.find(mine + 1); next != k.outcomes.end()) next->second.ended.notify_one();
  };
  auto leave = [&] {
    Status result = outcome.result;
    if (--outcome.waiting == 0) k.outcomes.erase(mine);
    if (--k.callers == 0) keys_.erase(key);
    return result;
  };
  while (k.finished < mine) {
    if (k.started == k.finished) {
      // None running, so the next to begin is `mine`: this caller runs it for everyone waiting.
      k.started = mine;
      lock.unlock();
      Status result = Ok();
      try {
        result = flush_(key);
      } catch (...) {
        // A fault in the flush still ends it, so that nobody waits for it forever.
        lock.lock();
        end(Error("flush " + key + " did not finish"));
        (void)leave();
        throw;
      }
      lock.lock();
      end(std::move(result));
    } else {
      outcome.ended.wait(lock);
    }
  }
  return leave();
}

std::size_t FlushGroup::Callers(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.callers;
}

namespace {

Status flushFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::System("open " + path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error::System("fsync " + path, err);
  return Ok();
}

}  // namespace

Status SyncFolder(const std::string& dir) {
  static FlushGroup* folders = new FlushGroup(flushFolder);  // never destroyed: used from any thread at exit
  return folders->Flush(dir.empty() ? "." : dir);
}

}  // namespace tarnwick
