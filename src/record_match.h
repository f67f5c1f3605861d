// Finding records by what a user types: `view` and `read` take the words of a
// query as one text and match it against every record of the listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "service.h"

namespace dorv {

// The query the words make: joined with spaces, lower-cased.
std::string recordQuery(const std::vector<std::string>& words);

// The records whose ID starts with `query` or whose lower-cased title holds
// it, in listing order.
std::vector<const credential*> matchRecords(const std::vector<credential>& records,
                                            std::string_view query);

// The one record the query finds. No match is "no credential matching %q";
// several are "<n> credentials match %q — be more specific", followed, when
// `withCandidates`, by a line feed and the candidate lines (without the last
// line feed).
Result<const credential*> findOneRecord(const std::vector<credential>& records,
                                        std::string_view query, bool withCandidates);

// One "  <short ID>  <title>" line per record, escaped: the candidates shown
// when a query matches several.
std::string candidateLines(const std::vector<const credential*>& matches);

}  // namespace dorv
