/*
 * Splits a log at newlines and parses each piece on its own.
 */
#include "support/json_lines.h"

#include <algorithm>
#include <string>

#include "support/test_support.h"

namespace brinkmoor::testing {

std::vector<json::Value> read_json_lines(const Path& file) {
  std::vector<json::Value> lines;
  const std::string text = read_file(file);
  for (size_t start = 0; start < text.size();) {
    // min turns npos into the text's size, so a last line without a newline is tried too.
    const size_t end = std::min(text.find('\n', start), text.size());
    auto line = json::parse_strict(std::string_view(text).substr(start, end - start));
    if (line) lines.push_back(std::move(*line));
    start = end + 1;
  }
  return lines;
}

}  // namespace brinkmoor::testing
