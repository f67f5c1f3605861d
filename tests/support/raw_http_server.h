// A minimal HTTP/1.1 server on 127.0.0.1 that records each request's exact
// bytes and answers from a script; for tests of what the client sends.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dorv::testing {

struct RawResponse {
  RawResponse() = default;
  RawResponse(int statusCode, std::string bodyText, std::string headers = "")
      : status(statusCode), body(std::move(bodyText)), extraHeaders(std::move(headers)) {}
  static RawResponse rawBytes(std::string wire) {
    RawResponse r;
    r.raw = std::move(wire);
    return r;
  }

  int status = 200;
  std::string body;
  std::string extraHeaders;  // each line ending in "\r\n"
  std::string raw;           // when set, sent as-is instead of the above
};

class RawHttpServer {
 public:
  RawHttpServer();
  ~RawHttpServer();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Responses are used in order; after the script runs out, `fallback` answers.
  void script(std::vector<RawResponse> responses);
  void setFallback(RawResponse response);

  std::vector<std::string> requests() const;  // head and body, byte for byte
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  RawResponse next();

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::deque<RawResponse> script_;
  RawResponse fallback_;
  std::vector<std::string> requests_;
};

}  // namespace dorv::testing
