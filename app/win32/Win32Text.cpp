/*
 * Converts between UTF-8 and UTF-16 in two calls each: the first, with no buffer, measures the
 * result, and the second fills a string of exactly that size. Empty input returns an empty string
 * without calling the API.
 */
#include "Win32Text.h"

#include <windows.h>

std::wstring WideText(std::string_view Utf8) {
  if (Utf8.empty()) return std::wstring();
  const int size = MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), out.data(), size);
  return out;
}

std::string Utf8Text(std::wstring_view Wide) {
  if (Wide.empty()) return std::string();
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, Wide.data(), static_cast<int>(Wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Wide.data(), static_cast<int>(Wide.size()), out.data(), size, nullptr, nullptr);
  return out;
}
