#include "agent_reload.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

TEST(AgentAlias, IsOneHostPatternAndOneFileName) {
  const struct {
    std::string alias;
    bool usable;
  } cases[] = {
      {"web", true},  {"Db_1.eu-2", true}, {".x", true},   {"", false},    {".", false},
      {"..", false},  {"*", false},        {"a b", false}, {"a/b", false}, {"../x", false},
      {"wéb", false}, {"a,b", false},      {"!a", false},  {"a?", false},  {"a\tb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUsableAlias(c.alias), c.usable) << c.alias;
}

}  // namespace
}  // namespace dorv
