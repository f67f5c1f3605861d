/*
 * Serves the agent protocol on a Unix-domain socket. listen() creates the socket file, serve()
 * accepts on the calling thread and gives each trusted peer a detached thread running
 * serveConnection(), and close() shuts everything down. The accept loop and those threads share
 * open_, ending_ and closed_ under mutex_. Each thread erases its own entry and signals allClosed_
 * once open_ is empty, which is what close() waits for, so close(), and the destructor through it,
 * returns only after every serving thread has stopped touching the listener.
 */
#include "agent_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "agent_protocol.h"
#include "text.h"

namespace dorv {
namespace {

constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

}  // namespace

// A failing getsockopt counts as untrusted, so the peer is dropped rather than let through.
bool peerIsTrusted(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid() || cred.uid == 0;
}

// Used only for the log line. readlink does not NUL-terminate, so the target is sized by n, and a
// path of 4096 bytes or more comes back cut at that length.
std::string peerDescription(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return "? ?";
  const std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  const std::string exe =
      n > 0 ? visible(std::string_view(target, static_cast<std::size_t>(n))) : std::string("?");
  return std::to_string(cred.pid) + " " + exe;
}

Result<std::unique_ptr<AgentListener>> AgentListener::listen(const std::string& path) {
  Result<sockaddr_un> addr = unixSocketAddress(path);
  if (!addr) return addr.error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return osError("socket", path, errno);
  // umask 0177 leaves only owner read and write, so bind creates the socket file as 0600 with no
  // moment of wider access; errno is saved before umask() runs again.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  const int bindErrno = errno;
  ::umask(old);
  if (bound != 0) return osError("bind", path, bindErrno);
  if (::listen(fd.get(), 64) != 0) return osError("listen", path, errno);
  return std::unique_ptr<AgentListener>(new AgentListener(std::move(fd), path));
}

AgentListener::~AgentListener() {
  close();
}

void AgentListener::serve(Keyring& keyring, const AgentFailureLog& log, KnownHostsFiles* knownHosts,
                          std::function<void(const std::string&)> signatureLog) {
  while (true) {
    const int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      // EINTR and ECONNABORTED retry at once; a shortage of descriptors or memory sleeps and
      // retries unless close() has run; any other error, such as the one after close() shuts the
      // listening socket, ends serve().
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        {
          std::lock_guard lock(mutex_);
          if (closed_) return;
        }
        std::this_thread::sleep_for(kAcceptBackoff);
        continue;
      }
      return;
    }
    if (!peerIsTrusted(conn)) {
      ::close(conn);
      continue;
    }
    // closed_ is checked under the lock so that no connection joins open_ after close() has shut
    // the others and begun waiting.
    std::lock_guard lock(mutex_);
    if (closed_) {
      ::close(conn);
      return;
    }
    // Ended connections leave within moments; twice the cap bounds them all.
    if (open_.size() >= 2 * kMaxAgentConnections ||
        (open_.size() - ending_ >= kMaxAgentConnections && !endLongestIdle())) {
      ::close(conn);
      continue;
    }
    std::unique_ptr<BoundConnection> bound;
    if (knownHosts != nullptr) {
      bound = std::make_unique<BoundConnection>();
      bound->knownHosts = knownHosts;
      bound->peer = peerDescription(conn);
      bound->log = signatureLog;
    }
    // Registered under the lock before its thread starts, so close() shuts it and waits for it
    // even if the thread has not yet run.
    open_[conn] = Served{std::chrono::steady_clock::now()};
    std::thread([this, &keyring, conn, log, b = std::move(bound)]() mutable {
      serveConnection(keyring, conn, log, std::move(b));
    }).detach();
  }
}

void AgentListener::serveConnection(Keyring& keyring, int fd, const AgentFailureLog& log,
                                    std::unique_ptr<BoundConnection> bound) {
  AgentMessageReader reader(fd);
  while (true) {
    std::optional<std::string> request = reader.nextWithin(kAgentMessageTime);
    if (!request) break;
    std::string reply = handleAgentRequest(keyring, *request, log, bound.get());
    wipe(*request);  // an add request carries a private key
    const bool sent =
        writeAgentMessage(fd, reply, std::chrono::steady_clock::now() + kAgentMessageTime);
    wipe(reply);
    if (!sent) break;
    std::lock_guard lock(mutex_);
    open_[fd].lastActive = std::chrono::steady_clock::now();
  }
  std::lock_guard lock(mutex_);
  // Leaving ending_ along with open_ keeps open_.size() - ending_ equal to the number of
  // connections still being served.
  if (open_[fd].ending) --ending_;
  open_.erase(fd);
  ::close(fd);
  if (open_.empty()) allClosed_.notify_all();
}

// Caller holds mutex_. A linear scan picks the smallest lastActive among entries not yet ending.
bool AgentListener::endLongestIdle() {
  auto longest = open_.end();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (!it->second.ending &&
        (longest == open_.end() || it->second.lastActive < longest->second.lastActive)) {
      longest = it;
    }
  }
  if (longest == open_.end()) return false;
  // Its thread wakes from any read or write with an error and closes it.
  ::shutdown(longest->first, SHUT_RDWR);
  longest->second.ending = true;
  ++ending_;
  return true;
}

void AgentListener::close() {
  std::unique_lock lock(mutex_);
  if (!closed_) {
    closed_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    for (const auto& [conn, served] : open_) ::shutdown(conn, SHUT_RDWR);
  }
  // Waits even when closed_ was already set, so a second call, such as the destructor's after an
  // explicit close(), also returns only once no thread remains.
  allClosed_.wait(lock, [this] { return open_.empty(); });
}

}  // namespace dorv
