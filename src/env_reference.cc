#include "env_reference.h"

#include <algorithm>

#include "secure_buffer.h"
#include "text.h"

namespace dorv {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool onlyCommentLeft(std::string_view rest) {
  rest = trimBlanks(rest);
  return rest.empty() || rest.front() == '#';
}

Error lineError(std::size_t line, std::string_view reason) {
  return Error("line " + std::to_string(line) + ": " + std::string(reason));
}

}  // namespace

bool isReference(std::string_view value) {
  return value.starts_with(kReferencePrefix);
}

Result<EnvReference> parseReference(std::string_view value) {
  if (!isReference(value)) return Error("not a dorv:// reference");
  const std::string_view rest = value.substr(kReferencePrefix.size());
  const std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) {
    return Error("malformed reference: no field (dorv://QUERY/FIELD)");
  }
  EnvReference ref;
  ref.field = std::string(rest.substr(slash + 1));
  if (ref.field.empty()) return Error("malformed reference: empty field (dorv://QUERY/FIELD)");
  const std::string_view encoded = rest.substr(0, slash);
  std::string decoded;
  if (!percentDecode(encoded, decoded)) {
    return Error("malformed reference: a % not followed by two hex digits");
  }
  if (decoded.empty()) return Error("malformed reference: empty query (dorv://QUERY/FIELD)");
  ref.query = lowerCase(decoded);
  return ref;
}

bool isValidEnvName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    // Digits are allowed only after the first character: "A1" is valid, "1A" is not.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

Result<std::vector<EnvAssignment>> parseDotenv(std::string_view text) {
  std::vector<EnvAssignment> out;
  // Room for every line up front: a vector that grows would leave the short
  // values it moved behind in freed memory.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t lineNumber = 0;
  // On any error, every value already parsed is wiped before the error is returned.
  auto fail = [&out](Error e) -> Result<std::vector<EnvAssignment>> {
    for (EnvAssignment& a : out) wipe(a.value);
    return e;
  };
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trimBlanks(line);
    if (line.empty() || line.front() == '#') continue;
    // "export" is dropped only when a blank follows it, so "exportX=1" keeps the name exportX.
    if (line.starts_with("export") && line.size() > 6 && isBlank(line[6])) {
      line = trimBlanks(line.substr(7));
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(lineError(lineNumber, "expected NAME=VALUE"));
    EnvAssignment assignment;
    assignment.line = lineNumber;
    assignment.name = std::string(trimBlanks(line.substr(0, eq)));
    if (!isValidEnvName(assignment.name)) {
      return fail(lineError(lineNumber, "invalid variable name " + quote(assignment.name)));
    }
    std::string_view raw = line.substr(eq + 1);
    while (!raw.empty() && isBlank(raw.front())) raw.remove_prefix(1);
    std::string& value = assignment.value;
    if (!raw.empty() && raw.front() == '\'') {
      // Single quotes allow no escapes and must close on the same line. After the close only
      // blanks or a comment may follow, so 'a'b fails.
      const std::size_t close = raw.find('\'', 1);
      if (close == std::string_view::npos) {
        return fail(lineError(lineNumber, "no closing ' on the line"));
      }
      if (!onlyCommentLeft(raw.substr(close + 1))) {
        return fail(lineError(lineNumber, "text after the closing quote"));
      }
      value.assign(raw.substr(1, close - 1));
    } else if (!raw.empty() && raw.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      value.reserve(raw.size());
      for (; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i + 1 < raw.size()) {
          const char next = raw[i + 1];
          if (next == '"' || next == '\\') {
            value.push_back(next);
            ++i;
            continue;
          }
          if (next == 'n') {
            value.push_back('\n');
            ++i;
            continue;
          }
        }
        value.push_back(c);
      }
      if (!closed) {
        wipe(value);
        return fail(lineError(lineNumber, "no closing \" on the line"));
      }
      // i stops on the closing quote, so what is checked is the text after it.
      if (!onlyCommentLeft(raw.substr(i + 1))) {
        wipe(value);
        return fail(lineError(lineNumber, "text after the closing quote"));
      }
    } else {
      // A comment starts at a "#" after a blank (or at the start of the value).
      std::size_t cut = raw.size();
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // A "#" that follows a non-blank stays in the value: "a#b" is kept whole, while "a #b"
        // gives "a".
        if (raw[i] == '#' && (i == 0 || isBlank(raw[i - 1]))) {
          cut = i;
          break;
        }
      }
      value.assign(trimBlanks(raw.substr(0, cut)));
    }
    out.push_back(std::move(assignment));
  }
  return out;
}

}  // namespace dorv
