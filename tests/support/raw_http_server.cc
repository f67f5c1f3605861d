#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace dorv::testing {

RawHttpServer::RawHttpServer() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0) {
    throw std::runtime_error("raw server: bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  close(listenFd_);
  acceptThread_.join();
  for (auto& t : workers_) t.join();
}

void RawHttpServer::script(std::vector<RawResponse> responses) {
  std::lock_guard lock(mutex_);
  script_.assign(responses.begin(), responses.end());
}

void RawHttpServer::setFallback(RawResponse response) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(response);
}

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

RawResponse RawHttpServer::next() {
  std::lock_guard lock(mutex_);
  if (script_.empty()) return fallback_;
  RawResponse r = script_.front();
  script_.pop_front();
  return r;
}

void RawHttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawHttpServer::serve(int fd) {
  std::string buffer;
  char chunk[4096];
  while (!stopping_) {
    // Read one request: head up to the blank line, then Content-Length bytes.
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 0) {
        if (stopping_) break;
        continue;
      }
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        close(fd);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (headEnd == std::string::npos) break;
    std::size_t bodyLength = 0;
    const std::string head = buffer.substr(0, headEnd);
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(name); at != std::string::npos) {
        bodyLength = std::stoul(head.substr(at + std::strlen(name)));
      }
    }
    while (buffer.size() < headEnd + 4 + bodyLength) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t total = std::min(buffer.size(), headEnd + 4 + bodyLength);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(buffer.substr(0, total));
    }
    buffer.erase(0, total);

    const RawResponse r = next();
    std::string wire = r.raw;
    if (wire.empty()) {
      wire = "HTTP/1.1 " + std::to_string(r.status) +
             " Status\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n" +
             r.extraHeaders + "\r\n" + r.body;
    }
    for (std::size_t done = 0; done < wire.size();) {
      const ssize_t n = write(fd, wire.data() + done, wire.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (!r.raw.empty()) break;  // raw answers may be malformed: end the connection
  }
  close(fd);
}

}  // namespace dorv::testing
