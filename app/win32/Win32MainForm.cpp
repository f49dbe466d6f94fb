/*
 * Builds the program's main window with plain Win32 and common controls, and acts as the view that
 * TModbusTestForm reads and writes through TFormControl ids. Create registers the class, makes the
 * window, the monitor and every control, then gives the settings path to the form. Each control is
 * recorded in FControls, and spin fields also in FSpins. Run then pumps messages through Dispatch,
 * and Handle routes control notifications back to the form by id arithmetic on kFormIdBase and
 * kIdSpinArrows. A worker thread reaches the window only through Post and WakeFromWorker; their
 * queued tasks run on the window's thread in RunPosted, while WaitForWorker keeps the window
 * responsive until the worker signals.
 */
#include "Win32MainForm.h"

#include <commctrl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "CorrectionCommands.h"
#include "IntegratorTable.h"
#include "QvmPortMap.h"
#include "QvmText.h"
#include "Win32System.h"
#include "Win32Text.h"
#include "qvmModBusRegisters.h"
#include "qvmModbusFrame.h"

namespace {

// The class name used by both RegisterClassExW and CreateWindowExW; RegisterClassExW returns 0 if
// the class is already registered in this process, and Create then fails.
constexpr wchar_t kClassName[] = L"TIDMainFrm";
// A task posted to the window's thread (or the worker's wake-up).
constexpr UINT kWmPosted = WM_APP + 1;
// Control ids: the form's controls after kFormIdBase, in the order of TFormControl.
constexpr int kFormIdBase = 1000;
// Ids of the hidden buttons, the status line, the address edit and the information memo. They all
// sit below kFormIdBase, so Handle never takes them for form controls.
constexpr int kIdBRead = 900;
constexpr int kIdBWriteSec = 901;
constexpr int kIdBReadSec = 902;
constexpr int kIdStatus = 903;
constexpr int kIdEdit1 = 904;
constexpr int kIdMemo = 905;
// A spin field's up-down gets kIdSpinArrows + FormId(control), for example 2000 + 1000 + n.
// WM_NOTIFY subtracts both bases to get n back, and the EN_KILLFOCUS and BN_CLICKED tests treat
// only ids from 1000 up to below 2000 as form ids.
constexpr int kIdSpinArrows = 2000;  // + the field's id

// Control number n gets child id 1000 + n; Handle reverses this with id - kFormIdBase.
int FormId(TFormControl Control) { return kFormIdBase + static_cast<int>(Control); }

// Group boxes pass their children's notifications to the window.
LRESULT CALLBACK GroupProc(HWND Window, UINT Message, WPARAM W, LPARAM L, UINT_PTR, DWORD_PTR) {
  // Installed by PlaceGroup on every group box. The controls are children of the group, so their
  // commands, notifications and colour requests reach the group first; they are forwarded to the
  // top-level window so that Handle sees them.
  switch (Message) {
    case WM_ERASEBKGND: {
      // A group box paints only its frame; the face under its controls is its own.
      RECT r;
      GetClientRect(Window, &r);
      // The whole client area is filled with the button face so the group's inside matches the
      // window. Returning 1 tells the system the background is already erased.
      FillRect(reinterpret_cast<HDC>(W), &r, GetSysColorBrush(COLOR_BTNFACE));
      return 1;
    }
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORLISTBOX:
    case WM_VSCROLL:
      // GA_ROOT finds the main window however deeply the group is nested. SendMessageW hands the
      // window's answer, such as a brush, back to the child that asked.
      return SendMessageW(GetAncestor(Window, GA_ROOT), Message, W, L);
    default: return DefSubclassProc(Window, Message, W, L);
  }
}

// Allocates the length plus one for the terminator that GetWindowTextW writes, then trims to the
// count it reports, so an empty control gives an empty string.
std::wstring WindowText(HWND Window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(Window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(Window, text.data(), static_cast<int>(text.size()))));
  return text;
}

}  // namespace

TWin32MainFrm::TWin32MainFrm() = default;

// The form is reset first so it can no longer call into the controls. The monitor, the window and
// then the fonts the controls used go next. FWindow is already null if WM_DESTROY has run.
TWin32MainFrm::~TWin32MainFrm() {
  FForm.reset();
  FMonitor.Destroy();
  if (FWindow != nullptr) DestroyWindow(FWindow);
  if (FFont != nullptr) DeleteObject(FFont);
  if (FMonoFont != nullptr) DeleteObject(FMonoFont);
}

