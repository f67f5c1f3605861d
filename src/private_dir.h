// Directories a program owns alone (the agent's runtime directory and the
// ones under it) and the files it keeps in them. Anything there may have been
// replaced behind the program's back by a symbolic link, a FIFO or a device:
// a link is never followed out of the directory, nothing outside it is ever
// written or removed, and a file is read only when it is a regular file of
// bounded size, opened without blocking.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "result.h"

namespace dorv {

// The largest file read back from such a directory (a public key line,
// hosts.conf of every served record).
inline constexpr std::size_t kMaxPrivateFileBytes = 4 * 1024 * 1024;

// Makes sure `path` is a directory of our own, not a link: one that is
// missing is made with mode 0700 (its parents as makeDirs makes them); a
// symbolic link in its place is removed (the link, never its target) and the
// directory made, and `replaced` is called with the path. Another file in its
// place, or a directory of another user, is an error.
Status ensurePrivateDir(const std::string& path,
                        const std::function<void(const std::string&)>& replaced = {});

// A file as the directory holds it: its text and mode when it is a regular
// file (not a link) of at most kMaxPrivateFileBytes; an error otherwise (a
// link, a FIFO, a device, a directory, a file too large).
struct PrivateFile {
  std::string text;
  mode_t mode = 0;  // permission bits
};
Result<PrivateFile> readPrivateFile(const std::string& path);

// Removes the entries of directory `path` for which `remove` says so,
// relative to the directory itself: a link among them goes as a link, a
// subdirectory stays. `path` is `root` or lies under it, and is opened one
// step at a time from `root` without following a link at any step: nothing
// is removed when a link or a directory of another user is on the way.
void removePrivateEntries(const std::string& root, const std::string& path,
                          const std::function<bool(const std::string& name)>& remove);

}  // namespace dorv
