#include <sys/resource.h>

#include "cli.h"
#include "secure_buffer.h"

int main(int argc, char** argv) {
  // The process holds passwords and private keys: keep them out of core dumps.
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  dorv::ensureSodium();
  return dorv::dispatch(argc, argv);
}
