// The control commands and the state file are both texts of lines made of
// words separated by blanks; this splits one line into its words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Blanks: space, \t, \n, \v, \f and \r, whatever the locale.
inline std::vector<std::string> SimWords(const std::string& line) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) words.emplace_back(line, start, i - start);
  }
  return words;
}
