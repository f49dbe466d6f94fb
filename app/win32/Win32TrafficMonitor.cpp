/*
 * Runs the traffic monitor as a top-level window. Create registers the class and makes the window,
 * its read-only log edit and two buttons. WindowProc reaches the object through the pointer stored
 * at WM_NCCREATE and routes resizing and button clicks to Layout, Save and Clear. FLines is the
 * record of what is shown, capped at kMaxLines. AddLine appends to the edit one line at a time and
 * rebuilds the whole text through ShowLines only when the oldest line is dropped. Toggle places
 * the window once, on its first showing, and TakeKey hides it from the main window's message loop.
 */
#include "Win32TrafficMonitor.h"

#include <commdlg.h>

#include <cstdio>

#include "MonitorPlacement.h"
#include "Win32Text.h"

namespace {

constexpr wchar_t kClassName[] = L"TTrafficMonitor";
constexpr int kIdSave = 101;
constexpr int kIdClear = 102;

// TScreenRect holds left, top, width and height, while RECT holds edges: {10, 20, 110, 70} becomes
// {10, 20, 100, 50}.
TScreenRect ScreenRect(const RECT& Rect) {
  return {Rect.left, Rect.top, Rect.right - Rect.left, Rect.bottom - Rect.top};
}

}  // namespace

bool TWin32TrafficMonitor::Create(HINSTANCE Instance, HFONT Font, int Dpi) {
  FDpi = Dpi;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = Instance;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hIcon = LoadIconW(Instance, MAKEINTRESOURCEW(1));
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);
  // The this pointer, passed as the creation parameter, is what WindowProc stores at WM_NCCREATE.
  // Without WS_VISIBLE the window starts hidden.
  FWindow = CreateWindowExW(0, kClassName, L"Монитор обмена", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                            MulDiv(760, Dpi, 96), MulDiv(420, Dpi, 96), nullptr, nullptr, Instance, this);
  if (FWindow == nullptr) return false;
  FMono = CreateFontW(-MulDiv(12, Dpi, 96), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                      OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN,
                      L"Courier New");
  // One attempt a line, however long: the view scrolls sideways.
  constexpr DWORD kLogStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL |
                              ES_AUTOHSCROLL | ES_READONLY;
  // The log starts at 10 by 10; the Layout call at the end of Create gives it its real size.
  FLog = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", kLogStyle, 0, 0, 10, 10, FWindow, nullptr, Instance, nullptr);
  SendMessageW(FLog, WM_SETFONT, reinterpret_cast<WPARAM>(FMono), FALSE);
  // A limit of zero raises the edit's text limit to its maximum, so kMaxLines lines of any length
  // fit.
  SendMessageW(FLog, EM_SETLIMITTEXT, 0, 0);
  FSave = CreateWindowExW(0, L"BUTTON", L"Сохранить…", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 10,
                          10, FWindow, reinterpret_cast<HMENU>(kIdSave), Instance, nullptr);
  FClear = CreateWindowExW(0, L"BUTTON", L"Очистить", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 10,
                           10, FWindow, reinterpret_cast<HMENU>(kIdClear), Instance, nullptr);
  SendMessageW(FSave, WM_SETFONT, reinterpret_cast<WPARAM>(Font), FALSE);
  SendMessageW(FClear, WM_SETFONT, reinterpret_cast<WPARAM>(Font), FALSE);
  Layout();
  return true;
}

void TWin32TrafficMonitor::Destroy() {
  if (FWindow != nullptr) DestroyWindow(FWindow);
  FWindow = nullptr;
  if (FMono != nullptr) DeleteObject(FMono);
  FMono = nullptr;
}

