/*
 * Checks ColumnWriter's elastic-tabstop output against exact expected text. The cases cover column
 * widths of the widest cell plus two, widths counted in characters, blocks that end at a line with
 * fewer cells, and a partial last line. The last case checks that flushTo's pieces join to exactly
 * what flush() returns.
 */
#include "column_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorv {
namespace {

// One write followed by one flush, with the default padding of 2 and space as the pad character.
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
  // "é" is two bytes but one character wide. The widest cell is "ab", 2 + 2 = 4, so "é" gets three
  // spaces and "ab" gets two.
  EXPECT_EQ(align("é\tx\nab\ty\n"), "é   x\nab  y\n");
  // Each invalid byte counts as one character.
  EXPECT_EQ(align("\xff\xfe\tx\na\ty\n"), "\xff\xfe  x\na   y\n");
}

TEST(ColumnWriter, BlocksEndWhereALineHasFewerCells) {
  // "a" and "longer" form one block, 6 + 2 = 8. "single" has no tab, which ends that block. "x"
  // alone pads to 1 + 2 = 3.
  EXPECT_EQ(align("a\tb\nlonger\tc\nsingle\nx\ty\n"), "a       b\nlonger  c\nsingle\nx  y\n");
}

TEST(ColumnWriter, KeepsAPartialLastLineWithoutNewline) {
  EXPECT_EQ(align("a\tb\nccc\td"), "a    b\nccc  d");
  EXPECT_EQ(align(""), "");
}

// A long table leaves in pieces of about kFlushPiece bytes, each ending at a
// line's end, that join to exactly what flush() gives.
TEST(ColumnWriter, FlushesALongTableInPiecesOfWholeLines) {
  const auto fill = [](ColumnWriter& w) {
    // 5000 lines make the output several times kFlushPiece, so more than two pieces must come out.
    for (int i = 0; i < 5000; ++i) {
      w.write(std::to_string(i) + "\tsome title " + std::to_string(i * 7) + "\thttps://x/" +
              std::string(static_cast<std::size_t>(i % 13), 'u') + "\n");
    }
    w.write("last\tpartial");
  };
  ColumnWriter whole, pieces;
  fill(whole);
  fill(pieces);
  const std::string want = whole.flush();
  std::vector<std::string> got;
  pieces.flushTo([&got](std::string_view piece) { got.emplace_back(piece); });
  ASSERT_GT(got.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // A piece can pass kFlushPiece by up to one line, because the sink is called only after a line
    // takes the buffer past it. These lines are far shorter than 200 bytes.
    EXPECT_LE(got[i].size(), ColumnWriter::kFlushPiece + 200) << i;
    if (i + 1 < got.size()) {
      EXPECT_EQ(got[i].back(), '\n') << i;
    }
    joined += got[i];
  }
  EXPECT_EQ(joined, want);
  // The widest first cell is "4999", 4 + 2 = 6. So "last" gets two spaces, and the partial line
  // keeps no line feed.
  EXPECT_EQ(want.substr(want.size() - 13), "last  partial");
}

}  // namespace
}  // namespace dorv
