// Code page 1251 <-> UTF-8. Instruments keep their texts (identification,
// channel names) in code page 1251; the window, the command-line tool and the
// simulator work in UTF-8. Both directions accept any input and never fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QvmCp1251 {

// Decodes code page 1251 to UTF-8. Bytes below 0x80 pass unchanged; 0x98,
// the one byte the code page leaves unassigned, becomes U+FFFD.
std::string ToUtf8(std::string_view text);
std::string ToUtf8(std::span<const std::uint8_t> text);

// Encodes UTF-8 to code page 1251. A character the code page has no byte for
// becomes '?', and so does each byte of a malformed or cut sequence.
std::vector<std::uint8_t> FromUtf8(std::string_view utf8);

}  // namespace QvmCp1251
