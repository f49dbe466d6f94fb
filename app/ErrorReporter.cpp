/*
 * Routes an error the program goes on after to the given reporter, or to a critical message box
 * when none is set.
 */
#include "ErrorReporter.h"

#include <QMessageBox>

void ReportError(const TErrorReporter& Reporter, QWidget* Parent, const QString& Title, const QString& Text) {
  if (Reporter) {
    Reporter(Title, Text);
  } else {
    QMessageBox::critical(Parent, Title, Text);
  }
}