void TWin32TrafficMonitor::Layout() {
  RECT r;
  GetClientRect(FWindow, &r);
  // Sizes are in 96-dpi pixels scaled by FDpi. At 144 dpi the margin 6 becomes 9 and the buttons
  // become 135 by 38, since MulDiv rounds 37.5 up.
  const int margin = MulDiv(6, FDpi, 96);
  const int bw = MulDiv(90, FDpi, 96);
  const int bh = MulDiv(25, FDpi, 96);
  // The log fills the client area above the button row: its height is the client height less three
  // margins and one button height.
  MoveWindow(FLog, margin, margin, r.right - 2 * margin, r.bottom - 3 * margin - bh, TRUE);
  MoveWindow(FClear, r.right - margin - bw, r.bottom - margin - bh, bw, bh, TRUE);
  // Save sits one button and one margin to the left of Clear: its left edge is right -
  // 2*(margin+bw).
  MoveWindow(FSave, r.right - 2 * (margin + bw), r.bottom - margin - bh, bw, bh, TRUE);
}

void TWin32TrafficMonitor::AddLine(const std::string& Utf8Line) {
  FLines.push_back(WideText(Utf8Line));
  // Once there are more than kMaxLines lines, the oldest goes and the whole text is rebuilt,
  // because the edit's first line must go with it.
  if (FLines.size() > kMaxLines) {
    FLines.pop_front();
    return ShowLines();
  }
  // Before Create, FLog is null; lines still collect in FLines, and ShowLines shows them later.
  if (FLog == nullptr) return;
  // At the end the view follows new lines.
  const std::wstring text = (FLines.size() > 1 ? L"\r\n" : L"") + FLines.back();
  // The new line is preceded by CRLF unless it is the only line, which matches ShowLines' join.
  // Putting the caret at the text's length makes EM_REPLACESEL append rather than replace anything
  // the user has selected.
  const int end = GetWindowTextLengthW(FLog);
  SendMessageW(FLog, EM_SETSEL, end, end);
  SendMessageW(FLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  // The caret to the new line's beginning, so that the view shows the lines'
  // beginnings (time, attempt, outcome) rather than a long reply's end.
  const LRESULT last = SendMessageW(FLog, EM_GETLINECOUNT, 0, 0) - 1;
  // EM_LINEINDEX gives the character offset at which the last line starts. The edit lines it
  // counts are the edit's own lines, and with ES_AUTOHSCROLL each text line is one of them.
  const LRESULT begin = SendMessageW(FLog, EM_LINEINDEX, static_cast<WPARAM>(last), 0);
  SendMessageW(FLog, EM_SETSEL, static_cast<WPARAM>(begin), begin);
  SendMessageW(FLog, EM_SCROLLCARET, 0, 0);
}

void TWin32TrafficMonitor::ShowLines() {
  if (FLog == nullptr) return;
  std::wstring text;
  for (const std::wstring& line : FLines) {
    if (!text.empty()) text += L"\r\n";
    text += line;
  }
  SetWindowTextW(FLog, text.c_str());
  // SetWindowTextW leaves the view at the top; scrolling by the line count brings the last line
  // into view.
  SendMessageW(FLog, EM_LINESCROLL, 0, static_cast<LPARAM>(FLines.size()));
}

void TWin32TrafficMonitor::Toggle(HWND Owner, HWND DataLog) {
  if (FWindow == nullptr) return;
  if (IsWindowVisible(FWindow)) {
    ShowWindow(FWindow, SW_HIDE);
    return;
  }
  // FPlaced is set on the first showing only; later showings keep wherever the user left the
  // window.
  if (!FPlaced) {
    // The first time: in the work area of the screen the window is on,
    // clear of the window (frames included), else over its data log only.
    FPlaced = true;
    RECT owner{}, log{}, mine{};
    GetWindowRect(Owner, &owner);
    GetWindowRect(DataLog, &log);
    GetWindowRect(FWindow, &mine);
    MONITORINFO screen{};
    screen.cbSize = sizeof screen;
    // If the monitor's information cannot be had, the work area of the primary screen from
    // SystemParametersInfoW is used instead.
    if (!GetMonitorInfoW(MonitorFromWindow(Owner, MONITOR_DEFAULTTONEAREST), &screen))
      SystemParametersInfoW(SPI_GETWORKAREA, 0, &screen.rcWork, 0);
    // The monitor's current outer size, frames included, comes from GetWindowRect, as do the
    // owner's and the data log's screen rectangles.
    const TScreenRect place = PlaceMonitorBeside(ScreenRect(owner), ScreenRect(log), mine.right - mine.left,
                                                 mine.bottom - mine.top, ScreenRect(screen.rcWork));
    SetWindowPos(FWindow, nullptr, place.Left, place.Top, place.Width, place.Height, SWP_NOZORDER);
  }
  ShowWindow(FWindow, SW_SHOWNORMAL);
  SetForegroundWindow(FWindow);
}

bool TWin32TrafficMonitor::TakeKey(const MSG& Message) {
  // Only a key-down of F12 or Esc is taken, and only when the key's window is the monitor or a
  // window inside it. Anything else goes on to normal dispatch.
  if (Message.message != WM_KEYDOWN || (Message.wParam != VK_F12 && Message.wParam != VK_ESCAPE)) return false;
  if (Message.hwnd != FWindow && GetAncestor(Message.hwnd, GA_ROOT) != FWindow) return false;
  ShowWindow(FWindow, SW_HIDE);
  return true;
}

void TWin32TrafficMonitor::Save() {
  // The buffer holds the suggested name and receives the chosen path; MAX_PATH bounds both.
  wchar_t file[MAX_PATH] = L"modbus-test-traffic.txt";
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = FWindow;
  ofn.lpstrFilter = L"Text (*.txt)\0*.txt\0All files\0*.*\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrDefExt = L"txt";
  ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
  if (!GetSaveFileNameW(&ofn)) return;
  std::string text;
  // Each line is written as UTF-8 followed by CRLF, the last line included. Opening with "wb"
  // writes these bytes unchanged.
  for (const std::wstring& line : FLines) text += Utf8Text(line) + "\r\n";
  FILE* f = _wfopen(file, L"wb");
  const bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // A failing fclose also counts, since buffered data is written on close; setting f to null marks
  // that failure for the check below.
  if (f != nullptr && std::fclose(f) != 0) f = nullptr;
  if (!ok || f == nullptr) {
    MessageBoxW(FWindow, (std::wstring(L"Не удалось сохранить файл ") + file).c_str(), L"Монитор обмена",
                MB_OK | MB_ICONERROR);
  }
}

void TWin32TrafficMonitor::Clear() {
  FLines.clear();
  // FLines and the edit are emptied together, so AddLine's rule for when to add a separator stays
  // in step with the text.
  SetWindowTextW(FLog, L"");
}

LRESULT CALLBACK TWin32TrafficMonitor::WindowProc(HWND Window, UINT Message, WPARAM W, LPARAM L) {
  // WM_NCCREATE is the first message that carries the creation parameters; messages that come
  // before it find a null pointer, which is why the cases below check self.
  if (Message == WM_NCCREATE) {
    SetWindowLongPtrW(Window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(L)->lpCreateParams));
  }
  auto* self = reinterpret_cast<TWin32TrafficMonitor*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
  switch (Message) {
    case WM_SIZE:
      // WM_SIZE can arrive inside CreateWindowExW, before FLog exists; the check skips Layout in
      // that case.
      if (self != nullptr && self->FLog != nullptr) self->Layout();
      return 0;
    case WM_COMMAND:
      // The control id of a button click is in the low word of wParam: kIdSave or kIdClear.
      if (self != nullptr && LOWORD(W) == kIdSave) self->Save();
      if (self != nullptr && LOWORD(W) == kIdClear) self->Clear();
      return 0;
    case WM_CLOSE:
      // A tool window: closing hides it.
      ShowWindow(Window, SW_HIDE);
      return 0;
    default: return DefWindowProcW(Window, Message, W, L);
  }
}
