/*
 * Names, parses and formats the parity and framing of a serial line. ComParityName supplies the
 * lowercase names that ParseComParity matches against, and ParseComFraming reuses ParseComParity
 * for the middle letter of texts such as "8E1", which ComFramingText produces.
 */
#include "ComLineSettings.h"

#include <cctype>

const char* ComParityName(TComParity parity) {
  switch (parity) {
    case TComParity::Even: return "even";
    case TComParity::Odd: return "odd";
    // None, and any value outside the three, falls through to "none".
    case TComParity::None: break;
  }
  return "none";
}

std::optional<TComParity> ParseComParity(const std::string& text) {
  std::string lower;
  // Lowercased first so "EVEN", "Even" and "E" all match; an empty text matches nothing and gives
  // nullopt.
  for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const TComParity p : {TComParity::None, TComParity::Even, TComParity::Odd}) {
    const std::string name = ComParityName(p);
    if (lower == name || lower == name.substr(0, 1)) return p;
  }
  return std::nullopt;
}

std::string ComFramingText(const TComLineSettings& line) {
  // Indexed by the enum's order None, Even, Odd; unset parity and stop bits print as N and 1, so
  // defaults give "8N1".
  static constexpr char kLetters[] = {'N', 'E', 'O'};
  return std::string("8") + kLetters[static_cast<int>(line.ParityOrNone())] +
         std::to_string(static_cast<int>(line.StopBitsOrOne()));
}

std::optional<TComLineSettings> ParseComFraming(const std::string& text) {
  if (text.size() != 3 || text[0] != '8' || (text[2] != '1' && text[2] != '2')) return std::nullopt;
  const auto parity = ParseComParity(std::string(1, text[1]));
  if (!parity) return std::nullopt;
  TComLineSettings line;
  line.Parity = *parity;
  // '1' or '2' was checked above, so this is 1 or 2; "8o2" gives Odd with 2 stop bits. BaudRate
  // stays at its default 9600.
  line.StopBits = static_cast<std::uint8_t>(text[2] - '0');
  return line;
}
