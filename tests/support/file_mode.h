// The permission bits of a file, for tests that check what was written.
#pragma once

#include <sys/stat.h>

#include <string>

namespace dorv::testing {

// The permission bits of what `path` names, following links; 0 when nothing
// is there.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The same for the directory entry itself: a link is not followed.
inline mode_t entryModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace dorv::testing
