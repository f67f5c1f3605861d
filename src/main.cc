#include <sys/resource.h>

#include "cli.h"
#include "git_signing_command.h"
#include "secure_buffer.h"

int main(int argc, char** argv) {
  // The process holds passwords and private keys: keep them out of core dumps.
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  // Under its second name, the program git runs to sign.
  if (argc > 0 && dorv::invokedAsSigningProgram(argv[0])) {
    return dorv::runSigningProgram(argc, argv);
  }
  dorv::ensureSodium();
  return dorv::dispatch(argc, argv);
}
