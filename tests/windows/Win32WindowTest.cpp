// The Win32 window modbus-test.exe driven as a user would, from another
// process: found by its title, its controls by caption or class, read with
// WM_GETTEXT, clicked with BM_CLICK, lists chosen with CB_SETCURSEL (and the
// change notice a user's choice sends), the status line double-clicked. The
// instrument simulator runs on COM QVM_TEST_SIM_COM (window_under_wine.py);
// the data log lines the Linux command-line tool printed for the same
// commands come in the file QVM_TEST_EXPECTED ("[name]" then its lines).
#include <windows.h>

#include <psapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// The first call only measures the UTF-8 text in UTF-16 units. The second call fills a buffer of
// exactly that length, so no terminating zero is added.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// This uses the same two-call pattern as Wide: the first call measures the length in bytes, and
// the second call converts.
std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A Linux path as wine sees it (drive Z: is the root).
std::wstring WinePath(const std::string& unixPath) {
  // A path such as /tmp/a.txt becomes Z:\tmp\a.txt.
  std::wstring p = L"Z:" + Wide(unixPath);
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  return p;
}

// Sections "[name]" with their lines.
std::map<std::string, std::vector<std::string>> ReadExpected() {
  std::map<std::string, std::vector<std::string>> out;
  // A missing or unreadable file leaves the stream failed, and the map comes back empty.
  std::ifstream in(std::filesystem::path(WinePath(Env("QVM_TEST_EXPECTED"))));
  std::string line, section;
  while (std::getline(in, line)) {
    // Lines may end in CRLF, and the CR is dropped so that comparisons with window text don't see
    // it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A header needs at least one character between the brackets, so "[]" is read as an ordinary
    // line.
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      // Creates the section even when it has no lines, so an empty section still appears in the
      // map.
      out[section];
    } else if (!section.empty()) {
      out[section].push_back(line);
    }
  }
  return out;
}

std::wstring Text(HWND w) {
  wchar_t buffer[8192] = L"";
  // WM_GETTEXT returns the count copied without the terminating zero. Text longer than 8191
  // characters is cut at that length.
  const LRESULT n = SendMessageW(w, WM_GETTEXT, std::size(buffer), reinterpret_cast<LPARAM>(buffer));
  return std::wstring(buffer, static_cast<std::size_t>(n));
}

std::wstring ClassOf(HWND w) {
  wchar_t name[64] = L"";
  GetClassNameW(w, name, 64);
  return name;
}

// Splits on LF and drops CR. The last piece is always kept: "a\r\nb" gives {"a","b"}, text ending
// in a newline adds a trailing "", and empty text gives {""}.
std::vector<std::string> Lines(const std::wstring& text) {
  std::vector<std::string> out;
  std::string s = Utf8(text), line;
  for (char c : s) {
    if (c == '\r') continue;
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  out.push_back(line);
  return out;
}

// done is checked before the first sleep, so a condition that already holds returns at once.
// Otherwise it is polled every 20 ms until the deadline, and false means it never held in time.
bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The controls below Parent, in their order.
std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> out;
  // GW_HWNDNEXT walks the siblings in z-order and covers direct children only. Grandchildren are
  // reached through In and Captioned.
  for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) out.push_back(c);
  return out;
}

