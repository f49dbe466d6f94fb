// The control commands and the state file are both texts of lines made of
// words separated by blanks; this splits one line into its words.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

// Blanks are the C locale's white space: space, \t, \n, \v, \f and \r.
inline std::vector<std::string> SimWords(const std::string& line) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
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
