// A table case's name as GoogleTest takes it: letters and digits kept,
// everything else an underscore ("1024 x 768, centred" -> "1024_x_768__centred").
#pragma once

#include <cctype>
#include <string>
#include <string_view>

inline std::string CaseName(std::string_view Text) {
  std::string name(Text);
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}
