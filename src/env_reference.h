// The texts `dorv run` reads: references to a record's field, and dotenv
// files.
//
// A reference is "dorv://QUERY/FIELD": FIELD is the text after the last "/",
// QUERY the text before it with %XX escapes decoded ("%2F" is a "/" inside a
// title, "%25" a "%"), then lower-cased as every record query is. Neither
// may be empty.
//
// A dotenv file is read line by line (a carriage return before the line feed
// is dropped):
//   - blank lines and lines whose first non-blank character is "#" are
//     skipped;
//   - "export " before a line is dropped;
//   - NAME=VALUE, blanks allowed around NAME and after "=";
//   - VALUE bare: the rest of the line without its trailing blanks, ending
//     before a " #" comment;
//   - 'VALUE': everything up to the next single quote, taken literally;
//   - "VALUE": up to the next unescaped double quote, with \" \\ and \n
//     escapes (any other backslash stays as it is);
//   - after a closing quote only blanks and a "#" comment may follow.
// Quoted values end on their line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace dorv {

inline constexpr std::string_view kReferencePrefix = "dorv://";

// True when the whole value is a reference (it starts with "dorv://").
bool isReference(std::string_view value);

struct EnvReference {
  std::string query;  // decoded and lower-cased
  std::string field;
};

// Errors say what is malformed, in words that never repeat the value.
Result<EnvReference> parseReference(std::string_view value);

// A variable name a shell accepts: [A-Za-z_][A-Za-z0-9_]*.
bool isValidEnvName(std::string_view name);

// One NAME=VALUE of a file, with its line number for messages.
struct EnvAssignment {
  std::string name;
  std::string value;
  std::size_t line = 0;
};

// Reads a whole dotenv text. A line that does not fit the form above fails
// with "line N: <reason>" (the caller adds the file's name). Values are left
// in the caller's hands to wipe.
Result<std::vector<EnvAssignment>> parseDotenv(std::string_view text);

}  // namespace dorv