// Must succeed before Show and Run. It returns false if the class cannot be registered or the
// window cannot be made, and skips every later step.
bool TWin32MainFrm::Create(HINSTANCE Instance, const std::wstring& SettingsPath) {
  FInstance = Instance;
  const HDC screen = GetDC(nullptr);
  // The screen's vertical DPI is read once; Scaled and FontScaleQuotient use it for every size
  // made afterwards.
  FDpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  // Tahoma 8 pt as the platform scales it for this screen, then the
  // start-up correction's factor for every control.
  const int windowFont = Scaled(11);
  const int height = windowFont * FontScaleQuotient(FDpi, windowFont);
  // A negative height asks GDI for that character height rather than cell height.
  FFont = CreateFontW(-height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                      CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Tahoma");
  // Courier New for the data log. CreateControls sets it on FDebug after Place has given the log
  // the window font.
  FMonoFont = CreateFontW(-Scaled(13), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, RUSSIAN_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, L"Courier New");

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = Instance;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hIcon = LoadIconW(Instance, MAKEINTRESOURCEW(1));
  wc.lpszClassName = kClassName;
  if (RegisterClassExW(&wc) == 0) return false;

  // There is no sizing frame and no maximize box, so the window keeps the fixed size the controls
  // are laid out for.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
  // WS_EX_CONTROLPARENT lets IsDialogMessageW move the Tab focus into the group boxes' children;
  // the groups carry the same style.
  const DWORD exStyle = WS_EX_CONTROLPARENT;
  // The client area is 770 x 414 layout units. AdjustWindowRectEx adds the caption and borders so
  // the client area keeps exactly that size.
  RECT frame{0, 0, Scaled(770), Scaled(414)};
  AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  const int width = frame.right - frame.left;
  const int heightPx = frame.bottom - frame.top;
  RECT area;
  // Centred in the work area: for example, a work area 1920 wide and a window 800 wide give left =
  // 0 + (1920 - 800) / 2 = 560.
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  // this is passed as the creation parameter; WindowProc stores it at WM_NCCREATE so that Handle
  // can reach the object.
  FWindow = CreateWindowExW(exStyle, kClassName, L"Modbus test", style, area.left + (area.right - area.left - width) / 2,
                            area.top + (area.bottom - area.top - heightPx) / 2, width, heightPx, nullptr, nullptr,
                            Instance, this);
  if (FWindow == nullptr) return false;
  FMonitor.Create(Instance, FFont, FDpi);
  // The controls must exist before the form is made, because FormCreate reads and sets them
  // through this view.
  CreateControls();
  FForm = std::make_unique<TModbusTestForm>(*this, nullptr);
  FForm->FormCreate(Utf8Text(SettingsPath));
  // Filled after FormCreate, so the tip names whichever port is selected by then.
  UpdatePortTip();
  return true;
}

void TWin32MainFrm::Show(int CmdShow) {
  ShowWindow(FWindow, CmdShow);
  UpdateWindow(FWindow);
}

// ---------------------------------------------------------------------------
// Controls

HWND TWin32MainFrm::Place(const wchar_t* Class, const wchar_t* Caption, DWORD Style, HWND Parent, int X, int Y,
                          int Width, int Height, int Id, DWORD ExStyle) {
  // Every layout number goes through Scaled. The Id travels in the menu slot, as child window ids
  // do, and every control gets the window font.
  const HWND control = CreateWindowExW(ExStyle, Class, Caption, WS_CHILD | WS_VISIBLE | Style, Scaled(X), Scaled(Y),
                                       Scaled(Width), Scaled(Height), Parent,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)), FInstance, nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
  return control;
}

HWND TWin32MainFrm::PlaceLabel(HWND Parent, int X, int Y, const wchar_t* Caption) {
  // Sized to its text.
  const HDC dc = GetDC(Parent);
  const HGDIOBJ old = SelectObject(dc, FFont);
  SIZE size{};
  // Measured with FFont selected because the label draws in it. The extent is already in pixels,
  // so only the position is scaled.
  GetTextExtentPoint32W(dc, Caption, static_cast<int>(wcslen(Caption)), &size);
  SelectObject(dc, old);
  ReleaseDC(Parent, dc);
  const HWND label = CreateWindowExW(0, L"STATIC", Caption, WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, Scaled(X),
                                     Scaled(Y), size.cx, size.cy, Parent, nullptr, FInstance, nullptr);
  SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
  return label;
}

HWND TWin32MainFrm::PlaceGroup(int X, int Y, int Width, int Height, const wchar_t* Caption) {
  // An id of -1 matches nothing Handle routes. WS_CLIPSIBLINGS keeps the group from painting over
  // controls placed over it.
  const HWND group = Place(L"BUTTON", Caption, BS_GROUPBOX | WS_CLIPSIBLINGS, FWindow, X, Y, Width, Height, -1,
                           WS_EX_CONTROLPARENT);
  // Subclass id 1 installs GroupProc, which forwards the children's messages to the window.
  SetWindowSubclass(group, GroupProc, 1, 0);
  return group;
}

HWND TWin32MainFrm::PlaceButton(HWND Parent, int X, int Y, int Width, int Height, const wchar_t* Caption, int Id) {
  return Place(L"BUTTON", Caption, WS_TABSTOP | BS_PUSHBUTTON, Parent, X, Y, Width, Height, Id);
}

void TWin32MainFrm::PlaceSpin(TFormControl Control, HWND Parent, int X, int Y, int Width, int Height, double Min,
                              double Max, int Decimals, double Increment, double Value) {
  // The up-down takes the last 16 units of the field's width.
  constexpr int kArrows = 16;
  TSpinField field;
  field.Min = Min;
  field.Max = Max;
  field.Decimals = Decimals;
  field.Increment = Increment;
  // For example, Width 97 gives an edit 81 units wide and arrows starting at X + 81.
  field.Edit = Place(L"EDIT", L"", WS_TABSTOP | ES_RIGHT | ES_AUTOHSCROLL, Parent, X, Y, Width - kArrows, Height,
                     FormId(Control), WS_EX_CLIENTEDGE);
  const HWND arrows = Place(UPDOWN_CLASSW, L"", UDS_ARROWKEYS, Parent, X + Width - kArrows, Y, kArrows, Height,
                            kIdSpinArrows + FormId(Control));
  SendMessageW(arrows, UDM_SETBUDDY, reinterpret_cast<WPARAM>(field.Edit), 0);
  // The arrows' own range and middle position never limit stepping. Handle answers UDN_DELTAPOS
  // with TRUE, so the position stays at 500, and StepSpin applies the delta to the field's text
  // instead.
  SendMessageW(arrows, UDM_SETRANGE32, 0, 1000);
  SendMessageW(arrows, UDM_SETPOS32, 0, 500);
  // Stored before SetValue, which looks the field up in FSpins to format the start value.
  FSpins[Control] = field;
  FControls[Control] = field.Edit;
  SetValue(Control, Value);
}

