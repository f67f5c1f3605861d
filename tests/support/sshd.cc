/*
 * Runs a real sshd on loopback for one test. The constructor makes an ed25519 host key in the
 * temporary directory, writes authorized_keys and an sshd_config, picks a port, starts sshd in the
 * foreground as a BackgroundProcess and then polls the port. The port is chosen before the config
 * is written, because the config's Port line names it. The constructor does not throw when sshd
 * never answers; callers check ready(). hostKey() reads the .pub file that ssh-keygen wrote next
 * to the host key.
 */
#include "support/sshd.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/ssh_keys.h"

namespace dorv::testing {
namespace {

// Binds port 0 on loopback so the kernel picks an unused port, reads that number back with
// getsockname, then closes the socket so sshd can bind it.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool accepting(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Falls back to "root" when the uid has no passwd entry.
std::string SshdServer::userName() {
  const passwd* pw = getpwuid(getuid());
  return pw == nullptr ? "root" : pw->pw_name;
}

std::string SshdServer::clientOptionsJson() {
  return R"([{"k": "StrictHostKeyChecking", "v": "no"}, {"k": "UserKnownHostsFile", "v": "/dev/null"},)"
         R"( {"k": "BatchMode", "v": "yes"}, {"k": "LogLevel", "v": "ERROR"}])";
}

std::string SshdServer::hostKey() const {
  std::string line = readTextFile(dir_ / "host_ed25519.pub");
  // Finds the second space, so "ssh-ed25519 AAAA… user@host\n" is cut before the comment; with no
  // comment the cut falls at the line feed instead.
  const auto second = line.find(' ', line.find(' ') + 1);
  return line.substr(0, second == std::string::npos ? line.find('\n') : second);
}

SshdServer::SshdServer(const std::string& authorizedKeys) {
  // As root, sshd wants its privilege separation directory.
  if (getuid() == 0) mkdir("/run/sshd", 0755);
  const std::string hostKey = dir_ / "host_ed25519";
  // -N "" leaves the host key unprotected, so sshd can load it without a prompt.
  if (sshKeygen({"-q", "-t", "ed25519", "-N", "", "-f", hostKey}) != 0) {
    throw std::runtime_error("ssh-keygen failed for the host key");
  }
  writeTextFile(dir_ / "authorized_keys", authorizedKeys);
  chmod((dir_ / "authorized_keys").c_str(), 0600);
  port_ = freePort();
  writeTextFile(dir_ / "sshd_config",
                "Port " + std::to_string(port_) +
                    "\n"
                    "ListenAddress 127.0.0.1\n"
                    "HostKey " +
                    hostKey +
                    "\n"
                    "PidFile " +
                    (dir_ / "sshd.pid") +
                    "\n"
                    "AuthorizedKeysFile " +
                    (dir_ / "authorized_keys") +
                    "\n"
                    "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                    "PermitRootLogin prohibit-password\nLogLevel ERROR\n");
  // -D keeps sshd in the foreground, so the process object owns it for the test's lifetime; -e
  // sends its log to stderr, and sshd.log in the directory is passed alongside.
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir_ / "sshd_config"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir_ / "sshd.log");
  // Tries up to 500 times with 10 ms sleeps, about five seconds in all. If sshd never accepts,
  // ready_ stays false.
  for (int i = 0; i < 500 && !ready_; ++i) {
    ready_ = accepting(port_);
    if (!ready_) usleep(10000);
  }
}

}  // namespace dorv::testing
