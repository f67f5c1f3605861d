// Pieces of a raw HTTP request as RawHttpServer records it.
#pragma once

#include <string>

namespace dorv::testing {

inline std::string bodyOf(const std::string& request) {
  return request.substr(request.find("\r\n\r\n") + 4);
}
inline std::string requestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}
inline bool hasHeader(const std::string& request, const std::string& name) {
  return request.find("\r\n" + name + ":") != std::string::npos;
}

}  // namespace dorv::testing