void TWin32MainFrm::CreateControls() {
  // Made in the tab order: connection, tests, data, dosing, exit.
  FStatus = Place(L"STATIC", L"", SS_LEFT | SS_NOTIFY | SS_NOPREFIX, FWindow, 184, 384, 481, 13, kIdStatus);

  const HWND group1 = PlaceGroup(8, 8, 273, 81, L" Соединение ");
  PlaceLabel(group1, 8, 22, L"Порт");
  PlaceLabel(group1, 121, 22, L"Скорость");
  PlaceLabel(group1, 10, 46, L"Сетевой адрес прибора");
  const DWORD list = WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
  // A drop-down list's height includes its open list: 21 for the closed box plus 16 per row, so
  // here 16 rows, and 3 for the rates below.
  const HWND port = Place(L"COMBOBOX", L"", list, group1, 40, 18, 65, 21 + 16 * 16, FormId(TFormControl::CBPort));
  for (int i = 0; i < kFormPortCount; ++i) {
    SendMessageW(port, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WideText(FormPortName(i)).c_str()));
  }
  // The first port is selected from the start, so Text(CBPort) is not empty before the settings
  // are read.
  SendMessageW(port, CB_SETCURSEL, 0, 0);
  const HWND baud = Place(L"COMBOBOX", L"", list, group1, 176, 18, 85, 21 + 3 * 16, FormId(TFormControl::CBBaud));
  for (std::uint32_t rate : kFormBaudRates) {
    SendMessageW(baud, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::to_wstring(rate).c_str()));
  }
  // Both protocol radios are disabled and the first is checked, so the protocol cannot be switched
  // from the window.
  const HWND rbZor = Place(L"BUTTON", L"Протокол ВЕЛОРИТ (ЗОР/МИРТА, ДАЛ 15.33)", BS_AUTORADIOBUTTON, group1, 8, 222,
                           252, 17, FormId(TFormControl::RBZor));
  SendMessageW(rbZor, BM_SETCHECK, BST_CHECKED, 0);
  EnableWindow(rbZor, FALSE);
  const HWND rbModbus = Place(L"BUTTON", L"Протокол MODBUS (ПИК-ЛТР, ДАЛ)", BS_AUTORADIOBUTTON, group1, 8, 244, 257,
                              17, FormId(TFormControl::RBModbus));
  EnableWindow(rbModbus, FALSE);
  // The address is typed into this plain edit, at most 4 characters. The up-down beside it, with
  // UDS_SETBUDDYINT, keeps its position and the edit's number in step.
  FEdit1 = Place(L"EDIT", L"0", WS_TABSTOP | ES_AUTOHSCROLL, group1, 210, 42, 34, 21, kIdEdit1, WS_EX_CLIENTEDGE);
  SendMessageW(FEdit1, EM_LIMITTEXT, 4, 0);
  const HWND address = Place(UPDOWN_CLASSW, L"", UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, group1, 244, 42,
                             17, 21, FormId(TFormControl::SENetAddr));
  SendMessageW(address, UDM_SETBUDDY, reinterpret_cast<WPARAM>(FEdit1), 0);
  // The position is limited to 0..kQvmMaxNetAddr, and Value reads the address from that position.
  SendMessageW(address, UDM_SETRANGE32, 0, kQvmMaxNetAddr);
  SendMessageW(address, UDM_SETPOS32, 0, 0);
  // For SENetAddr, FControls holds the up-down, not the edit; EnableControls enables and disables
  // FEdit1 alongside it.
  FControls[TFormControl::CBPort] = port;
  FControls[TFormControl::CBBaud] = baud;
  FControls[TFormControl::RBZor] = rbZor;
  FControls[TFormControl::RBModbus] = rbModbus;
  FControls[TFormControl::SENetAddr] = address;

  // Below the client area: never seen.
  const HWND device = PlaceGroup(56, 728, 273, 201, L" Прибор ");
  const DWORD info = ES_READONLY | ES_AUTOHSCROLL;
  PlaceLabel(device, 17, 24, L"Тип прибора");
  FControls[TFormControl::EDevType] =
      Place(L"EDIT", L"", info, device, 136, 21, 124, 21, FormId(TFormControl::EDevType), WS_EX_CLIENTEDGE);
  PlaceLabel(device, 16, 48, L"Идентификационное ");
  PlaceLabel(device, 14, 64, L" наименование ПО");
  FControls[TFormControl::EPOName] =
      Place(L"EDIT", L"", info, device, 136, 53, 124, 21, FormId(TFormControl::EPOName), WS_EX_CLIENTEDGE);
  PlaceLabel(device, 16, 88, L"Номер версии ");
  PlaceLabel(device, 16, 104, L"метрологически");
  PlaceLabel(device, 16, 120, L"значимой части ПО");
  FControls[TFormControl::EPOVer] =
      Place(L"EDIT", L"", info, device, 136, 93, 124, 21, FormId(TFormControl::EPOVer), WS_EX_CLIENTEDGE);
  PlaceLabel(device, 16, 144, L"Цифровой идентификатор");
  PlaceLabel(device, 16, 160, L"(контрольная сумма)");
  PlaceLabel(device, 16, 176, L"ПО (алгоритм CRC32)");
  FControls[TFormControl::ECRC] =
      Place(L"EDIT", L"", info, device, 136, 167, 124, 21, FormId(TFormControl::ECRC), WS_EX_CLIENTEDGE);

  // Hidden and disabled: identification, coefficients, information.
  const HWND bRead = Place(L"BUTTON", L"Прочитать", BS_PUSHBUTTON, FWindow, 352, 896, 75, 25, kIdBRead);
  const HWND bWriteSec = Place(L"BUTTON", L"Записать", BS_PUSHBUTTON, FWindow, 96, 376, 73, 25, kIdBWriteSec);
  const HWND bReadSec = Place(L"BUTTON", L"Прочитать", BS_PUSHBUTTON, FWindow, 8, 376, 75, 25, kIdBReadSec);
  for (HWND hidden : {bRead, bWriteSec, bReadSec}) {
    EnableWindow(hidden, FALSE);
    ShowWindow(hidden, SW_HIDE);
  }
  const HWND group3 = PlaceGroup(456, 728, 273, 201, L" Информация ");
  // The memo gets no FControls entry; the form cannot address it by TFormControl.
  Place(L"EDIT", L"", ES_MULTILINE | ES_READONLY | WS_VSCROLL, group3, 4, 17, 264, 179, kIdMemo, WS_EX_CLIENTEDGE);
  ShowWindow(group3, SW_HIDE);
  const HWND group4 = PlaceGroup(744, 824, 273, 49, L" Коррекция  G1");
  PlaceLabel(group4, 8, 24, L"fk0");
  PlaceLabel(group4, 136, 24, L"fku");
  // The correction spins share their limits, decimals and step from the correction constants; the
  // start values are formatted by SetValue.
  PlaceSpin(TFormControl::FEK01, group4, 32, 20, 97, 20, kFk0Min, kFk0Max, kCorrectionDecimals, kCorrectionIncrement,
            kFk0Start);
  PlaceSpin(TFormControl::FEKU1, group4, 160, 20, 97, 20, kFkuMin, kFkuMax, kCorrectionDecimals, kCorrectionIncrement,
            kFkuStart);
  EnableWindow(group4, FALSE);
  const HWND group5 = PlaceGroup(744, 880, 273, 49, L" Коррекция  G2");
  PlaceLabel(group5, 8, 24, L"fk0");
  PlaceLabel(group5, 136, 24, L"fku");
  PlaceSpin(TFormControl::FEK02, group5, 32, 20, 97, 20, kFk0Min, kFk0Max, kCorrectionDecimals, kCorrectionIncrement,
            kFk0Start);
  PlaceSpin(TFormControl::FEKU2, group5, 160, 20, 97, 20, kFkuMin, kFkuMax, kCorrectionDecimals, kCorrectionIncrement,
            kFkuStart);
  EnableWindow(group5, FALSE);

  const HWND group6 = PlaceGroup(8, 96, 273, 265, L" Тесты ");
  FControls[TFormControl::Button2] = PlaceButton(group6, 16, 24, 241, 25, L"Идентификация устройства (команда 17)",
                                                 FormId(TFormControl::Button2));
  FControls[TFormControl::Button3] =
      PlaceButton(group6, 16, 64, 169, 25, L"Чтение регистров (команда 16)", FormId(TFormControl::Button3));
  FControls[TFormControl::CBLong] = Place(L"BUTTON", L"L", WS_TABSTOP | BS_AUTOCHECKBOX, group6, 192, 67, 28, 17,
                                          FormId(TFormControl::CBLong));
  FControls[TFormControl::CBFloat] = Place(L"BUTTON", L"F", WS_TABSTOP | BS_AUTOCHECKBOX, group6, 224, 67, 28, 17,
                                           FormId(TFormControl::CBFloat));
  PlaceLabel(group6, 18, 99, L"Старт");
  // Start register: 0..10000, whole numbers, step 1.
  PlaceSpin(TFormControl::FEStart, group6, 62, 96, 75, 22, 0, 10000, 0, 1, 0);
  PlaceLabel(group6, 154, 99, L"#");
  // ParseSpin and SetValue clamp the register count to 0..QvmModbus::kMaxReadCount.
  PlaceSpin(TFormControl::FENumReg, group6, 182, 96, 75, 22, 0, QvmModbus::kMaxReadCount, 0, 1, 0);
  FControls[TFormControl::Button4] = PlaceButton(group6, 16, 128, 241, 25, L"Чтение интеграторов (команда 16 ***)",
                                                 FormId(TFormControl::Button4));
  FControls[TFormControl::CBInt] =
      Place(L"COMBOBOX", L"", list, group6, 16, 160, 241, 21 + 34 * 16, FormId(TFormControl::CBInt));
  FControls[TFormControl::Button5] =
      PlaceButton(group6, 16, 192, 241, 25, L"Чтение архива (команда 65)", FormId(TFormControl::Button5));
  PlaceLabel(group6, 18, 227, L"Номер 128-байтного блока");
  PlaceSpin(TFormControl::FEArc, group6, 182, 224, 75, 22, 0, 10000, 0, 1, 0);

  const HWND group7 = PlaceGroup(296, 8, 457, 241, L" Данные ");
  // Kept for F12: PreviewKey passes it to FMonitor.Toggle together with the window.
  FDataLogGroup = group7;
  // The log is not in FControls. The form fills it only through SetDataLog.
  FDebug = Place(L"EDIT", L"", WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, group7, 2, 15,
                 453, 186, FormId(TFormControl::EQuery) + 100, WS_EX_CLIENTEDGE);
  // Replaces the window font that Place set with the monospace one.
  SendMessageW(FDebug, WM_SETFONT, reinterpret_cast<WPARAM>(FMonoFont), FALSE);
  PlaceLabel(group7, 13, 215, L"Запрос");
  FControls[TFormControl::EQuery] = Place(L"EDIT", L"", WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL, group7, 64, 211,
                                          385, 21, FormId(TFormControl::EQuery), WS_EX_CLIENTEDGE);

  const HWND group8 = PlaceGroup(296, 256, 457, 105, L" Управление дозатором ");
  PlaceLabel(group8, 16, 22, L"Значение дозы в литрах");
  // The dose in litres, one decimal, from 0 to kMaxDoseLitres.
  PlaceSpin(TFormControl::FEDoza, group8, 151, 20, 75, 22, 0, qvmModBusRegisters::kMaxDoseLitres, 1, 1, 0);
  struct TDoseButton {
    TFormControl Control;
    int X, Y, Width;
    const wchar_t* Caption;
  };
  // Each row becomes a push button 25 units high whose id is its form id, so its BN_CLICKED
  // reaches FForm->Click.
  static constexpr TDoseButton doseButtons[] = {
      {TFormControl::Button6, 16, 56, 97, L"Прочитать"},  {TFormControl::Button7, 128, 56, 97, L"Записать"},
      {TFormControl::Button8, 257, 19, 56, L"Старт"},     {TFormControl::Button9, 321, 19, 56, L"Пауза"},
      {TFormControl::Button10, 385, 19, 56, L"Стоп"},     {TFormControl::Button12, 256, 56, 121, L"Прочитать состояние"},
      {TFormControl::Button11, 384, 56, 57, L"Сброс"}};
  for (const TDoseButton& b : doseButtons) {
    FControls[b.Control] = PlaceButton(group8, b.X, b.Y, b.Width, 25, b.Caption, FormId(b.Control));
  }
  ShowWindow(group8, SW_HIDE);

  // The window's cancel button: Esc activates it.
  FExit = PlaceButton(FWindow, 672, 376, 75, 25, L"Выход", IDCANCEL);

  // Tips: the ports this PC has, and why a port did not open.
  FTips = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, FWindow, nullptr, FInstance,
                          nullptr);
  // Tips wider than 480 scaled units wrap onto more lines.
  SendMessageW(FTips, TTM_SETMAXTIPWIDTH, 0, Scaled(480));
  // Each tool is identified by its handle. TTF_SUBCLASS lets the tooltip watch the mouse itself,
  // and LPSTR_TEXTCALLBACKW makes it ask the window for text each time through TTN_GETDISPINFOW.
  for (HWND tool : {port, FStatus}) {
    TTTOOLINFOW ti{};
    ti.cbSize = sizeof(ti);
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = FWindow;
    ti.uId = reinterpret_cast<UINT_PTR>(tool);
    ti.lpszText = LPSTR_TEXTCALLBACKW;
    SendMessageW(FTips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  }
}