// The window program in a folder of its own with its settings file.
class Win32WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id and tick count make the folder name unique, so parallel or repeated runs
    // never share a settings file.
    Dir = std::wstring(temp) + L"qvm-window-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(GetTickCount64());
    // QVM_TEST_IN_PLACE: the program where it is (an installed copy).
    InPlace = !Env("QVM_TEST_IN_PLACE").empty();
    if (InPlace) {
      Exe = WinePath(Env("QVM_TEST_WINDOW_EXE"));
      // For an installed copy, Dir becomes the executable's own folder, and the settings file is
      // written and later deleted there.
      Dir = Exe.substr(0, Exe.find_last_of(L'\\'));
    } else {
      ASSERT_TRUE(CreateDirectoryW(Dir.c_str(), nullptr));
      Exe = Dir + L"\\modbus-test.exe";
      ASSERT_TRUE(CopyFileW(WinePath(Env("QVM_TEST_WINDOW_EXE")).c_str(), Exe.c_str(), FALSE));
    }
    Com = std::atoi(Env("QVM_TEST_SIM_COM").c_str());
    ASSERT_GT(Com, 0);
    // The settings file is written before Start, so the program reads the simulator's COM port at
    // startup.
    WriteIni("[Signature]\r\nPort=" + std::to_string(Com) + "\r\nBaud=2\r\nNetAddr=1\r\n");
    Start();
  }

  void TearDown() override {
    if (Process.hProcess != nullptr) {
      // Main is nullptr after CloseDuringACommand, which has already closed the program. The wait
      // then returns at once.
      if (Main != nullptr && IsWindow(Main)) PostMessageW(Main, WM_CLOSE, 0, 0);
      if (WaitForSingleObject(Process.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(Process.hProcess, 1);
      CloseHandle(Process.hProcess);
      CloseHandle(Process.hThread);
    }
    // The settings file is removed even for an installed copy. The executable and the folder are
    // removed only when they were copied.
    DeleteFileW((Dir + L"\\modbus-test.ini").c_str());
    if (InPlace) return;
    DeleteFileW(Exe.c_str());
    RemoveDirectoryW(Dir.c_str());
  }

  void WriteIni(const std::string& text) {
    std::ofstream(std::filesystem::path(Dir + L"\\modbus-test.ini"), std::ios::binary) << text;
  }
  std::string ReadIni() {
    std::ifstream in(std::filesystem::path(Dir + L"\\modbus-test.ini"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void Start() {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    // CreateProcessW may modify its command line, so it gets a writable std::wstring buffer rather
    // than a literal.
    std::wstring cmd = L"\"" + Exe + L"\"";
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(CreateProcessW(Exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, Dir.c_str(), &si,
                               &Process));
    ASSERT_TRUE(WaitFor([&] {
      // Matching on class and title alone could find another instance. The process id and
      // visibility checks accept only this process's window once it is shown.
      Main = FindWindowW(L"TIDMainFrm", L"Modbus test");
      DWORD pid = 0;
      if (Main != nullptr) GetWindowThreadProcessId(Main, &pid);
      return Main != nullptr && pid == Process.dwProcessId && IsWindowVisible(Main);
    }));
    StartMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    Status = nullptr;
    for (HWND c : Children(Main)) {
      // The status line is taken to be the first Static child in z-order.
      if (_wcsicmp(ClassOf(c).c_str(), L"Static") == 0 && Status == nullptr) Status = c;
    }
    ASSERT_NE(Status, nullptr);
    // The status text must start with "Готов к работе:" before a test may start.
    ASSERT_TRUE(WaitFor([&] { return Utf8(Text(Status)).rfind("Готов к работе:", 0) == 0; }));
  }

  HWND Group(const wchar_t* caption) {
    for (HWND c : Children(Main)) {
      // Group boxes have the Button class, so the caption, including its leading and trailing
      // spaces, tells them apart from other buttons.
      if (_wcsicmp(ClassOf(c).c_str(), L"Button") == 0 && Text(c) == caption) return c;
    }
    return nullptr;
  }
  // The nth control of a class in a group, or the one with a caption.
  HWND In(const wchar_t* group, const wchar_t* cls, int nth = 0) {
    for (HWND c : Children(Group(group))) {
      // nth is decremented only on a class match, so nth = 1 is the second Edit in the group,
      // whatever other controls lie between.
      if (_wcsicmp(ClassOf(c).c_str(), cls) == 0 && nth-- == 0) return c;
    }
    return nullptr;
  }
  HWND Captioned(const wchar_t* group, const wchar_t* caption) {
    for (HWND c : Children(Group(group))) {
      if (Text(c) == caption) return c;
    }
    return nullptr;
  }
  HWND DataLog() { return In(L" Данные ", L"Edit", 0); }
  // The traffic monitor of the program under test, once it exists.
  HWND Monitor() {
    HWND monitor = FindWindowW(L"TTrafficMonitor", L"Монитор обмена");
    DWORD pid = 0;
    if (monitor != nullptr) GetWindowThreadProcessId(monitor, &pid);
    return pid == Process.dwProcessId ? monitor : nullptr;
  }
  HWND Request() { return In(L" Данные ", L"Edit", 1); }
  std::vector<std::string> Log() { return Lines(Text(DataLog())); }
  // The Linux tool's output: the data log, then the request field's text.
  std::vector<std::string> ExpectedLog(const std::string& name) {
    // operator[] yields an empty list for a section absent from the file, and that empty list then
    // fails the comparison.
    std::vector<std::string> lines = Expected[name];
    // The last line of each section is the request field's text, so it is left out of the log.
    if (!lines.empty()) lines.pop_back();
    return lines;
  }
  std::string ExpectedRequest(const std::string& name) {
    return Expected[name].empty() ? std::string() : Expected[name].back();
  }
  std::string StatusText() { return Utf8(Text(Status)); }

  // A click on a command button; the command has ended when it returns.
  void Click(const wchar_t* caption) {
    HWND button = Captioned(L" Тесты ", caption);
    ASSERT_NE(button, nullptr) << Utf8(caption);
    // SendMessageW returns once the click handler has run. The command has ended when the button
    // is enabled again. A button that is never disabled ends the wait at once.
    SendMessageW(button, BM_CLICK, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(button) != FALSE; }));
  }
  void SetField(HWND field, const std::wstring& text) {
    SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  // Chooses an item as a user would: the selection and its change notice.
  void Choose(HWND list, int index) {
    // CB_SETCURSEL sends no CBN_SELCHANGE, so the notice a user's choice would raise is sent to
    // the parent by hand with the control's id.
    SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    SendMessageW(GetParent(list), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(list), CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(list));
  }
  std::string PortName() { return "COM" + std::to_string(Com); }

  std::wstring Dir, Exe;
  bool InPlace = false;
  int Com = 0;
  PROCESS_INFORMATION Process{};
  HWND Main = nullptr;
  HWND Status = nullptr;
  double StartMs = 0;
  // Each test's fixture reads the expected file again when it is constructed.
  std::map<std::string, std::vector<std::string>> Expected = ReadExpected();
};

TEST_F(Win32WindowTest, TheFormAsShipped) {
  RECT client;
  GetClientRect(Main, &client);
  const int dpi = GetDeviceCaps(GetDC(nullptr), LOGPIXELSY);
  // The client size is scaled from 96 dpi: at 144 dpi, 770 × 144 / 96 = 1155 and 414 gives 621.
  EXPECT_EQ(client.right, MulDiv(770, dpi, 96));
  EXPECT_EQ(client.bottom, MulDiv(414, dpi, 96));
  EXPECT_EQ(StatusText(), "Готов к работе:   " + PortName() + ", 57600 bps");
  for (const wchar_t* group : {L" Соединение ", L" Тесты ", L" Данные "}) {
    EXPECT_TRUE(IsWindowVisible(Group(group))) << Utf8(group);
  }
  EXPECT_FALSE(IsWindowVisible(Group(L" Управление дозатором ")));
  EXPECT_FALSE(IsWindowVisible(Group(L" Информация ")));
  HWND port = In(L" Соединение ", L"ComboBox", 0);
  EXPECT_EQ(SendMessageW(port, CB_GETCOUNT, 0, 0), 16);
  EXPECT_EQ(SendMessageW(In(L" Тесты ", L"ComboBox", 0), CB_GETCOUNT, 0, 0), 34);
  EXPECT_FALSE(IsWindowEnabled(Captioned(L" Соединение ", L"Протокол ВЕЛОРИТ (ЗОР/МИРТА, ДАЛ 15.33)")));
  const LONG style = GetWindowLongW(Main, GWL_STYLE);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME);
  std::printf("window shown %.0f ms after the start\n", StartMs);
}

TEST_F(Win32WindowTest, Identification) {
  Click(L"Идентификация устройства (команда 17)");
  EXPECT_EQ(Log(), ExpectedLog("identification"));
  EXPECT_EQ(Utf8(Text(Request())), ExpectedRequest("identification"));
  // The request is compared both with the Linux tool's section and with a literal, so both sources
  // must agree.
  EXPECT_EQ(Utf8(Text(Request())), "01 11 C0 2C ");
  EXPECT_EQ(StatusText(), "Закрытие порта " + PortName());
}

TEST_F(Win32WindowTest, RegisterReadWithLongAndFloat) {
  SetField(In(L" Тесты ", L"Edit", 0), L"100");
  SetField(In(L" Тесты ", L"Edit", 1), L"2");
  // These clicks are synchronous, so the L and F options are set before the read starts.
  SendMessageW(Captioned(L" Тесты ", L"L"), BM_CLICK, 0, 0);
  SendMessageW(Captioned(L" Тесты ", L"F"), BM_CLICK, 0, 0);
  Click(L"Чтение регистров (команда 16)");
  EXPECT_EQ(Log(), ExpectedLog("read"));
  EXPECT_EQ(Utf8(Text(Request())), ExpectedRequest("read"));
  EXPECT_EQ(Utf8(Text(Request())), "01 03 00 64 00 02 85 D4 ");
}

TEST_F(Win32WindowTest, Integrator) {
  Choose(In(L" Тесты ", L"ComboBox", 0), 12);
  Click(L"Чтение интеграторов (команда 16 ***)");
  EXPECT_EQ(Log(), ExpectedLog("integrator"));
  EXPECT_EQ(Utf8(Text(Request())), ExpectedRequest("integrator"));
}

TEST_F(Win32WindowTest, ArchiveBlock) {
  SetField(In(L" Тесты ", L"Edit", 2), L"3");
  Click(L"Чтение архива (команда 65)");
  EXPECT_EQ(Log(), ExpectedLog("archive"));
  EXPECT_EQ(Utf8(Text(Request())), ExpectedRequest("archive"));
}

TEST_F(Win32WindowTest, SilentAddress) {
  Click(L"Идентификация устройства (команда 17)");
  // The identification first fills the request field, so the check below can see whether the
  // failed read changed it.
  const std::wstring request = Text(Request());
  SetField(In(L" Соединение ", L"Edit", 0), L"9");
  Click(L"Чтение регистров (команда 16)");
  EXPECT_EQ(Log(), (std::vector<std::string>{"Failed", "ErrCode=2"}));
  // A read that gets no answer must leave the previous request in the field.
  EXPECT_EQ(Text(Request()), request);
  EXPECT_EQ(StatusText(), "Закрытие порта " + PortName());
}

// The traffic monitor gets the form's Russian lines, the outcome first.
TEST_F(Win32WindowTest, TrafficMonitorSpeaksRussian) {
  SetField(In(L" Соединение ", L"Edit", 0), L"9");
  Click(L"Чтение регистров (команда 16)");
  HWND monitor = nullptr;
  // No F12 is sent here: the failed read itself is expected to bring up the monitor.
  ASSERT_TRUE(WaitFor([&] { return (monitor = Monitor()) != nullptr; }));
  HWND log = FindWindowExW(monitor, nullptr, L"EDIT", nullptr);
  ASSERT_NE(log, nullptr);
  const std::vector<std::string> lines = Lines(Text(log));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" #1/"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" < [тайм-аут: нет ответа за "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" мс] (нет)"), std::string::npos) << lines[1];
}

