/*
 * Tests inspectSshConfig, the parser behind doctor's Include check, with a table of ssh_config
 * texts and the glob that setup writes. Each case checks all four things the parser reports:
 * whether the Include line is present, whether it sits inside a Host or Match block, an Include
 * naming a dorv glob from another runtime directory, and the agent settings made earlier, each
 * tagged with its line number. The cases cover keyword case, "=", several patterns, comments,
 * quoting and an empty file.
 */
#include "doctor_command.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

TEST(InspectSshConfig, FindsTheIncludeLineAsTheClientReadsIt) {
  const std::string glob = "/run/user/1000/dorv/conf.d/*.conf";
  const struct {
    std::string name;
    std::string text;
    bool present, insideBlock;
    std::string otherGlob;
    std::vector<std::string> earlier;
  } cases[] = {
      {"the line setup writes", "# c\nInclude " + glob + "\n\nHost a\n", true, false, "", {}},
      {"keyword in any case, after blanks, with =",
       "  INCLUDE=" + glob + "\n",
       true,
       false,
       "",
       {}},
      {"one of several patterns", "Include ~/.ssh/other " + glob + "\n", true, false, "", {}},
      {"a comment is not a line", "# Include " + glob + "\n", false, false, "", {}},
      {"inside a Host block", "Host x\n  User y\nInclude " + glob + "\n", true, true, "", {}},
      {"inside a Match block", "Match all\nInclude " + glob + "\n", true, true, "", {}},
      {"another runtime directory",
       "Include /run/user/7/dorv/conf.d/*.conf\n",
       false,
       false,
       "/run/user/7/dorv/conf.d/*.conf",
       {}},
      {"agent settings before the line",
       "IdentityAgent /x.sock\nidentitiesonly no\nInclude " + glob + "\nIdentityAgent /late\n",
       true,
       false,
       "",
       {"line 1: IdentityAgent /x.sock", "line 2: identitiesonly no"}},
      {"an empty file", "", false, false, "", {}},
      {"the quoted form", "Include \"" + glob + "\"\n", true, false, "", {}},
  };
  for (const auto& c : cases) {
    const IncludeState state = inspectSshConfig(c.text, glob);
    EXPECT_EQ(state.present, c.present) << c.name;
    EXPECT_EQ(state.insideBlock, c.insideBlock) << c.name;
    EXPECT_EQ(state.otherDorvGlob, c.otherGlob) << c.name;
    EXPECT_EQ(state.earlierAgentSettings, c.earlier) << c.name;
  }
  // A runtime directory with a blank: only the quoted line reaches it.
  const std::string blank = "/run/a b/dorv/conf.d/*.conf";
  // A path with a blank must be quoted. Unquoted, the line splits at the blank into two patterns,
  // and neither is the glob.
  EXPECT_TRUE(inspectSshConfig("Include \"/run/a b/dorv/conf.d/*.conf\"\n", blank).present);
  EXPECT_FALSE(inspectSshConfig("Include /run/a b/dorv/conf.d/*.conf\n", blank).present);
}

}  // namespace
}  // namespace dorv