// A control that was never placed, such as the memo, yields nullptr.
HWND TWin32MainFrm::Hwnd(TFormControl Control) const {
  const auto it = FControls.find(Control);
  return it != FControls.end() ? it->second : nullptr;
}

void TWin32MainFrm::UpdatePortTip() {
  // Which COMn the adapters of this PC are: the user picks one of these.
  std::wstring present;
  // Builds a list such as COM1, COM3: the first number gets the bare prefix and the others a comma
  // before it.
  for (int number : Win32ComPortsPresent()) present += (present.empty() ? L"COM" : L", COM") + std::to_wstring(number);
  std::string selected = Text(TFormControl::CBPort);
  FPortTip = present.empty() ? L"На этом компьютере нет COM-портов"
                             : L"COM-порты этого компьютера: " + present;
  // With no selection, the tip is the list alone.
  if (selected.empty()) return;
  // A port the port map points elsewhere (a device server, another port)
  // names its line and the entry's parity and stop bits.
  const auto com = static_cast<std::uint8_t>(ItemIndex(TFormControl::CBPort) + 1);
  if (const std::string target = QvmPortMap::EntryTarget(com); !target.empty()) {
    const TComLineSettings line = QvmPortMap::EntryLine(com);
    // Appends the map's target, and the framing text only when the entry sets the parity and stop
    // bits.
    selected += ": " + target + (line.SetsFraming() ? ", " + ComFramingText(line) : std::string());
  }
  // The selected port's note goes in front of the list, separated by a dash.
  FPortTip = WideText(selected) + L" — " + FPortTip;
}

