/*
 * Watches a fixed list of directories with inotify. Each call to changes() reports which entries
 * changed since the previous call, or that everything must be assumed changed. start() opens a
 * nonblocking descriptor and adds one watch per directory; if any watch fails, the descriptor is
 * dropped and the next changes() tries again. A lost watch, a queue overflow, an unknown watch
 * descriptor or a read error makes the result say everything.
 */
#include "dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dorv {
namespace {

// IN_ONLYDIR refuses a path that is not a directory, and IN_DONT_FOLLOW does not follow a symlink
// given as the path.
constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                         IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// Events that leave a directory unwatched, or say some were dropped.
constexpr std::uint32_t kLostEvents =
    IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW | IN_UNMOUNT;

}  // namespace

DirectoryWatch::DirectoryWatch(std::vector<std::string> directories)
    : directories_(std::move(directories)) {
  start();
}

// lost_ starts true, so the first changes() after a successful start reports everything.
void DirectoryWatch::start() {
  fd_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  watches_.assign(directories_.size(), -1);
  lost_ = true;
  if (!fd_.valid()) return;
  bool all = true;
  for (std::size_t i = 0; i < directories_.size(); ++i) {
    watches_[i] = ::inotify_add_watch(fd_.get(), directories_[i].c_str(), kWatchedEvents);
    all = all && watches_[i] >= 0;
  }
  // From here on the kernel reports every change; what happened before is
  // unknown, so this first look still says everything changed.
  if (!all) fd_.reset();
}

DirectoryWatch::Changes DirectoryWatch::changes() {
  Changes out;
  if (!fd_.valid()) {
    start();
    // lost_ is cleared after a successful restart because this call already stands for the time
    // spent unwatched.
    if (fd_.valid()) lost_ = false;  // this look reports the time unwatched
    return out;
  }
  out.everything = lost_;
  lost_ = false;
  alignas(inotify_event) char buffer[16 * 1024];
  while (true) {
    // Reading continues until the queue is empty (EAGAIN). Reads interrupted by a signal are
    // retried.
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Any error other than EAGAIN reopens the watch and reports everything.
      if (got < 0 && errno != EAGAIN) {
        start();
        if (fd_.valid()) lost_ = false;
        out.everything = true;
      }
      break;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      // Each event is a fixed header followed by event.len bytes of name. An event that would run
      // past the bytes read ends the parse of this buffer.
      const std::size_t size = sizeof event + event.len;
      if (at + size > static_cast<std::size_t>(got)) break;
      if ((event.mask & kLostEvents) != 0) {
        out.everything = true;
        // The call returns at once, skipping any remaining events in the buffer, since everything
        // has already been reported.
        fd_.reset();  // watched again from scratch at the next look
        return out;
      }
      const auto dir = std::find(watches_.begin(), watches_.end(), event.wd);
      if (dir == watches_.end()) {
        out.everything = true;
      } else if (event.len > 0) {
        const char* name = buffer + at + sizeof event;
        // The name is NUL-padded within event.len bytes; strnlen drops the padding.
        out.paths.insert(directories_[dir - watches_.begin()] + "/" +
                         std::string(name, strnlen(name, event.len)));
      }
      at += size;
    }
  }
  return out;
}

}  // namespace dorv
