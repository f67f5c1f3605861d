// Small parsers of outside text: base64, RFC 3339 times, aliases, escaping.
#include <cstdint>
#include <string>
#include <string_view>

#include "base64.h"
#include "host_entry.h"
#include "rfc3339.h"
#include "ssh_config.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each reader gets the same raw bytes and its result is dropped, so an input matters only
  // through a crash or a sanitizer report. parseRfc3339 takes a std::string, hence the copy.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)dorv::b64decode(text);
  (void)dorv::b64decodeSecret(text);
  (void)dorv::parseRfc3339(std::string(text));
  (void)dorv::slugify(text);
  (void)dorv::quote(text);
  (void)dorv::visible(text);
  (void)dorv::parseDecimalInt64(text);
  (void)dorv::sshConfigPath(text);
  (void)dorv::includeLine(text, "*.conf");
  (void)dorv::configWords(text);
  (void)dorv::readHostEntries(text);
  return 0;
}
