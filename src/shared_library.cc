#include "shared_library.h"

#include <dlfcn.h>

namespace dorv {

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
  // RTLD_NOW: a missing symbol fails here, not in the middle of a request.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Error("could not load " + soname + ": " + (why != nullptr ? why : "unknown error"));
  }
  return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::lookUp(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    return Error(soname_ + " has no " + std::string(name));
  }
  return address;
}

}  // namespace dorv