// F12 opens the monitor where the window stays in sight: clear of the
// window, or, with no room beside it, over its data log alone; within the
// screen's work area either way.
TEST_F(Win32WindowTest, TrafficMonitorOpensBesideTheWindow) {
  // The message is posted so the test does not wait on the program's key handler, and the next
  // wait polls for the result.
  PostMessageW(DataLog(), WM_KEYDOWN, VK_F12, 0);
  HWND monitor = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (monitor = Monitor()) != nullptr && IsWindowVisible(monitor); }));
  RECT window, log, placed, overlap;
  GetWindowRect(Main, &window);
  GetWindowRect(Group(L" Данные "), &log);
  GetWindowRect(monitor, &placed);
  const auto text = [](const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " - " + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
  };
  const auto within = [](const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
  };
  // The placement passes if it does not overlap the window at all, or if it lies wholly inside the
  // data group box.
  EXPECT_TRUE(!IntersectRect(&overlap, &window, &placed) || within(placed, log))
      << "monitor " << text(placed) << ", window " << text(window) << ", data log " << text(log);
  MONITORINFO screen{};
  screen.cbSize = sizeof screen;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(Main, MONITOR_DEFAULTTONEAREST), &screen));
  EXPECT_TRUE(within(placed, screen.rcWork)) << "monitor " << text(placed) << ", work area " << text(screen.rcWork);
  EXPECT_GT(placed.right - placed.left, 0);
  EXPECT_GT(placed.bottom - placed.top, 0);
}

