// Elastic-tabstop alignment of text: cells end at tab characters, lines at
// line feeds. Consecutive lines that have a cell in the same column form a
// block whose cells are padded to the block's widest cell plus `padding`;
// the last cell of a line (the one not ended by a tab) is never padded.
// Widths count Unicode characters (each byte of invalid UTF-8 counts one).
// Nothing is written until flush(), since widths depend on every line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace dorv {

class ColumnWriter {
 public:
  explicit ColumnWriter(std::size_t padding = 2, char padChar = ' ')
      : padding_(padding), padChar_(padChar) {}

  void write(std::string_view text) { pending_.append(text); }
  // Room for `bytes` more written text, when the caller knows about how much.
  void reserve(std::size_t bytes) { pending_.reserve(pending_.size() + bytes); }
  // The aligned text of everything written so far; the writer is then empty.
  std::string flush();
  // The same text handed to `sink` piece by piece (each at most about
  // kFlushPiece bytes), so that a long table is never held whole twice.
  void flushTo(const std::function<void(std::string_view)>& sink);
  static constexpr std::size_t kFlushPiece = 64 * 1024;

 private:
  // A cell is a stretch of pending_: the text between two separators.
  struct Cell {
    std::size_t begin = 0;
    std::size_t size = 0;
    std::size_t width = 0;
  };

  std::size_t padding_;
  char padChar_;
  std::string pending_;
};

}  // namespace dorv
