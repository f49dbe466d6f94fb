// The control commands and the state file are both texts of lines made of
// words separated by blanks; this splits one line into its words.
#pragma once

#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> SimWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}
