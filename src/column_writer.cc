#include "column_writer.h"

#include "text.h"

namespace dorv {

std::string ColumnWriter::flush() {
  lines_.clear();
  widths_.clear();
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

  std::string out;
  format(out, 0, lines_.size());
  // Every complete line got its line feed; a partial last line must not.
  if (partialLast && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void ColumnWriter::format(std::string& out, std::size_t line0, std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t current = line0; current < line1; ++current) {
    if (column + 1 >= lines_[current].size()) continue;
    // A block of lines with a cell in this column starts here.
    writeLines(out, line0, current);
    line0 = current;
    std::size_t width = 0;
    for (; current < line1; ++current) {
      const Line& line = lines_[current];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + padding_);
    }
    widths_.push_back(width);
    format(out, line0, current);
    widths_.pop_back();
    line0 = current;
  }
  writeLines(out, line0, line1);
}

void ColumnWriter::writeLines(std::string& out, std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      out += line[j].text;
      if (j < widths_.size() && j + 1 < line.size() && widths_[j] > line[j].width) {
        out.append(widths_[j] - line[j].width, padChar_);
      }
    }
    out.push_back('\n');
  }
}

}  // namespace dorv