// ---------------------------------------------------------------------------
// Spin fields: the text in the fixed-point form with the user's separator

std::wstring TWin32MainFrm::FormatSpin(const TSpinField& Field, double Value) const {
  // Rounding to the field's decimals happens before printing. For example, 12.34 at 1 decimal
  // becomes round(123.4) / 10 = 12.3, prints as 12.3, and with a comma separator shows as 12,3.
  const double scale = std::pow(10.0, Field.Decimals);
  double shown = std::round(Value * scale) / scale;
  // -0.04 at 1 decimal rounds to -0.0, which compares equal to 0; assigning 0 drops the sign.
  if (shown == 0) shown = 0;  // no "-0,0"
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", Field.Decimals, shown);
  std::string s = text;
  const std::size_t point = s.find('.');
  if (point != std::string::npos) s.replace(point, 1, DecimalSeparator());
  return WideText(s);
}

double TWin32MainFrm::ParseSpin(const TSpinField& Field) const {
  const std::string text = Utf8Text(WindowText(Field.Edit));
  const std::size_t first = text.find_first_not_of(" \t");
  const std::size_t last = text.find_last_not_of(" \t");
  // Spaces and tabs are trimmed at both ends; an all-blank text becomes empty.
  const std::string trimmed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  // Parsed as a single-precision number with the user's decimal separator.
  const std::optional<float> value = QvmText::ParseSingle(trimmed, DecimalSeparator());
  // A text that is not a number reads as the minimum.
  if (!value || !std::isfinite(*value)) return Field.Min;
  // The single's nearest to the decimal text, read back at the field's decimals.
  const double scale = std::pow(10.0, Field.Decimals);
  // For example, 0,1 parses to the float nearest 0.1, about 0.100000001, and rounding at 1 decimal
  // gives back 0.1. The result is then clamped to Min..Max.
  return std::clamp(std::round(static_cast<double>(*value) * scale) / scale, Field.Min, Field.Max);
}

