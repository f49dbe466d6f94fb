// How the window and its traffic monitor show an error the program goes on
// after: the reporter a test gives, or the system's message box.
#pragma once

#include <QString>
#include <functional>

class QWidget;

using TErrorReporter = std::function<void(const QString& title, const QString& text)>;

// Reporter, or, when it is empty, a message box over Parent.
void ReportError(const TErrorReporter& Reporter, QWidget* Parent, const QString& Title, const QString& Text);
