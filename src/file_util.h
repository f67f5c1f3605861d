// File system helpers whose errors read "<operation> <path>: <reason>".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace dorv {

// Error kind of a path that does not exist.
inline constexpr const char* kNotFound = "not-found";

// Lexical path cleaning, no file system access: no doubled or trailing
// separators, "." elements dropped, ".." resolved against the element before
// it ("." for an empty result).
std::string cleanPath(const std::string& path);
// The non-empty parts joined by "/" and cleaned; empty when all are empty.
std::string joinPath(const std::vector<std::string>& parts);

// A move-only owner of a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// An error from errno: "<op> <path>: <reason>"; ENOENT gets kind kNotFound.
Error osError(std::string_view op, std::string_view path, int err);

// Reads an open descriptor to its end, at most `maxBytes` of it: a read that
// would pass the bound is refused ("<path>: larger than N bytes") whatever
// the file's size said before. `path` only names the file in errors
// ("read <path>: <reason>"). EINTR is retried.
Result<std::string> readFd(int fd, std::string_view path, std::size_t maxBytes);

Result<std::string> readFile(const std::string& path);
// The same, refusing a file of more than `maxBytes` ("<path>: larger than N bytes").
Result<std::string> readFile(const std::string& path, std::size_t maxBytes);
// Creates the directory and its missing parents with `mode`; existing ones keep theirs.
Status makeDirs(const std::string& path, mode_t mode);
// Whether a replaced file must be on disk before the call returns. Files that
// are made afresh at every start (the agent's, on a tmpfs) need not be.
enum class Durability { kSynced, kUnsynced };

// Writes a temporary file in the same directory, syncs it (unless asked not
// to) and renames it over `path`: readers see the old file or the new one.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       Durability durability = Durability::kSynced);

// The first half of writeFileAtomic: the new text written (and synced, unless
// asked not to) under a temporary name beside `path`, with `mode`, for a
// caller that decides later whether it goes in place. publish() renames it
// over `path` (as writeFileAtomic does, with the same errors); a staged file
// never published is removed when it goes.
class StagedFile {
 public:
  static Result<StagedFile> write(const std::string& path, std::string_view data, mode_t mode,
                                  Durability durability = Durability::kSynced);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Once: the temporary file is gone afterwards, renamed or removed.
  Status publish();

 private:
  StagedFile(std::string path, std::string tmp, Durability durability)
      : path_(std::move(path)), tmp_(std::move(tmp)), durability_(durability) {}
  void discard();

  std::string path_, tmp_;  // tmp_ empty: nothing left to remove
  Durability durability_;
};
inline constexpr int kMaxSymlinkHops = 40;

// The path a chain of symbolic links at `path` ends in (the path itself when
// it is no link); the last target need not exist.
Result<std::string> followSymlinks(const std::string& path);

// Replaces the content of `path` as writeFileAtomic does, for files the user
// owns: a symbolic link is kept and the file it points to is replaced; an
// existing file keeps its mode, a new one gets `modeWhenNew`.
Status replaceFileContent(const std::string& path, std::string_view data, mode_t modeWhenNew);

// Removes a file; a missing file is success.
Status removeFileIfExists(const std::string& path);

}  // namespace dorv
