/*
 * Implements the up-down control as two auto-repeating arrow buttons that share the widget's
 * height, tied to a buddy line edit. The buddy's text is the live position: Position reads and
 * clamps it, SetPosition writes it back and signals a change. Buttons, the Up and Down keys in the
 * buddy and the end of editing all go through Step or SetPosition.
 */
#include "UpDown.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <algorithm>

TUpDown::TUpDown(QWidget* parent) : QWidget(parent), FUp(new QToolButton(this)), FDown(new QToolButton(this)) {
  for (QToolButton* button : {FUp, FDown}) {
    button->setAutoRepeat(true);
    // The buttons never take the focus, so clicking them leaves the caret and selection in the
    // buddy.
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(QSize(7, 7));
  }
  FUp->setArrowType(Qt::UpArrow);
  FDown->setArrowType(Qt::DownArrow);
  connect(FUp, &QToolButton::clicked, this, [this] { Step(1); });
  connect(FDown, &QToolButton::clicked, this, [this] { Step(-1); });
  setFocusPolicy(Qt::NoFocus);
}

void TUpDown::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int half = height() / 2;
  FUp->setGeometry(0, 0, width(), half);
  // The lower button gets the odd pixel: a height of 21 gives 10 pixels to the up button and 11 to
  // the down one.
  FDown->setGeometry(0, half, width(), height() - half);
}

void TUpDown::SetAssociate(QLineEdit* buddy) {
  // A previous buddy stops sending its keys here.
  if (FAssociate != nullptr) FAssociate->removeEventFilter(this);
  FAssociate = buddy;
  if (FAssociate == nullptr) return;
  // Only digits can be typed; an empty text is also allowed.
  FAssociate->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), FAssociate));
  FAssociate->installEventFilter(this);
  connect(FAssociate, &QLineEdit::editingFinished, this, [this] { SetPosition(Position()); });
  FAssociate->setText(QString::number(FPosition));
}

void TUpDown::SetRange(int minValue, int maxValue) {
  FMin = minValue;
  FMax = std::max(minValue, maxValue);
  SetPosition(Position());
}

int TUpDown::Position() const {
  if (FAssociate != nullptr) {
    bool ok = false;
    const qlonglong typed = FAssociate->text().trimmed().toLongLong(&ok);
    // The text is parsed as 64-bit before clamping, so a long number such as 99999999999 clamps to
    // the maximum instead of overflowing int.
    if (ok) return static_cast<int>(std::clamp<qlonglong>(typed, FMin, FMax));
  }
  return FPosition;
}

void TUpDown::SetPosition(int value) {
  value = std::clamp(value, FMin, FMax);
  // PositionChanged fires only when the stored position changes, not when only the text is tidied,
  // as when a typed "007" is rewritten to "7".
  const bool changed = value != FPosition;
  FPosition = value;
  if (FAssociate != nullptr && FAssociate->text() != QString::number(value)) {
    FAssociate->setText(QString::number(value));
  }
  if (changed) emit PositionChanged(value);
}

void TUpDown::Step(int steps) {
  if (!isEnabled()) return;
  SetPosition(Position() + steps);
  if (FAssociate != nullptr) FAssociate->selectAll();
}

bool TUpDown::eventFilter(QObject* watched, QEvent* event) {
  if (watched == FAssociate && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) {
      Step(key->key() == Qt::Key_Up ? 1 : -1);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}
