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
#include <QVBoxLayout>

#include <algorithm>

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
  // Long replies wrap, so that every outcome stays in sight.
  MLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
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

void TTrafficMonitor::PostEvent(const TqvmTrafficEvent& Event) {
  const QString line = QString::fromStdString(QvmTrafficText(Event));
  QMetaObject::invokeMethod(this, [this, line] { AddLine(line); }, Qt::QueuedConnection);
}

void TTrafficMonitor::AddNote(const QString& Text) {
  AddLine(QString::fromStdString(QvmClock::TimeOfDayText(QvmClock::Now())) + QLatin1Char(' ') + Text);
}

void TTrafficMonitor::AddLine(const QString& Line) {
  // At the bottom the view follows new lines; scrolled back, it stays put.
  QScrollBar* bar = MLog->verticalScrollBar();
  const bool follow = bar->value() >= bar->maximum();
  MLog->appendPlainText(Line);
  if (follow) bar->setValue(bar->maximum());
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

QRect TTrafficMonitor::PlaceBeside(const QRect& Window, const QSize& Size, const QRect& Area) {
  const QPoint places[] = {{Window.left(), Window.bottom() + 1},
                           {Window.right() + 1, Window.top()},
                           {Window.left(), Window.top() - Size.height()},
                           {Window.left() - Size.width(), Window.top()}};
  for (const QPoint& p : places) {
    if (Area.contains(QRect(p, Size))) return QRect(p, Size);
  }
  const int x = std::clamp(Window.left(), Area.left(), std::max(Area.left(), Area.right() + 1 - Size.width()));
  const int below = Area.bottom() - Window.bottom();
  const int above = Window.top() - Area.top();
  if (std::max(below, above) >= kLeastHeight) {
    const int height = std::max(below, above);
    return QRect(x, below >= above ? Window.bottom() + 1 : Window.top() - height, Size.width(), height);
  }
  const int y = std::clamp(Window.bottom() + 1, Area.top(), std::max(Area.top(), Area.bottom() + 1 - Size.height()));
  return QRect(QPoint(x, y), Size);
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
