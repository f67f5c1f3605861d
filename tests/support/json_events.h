// SAX events as lines of text, to compare two JSON readers event by event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_read.h"

namespace dorv::testing {

// Every event as one line of text.
struct RecordingSax {
  std::vector<std::string> events;
  std::size_t stopAfter = static_cast<std::size_t>(-1);

  bool add(std::string event) {
    events.push_back(std::move(event));
    return events.size() < stopAfter;
  }
  bool null() { return add("null"); }
  bool boolean(bool b) { return add(b ? "true" : "false"); }
  bool number_integer(std::int64_t n) { return add("int " + std::to_string(n)); }
  bool number_unsigned(std::uint64_t n) { return add("unsigned " + std::to_string(n)); }
  bool number_float(double, const std::string& s) { return add("float " + s); }
  bool string(std::string& s) { return add("string " + s); }
  bool binary(std::vector<std::uint8_t>&) { return add("binary"); }
  bool start_object(std::size_t n) { return add("{" + std::to_string(n)); }
  bool end_object() { return add("}"); }
  bool start_array(std::size_t n) { return add("[" + std::to_string(n)); }
  bool end_array() { return add("]"); }
  bool key(std::string& k) { return add("key " + k); }
  bool parse_error(std::size_t, const std::string&, const std::exception&) {
    events.push_back("error");
    return false;
  }
};

inline std::vector<std::string> nlohmannEvents(std::string_view text, std::size_t stopAfter) {
  RecordingSax sax;
  sax.stopAfter = stopAfter;
  Json::sax_parse(text.begin(), text.end(), &sax);
  return sax.events;
}

}  // namespace dorv::testing
