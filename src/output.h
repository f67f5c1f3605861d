// Writing to the process's standard streams and to descriptors: every byte
// goes out, interrupted writes are resumed, and a failure stops the write.
#pragma once

#include <string_view>

namespace dorv {

// Writes all of `text` to `fd`; false when a write fails or makes no progress.
bool writeAll(int fd, std::string_view text);

// Standard output and standard error; write failures are ignored.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

}  // namespace dorv
