// Float spin edits: a text field with up and down arrows that holds a number
// between a minimum and a maximum, shown in fixed-point form with a set number
// of decimals and the user's regional decimal separator.
//  - Value() reads the text with the regional separator; a text that is not a
//    number reads as the minimum; the result is kept within the range.
//  - SetValue() clamps into the range and shows the value in the fixed-point form.
//  - When the field loses the focus (or Enter is pressed) the text is replaced
//    by the clamped value in the fixed-point form.
//  - The arrows, the Up and Down keys and the wheel step by the increment.
// Only digits, the regional separator (with decimals) and a leading minus (for
// a range below zero) can be typed.
#pragma once

#include <QAbstractSpinBox>
#include <QLocale>

class TFloatSpinEdit : public QAbstractSpinBox {
  Q_OBJECT
 public:
  explicit TFloatSpinEdit(QWidget* parent = nullptr);

  double Value() const;
  void SetValue(double value);

  double MinValue() const { return FMinValue; }
  double MaxValue() const { return FMaxValue; }
  void SetRange(double minValue, double maxValue);
  int Decimals() const { return FDecimals; }
  void SetDecimals(int decimals);
  double Increment() const { return FIncrement; }
  void SetIncrement(double increment) { FIncrement = increment; }

  // Text of a value in the field's fixed-point form.
  QString FormatValue(double value) const;
  // Value of a text as Value() reads it.
  double ParseText(const QString& text) const;

  void stepBy(int steps) override;
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;

 protected:
  StepEnabled stepEnabled() const override;

 private:
  // The user's regional number format without thousands separators.
  QLocale NumberLocale() const;
  void Normalise();

  double FMinValue = 0;
  double FMaxValue = 0;
  int FDecimals = 0;
  double FIncrement = 1;
};

// The spin edit of the start register, register count, archive block and dose:
// text right-aligned, increment 1.
class TmxFlatFloatSpinEdit : public TFloatSpinEdit {
  Q_OBJECT
 public:
  explicit TmxFlatFloatSpinEdit(QWidget* parent = nullptr);
};

// The spin edit of the correction fields: fixed-point with 4 decimals,
// increment 0.001.
class TFlatSpinEditFloat : public TFloatSpinEdit {
  Q_OBJECT
 public:
  explicit TFlatSpinEditFloat(QWidget* parent = nullptr);
};
