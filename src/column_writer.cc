#include "column_writer.h"

#include <algorithm>

#include "text.h"

namespace dorv {

std::string ColumnWriter::flush() {
  lines_.clear();
  Line line;
  std::string cell;
  for (const char ch : pending_) {
    if (ch == '\t' || ch == '\n') {
      const std::size_t width = charCount(cell);
      line.push_back({std::move(cell), width});
      cell.clear();
      if (ch == '\n') {
        lines_.push_back(std::move(line));
        line.clear();
      }
    } else {
      cell.push_back(ch);
    }
  }
  const bool partialLast = !cell.empty() || !line.empty();
  if (partialLast) {
    const std::size_t width = charCount(cell);
    line.push_back({std::move(cell), width});
    lines_.push_back(std::move(line));
  }
  pending_.clear();

  // Column j of a line is padded to the widest cell j of the block around
  // it: the maximal run of consecutive lines that have a cell after cell j.
  // Worked out column by column, without recursion, so a line of any number
  // of cells costs no stack.
  std::vector<std::vector<std::size_t>> pad(lines_.size());
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    pad[i].assign(lines_[i].size(), 0);
  }
  std::size_t columns = 0;
  for (const Line& each : lines_) columns = std::max(columns, each.size());
  for (std::size_t column = 0; column + 1 < columns; ++column) {
    for (std::size_t start = 0; start < lines_.size();) {
      if (column + 1 >= lines_[start].size()) {
        ++start;
        continue;
      }
      std::size_t end = start, width = 0;
      for (; end < lines_.size() && column + 1 < lines_[end].size(); ++end) {
        width = std::max(width, lines_[end][column].width + padding_);
      }
      for (std::size_t i = start; i < end; ++i) pad[i][column] = width;
      start = end;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& cells = lines_[i];
    for (std::size_t j = 0; j < cells.size(); ++j) {
      out += cells[j].text;
      if (j + 1 < cells.size() && pad[i][j] > cells[j].width) {
        out.append(pad[i][j] - cells[j].width, padChar_);
      }
    }
    out.push_back('\n');
  }
  // Every complete line got its line feed; a partial last line must not.
  if (partialLast && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace dorv
