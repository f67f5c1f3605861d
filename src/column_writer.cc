#include "column_writer.h"

#include <algorithm>
#include <vector>

#include "text.h"

namespace dorv {

std::string ColumnWriter::flush() {
  std::string out;
  flushTo([&out](std::string_view piece) { out.append(piece); });
  return out;
}

void ColumnWriter::flushTo(const std::function<void(std::string_view)>& sink) {
  // Every cell of every line in one table; line i holds the cells
  // [lineStart[i], lineStart[i + 1]).
  const std::string_view text = pending_;
  const auto separators = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n'; }));
  std::vector<Cell> cells;
  cells.reserve(separators + 1);
  std::vector<std::size_t> lineStart;
  lineStart.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 2);
  std::size_t cellBegin = 0;
  bool lineOpen = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char ch = text[at];
    if (ch != '\t' && ch != '\n') continue;
    if (!lineOpen) lineStart.push_back(cells.size());
    lineOpen = ch == '\t';
    const std::string_view cell = text.substr(cellBegin, at - cellBegin);
    cells.push_back({cellBegin, cell.size(), charCount(cell)});
    cellBegin = at + 1;
  }
  const bool partialLast = cellBegin < text.size() || lineOpen;
  if (partialLast) {
    if (!lineOpen) lineStart.push_back(cells.size());
    const std::string_view cell = text.substr(cellBegin);
    cells.push_back({cellBegin, cell.size(), charCount(cell)});
  }
  const std::size_t lines = lineStart.size();
  lineStart.push_back(cells.size());
  const auto cellsOf = [&](std::size_t line) { return lineStart[line + 1] - lineStart[line]; };

  // Column j of a line is padded to the widest cell j of the block around
  // it: the maximal run of consecutive lines that have a cell after cell j.
  // Worked out column by column, without recursion, so a line of any number
  // of cells costs no stack.
  std::vector<std::size_t> pad(cells.size(), 0);
  std::size_t columns = 0;
  for (std::size_t i = 0; i < lines; ++i) columns = std::max(columns, cellsOf(i));
  for (std::size_t column = 0; column + 1 < columns; ++column) {
    for (std::size_t start = 0; start < lines;) {
      if (column + 1 >= cellsOf(start)) {
        ++start;
        continue;
      }
      std::size_t end = start, width = 0;
      for (; end < lines && column + 1 < cellsOf(end); ++end) {
        width = std::max(width, cells[lineStart[end] + column].width + padding_);
      }
      for (std::size_t i = start; i < end; ++i) pad[lineStart[i] + column] = width;
      start = end;
    }
  }

  std::string out;
  out.reserve(kFlushPiece + 1024);
  for (std::size_t i = 0; i < lines; ++i) {
    for (std::size_t c = lineStart[i]; c < lineStart[i + 1]; ++c) {
      out.append(text.substr(cells[c].begin, cells[c].size));
      // The last cell of a line is never padded (its pad stays 0).
      if (pad[c] > cells[c].width) out.append(pad[c] - cells[c].width, padChar_);
    }
    // Every complete line gets its line feed; a partial last line does not.
    if (i + 1 < lines || !partialLast) out.push_back('\n');
    if (out.size() >= kFlushPiece) {
      sink(out);
      out.clear();
    }
  }
  if (!out.empty()) sink(out);
  pending_.clear();
}

}  // namespace dorv
