/*
 * Tests query building, matching and single-record lookup against a fixed four-record listing,
 * checking result order by turning returned pointers back into indices and checking error texts
 * exactly, candidate lines included.
 */
#include "record_match.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

std::vector<credential> listing() {
  std::vector<credential> records(4);
  records[0].ID = "3f2a9c01-0000-4000-8000-000000000001";
  records[0].Title = "Web Server";
  records[1].ID = "3f2a9d77-0000-4000-8000-000000000002";
  records[1].Title = "Mail";
  records[2].ID = "b7e10000-0000-4000-8000-000000000003";
  records[2].Title = "web-db ÄÖ";
  // The expected candidate lines show this short ID whole while the longer IDs show only their
  // first eight characters, and this title's escape byte and line feed appear escaped.
  records[3].ID = "c0ffee";
  records[3].Title = "Evil\x1b[31m\nTitle";
  return records;
}

TEST(RecordQuery, JoinsTheWordsWithSpacesInLowerCase) {
  const struct {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{}, ""},       {{"Web"}, "web"}, {{"Web", "SERVER"}, "web server"}, {{"a", "", "b"}, "a  b"},
      {{"ÄÖ"}, "äö"},
  };
  for (const auto& c : cases) EXPECT_EQ(recordQuery(c.words), c.want) << c.want;
}

// Indices into listing(), in listing order.
TEST(MatchRecords, TakesAnIdPrefixOrAPartOfTheLowerCasedTitle) {
  const struct {
    std::string query;
    std::vector<std::size_t> want;
  } cases[] = {
      {"3f2a9", {0, 1}},        // a prefix of two IDs
      {"3f2a9c01", {0}},        // a longer one, of one
      {"0000-4000", {}},        // inside an ID, not at its start
      {"web", {0, 2}},          // in two titles, in listing order
      {"server", {0}},          // anywhere in the title
      {"Web", {}},              // the query is taken as given: lower case
      {"web server", {0}},      //
      {"äö", {2}},              // Unicode lower-cased
      {"b7e1", {2}},            //
      {"mail3f", {}},           //
      {"", {0, 1, 2, 3}},       // every record
      {"evil\x1b[31m\n", {3}},  // the title as stored, control characters and all
  };
  const std::vector<credential> records = listing();
  for (const auto& c : cases) {
    std::vector<std::size_t> got;
    for (const credential* match : matchRecords(records, c.query)) {
      // Subtracting records.data() works because matchRecords returns addresses into this same
      // vector.
      got.push_back(static_cast<std::size_t>(match - records.data()));
    }
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST(FindOneRecord, GivesTheOnlyMatchOrSaysWhyNot) {
  const std::vector<credential> records = listing();
  // In the expected errors the last candidate line has no trailing line feed, and quoting escapes
  // the quote mark and line feed of a query.
  const struct {
    std::string query;
    bool withCandidates;
    std::optional<std::size_t> found;
    std::string error;
  } cases[] = {
      {"mail", false, 1, ""},
      {"3f2a9d", true, 1, ""},
      {"nothing", false, std::nullopt, "no credential matching \"nothing\""},
      {"no\"pe\n", true, std::nullopt, "no credential matching \"no\\\"pe\\n\""},
      {"web", false, std::nullopt, "2 credentials match \"web\" — be more specific"},
      {"web", true, std::nullopt,
       "2 credentials match \"web\" — be more specific\n"
       "  3f2a9c01  Web Server\n"
       "  b7e10000  web-db ÄÖ"},
      {"", true, std::nullopt,
       "4 credentials match \"\" — be more specific\n"
       "  3f2a9c01  Web Server\n"
       "  3f2a9d77  Mail\n"
       "  b7e10000  web-db ÄÖ\n"
       "  c0ffee  Evil\\x1b[31m\\nTitle"},
  };
  for (const auto& c : cases) {
    // withCandidates matters only when several records match; a single match returns the record
    // pointer, checked against its index in the listing.
    Result<const credential*> one = findOneRecord(records, c.query, c.withCandidates);
    if (c.found) {
      ASSERT_TRUE(one.ok()) << c.query << ": " << one.error().message();
      EXPECT_EQ(*one, &records[*c.found]) << c.query;
    } else {
      ASSERT_FALSE(one.ok()) << c.query;
      EXPECT_EQ(one.error().message(), c.error) << c.query;
    }
  }
}

}  // namespace
}  // namespace dorv