TEST_F(Win32WindowTest, StampOnADoubleClick) {
  SetField(In(L" Соединение ", L"Edit", 0), L"2");
  SendMessageW(Status, WM_LBUTTONDBLCLK, MK_LBUTTON, 0);
  // The status leaving its "Готов" prefix means the double-click has produced a new text.
  ASSERT_TRUE(WaitFor([&] { return StatusText().rfind("Готов", 0) != 0; }));
  // The stamp section must have exactly two lines. Only the first one is compared with the status
  // line.
  ASSERT_EQ(Expected["stamp"].size(), 2u);
  EXPECT_EQ(StatusText(), Expected["stamp"][0]);
}

TEST_F(Win32WindowTest, PortChoiceWrittenToTheSettingsFile) {
  Choose(In(L" Соединение ", L"ComboBox", 0), 6);
  // Combo index 6 is stored as Port=7. The other keys must stay as SetUp wrote them.
  EXPECT_EQ(ReadIni(), "[Signature]\r\nPort=7\r\nBaud=2\r\nNetAddr=1\r\n");
}

TEST_F(Win32WindowTest, CloseDuringACommand) {
  SetField(In(L" Соединение ", L"Edit", 0), L"9");
  HWND button = Captioned(L" Тесты ", L"Чтение регистров (команда 16)");
  // The click is posted rather than sent so the test is not held while the command runs and can
  // see the button disabled.
  PostMessageW(button, BM_CLICK, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return !IsWindowEnabled(button); }));
  const auto asked = std::chrono::steady_clock::now();
  PostMessageW(Main, WM_CLOSE, 0, 0);
  // The close is asked while the read is still waiting on silent address 9. The process must then
  // exit within 10 s.
  ASSERT_EQ(WaitForSingleObject(Process.hProcess, 10000), WAIT_OBJECT_0);
  // The code starts at 1 so that a failed GetExitCodeProcess also fails the check.
  DWORD code = 1;
  GetExitCodeProcess(Process.hProcess, &code);
  EXPECT_EQ(code, 0u);
  std::printf("closed %.0f ms after the close was asked\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
  // Clearing Main keeps TearDown from posting WM_CLOSE to a window that is already gone.
  Main = nullptr;
}

