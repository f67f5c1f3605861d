/*
 * Renders a decrypted payload as the text printed for a record. renderPayload appends each key of
 * kShownKeys whose value is non-empty text, in that array's order. It then appends an "options:"
 * block with one line per object in the options array, its k and v written by formatValue.
 * printPayload renders into a SecureText and writes that to standard output.
 */
#include "payload_print.h"

#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "output.h"
#include "secure_buffer.h"

namespace dorv {
namespace {

constexpr const char* kShownKeys[] = {"username",   "user",  "password", "key",
                                      "hostname",   "port",  "url",      "publicKey",
                                      "privateKey", "notes", "content"};

// Takes the shortest scientific form, reads its exponent and rewrites exponents -4 to 5 in the
// shortest fixed form: 999999 is "9.99999e+05", exponent 5, so "999999"; 1000000 is "1e+06",
// exponent 6, and stays.
std::string formatNumber(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string scientific(buf, sci.ptr);
  const auto e = scientific.find('e');
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  if (exponent < -4 || exponent >= 6) return scientific;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::string formatValue(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return "<nil>";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  if (value->is_number()) return formatNumber(value->get<double>());
  // Objects iterate in nlohmann's key order, which is sorted, giving "map[a:x b:1]".
  std::string out = value->is_object() ? "map[" : "[";
  bool first = true;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!first) out += " ";
    first = false;
    if (value->is_object()) out += it.key() + ":";
    out += formatValue(&*it);
  }
  return out + "]";
}

void renderPayload(const payload& p, SecureText& out) {
  for (const char* key : kShownKeys) {
    const nlohmann::json* value = p.find(key);
    // Only text values are shown: a numeric port or a boolean is skipped.
    if (value == nullptr || !value->is_string()) continue;
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) continue;
    out += "  ";
    out += key;
    out += ": ";
    out += text;
    out += "\n";
  }
  const nlohmann::json* options = p.find("options");
  if (options != nullptr && options->is_array() && !options->empty()) {
    out += "  options:\n";
    for (const auto& option : *options) {
      if (!option.is_object()) continue;
      const auto k = option.find("k");
      const auto v = option.find("v");
      std::string line = "    " + formatValue(k == option.end() ? nullptr : &*k) + " " +
                         formatValue(v == option.end() ? nullptr : &*v) + "\n";
      // line held secret text, so it is wiped once it has been copied into out.
      out += line;
      wipe(line);
    }
  }
}

void printPayload(const payload& p) {
  SecureText text;
  renderPayload(p, text);
  writeOut(text.view());
}

}  // namespace dorv
