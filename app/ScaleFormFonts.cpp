#include "ScaleFormFonts.h"

#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QList>
#include <QScreen>
#include <QWidget>

namespace {

// Font height in pixels, as a positive number (a font given in points is
// converted at the screen's pixels per inch).
int PixelHeight(const QFont& font, int pixelsPerInch) {
  if (font.pixelSize() > 0) return font.pixelSize();
  return qRound(font.pointSizeF() * pixelsPerInch / 72.0);
}

}  // namespace

void ScaleFormFonts(QWidget& Form) {
  int ppi = 96;
  if (const QScreen* screen = Form.screen()) {
    ppi = qRound(screen->logicalDotsPerInch());
  } else if (const QScreen* primary = QGuiApplication::primaryScreen()) {
    ppi = qRound(primary->logicalDotsPerInch());
  }
  ScaleFormFonts(Form, ppi);
}

void ScaleFormFonts(QWidget& Form, int PixelsPerInch) {
  if (PixelsPerInch == 96) return;
  // A window font of 11 pixels gives 1, 22 gives 2, 17 gives 1.
  const int quotient = PixelHeight(Form.font(), PixelsPerInch) / 11;
  // 1 changes nothing; 0 (a window font under 11 pixels) would leave the
  // controls without a usable font, so they keep theirs.
  if (quotient <= 1) return;
  const QList<QWidget*> children = Form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (auto it = children.crbegin(); it != children.crend(); ++it) {
    QWidget* control = *it;
    if (control->isWindow()) continue;
    QFont font = control->font();
    font.setPixelSize(PixelHeight(font, PixelsPerInch) * quotient);
    control->setFont(font);
  }
}
