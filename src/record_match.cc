/*
 * Builds a lower-cased query from a user's words and selects records by ID prefix or title
 * substring; findOneRecord insists on exactly one match and otherwise returns an error that can
 * list the candidates.
 */
#include "record_match.h"

#include "text.h"

namespace dorv {

std::string recordQuery(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += " ";
    joined += words[i];
  }
  return lowerCase(joined);
}

std::vector<const credential*> matchRecords(const std::vector<credential>& records,
                                            std::string_view query) {
  std::vector<const credential*> matches;
  for (const auto& c : records) {
    // Only the title is lower-cased, so the query must already be lower case to match, as
    // recordQuery makes it; an empty query matches every record.
    if (c.ID.starts_with(query) || lowerCase(c.Title).find(query) != std::string::npos) {
      matches.push_back(&c);
    }
  }
  return matches;
}

Result<const credential*> findOneRecord(const std::vector<credential>& records,
                                        std::string_view query, bool withCandidates) {
  const std::vector<const credential*> matches = matchRecords(records, query);
  if (matches.empty()) return Error("no credential matching " + quote(query));
  if (matches.size() == 1) return matches.front();
  std::string message =
      std::to_string(matches.size()) + " credentials match " + quote(query) + " — be more specific";
  if (withCandidates) {
    message += "\n" + candidateLines(matches);
    // Drops the line feed that candidateLines ends its last line with.
    message.pop_back();
  }
  return Error(std::move(message));
}

std::string candidateLines(const std::vector<const credential*>& matches) {
  std::string out;
  for (const credential* c : matches) {
    out += "  " + visible(shortId(c->ID)) + "  " + visible(c->Title) + "\n";
  }
  return out;
}

}  // namespace dorv
