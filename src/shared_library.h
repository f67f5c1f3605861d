// Libraries loaded when first needed instead of at start-up: a command that
// never reaches the vault or opens a protected key file does not pay for
// loading libcurl or Botan (and the dozens of libraries they bring), so that
// `dorv version`, help and `whoami` start as fast as `ssh -V`. A library once
// loaded stays for the life of the process.
#pragma once

#include <string>

#include "result.h"

namespace dorv {

class SharedLibrary {
 public:
  // Loads `soname` (found as the dynamic linker finds libraries).
  static Result<SharedLibrary> open(const std::string& soname);

  // Points `out` at the function `name`, of type F.
  template <class F>
  Status function(const char* name, F*& out) const {
    Result<void*> address = lookUp(name);
    if (!address) return address.error();
    out = reinterpret_cast<F*>(*address);
    return {};
  }

 private:
  explicit SharedLibrary(void* handle, std::string soname)
      : handle_(handle), soname_(std::move(soname)) {}
  Result<void*> lookUp(const char* name) const;

  void* handle_ = nullptr;
  std::string soname_;
};

}  // namespace dorv
