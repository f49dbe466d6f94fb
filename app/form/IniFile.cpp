/*
 * Reads and writes INI settings by loading the whole file again on every call. LoadFile splits it
 * into lines; SectionName, KeyValue and SameName find a section and key, folding ASCII case.
 * WriteString edits that line list and hands the joined text to ReplaceWhole, which writes a
 * temporary file and renames it over the target. Nothing is cached, so each read sees the file as
 * it is now. A write leaves comments, blank lines and other keys as they were, and keeps the
 * file's line-end style and a missing final line end.
 */
#include "IniFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "QvmSystemError.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "QvmText.h"

namespace {

// Strips spaces, tabs and line ends from both ends; the result points into the caller's text.
std::string_view Trim(std::string_view s) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only ASCII letters: "Signature" and "SIGNATURE" match, while bytes outside A..Z, such as
// UTF-8 letters, must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The lines of the file without their line ends; Exists false when it cannot be read.
struct TFileText {
  bool Exists = false;
  std::vector<std::string> Lines;
  // Becomes CRLF when the text holds even one CRLF, so that a rewrite keeps the file's style.
  std::string Eol = "\n";
  // False when the last line has no line end, so that a rewrite leaves it without one.
  bool EndsWithEol = true;
};

#ifdef _WIN32
// The name is UTF-8 (it comes from the window); the wide calls take it whole.
std::filesystem::path PathOf(const std::string& name) {
  // Built from char8_t so that std::filesystem takes the bytes as UTF-8 and not in the ANSI code
  // page.
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}
#endif

TFileText LoadFile(const std::string& name) {
  TFileText t;
#ifdef _WIN32
  std::ifstream in(PathOf(name), std::ios::binary);
#else
  std::ifstream in(name, std::ios::binary);
#endif
  // A missing or unopenable file gives Exists false and no lines, which readers treat as an empty
  // file.
  if (!in) return t;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return t;
  t.Exists = true;
  const std::string text = buf.str();
  if (text.find("\r\n") != std::string::npos) t.Eol = "\r\n";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      // Text after the last '\n' is a final line without an end: "a\nb" gives lines a and b with
      // EndsWithEol false, while "a\n" gives only a.
      t.Lines.push_back(text.substr(pos));
      t.EndsWithEol = false;
      break;
    }
    std::string line = text.substr(pos, end - pos);
    // The '\r' is dropped line by line, so a file that mixes CRLF and LF still gives clean lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    t.Lines.push_back(std::move(line));
    pos = end + 1;
  }
  return t;
}

// "[Name]" gives Name; other lines give none.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // Text after ']' is ignored: "[Signature] ; note" gives Signature, and "[]" gives an empty name.
  return Trim(line.substr(1, close - 1));
}

bool IsComment(std::string_view line) {
  line = Trim(line);
  // Only a line that starts with ';' or '#' is a comment; a ';' after a value stays part of the
  // value.
  return !line.empty() && (line.front() == ';' || line.front() == '#');
}

// Key and value of a "Key=Value" line.
std::optional<std::pair<std::string_view, std::string_view>> KeyValue(std::string_view line) {
  if (IsComment(line)) return std::nullopt;
  // The first '=' splits the line, so "Key=a=b" has the value "a=b"; a line without '=' is
  // skipped.
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
}

// The file is replaced as a whole: a new file beside it, then a rename over
// the old one, so a failure half way never leaves a cut settings file. On
// POSIX a link is followed and the file's permissions kept. False with the
// system's reason in Error on failure.
#ifdef _WIN32

