/*
 * Implements the float spin edit on QAbstractSpinBox with no stored value: the line edit's text is
 * the value, read back by ParseText and written by FormatValue. Range, decimals and steps all pass
 * through SetValue, which clamps and reformats. validate limits what can be typed, and fixup and
 * Normalise rewrite the text when editing ends.
 */
#include "FloatSpinEdit.h"

#include <QLineEdit>
#include <algorithm>
#include <cmath>

TFloatSpinEdit::TFloatSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
  setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  setAccelerated(true);
  lineEdit()->setText(FormatValue(0));
  connect(this, &QAbstractSpinBox::editingFinished, this, &TFloatSpinEdit::Normalise);
}

QLocale TFloatSpinEdit::NumberLocale() const {
  QLocale locale;  // the user's regional settings (or the application's default)
  locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
  return locale;
}

QString TFloatSpinEdit::FormatValue(double value) const {
  const double scale = std::pow(10.0, FDecimals);
  // Rounding comes first so that a value that rounds to zero can lose its sign: -0.04 with 1
  // decimal gives -0.0, which compares equal to 0 and is set to plain 0.
  double shown = std::round(value * scale) / scale;
  if (shown == 0) shown = 0;  // no "-0,0"
  return NumberLocale().toString(shown, 'f', FDecimals);
}

double TFloatSpinEdit::ParseText(const QString& text) const {
  bool ok = false;
  const double value = NumberLocale().toDouble(text.trimmed(), &ok);
  // Empty or unreadable text, and an infinite or NaN result, read as the minimum, not as zero.
  if (!ok || !std::isfinite(value)) return FMinValue;
  return std::clamp(value, FMinValue, FMaxValue);
}

double TFloatSpinEdit::Value() const { return ParseText(text()); }

void TFloatSpinEdit::SetValue(double value) {
  if (!std::isfinite(value)) value = FMinValue;
  lineEdit()->setText(FormatValue(std::clamp(value, FMinValue, FMaxValue)));
}

void TFloatSpinEdit::SetRange(double minValue, double maxValue) {
  FMinValue = minValue;
  // A reversed range collapses to its minimum: SetRange(5, 2) makes both bounds 5.
  FMaxValue = std::max(minValue, maxValue);
  // The current text is read again under the new range, so the shown value is clamped at once.
  SetValue(Value());
}

void TFloatSpinEdit::SetDecimals(int decimals) {
  FDecimals = std::clamp(decimals, 0, 10);
  SetValue(Value());
}

void TFloatSpinEdit::Normalise() { SetValue(Value()); }

void TFloatSpinEdit::stepBy(int steps) {
  SetValue(Value() + steps * FIncrement);
  lineEdit()->selectAll();
}

QAbstractSpinBox::StepEnabled TFloatSpinEdit::stepEnabled() const {
  if (isReadOnly()) return StepNone;
  const double value = Value();
  StepEnabled enabled = StepNone;
  if (value < FMaxValue) enabled |= StepUpEnabled;
  if (value > FMinValue) enabled |= StepDownEnabled;
  return enabled;
}

QValidator::State TFloatSpinEdit::validate(QString& input, int& /*pos*/) const {
  const QLocale locale = NumberLocale();
  const QString separator = locale.decimalPoint();
  const QString minus = locale.negativeSign();
  QString rest = input.trimmed();
  // A minus is allowed only when the range goes below zero; it is stripped so that the loop sees
  // only digits and the separator.
  if (FMinValue < 0 && rest.startsWith(minus)) rest = rest.mid(minus.size());
  bool seenSeparator = false;
  int decimals = 0;
  for (qsizetype i = 0; i < rest.size();) {
    if (FDecimals > 0 && !seenSeparator && rest.mid(i).startsWith(separator)) {
      seenSeparator = true;
      i += separator.size();
      continue;
    }
    // The code check keeps out digits of other scripts, which isDigit alone would let in.
    if (!rest[i].isDigit() || rest[i].unicode() > 127) return QValidator::Invalid;
    // With 2 decimals "1,234" is refused at its third decimal digit; with 0 decimals the separator
    // is never skipped, so it fails the digit test.
    if (seenSeparator && ++decimals > FDecimals) return QValidator::Invalid;
    ++i;
  }
  bool ok = false;
  const double value = locale.toDouble(input.trimmed(), &ok);
  // Text made of allowed characters but not yet a number, such as "" or a lone minus, is
  // Intermediate, so the user can keep typing.
  if (!ok) return QValidator::Intermediate;
  // An out-of-range number is Intermediate, not Invalid, so with a range of 5..20 typing 1 on the
  // way to 12 still works; fixup clamps what is left.
  return (value < FMinValue || value > FMaxValue) ? QValidator::Intermediate : QValidator::Acceptable;
}

void TFloatSpinEdit::fixup(QString& input) const { input = FormatValue(ParseText(input)); }

TmxFlatFloatSpinEdit::TmxFlatFloatSpinEdit(QWidget* parent) : TFloatSpinEdit(parent) {
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  SetIncrement(1);
}

TFlatSpinEditFloat::TFlatSpinEditFloat(QWidget* parent) : TFloatSpinEdit(parent) {
  SetDecimals(4);
  SetIncrement(0.001);
}
