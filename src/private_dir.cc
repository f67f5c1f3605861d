#include "private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "file_util.h"

namespace dorv {
namespace {

bool ownDirectory(const Fd& fd) {
  struct stat st {};
  return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid();
}

// The directory `path`, opened from `root` one name at a time, following no
// link; invalid when that cannot be done.
Fd openPrivateDir(const std::string& root, const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::open(root.c_str(), kFlags));
  if (!ownDirectory(fd)) return Fd();
  if (path == root) return fd;
  if (!path.starts_with(root + "/")) return Fd();
  std::string_view rest = std::string_view(path).substr(root.size() + 1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return Fd();
    fd = Fd(::openat(fd.get(), name.c_str(), kFlags));
    if (!ownDirectory(fd)) return Fd();
  }
  return fd;
}

}  // namespace

Status ensurePrivateDir(const std::string& path,
                        const std::function<void(const std::string&)>& replaced) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("unlink", path, errno);
      if (replaced) replaced(path);
    } else if (!S_ISDIR(st.st_mode)) {
      return osError("mkdir", path, ENOTDIR);
    } else if (st.st_uid != ::geteuid()) {
      return Error(path + ": owned by another user");
    } else {
      return {};
    }
  } else if (errno != ENOENT) {
    return osError("lstat", path, errno);
  }
  if (Status s = makeDirs(path, 0700); !s) return s;
  // Made by us just now, or raced into place: either way it must be a
  // directory of ours, not a link.
  if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return osError("mkdir", path, ENOTDIR);
  if (st.st_uid != ::geteuid()) return Error(path + ": owned by another user");
  return {};
}

Result<PrivateFile> readPrivateFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return osError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return osError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPrivateFileBytes) {
    return Error(path + ": larger than " + std::to_string(kMaxPrivateFileBytes) + " bytes");
  }
  // The size can grow after the stat: readFd's bound holds for what is read.
  Result<std::string> text = readFd(fd.get(), path, kMaxPrivateFileBytes);
  if (!text) return text.error();
  return PrivateFile{std::move(*text), static_cast<mode_t>(st.st_mode & 07777)};
}

void removePrivateEntries(const std::string& root, const std::string& path,
                          const std::function<bool(const std::string& name)>& remove) {
  Fd fd = openPrivateDir(root, path);
  if (!fd.valid()) return;
  // fdopendir takes the descriptor over; a duplicate keeps ours for unlinkat.
  const int listed = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), ::closedir);
  if (!dir) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (remove(entry->d_name)) (void)::unlinkat(fd.get(), entry->d_name, 0);
  }
}

}  // namespace dorv
