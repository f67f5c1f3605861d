/*
 * Loops write(2) until the whole text is out, retrying after EINTR and stopping on any other error
 * or a zero-byte write; writeOut and writeErr discard that result.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>

namespace dorv {

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void writeOut(std::string_view text) {
  (void)writeAll(STDOUT_FILENO, text);
}

void writeErr(std::string_view text) {
  (void)writeAll(STDERR_FILENO, text);
}

}  // namespace dorv
