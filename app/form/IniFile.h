// A small INI settings file: "[Section]" lines and "Key=Value" lines below
// them. Reads go to the file each time (a missing file reads as empty); a
// write changes one key at once and keeps every other line of the file as it
// was. Section and key names compare without regard to case. Nothing throws:
// a failed write returns false and leaves the reason in LastError().
#pragma once

#include <optional>
#include <string>
#include <string_view>

class TIniFile {
 public:
  explicit TIniFile(std::string FileName);

  const std::string& FileName() const { return FFileName; }

  // The value text of a key, trimmed; none when the file, section or key is missing.
  std::optional<std::string> ReadString(std::string_view Section, std::string_view Ident) const;
  // Decimal or hexadecimal ("0x1F", also "$1F") integer with one optional sign
  // in front (QvmText::ParseSigned); Default when the key is missing or its
  // value is not an integer that fits.
  int ReadInteger(std::string_view Section, std::string_view Ident, int Default) const;
  // Stored as an integer: non-zero is true.
  bool ReadBool(std::string_view Section, std::string_view Ident, bool Default) const;

  // Writes the key into the file at once, creating the file or the section when
  // needed. False when the file cannot be written; LastError() names the reason.
  bool WriteString(std::string_view Section, std::string_view Ident, std::string_view Value);
  bool WriteInteger(std::string_view Section, std::string_view Ident, int Value);

  // Reason of the last failed write (the system's own text), empty after a good one.
  const std::string& LastError() const { return FLastError; }

  // Parses an integer as ReadInteger does.
  static std::optional<int> ParseInteger(std::string_view Text);

 private:
  std::string FFileName;
  std::string FLastError;
};
