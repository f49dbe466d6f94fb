// The traffic monitor "Монитор обмена": a window of its own, beside the main
// one, that lists every request and reply of the window's exchanges (both
// protocols, whole or partial replies) with the time to the millisecond, the
// attempt number and the attempt's outcome in words, and the device and
// reason of a port that did not open, one line each (no wrapping). It keeps
// the last kMaxLines lines, follows new lines unless the user has scrolled
// back (and again once back at the bottom), saves the lines to a text file
// and clears them. F12 or Esc in it hides it; it goes on collecting while
// hidden.
#pragma once

#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

class QPlainTextEdit;
class QPushButton;

class TTrafficMonitor : public QWidget {
  Q_OBJECT
 public:
  // Lines kept; the oldest go first.
  static constexpr int kMaxLines = 5000;

  explicit TTrafficMonitor(QWidget* parent = nullptr);

  // A line of its own, stamped with the time now (GUI thread).
  void AddNote(const QString& Text);
  // Appends lines as they are (GUI thread).
  void AddLine(const QString& Line);

  QStringList Lines() const;
  // Writes the lines to Path (UTF-8, one per line). False with the reason.
  bool SaveTo(const QString& Path, QString& Error) const;

  // Shows and raises the window, or hides it when it is showing.
  void Toggle();

  // Asks for the file to save to; empty: the user changed their mind. None:
  // the system's save dialog.
  std::function<QString(QWidget* parent, const QString& suggested)> FileChooser;
  // Shows a failure (a file that could not be written); none: a message box.
  std::function<void(const QString& title, const QString& text)> ErrorReporter;

  QPlainTextEdit* MLog;
  QPushButton* BSave;
  QPushButton* BClear;

 public slots:
  void BSaveClick();
  void BClearClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QString FLastFolder;  // where the last save went
};
