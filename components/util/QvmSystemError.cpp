/*
 * Looks up the system's message for an error code and trims it. On Windows, FormatMessageW
 * allocates a wide text, which is measured, converted to UTF-8 and freed; elsewhere strerror
 * supplies it. Trailing line breaks, blanks and periods are cut, and an empty result becomes
 * "system error N".
 */
#include "QvmSystemError.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstring>
#endif

std::string QvmSystemErrorText(unsigned long code) {
  std::string text;
#ifdef _WIN32
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n > 0 && buf != nullptr) {
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (len > 0) {
      text.resize(static_cast<std::size_t>(len));
      ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    }
  }
  if (buf != nullptr) ::LocalFree(buf);
#else
  text = std::strerror(static_cast<int>(code));
#endif
  // For example, "Access is denied.\r\n" ends as "Access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}
