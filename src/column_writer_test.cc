#include "column_writer.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

std::string align(const std::string& text) {
  ColumnWriter w;
  w.write(text);
  return w.flush();
}

TEST(ColumnWriter, PadsEachColumnToItsWidestCellPlusTwo) {
  EXPECT_EQ(align("ID\tTYPE\tTITLE\tURL\n"
                  "0b7c21d9\tssh\tweb\thttps://x\n"
                  "12345678\tlogin\t\t\n"),
            "ID        TYPE   TITLE  URL\n"
            "0b7c21d9  ssh    web    https://x\n"
            "12345678  login         \n");
}

TEST(ColumnWriter, CountsCharactersNotBytes) {
  EXPECT_EQ(align("é\tx\nab\ty\n"), "é   x\nab  y\n");
  // Each invalid byte counts as one character.
  EXPECT_EQ(align("\xff\xfe\tx\na\ty\n"), "\xff\xfe  x\na   y\n");
}

TEST(ColumnWriter, BlocksEndWhereALineHasFewerCells) {
  EXPECT_EQ(align("a\tb\nlonger\tc\nsingle\nx\ty\n"), "a       b\nlonger  c\nsingle\nx  y\n");
}

TEST(ColumnWriter, KeepsAPartialLastLineWithoutNewline) {
  EXPECT_EQ(align("a\tb\nccc\td"), "a    b\nccc  d");
  EXPECT_EQ(align(""), "");
}

}  // namespace
}  // namespace dorv
