// The window "Modbus test" with the plain Win32 API (W functions only): the
// controls of the window's table, at their places, with their captions, fonts
// and tab order, the hidden ones made and hidden; key preview (Esc closes,
// F12 shows or hides the traffic monitor); centred, fixed size. What the
// window does is the form logic's (TModbusTestForm); the exchange runs on its
// worker thread while this window's message loop keeps running.
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "FormView.h"
#include "ModbusTestForm.h"
#include "Win32TrafficMonitor.h"

class TWin32MainFrm : public TFormView {
 public:
  TWin32MainFrm();
  ~TWin32MainFrm() override;
  TWin32MainFrm(const TWin32MainFrm&) = delete;
  TWin32MainFrm& operator=(const TWin32MainFrm&) = delete;

  // Makes the window and its controls and starts the form (settings file
  // SettingsPath); false when the window could not be made.
  bool Create(HINSTANCE Instance, const std::wstring& SettingsPath);
  void Show(int CmdShow);
  // The message loop, until the window is gone; the program's exit status.
  int Run();

 private:
  struct TSpinField {
    HWND Edit = nullptr;
    double Min = 0, Max = 0, Increment = 1;
    int Decimals = 0;
  };

  static LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM W, LPARAM L);
  LRESULT Handle(HWND Window, UINT Message, WPARAM W, LPARAM L);
  void CreateControls();
  HWND Place(const wchar_t* Class, const wchar_t* Caption, DWORD Style, HWND Parent, int X, int Y, int Width,
             int Height, int Id, DWORD ExStyle = 0);
  HWND PlaceLabel(HWND Parent, int X, int Y, const wchar_t* Caption);
  HWND PlaceGroup(int X, int Y, int Width, int Height, const wchar_t* Caption);
  HWND PlaceButton(HWND Parent, int X, int Y, int Width, int Height, const wchar_t* Caption, int Id);
  void PlaceSpin(TFormControl Control, HWND Parent, int X, int Y, int Width, int Height, double Min, double Max,
                 int Decimals, double Increment, double Value);
  int Scaled(int Pixels) const { return MulDiv(Pixels, FDpi, 96); }
  HWND Hwnd(TFormControl Control) const;
  // Key preview: Esc clicks the exit button, F12 toggles the monitor; true
  // when the message was taken.
  bool PreviewKey(const MSG& Message);
  // One message through key preview, dialog navigation and dispatch; false
  // on WM_QUIT (posted again for the outer loop).
  bool Dispatch(MSG& Message);
  void RunPosted();
  void StepSpin(TFormControl Control, int Steps);
  std::wstring FormatSpin(const TSpinField& Field, double Value) const;
  double ParseSpin(const TSpinField& Field) const;
  void UpdatePortTip();

  // The form logic's view.
  int ItemIndex(TFormControl Control) const override;
  std::string Text(TFormControl Control) const override;
  bool Checked(TFormControl Control) const override;
  double Value(TFormControl Control) const override;
  std::string DecimalSeparator() const override;
  void SetItems(TFormControl Control, const std::vector<std::string>& Items) override;
  void SetItemIndex(TFormControl Control, int Index) override;
  void SetText(TFormControl Control, const std::string& Text) override;
  void SetValue(TFormControl Control, double Value) override;
  void LockControls(std::span<const TFormControl> Controls) override;
  void UnlockControls(std::span<const TFormControl> Controls) override;
  void ShowStatus(const std::string& Text, TStatusKind Kind) override;
  void SetStatusTip(const std::string& Tip) override;
  void SetDataLog(const std::vector<std::string>& Lines) override;
  void AddMonitorLine(const std::string& Line) override;
  void ReportError(const std::string& Text) override;
  void ProcessMessages() override;
  void Post(std::function<void()> Task) override;
  void WaitForWorker() override;
  void WakeFromWorker() override;

  HINSTANCE FInstance = nullptr;
  HWND FWindow = nullptr;
  HFONT FFont = nullptr;      // the window's Tahoma, corrected for the screen
  HFONT FMonoFont = nullptr;  // the data log's Courier New
  int FDpi = 96;
  std::map<TFormControl, HWND> FControls;
  std::map<TFormControl, TSpinField> FSpins;
  HWND FStatus = nullptr;
  HWND FExit = nullptr;
  HWND FEdit1 = nullptr;
  HWND FDebug = nullptr;
  HWND FDataLogGroup = nullptr;  // the data log group: the monitor opens clear of the rest
  HWND FTips = nullptr;
  std::wstring FPortTip;
  std::wstring FStatusTip;
  COLORREF FStatusColour = RGB(0, 0, 0);
  // Enables or disables the controls (the address with its buddy edit); says
  // whether Watched is one of them.
  bool EnableControls(std::span<const TFormControl> Controls, bool Enable, HWND Watched);
  HWND FFocusBefore = nullptr;
  HWND FFocusMovedTo = nullptr;
  TWin32TrafficMonitor FMonitor;
  std::unique_ptr<TModbusTestForm> FForm;

  std::mutex FPostedMutex;
  std::deque<std::function<void()>> FPosted;
  std::atomic<bool> FWoken{false};
};
