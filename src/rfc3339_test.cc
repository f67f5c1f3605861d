/*
 * Checks parseRfc3339 against fixed instants, lower-case separators, offsets, fractions and leap
 * days, and against texts it must refuse.
 */
#include "rfc3339.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

TEST(Rfc3339, ParsesDateTimesWithTheirOffsets) {
  const struct {
    std::string text;
    // Five spellings name 1797415200: upper-case and lower-case T and Z, +01:00 at 11:00 and
    // -00:30 at 09:30.
    std::optional<double> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-16T10:00:00Z", 1797415200},
      {"2026-12-16t10:00:00z", 1797415200},
      {"2026-12-16T11:00:00+01:00", 1797415200},
      {"2026-12-16T09:30:00-00:30", 1797415200},
      {"2026-12-16T10:00:00.25Z", 1797415200.25},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-12-16T10:00:00", std::nullopt},  // no offset
      {"2026-12-16 10:00:00Z", std::nullopt},
      {"2026-12-16T10:00:00.Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-16T10:00:00+0100", std::nullopt},
      {"2026-12-16T10:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  // Presence is asserted first, so a wrongly accepted or refused text fails before either optional
  // is dereferenced.
  for (const auto& c : cases) {
    const std::optional<double> got = parseRfc3339(c.text);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.text;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace dorv
