// Up-down control: two small arrow buttons that step an integer position
// between a minimum and a maximum, shown in a buddy edit. The position is read
// back from the buddy's text (a text that is not a number keeps the last
// position; a number outside the range is clamped), so a typed value counts.
// The Up and Down keys in the buddy step the position too.
#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

class TUpDown : public QWidget {
  Q_OBJECT
 public:
  explicit TUpDown(QWidget* parent = nullptr);

  void SetAssociate(QLineEdit* buddy);
  QLineEdit* Associate() const { return FAssociate; }
  void SetRange(int minValue, int maxValue);
  int Min() const { return FMin; }
  int Max() const { return FMax; }
  int Position() const;
  void SetPosition(int value);
  // Steps the position by Steps increments, within the range.
  void Step(int steps);

 signals:
  void PositionChanged(int position);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QToolButton* FUp;
  QToolButton* FDown;
  QLineEdit* FAssociate = nullptr;
  int FMin = 0;
  int FMax = 100;
  int FPosition = 0;
};
