// UTF-8 and UTF-16 for the Win32 window: the form logic speaks UTF-8, the
// window's W functions UTF-16, whatever the system's ANSI code page.
#pragma once

#include <string>
#include <string_view>

std::wstring WideText(std::string_view Utf8);
std::string Utf8Text(std::wstring_view Wide);