bool ReplaceWhole(const std::string& name, const std::string& text, std::string* error) {
  const std::wstring target = PathOf(name).wstring();
  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  // A folder at the target path is refused before anything is written.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = std::strerror(EISDIR);
    return false;
  }
  std::wstring tmpName;
  HANDLE h = INVALID_HANDLE_VALUE;
  // Tries up to 100 names of the form target.PID-i.tmp, each made with CREATE_NEW, so a leftover
  // temporary file is passed over, never overwritten; any error other than "exists" stops the
  // search.
  for (unsigned i = 0; i < 100 && h == INVALID_HANDLE_VALUE; ++i) {
    tmpName = target + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(i) + L".tmp";
    h = ::CreateFileW(tmpName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) {
    *error = QvmSystemErrorText(::GetLastError());
    return false;
  }
  const auto fail = [&](DWORD err) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(tmpName.c_str());
    *error = QvmSystemErrorText(err);
    return false;
  };
  std::size_t done = 0;
  while (done < text.size()) {
    // WriteFile takes a 32-bit count, so the text goes in pieces of at most 1 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    DWORD w = 0;
    if (!::WriteFile(h, text.data() + done, chunk, &w, nullptr)) return fail(::GetLastError());
    done += w;
  }
  if (!::FlushFileBuffers(h)) return fail(::GetLastError());
  // h is cleared before CloseHandle so that fail does not close the same handle again if the close
  // itself fails.
  const HANDLE written = h;
  h = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(written)) return fail(::GetLastError());
  // With MOVEFILE_WRITE_THROUGH the call returns only once the move has been written to disk.
  if (!::MoveFileExW(tmpName.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(::GetLastError());
  return true;
}

#else

bool ReplaceWhole(const std::string& name, const std::string& text, std::string* error) {
  std::string target = name;
  {
    char resolved[4096];
    // Follows one level of symbolic link, so the rename replaces the link's target and leaves the
    // link in place; a relative target is joined to the link's folder: "cfg/a.ini" pointing to
    // "../b.ini" gives "cfg/../b.ini".
    const ssize_t n = ::readlink(name.c_str(), resolved, sizeof resolved - 1);
    if (n > 0) {
      resolved[n] = '\0';
      if (resolved[0] == '/') {
        target = resolved;
      } else {
        const std::size_t slash = name.rfind('/');
        target = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + resolved;
      }
    }
  }
  struct stat st {};
  // A missing file is not an error here; it only means the new file gets mode 0644.
  const bool hadFile = ::stat(target.c_str(), &st) == 0;
  if (hadFile && S_ISDIR(st.st_mode)) {
    *error = std::strerror(EISDIR);
    return false;
  }
  std::string tmpName = target + ".XXXXXX";
  // The temporary file is made in the target's own folder, so the final rename stays on one file
  // system.
  const int fd = ::mkstemp(tmpName.data());
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  const auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpName.c_str());
    *error = std::strerror(err);
    return false;
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      // An interrupted write is retried, and a short write carries on from where it stopped.
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  // The old file's permission bits, or 0644 for a new file, replace the 0600 that mkstemp gives.
  const mode_t mode = hadFile ? (st.st_mode & 07777) : mode_t(0644);
  if (::fchmod(fd, mode) != 0) return fail(errno);
  // The contents reach the disk before the name is moved onto them.
  if (::fsync(fd) != 0) return fail(errno);
  // The descriptor is gone after a failed close, so this path unlinks by itself instead of calling
  // fail, which would close it again.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpName.c_str());
    *error = std::strerror(err);
    return false;
  }
  if (::rename(tmpName.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpName.c_str());
    *error = std::strerror(err);
    return false;
  }
  return true;
}

#endif

}  // namespace

TIniFile::TIniFile(std::string FileName) : FFileName(std::move(FileName)) {}

