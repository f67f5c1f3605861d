/*
 * Checks how scanRefreshInterval reads --refresh pairs: a missing or unparsable value keeps the
 * default of 300, zero and negative values pass through unchanged, and values above
 * kMaxRefreshSeconds are clamped.
 */
#include "agent_command.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

// 9223372036 is INT64_MAX divided by 10^9, so it is kept exactly, while 9223372037 and larger are
// clamped.
TEST(AgentArguments, RefreshIntervalFromTheLastValidPairClampedToTheTimer) {
  const struct {
    std::vector<std::string> args;
    std::int64_t want;
  } cases[] = {
      {{}, 300},
      {{"--refresh", "60"}, 60},
      {{"--refresh", "abc"}, 300},
      {{"--refresh"}, 300},
      {{"--refresh", "0"}, 0},
      {{"--refresh", "-5"}, -5},
      {{"x", "--refresh", "10", "--refresh", "y"}, 10},
      {{"--refresh", "--refresh", "7"}, 300},  // the second "--refresh" was the value
      {{"--refresh", "9223372036"}, 9223372036},
      {{"--refresh", "9223372037"}, kMaxRefreshSeconds},
      {{"--refresh", "9223372036854775807"}, kMaxRefreshSeconds},
  };
  for (const auto& c : cases) EXPECT_EQ(scanRefreshInterval(c.args), c.want);
}

}  // namespace
}  // namespace dorv
