// Start-up font correction of one window for screens that are not 96 pixels
// per inch: every control placed directly on the window gets its font height
// multiplied by the integer quotient of the window's font height and 11
// pixels. Controls inside a group follow their group's font; a control with a
// font of its own inside a group (the data log) keeps it.
#pragma once

class QWidget;

// Uses the logical pixels per inch of the screen the window is on.
void ScaleFormFonts(QWidget& Form);
// The same with the pixels per inch given.
void ScaleFormFonts(QWidget& Form, int PixelsPerInch);