// Every section of that name is searched in file order and the first matching key is returned.
// Gives none when the section or key is absent or the file cannot be read.
std::optional<std::string> TIniFile::ReadString(std::string_view Section, std::string_view Ident) const {
  const TFileText file = LoadFile(FFileName);
  bool inSection = false;
  for (const std::string& line : file.Lines) {
    if (auto name = SectionName(line)) {
      inSection = SameName(*name, Section);
      continue;
    }
    if (!inSection) continue;
    if (auto kv = KeyValue(line); kv && SameName(kv->first, Ident)) {
      std::string_view value = kv->second;
      // A value in matching quotes stands for the text inside them.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<int> TIniFile::ParseInteger(std::string_view text) {
  // The number rule of the whole tool (decimal, or hex after 0x; one sign in
  // front); the settings file may also write hex as $1F, read as 0x1F.
  std::string spelled(Trim(text));
  // One leading sign is set aside, so that "-$10" becomes "-0x10" and reads as -16.
  const std::size_t sign = !spelled.empty() && (spelled[0] == '-' || spelled[0] == '+') ? 1 : 0;
  if (spelled.size() > sign && spelled[sign] == '$') spelled.replace(sign, 1, "0x");
  // OR-ing with 0x20 folds 'X' to 'x', so "0X1F" also counts as hex.
  const bool hex = spelled.size() > sign + 1 && spelled[sign] == '0' && (spelled[sign + 1] | 0x20) == 'x';
  // The range asked for runs past INT32_MAX up to UINT32_MAX, so that the check below can tell a
  // hex bit pattern from a decimal that is too large.
  const auto value = QvmText::ParseSigned(spelled, INT32_MIN, UINT32_MAX);
  if (!value) return std::nullopt;
  if (*value > INT32_MAX) {
    // A 32-bit pattern such as $FFFFFFFF, in hex and without a sign, stands for its signed value.
    if (!hex || sign != 0) return std::nullopt;
    // $FFFFFFFF gives -1 and $80000000 gives INT32_MIN, while decimal 4294967295 or "+$FFFFFFFF"
    // gives none.
    return static_cast<int>(static_cast<std::uint32_t>(*value));
  }
  return static_cast<int>(*value);
}

int TIniFile::ReadInteger(std::string_view Section, std::string_view Ident, int Default) const {
  const auto text = ReadString(Section, Ident);
  if (!text) return Default;
  // A key that is present but is not a number in range falls back to Default, the same as a
  // missing key.
  return ParseInteger(*text).value_or(Default);
}

bool TIniFile::ReadBool(std::string_view Section, std::string_view Ident, bool Default) const {
  // Any non-zero number is true, so 2 and -1 both read as true; text that is not a number gives
  // Default.
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

bool TIniFile::WriteInteger(std::string_view Section, std::string_view Ident, int Value) {
  return WriteString(Section, Ident, std::to_string(Value));
}

bool TIniFile::WriteString(std::string_view Section, std::string_view Ident, std::string_view Value) {
  // Cleared first so that after a success it holds no reason left over from an earlier call.
  FLastError.clear();
  TFileText file = LoadFile(FFileName);
  // Written with no spaces around '=' and without quotes, whatever the old line looked like.
  const std::string newLine = std::string(Ident) + "=" + std::string(Value);

  // Find the section and, inside it, the key or the place after its last entry.
  std::optional<std::size_t> keyLine;
  std::optional<std::size_t> insertAt;
  bool inSection = false;
  for (std::size_t i = 0; i < file.Lines.size(); ++i) {
    const std::string& line = file.Lines[i];
    if (auto name = SectionName(line)) {
      // Only the first section of that name is edited: the search stops at the next header, so a
      // key in a later section of the same name is not found and the new line goes into the first
      // one.
      if (inSection) break;  // the section ended without the key
      inSection = SameName(*name, Section);
      // insertAt follows the line after the section's last non-blank line, so in "[S]\nA=1\n\n[T]"
      // a new key goes right after A=1 and the blank line before [T] stays.
      if (inSection) insertAt = i + 1;
      continue;
    }
    if (!inSection) continue;
    if (auto kv = KeyValue(line); kv && SameName(kv->first, Ident)) {
      keyLine = i;
      break;
    }
    // Comment lines also move insertAt, so a new key goes after a comment that closes the section.
    if (!Trim(line).empty()) insertAt = i + 1;
  }
  if (keyLine) {
    file.Lines[*keyLine] = newLine;
  } else if (insertAt) {
    file.Lines.insert(file.Lines.begin() + static_cast<std::ptrdiff_t>(*insertAt), newLine);
  } else {
    // A missing section goes at the end, after one blank line unless the file already ends with
    // one.
    if (!file.Lines.empty() && !Trim(file.Lines.back()).empty()) file.Lines.emplace_back();
    file.Lines.push_back("[" + std::string(Section) + "]");
    file.Lines.push_back(newLine);
  }

  std::string text;
  for (std::size_t i = 0; i < file.Lines.size(); ++i) {
    text += file.Lines[i];
    // Every line but the last ends with Eol. The last keeps the old file's state, and a new file
    // always ends with one.
    if (i + 1 < file.Lines.size() || file.EndsWithEol || !file.Exists) text += file.Eol;
  }

  // On failure the old file is left as it was and the reason is in FLastError.
  return ReplaceWhole(FFileName, text, &FLastError);
}
