// What a program that shows windows for others needs to know: whether anybody can answer a
// question here, and how large a property page must be shown.
#pragma once

class QSize;
class QWidget;

namespace ui {

// True where nobody can answer a question: no display, or Qt's offscreen or minimal platform,
// unless JEXTOR_UI_SCRIPT answers. A message box that would be the process's first window is
// then one line on stderr, answered 0 (no button).
bool NobodyToAsk();

// The size a made property page needs: the size it gave itself (a page that places its controls
// by position sizes itself in dialog units) or, when larger, its layout's size hint. Every sheet
// and page host opens a page at least this large.
QSize PageSize(QWidget* page);

}  // namespace ui
