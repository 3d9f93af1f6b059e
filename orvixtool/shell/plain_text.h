// Text on screen is shown as it is. Qt's automatic text format takes a text that looks like
// markup for rich text, so a catalogue entry, a device's reply or a file name holding "<b>" would
// be drawn as markup, or hide what follows it. Every label and message box of the program shows
// its text through here (QLabel, QMessageBox).
#pragma once

#include <Qt>

namespace devod {

template <class Widget>
Widget* ShowPlainText(Widget* widget) {
    widget->setTextFormat(Qt::PlainText);
    return widget;
}

}  // namespace devod
