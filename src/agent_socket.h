// Serving the agent protocol on a Unix-domain socket.
//
// The socket is created under umask 0177, so it is 0600 from the moment it can
// accept connections; each accepted peer is checked with SO_PEERCRED and
// dropped unless it runs as this process's user or as root. Each connection
// is served on its own thread until the peer closes it or a framing error
// (length 0, a message over 16 MiB, a short read or write) ends it; the
// thread is gone with its connection. A message that has begun to arrive must
// be whole within kAgentMessageTime, and its answer taken within as long, or
// the connection ends: a peer that stalls mid-message holds nothing for long.
// At most kMaxAgentConnections are served at once: a new connection beyond
// that ends the one idle the longest (since it was accepted or its last
// message), so that peers that connect and wait never shut out a new client.
// A failure to accept for want of descriptors or memory backs off and
// accepting goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent_request.h"
#include "file_util.h"
#include "result.h"

namespace dorv {

inline constexpr std::size_t kMaxAgentConnections = 256;
inline constexpr std::chrono::seconds kAgentMessageTime{10};

class AgentListener {
 public:
  // Binds and listens at `path` (an existing file there is not removed).
  static Result<std::unique_ptr<AgentListener>> listen(const std::string& path);
  ~AgentListener();

  // Accepts until close() or an accept failure. With `knownHosts`, every
  // connection binds keys to their hosts (agent_binding.h) and its
  // signatures and refusals go to `signatureLog`.
  void serve(Keyring& keyring, const AgentFailureLog& log = logAgentFailure,
             KnownHostsFiles* knownHosts = nullptr,
             std::function<void(const std::string&)> signatureLog = logAgentLine);
  // Stops accepting, ends open connections and waits for their threads.
  void close();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  AgentListener(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  void serveConnection(Keyring& keyring, int fd, const AgentFailureLog& log,
                       std::unique_ptr<BoundConnection> bound);

  Fd fd_;
  std::string path_;
  std::mutex mutex_;
  std::condition_variable allClosed_;
  bool closed_ = false;
  struct Served {
    std::chrono::steady_clock::time_point lastActive;
    bool ending = false;  // shut down to make room; its thread is on its way out
  };
  // Ends the connection idle the longest; false when every one is already ending.
  bool endLongestIdle();

  std::map<int, Served> open_;  // one serving thread for each
  std::size_t ending_ = 0;
};

// True when the peer on `fd` runs as our effective user or as root.
bool peerIsTrusted(int fd);
// "<pid> <executable>" of the peer on `fd` (SO_PEERCRED, /proc), escaped;
// "?" for what cannot be read.
std::string peerDescription(int fd);

}  // namespace dorv
