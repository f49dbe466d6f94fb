// What the window's form logic asks of a view (the Qt window, the Win32
// window, a test's recording view): the controls it reads and sets, named as
// the window names them, the status line, the data log, the traffic monitor,
// and the event loop that keeps running while an exchange is under way on
// the worker thread. Texts are UTF-8. Every call but Post and WakeFromWorker
// comes on the view's own thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "StatusLine.h"

enum class TFormControl {
  CBPort, CBBaud, SENetAddr, RBZor, RBModbus,
  EDevType, EPOName, EPOVer, ECRC,
  FEK01, FEKU1, FEK02, FEKU2,
  Button2, Button3, Button4, Button5, Button6, Button7, Button8, Button9, Button10, Button11, Button12,
  CBLong, CBFloat, FEStart, FENumReg, CBInt, FEArc, FEDoza, EQuery,
};

class TFormView {
 public:
  virtual ~TFormView() = default;

  // The user's settings: a list's selected item (-1: none) and its text, a
  // check box, the value of a number field (the address: the up-down's position).
  virtual int ItemIndex(TFormControl Control) const = 0;
  virtual std::string Text(TFormControl Control) const = 0;
  virtual bool Checked(TFormControl Control) const = 0;
  virtual double Value(TFormControl Control) const = 0;
  // The decimal separator of the user's numbers.
  virtual std::string DecimalSeparator() const = 0;

  virtual void SetItems(TFormControl Control, const std::vector<std::string>& Items) = 0;
  virtual void SetItemIndex(TFormControl Control, int Index) = 0;
  virtual void SetText(TFormControl Control, const std::string& Text) = 0;
  // A number field takes the value clamped into its range.
  virtual void SetValue(TFormControl Control, double Value) = 0;

  // Disables or enables the controls of a running command; the view keeps
  // the focus where the user had it.
  virtual void LockControls(std::span<const TFormControl> Controls) = 0;
  virtual void UnlockControls(std::span<const TFormControl> Controls) = 0;

  // The status line: text and kind (the view shows the kind's colour) with
  // no tip; then the tip. Shown at once (the view repaints).
  virtual void ShowStatus(const std::string& Text, TStatusKind Kind) = 0;
  virtual void SetStatusTip(const std::string& Tip) = 0;
  // The data log's lines, replacing what it held.
  virtual void SetDataLog(const std::vector<std::string>& Lines) = 0;
  // One more line of the traffic monitor.
  virtual void AddMonitorLine(const std::string& Line) = 0;
  // A failure the program goes on after (a settings file not written).
  virtual void ReportError(const std::string& Text) = 0;

  // Handles the window's pending events.
  virtual void ProcessMessages() = 0;
  // Runs Task on the view's thread soon; callable from any thread. A task
  // posted while the view is going away may be dropped.
  virtual void Post(std::function<void()> Task) = 0;
  // Handles events until WakeFromWorker is called (from any thread) or the
  // program is told to quit.
  virtual void WaitForWorker() = 0;
  virtual void WakeFromWorker() = 0;
};