// With QVM_TEST_SCREENSHOT set: the window as it shows after a register
// read, as a bitmap file there (a Linux path).
TEST_F(Win32WindowTest, Screenshot) {
  const std::string path = Env("QVM_TEST_SCREENSHOT");
  if (path.empty()) GTEST_SKIP() << "no QVM_TEST_SCREENSHOT";
  SetField(In(L" Тесты ", L"Edit", 1), L"8");
  SendMessageW(Captioned(L" Тесты ", L"L"), BM_CLICK, 0, 0);
  Click(L"Чтение регистров (команда 16)");
  // BitBlt copies whatever is on screen at the window's rectangle, so the window is brought
  // forward and repainted first.
  SetForegroundWindow(Main);
  RedrawWindow(Main, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the picture only, nothing is asserted on it
  RECT r;
  GetWindowRect(Main, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = w;
  // A positive height makes the DIB bottom-up, which is the row order a BMP file stores.
  bi.bmiHeader.biHeight = h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  SelectObject(memory, old);
  // Each 24-bit row is padded to a multiple of four bytes: a width of 101 gives 303 bytes, rounded
  // up to 304.
  const std::size_t stride = (static_cast<std::size_t>(w) * 3 + 3) & ~std::size_t{3};
  BITMAPFILEHEADER fh{};
  // 0x4D42 is the bitmap file signature that opens every BMP header.
  fh.bfType = 0x4D42;
  // The pixels follow the two headers directly, with no colour table, since 24-bit images have
  // none.
  fh.bfOffBits = sizeof(fh) + sizeof(bi.bmiHeader);
  fh.bfSize = static_cast<DWORD>(fh.bfOffBits + stride * static_cast<std::size_t>(h));
  std::ofstream out(std::filesystem::path(WinePath(path)), std::ios::binary);
  out.write(reinterpret_cast<const char*>(&fh), sizeof(fh));
  out.write(reinterpret_cast<const char*>(&bi.bmiHeader), sizeof(bi.bmiHeader));
  out.write(static_cast<const char*>(bits), static_cast<std::streamsize>(stride * static_cast<std::size_t>(h)));
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  EXPECT_TRUE(out.good());
}

// With QVM_TEST_SOAK set: the window's memory after the start and after 300
// register reads, printed (a figure, not a check).
TEST_F(Win32WindowTest, MemoryOver300Commands) {
  if (Env("QVM_TEST_SOAK").empty()) GTEST_SKIP() << "no QVM_TEST_SOAK";
  const auto workingSet = [&] {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(Process.hProcess, &counters, sizeof(counters));
    // The working set is reported in KiB.
    return static_cast<double>(counters.WorkingSetSize) / 1024.0;
  };
  const double atStart = workingSet();
  SetField(In(L" Тесты ", L"Edit", 1), L"8");
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    Click(L"Чтение регистров (команда 16)");
    // A reading after 10 commands separates warm-up growth from growth over the remaining reads.
    if (i == 9) std::printf("after 10 commands: %.0f KiB\n", workingSet());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Only the last read's log is checked, and its first line must be "OK".
  EXPECT_EQ(Log().front(), "OK");
  std::printf("working set after the start %.0f KiB, after 300 register reads %.0f KiB (%.1f s, %.1f ms a command)\n",
              atStart, workingSet(), seconds, seconds * 1000 / 300);
}

}  // namespace
