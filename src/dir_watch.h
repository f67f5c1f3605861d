// What changed in a few directories since the last look, from inotify: the
// paths of the files created, written, truncated, removed, renamed or whose
// attributes changed. When the kernel cannot tell (no inotify, a directory
// that is missing, removed or renamed, events dropped) every path counts as
// changed. Not recursive; not thread-safe.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "file_util.h"

namespace dorv {

class DirectoryWatch {
 public:
  explicit DirectoryWatch(std::vector<std::string> directories);

  struct Changes {
    bool everything = true;
    std::set<std::string> paths;
    bool touched(const std::string& path) const { return everything || paths.count(path) != 0; }
  };
  // The changes since the last call (since the watch began, for the first).
  // A directory that could not be watched is watched again from here on.
  Changes changes();

 private:
  void start();

  std::vector<std::string> directories_;
  Fd fd_;
  std::vector<int> watches_;  // the watch of directories_[i], or -1
  bool lost_ = true;          // events may have been missed since the last call
};

}  // namespace dorv
