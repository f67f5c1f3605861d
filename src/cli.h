// The command dispatcher: the command word picks one command, which returns
// success or one error. The dispatcher owns the usage text, the single
// "error: <message>" line and the exit status (0 on success or help, 1 otherwise).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace dorv {

using Args = std::vector<std::string>;

std::string usageText();
void usage();

// Runs the program for argv and returns the exit status.
int dispatch(int argc, char** argv);

}  // namespace dorv
