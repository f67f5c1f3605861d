// Questions on the terminal. Labels go to standard error, so standard output
// keeps only results. Every answer comes from one process-wide buffered reader
// over standard input (4096-byte buffer): what it read ahead stays for the next
// prompt. An answer is the text up to the first line feed (or the end of input)
// with every trailing carriage return and line feed removed; nothing else is
// trimmed. End of input or a read error ends the answer; it is never an error.
#pragma once

#include <string>
#include <string_view>

#include "secure_buffer.h"

namespace dorv {

std::string prompt(std::string_view label);

// Switches terminal echo off with `stty -echo` while the answer is typed, then
// back on with `stty echo`, and writes the newline the user's Enter did not echo.
SecureBytes promptPassword(std::string_view label);

}  // namespace dorv