// The delta's sign gives the direction: for example, value 3.5, increment 1 and delta -1 give 2.5,
// which SetValue then clamps and reformats. A control without a spin field is ignored.
void TWin32MainFrm::StepSpin(TFormControl Control, int Steps) {
  const auto it = FSpins.find(Control);
  if (it == FSpins.end()) return;
  SetValue(Control, ParseSpin(it->second) + Steps * it->second.Increment);
}

// ---------------------------------------------------------------------------
// The form logic's view

int TWin32MainFrm::ItemIndex(TFormControl Control) const {
  const LRESULT index = SendMessageW(Hwnd(Control), CB_GETCURSEL, 0, 0);
  // CB_ERR, meaning nothing is selected, becomes -1.
  return index == CB_ERR ? -1 : static_cast<int>(index);
}

std::string TWin32MainFrm::Text(TFormControl Control) const {
  const HWND control = Hwnd(Control);
  // The three drop-down lists report their selected item's text; with no selection the text is
  // empty.
  if (Control == TFormControl::CBPort || Control == TFormControl::CBBaud || Control == TFormControl::CBInt) {
    const int index = ItemIndex(Control);
    if (index < 0) return std::string();
    // The length plus one leaves room for the terminator; the text is then trimmed to the count
    // returned.
    std::wstring item(static_cast<std::size_t>(SendMessageW(control, CB_GETLBTEXTLEN, index, 0)) + 1, L'\0');
    item.resize(static_cast<std::size_t>(SendMessageW(control, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(item.data()))));
    return Utf8Text(item);
  }
  return Utf8Text(WindowText(control));
}

bool TWin32MainFrm::Checked(TFormControl Control) const {
  // Only BST_CHECKED counts; an indeterminate box reads as unchecked.
  return SendMessageW(Hwnd(Control), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

double TWin32MainFrm::Value(TFormControl Control) const {
  // The address is the up-down's position, not the edit's text.
  if (Control == TFormControl::SENetAddr) {
    BOOL failed = FALSE;
    const LRESULT position = SendMessageW(Hwnd(Control), UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&failed));
    return static_cast<double>(position);
  }
  const auto it = FSpins.find(Control);
  // Controls that are neither the address nor a spin field read as 0.
  return it != FSpins.end() ? ParseSpin(it->second) : 0.0;
}

std::string TWin32MainFrm::DecimalSeparator() const {
  wchar_t separator[8] = L".";
  // The default "." is used whenever the locale query fails.
  if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, separator, 8) == 0) return ".";
  return Utf8Text(separator);
}

void TWin32MainFrm::SetItems(TFormControl Control, const std::vector<std::string>& Items) {
  const HWND list = Hwnd(Control);
  // The reset also clears the selection, so callers set an index afterwards.
  SendMessageW(list, CB_RESETCONTENT, 0, 0);
  for (const std::string& item : Items) {
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WideText(item).c_str()));
  }
}

void TWin32MainFrm::SetItemIndex(TFormControl Control, int Index) {
  // An Index of -1 converts to the largest WPARAM, which clears the selection.
  SendMessageW(Hwnd(Control), CB_SETCURSEL, static_cast<WPARAM>(Index), 0);
}

void TWin32MainFrm::SetText(TFormControl Control, const std::string& Text) {
  SetWindowTextW(Hwnd(Control), WideText(Text).c_str());
}

void TWin32MainFrm::SetValue(TFormControl Control, double Value) {
  if (Control == TFormControl::SENetAddr) {
    // The cast truncates the value toward zero.
    SendMessageW(Hwnd(Control), UDM_SETPOS32, 0, static_cast<LPARAM>(Value));
    return;
  }
  const auto it = FSpins.find(Control);
  if (it == FSpins.end()) return;
  // A NaN or infinite value shows as the minimum, like an unreadable text in ParseSpin. Other
  // values are clamped: for example, 12000 in 0..10000 shows as 10000.
  if (!std::isfinite(Value)) Value = it->second.Min;
  SetWindowTextW(it->second.Edit, FormatSpin(it->second, std::clamp(Value, it->second.Min, it->second.Max)).c_str());
}

// Returns whether Watched was among the controls changed, counting the address edit, so callers
// know the focus holder was affected.
bool TWin32MainFrm::EnableControls(std::span<const TFormControl> Controls, bool Enable, HWND Watched) {
  bool held = false;
  for (TFormControl c : Controls) {
    const HWND control = Hwnd(c);
    held = held || control == Watched;
    EnableWindow(control, Enable ? TRUE : FALSE);
    // The address is typed into the up-down's buddy.
    if (c == TFormControl::SENetAddr) {
      held = held || FEdit1 == Watched;
      EnableWindow(FEdit1, Enable ? TRUE : FALSE);
    }
  }
  return held;
}

void TWin32MainFrm::LockControls(std::span<const TFormControl> Controls) {
  const HWND focus = GetFocus();
  // The focus needs handling only if the focused control is being disabled.
  if (!EnableControls(Controls, false, focus)) return;
  // A disabled control takes no keys: the focus goes on to the next control.
  FFocusBefore = focus;
  SetFocus(GetNextDlgTabItem(FWindow, focus, FALSE));
  FFocusMovedTo = GetFocus();
}

