// A Unix socket where an SSH agent is expected that accepts connections and
// never answers (kMute), answers half a message and then stops (kHalf), or
// never accepts, its queue full (kNeverAccepts).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace dorv::testing {

class SilentAgent {
 public:
  enum Mode { kMute, kHalf, kNeverAccepts };

  SilentAgent(const std::string& path, Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ::listen(fd_, mode == kNeverAccepts ? 0 : 16);
    }
    if (mode == kNeverAccepts) {
      // Connections that are never accepted, until the queue holds no more.
      for (int i = 0; i < 64; ++i) {
        const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(peer);
          break;
        }
        peers_.push_back(peer);
      }
      return;
    }
    thread_ = std::thread([this] {
      while (true) {
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return;
        peers_.push_back(peer);
        if (mode_ == kHalf) {
          char request[256];
          const char half[] = {0, 0, 0, 100, 12, 0, 0};  // announces 100 bytes, sends 3
          if (::read(peer, request, sizeof request) > 0) {
            if (::write(peer, half, sizeof half) < 0) continue;
          }
        }
      }
    });
  }
  ~SilentAgent() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    for (int peer : peers_) ::close(peer);
  }

 private:
  Mode mode_;
  int fd_ = -1;
  std::vector<int> peers_;
  std::thread thread_;
};

}  // namespace dorv::testing
