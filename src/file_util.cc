/*
 * Path, descriptor and file helpers built on POSIX calls, whose system-call failures go through
 * osError as "<op> <path>: <reason>". Reads go through readFd with a byte bound. Atomic writes go
 * through StagedFile, which writes a temporary file beside the target and then either renames it
 * into place with publish() or unlinks it when destroyed; writeFileAtomic chains the two.
 * replaceFileContent first resolves symbolic links with followSymlinks and keeps an existing
 * file's mode.
 */
#include "file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <vector>

namespace dorv {

// Splits on "/" and keeps a stack of elements. A ".." pops the element before it; when there is
// none, or that element is itself "..", it is kept in a relative path and dropped at the root. For
// example, "a/../.." pops "a" and then keeps "..", giving "..", while "/../a" gives "/a".
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::stringstream stream(path);
  std::string part;
  while (std::getline(stream, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += p;
  }
  // Cleaning the joined text lets a later part's ".." remove an earlier part: {"a", "../b"}
  // becomes "a/../b" and then "b".
  return joined.empty() ? std::string() : cleanPath(joined);
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error osError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Lower-cases only a first capital that is followed by a non-capital, so "Permission denied"
  // becomes "permission denied" while a reason opening with two capitals keeps its case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  Error e(std::string(op) + " " + std::string(path) + ": " + reason);
  return err == ENOENT ? std::move(e).withKind(kNotFound) : e;
}

Result<std::string> readFile(const std::string& path) {
  return readFile(path, std::string().max_size());
}

Result<std::string> readFd(int fd, std::string_view path, std::size_t maxBytes) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) break;
    // out.size() never exceeds maxBytes, so this subtraction cannot wrap, and the check refuses
    // the chunk that would pass the bound. With maxBytes 4096 and 5000 bytes, the first 4096-byte
    // read fits and the next 904 bytes exceed the remaining 0.
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) {
      return Error(std::string(path) + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return osError("open", path, errno);
  return readFd(fd.get(), path, maxBytes);
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", path, ENOTDIR);
  }
  // slash > 0 stops the recursion at a rooted path's first element, since "/a" has no parent to
  // create; parents are always created before the child.
  if (const auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (Status s = makeDirs(path.substr(0, slash), mode); !s) return s;
  }
  // EEXIST counts as made, so a directory that appeared between the stat and here does not fail
  // the call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return osError("mkdir", path, errno);
  // mkdir honours the umask; the mode asked for is the one that must hold.
  if (::chmod(path.c_str(), mode) != 0) return osError("chmod", path, errno);
  return {};
}

Result<StagedFile> StagedFile::write(const std::string& path, std::string_view data, mode_t mode,
                                     Durability durability) {
  std::string tmp = path + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return osError("open", tmp, errno);
  // Built before any write so that every early return below destroys `staged` and unlinks the
  // temporary file.
  StagedFile staged(path, std::move(tmp), durability);
  const auto fail = [&](std::string_view op, int err) {
    // The error names the temporary file, which `staged` removes as it goes.
    return osError(op, staged.tmp_, err);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (durability == Durability::kSynced && ::fsync(fd.get()) != 0) return fail("sync", errno);
  // release() hands the descriptor to close so that Fd does not close it a second time, and a
  // close failure is reported like a write failure.
  if (::close(fd.release()) != 0) return fail("close", errno);
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::exchange(other.tmp_, std::string())),
      durability_(other.durability_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    tmp_ = std::exchange(other.tmp_, std::string());
    durability_ = other.durability_;
  }
  return *this;
}

StagedFile::~StagedFile() {
  discard();
}

void StagedFile::discard() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

Status StagedFile::publish() {
  // A second publish, or one on a moved-from object, finds tmp_ empty and fails as if the
  // temporary file were missing.
  if (tmp_.empty()) return osError("rename", path_, ENOENT);
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    discard();
    return osError("rename", path_, err);
  }
  tmp_.clear();
  // Make the rename itself durable.
  if (durability_ == Durability::kUnsynced) return {};
  const auto slash = path_.find_last_of('/');
  // The parent directory is synced: "/x" gives "/", "d/x" gives "d", and a bare name gives ".".
  // Failing to open or sync it leaves the result a success.
  const std::string dir =
      slash == std::string::npos ? "." : path_.substr(0, slash == 0 ? 1 : slash);
  if (Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirFd.valid()) {
    ::fsync(dirFd.get());
  }
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       Durability durability) {
  Result<StagedFile> staged = StagedFile::write(path, data, mode, durability);
  if (!staged) return staged.error();
  return staged->publish();
}

Result<std::string> followSymlinks(const std::string& path) {
  std::string target = path;
  // Followed by hand, so that a dangling link still names where to write.
  for (int hops = 0; hops < kMaxSymlinkHops; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return osError("readlink", target, errno);
    link.resize(static_cast<std::size_t>(n));
    // A relative link is resolved against the directory that holds the link, so "/d/link" pointing
    // to "target" becomes "/d/target".
    if (link.empty() || link[0] != '/') {
      const auto slash = target.find_last_of('/');
      if (slash != std::string::npos) link = target.substr(0, slash + 1) + link;
    }
    target = link;
  }
  // After kMaxSymlinkHops links the chain counts as a loop, and the error names the starting path.
  return osError("open", path, ELOOP);
}

Status replaceFileContent(const std::string& path, std::string_view data, mode_t modeWhenNew) {
  Result<std::string> resolved = followSymlinks(path);
  if (!resolved) return resolved.error();
  const std::string& target = *resolved;
  mode_t mode = modeWhenNew;
  struct stat st {};
  // stat follows links, and the permission bits, setuid, setgid and sticky included, carry over to
  // the new file.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return writeFileAtomic(target, data, mode);
}

Status removeFileIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
  return {};
}

}  // namespace dorv