void TWin32MainFrm::UnlockControls(std::span<const TFormControl> Controls) {
  // The control that lost the focus is the watched one, so the focus goes back only when this call
  // enables that control again.
  if (!EnableControls(Controls, true, FFocusBefore)) return;
  // If the focus is elsewhere, the user moved it, and it stays there.
  if (GetFocus() == FFocusMovedTo) SetFocus(FFocusBefore);
  FFocusBefore = nullptr;
  FFocusMovedTo = nullptr;
}

// The colour is set and the old tip cleared. Then the status line is repainted at once and pending
// messages are pumped, so the text shows even while the caller keeps the thread busy.
void TWin32MainFrm::ShowStatus(const std::string& Text, TStatusKind Kind) {
  const TFormColour colour = StatusColour(Kind);
  FStatusColour = RGB(colour.Red, colour.Green, colour.Blue);
  FStatusTip.clear();
  SetWindowTextW(FStatus, WideText(Text).c_str());
  InvalidateRect(FStatus, nullptr, TRUE);
  UpdateWindow(FStatus);
  // Queued input is dispatched here, so other handlers can run inside this call.
  ProcessMessages();
}

void TWin32MainFrm::SetStatusTip(const std::string& Tip) { FStatusTip = WideText(Tip); }

void TWin32MainFrm::SetDataLog(const std::vector<std::string>& Lines) {
  std::string text;
  // Lines are joined with CRLF, which a multi-line edit needs for line breaks; the last line has
  // no break after it.
  for (std::size_t i = 0; i < Lines.size(); ++i) text += (i > 0 ? "\r\n" : "") + Lines[i];
  SetWindowTextW(FDebug, WideText(text).c_str());
}

void TWin32MainFrm::AddMonitorLine(const std::string& Line) { FMonitor.AddLine(Line); }

void TWin32MainFrm::ReportError(const std::string& Text) {
  MessageBoxW(FWindow, WideText(Text).c_str(), L"Modbus test", MB_OK | MB_ICONERROR);
}

// Handles only what is already queued. It stops at WM_QUIT, which Dispatch posts again so the
// outer loop still sees it.
void TWin32MainFrm::ProcessMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (!Dispatch(message)) return;
  }
}

// May be called from the worker thread: the task is queued under the mutex, and then kWmPosted
// wakes the window thread, where Handle calls RunPosted.
void TWin32MainFrm::Post(std::function<void()> Task) {
  {
    std::lock_guard lock(FPostedMutex);
    FPosted.push_back(std::move(Task));
  }
  // The message is posted after unlocking. One RunPosted may serve several posts, and the later
  // messages then find the queue empty.
  PostMessageW(FWindow, kWmPosted, 0, 0);
}

// Takes one task at a time and runs it with the lock released, so a task may itself call Post.
// Tasks run in posting order until the queue is empty.
void TWin32MainFrm::RunPosted() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(FPostedMutex);
      if (FPosted.empty()) return;
      task = std::move(FPosted.front());
      FPosted.pop_front();
    }
    task();
  }
}

void TWin32MainFrm::WaitForWorker() {
  // The window keeps painting and takes input while the worker runs.
  while (!FWoken.exchange(false)) {
    MSG message;
    // On WM_QUIT the exit code is posted again for Run, and the wait ends without a wake.
    if (GetMessageW(&message, nullptr, 0, 0) <= 0) {
      PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    // Goes through Dispatch, so Esc, F12 and Tab keep working while the worker runs.
    Dispatch(message);
  }
  // What the worker posted before it ended is shown before the outcome.
  RunPosted();
}

void TWin32MainFrm::WakeFromWorker() {
  // The flag is set before the message, so the loop sees it once GetMessageW returns.
  FWoken = true;
  PostMessageW(FWindow, kWmPosted, 0, 0);
}

// ---------------------------------------------------------------------------
// Messages

bool TWin32MainFrm::PreviewKey(const MSG& Message) {
  // Only key presses for the main window or one of its descendants are examined; keys for any
  // other top-level window pass on.
  if (Message.message != WM_KEYDOWN || FWindow == nullptr) return false;
  if (Message.hwnd != FWindow && GetAncestor(Message.hwnd, GA_ROOT) != FWindow) return false;
  if (Message.wParam == VK_F12) {
    // F12 toggles the monitor, and the key goes no further.
    FMonitor.Toggle(FWindow, FDataLogGroup);
    return true;
  }
  if (Message.wParam != VK_ESCAPE) return false;
  // An open list keeps its own Esc.
  wchar_t className[32] = L"";
  GetClassNameW(Message.hwnd, className, 32);
  // An open drop-down list closes on its own Esc instead of closing the window.
  if (_wcsicmp(className, L"ComboBox") == 0 && SendMessageW(Message.hwnd, CB_GETDROPPEDSTATE, 0, 0)) return false;
  // Esc becomes a click of the exit button, which Handle answers by posting WM_CLOSE.
  SendMessageW(FWindow, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(FExit));
  return true;
}

// Returns false only for WM_QUIT and posts it again so an outer loop also ends. Other keys pass
// through the window's shortcuts, then the monitor, then dialog navigation; only the rest is
// translated and dispatched.
bool TWin32MainFrm::Dispatch(MSG& Message) {
  if (Message.message == WM_QUIT) {
    PostQuitMessage(static_cast<int>(Message.wParam));
    return false;
  }
  if (PreviewKey(Message) || FMonitor.TakeKey(Message)) return true;
  if (FWindow != nullptr && IsDialogMessageW(FWindow, &Message)) return true;
  TranslateMessage(&Message);
  DispatchMessageW(&Message);
  return true;
}

int TWin32MainFrm::Run() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) Dispatch(message);
  // The exit code is the wParam of WM_QUIT, which is 0 when it comes from WM_DESTROY.
  return static_cast<int>(message.wParam);
}

