#include "TrafficMonitor.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>


#include "ErrorReporter.h"
#include "QvmClock.h"

TTrafficMonitor::TTrafficMonitor(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("TrafficMonitor"));
  setWindowTitle(QStringLiteral("Монитор обмена"));
  // A tool window: it never keeps the program running on its own.
  setAttribute(Qt::WA_QuitOnClose, false);
  resize(760, 420);

  MLog = new QPlainTextEdit(this);
  MLog->setObjectName(QStringLiteral("MLog"));
  MLog->setReadOnly(true);
  // One attempt a line, whatever its length: a long reply scrolls sideways
  // rather than leaving its outcome on a line of its own.
  MLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  MLog->setMaximumBlockCount(kMaxLines);
  MLog->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  MLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  BSave = new QPushButton(QStringLiteral("Сохранить…"), this);
  BSave->setObjectName(QStringLiteral("BSave"));
  BSave->setAutoDefault(false);
  BClear = new QPushButton(QStringLiteral("Очистить"), this);
  BClear->setObjectName(QStringLiteral("BClear"));
  BClear->setAutoDefault(false);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(BSave);
  buttons->addWidget(BClear);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(MLog, 1);
  layout->addLayout(buttons);

  connect(BSave, &QPushButton::clicked, this, &TTrafficMonitor::BSaveClick);
  connect(BClear, &QPushButton::clicked, this, &TTrafficMonitor::BClearClick);

  // F12 and Esc anywhere in the window hide it.
  installEventFilter(this);
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
}

void TTrafficMonitor::AddNote(const QString& Text) {
  AddLine(QString::fromStdString(QvmClock::TimeOfDayText(QvmClock::Now())) + QLatin1Char(' ') + Text);
}

void TTrafficMonitor::AddLine(const QString& Line) {
  // At the bottom the view follows new lines; scrolled back, it stays put.
  QScrollBar* bar = MLog->verticalScrollBar();
  const bool follow = bar->value() >= bar->maximum();
  // Sideways the view stays where the user left it (at first the lines'
  // beginnings, their times), however long the new line: following, the
  // cursor waits at the last line's beginning, where showing or resizing the
  // window brings the view.
  QScrollBar* across = MLog->horizontalScrollBar();
  const int acrossAt = across->value();
  MLog->appendPlainText(Line);
  if (follow) {
    QTextCursor cursor(MLog->document()->lastBlock());
    MLog->setTextCursor(cursor);
    bar->setValue(bar->maximum());
  }
  across->setValue(acrossAt);
}

QStringList TTrafficMonitor::Lines() const {
  QStringList lines;
  for (QTextBlock b = MLog->document()->begin(); b.isValid(); b = b.next()) lines << b.text();
  // An empty log is one empty block, not one empty line.
  if (lines.size() == 1 && lines.front().isEmpty()) lines.clear();
  return lines;
}

bool TTrafficMonitor::SaveTo(const QString& Path, QString& Error) const {
  QSaveFile file(Path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
    Error = file.errorString();
    return false;
  }
  for (const QString& line : Lines()) file.write((line + QLatin1Char('\n')).toUtf8());
  if (!file.commit()) {
    Error = file.errorString();
    return false;
  }
  return true;
}

void TTrafficMonitor::Toggle() {
  if (isVisible()) {
    hide();
    return;
  }
  show();
  raise();
  activateWindow();
}

void TTrafficMonitor::BSaveClick() {
  const QString folder = FLastFolder.isEmpty() ? QDir::homePath() : FLastFolder;
  const QString suggested = QDir(folder).filePath(
      QStringLiteral("modbus-test-%1.txt").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
  const QString path =
      FileChooser ? FileChooser(this, suggested)
                  : QFileDialog::getSaveFileName(this, QStringLiteral("Сохранить журнал обмена"), suggested,
                                                 QStringLiteral("Текстовые файлы (*.txt);;Все файлы (*)"));
  if (path.isEmpty()) return;
  FLastFolder = QFileInfo(path).absolutePath();
  QString error;
  if (SaveTo(path, error)) return;
  const QString text = QStringLiteral("Не удалось сохранить журнал обмена в файл \"%1\":\n%2")
                           .arg(QDir::toNativeSeparators(path), error);
  ReportError(ErrorReporter, this, windowTitle(), text);
}

void TTrafficMonitor::BClearClick() { MLog->clear(); }

bool TTrafficMonitor::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_F12 || key == Qt::Key_Escape) {
      hide();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}