LRESULT CALLBACK TWin32MainFrm::WindowProc(HWND Window, UINT Message, WPARAM W, LPARAM L) {
  // WM_NCCREATE carries the creation parameter. Storing it in GWLP_USERDATA lets every later
  // message find the object; messages that arrive before it find no pointer and get the default
  // handling.
  if (Message == WM_NCCREATE) {
    auto* self = static_cast<TWin32MainFrm*>(reinterpret_cast<CREATESTRUCTW*>(L)->lpCreateParams);
    self->FWindow = Window;
    SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TWin32MainFrm*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
  // From WM_NCDESTROY on, the object is no longer used and the default procedure finishes the
  // window.
  if (self == nullptr || Message == WM_NCDESTROY) return DefWindowProcW(Window, Message, W, L);
  return self->Handle(Window, Message, W, L);
}

LRESULT TWin32MainFrm::Handle(HWND Window, UINT Message, WPARAM W, LPARAM L) {
  switch (Message) {
    case kWmPosted:
      RunPosted();
      return 0;
    case WM_COMMAND: {
      const int id = LOWORD(W);
      const int code = HIWORD(W);
      // Commands that arrive before the form exists, while CreateControls runs, are ignored.
      if (FForm == nullptr) return 0;
      if (id == IDCANCEL) {
        // Button1Click: the window closes.
        PostMessageW(FWindow, WM_CLOSE, 0, 0);
      } else if (id == kIdStatus && code == STN_DBLCLK) {
        FForm->LStatusDblClick();
      } else if (id == FormId(TFormControl::CBPort) && code == CBN_SELCHANGE) {
        // The tip is refreshed before the form's handler, so it names the newly chosen port.
        UpdatePortTip();
        FForm->CBPortChange();
      } else if (code == EN_KILLFOCUS && id >= kFormIdBase && id < kIdSpinArrows) {
        // A field that loses the focus shows its value clamped, in its form.
        const auto control = static_cast<TFormControl>(id - kFormIdBase);
        // Reformats the field with its parsed, clamped value; edits in the form range without a
        // spin field are left alone.
        if (FSpins.count(control) != 0) SetValue(control, Value(control));
      } else if (code == BN_CLICKED) {
        // The hidden buttons' ids lie below the form range and are tested one by one; any button
        // in the form range goes to Click with its TFormControl.
        if (id == kIdBRead) FForm->BReadClick();
        if (id == kIdBWriteSec) FForm->BWriteSecClick();
        if (id == kIdBReadSec) FForm->BReadSecClick();
        if (id >= kFormIdBase && id < kIdSpinArrows) FForm->Click(static_cast<TFormControl>(id - kFormIdBase));
      }
      return 0;
    }
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(L);
      // Only spin fields' up-downs qualify, whose ids are at least 3000. The address up-down has a
      // plain form id and steps on its own.
      if (header->code == UDN_DELTAPOS && static_cast<int>(header->idFrom) >= kIdSpinArrows + kFormIdBase) {
        const auto* change = reinterpret_cast<const NMUPDOWN*>(L);
        StepSpin(static_cast<TFormControl>(static_cast<int>(header->idFrom) - kIdSpinArrows - kFormIdBase),
                 change->iDelta);
        return TRUE;  // the arrows keep no position of their own
      }
      if (header->code == TTN_GETDISPINFOW) {
        auto* tip = reinterpret_cast<NMTTDISPINFOW*>(L);
        // The port tip is rebuilt on each request, so newly plugged-in ports show. The tip reads
        // the member string's buffer, which lasts until FPortTip changes.
        if (reinterpret_cast<HWND>(header->idFrom) == Hwnd(TFormControl::CBPort)) {
          UpdatePortTip();
          tip->lpszText = FPortTip.data();
        } else {
          tip->lpszText = FStatusTip.data();
        }
        return 0;
      }
      return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      // Labels, check boxes and read-only fields on the button face; the
      // status line in its colour.
      const HDC dc = reinterpret_cast<HDC>(W);
      // Only the status line takes FStatusColour; labels, check boxes and read-only fields use the
      // system button text colour.
      SetTextColor(dc, reinterpret_cast<HWND>(L) == FStatus ? FStatusColour : GetSysColor(COLOR_BTNTEXT));
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CTLCOLOREDIT:
      // Editable edits send WM_CTLCOLOREDIT; only the data log gets the button face.
      if (reinterpret_cast<HWND>(L) == FDebug) {
        // The data log in the colour of a button face, in black.
        const HDC dc = reinterpret_cast<HDC>(W);
        SetTextColor(dc, RGB(0, 0, 0));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      // Every other edit falls through to the default colours.
      break;
    case WM_CLOSE:
      // A running exchange is cancelled and waited for; then the window goes.
      if (FForm != nullptr && !FForm->Closing()) FForm->FormClose();
      // The monitor is destroyed before the window.
      FMonitor.Destroy();
      DestroyWindow(Window);
      return 0;
    case WM_DESTROY:
      // Cleared so the destructor does not destroy the window again and PreviewKey stops examining
      // keys.
      FWindow = nullptr;
      // Ends Run's loop with exit code 0.
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(Window, Message, W, L);
}
