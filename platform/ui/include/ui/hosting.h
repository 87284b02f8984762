// What a program that shows windows for others needs to know: whether anybody can answer a
// question here, and how large a property page must be shown.
#pragma once

#include <string>

class QSize;
class QWidget;

namespace ui {

// True where nobody can answer a question: no display, or Qt's offscreen or minimal platform,
// unless JEXTOR_UI_SCRIPT answers. A message box that would be the process's first window is
// then one line on stderr, answered 0 (no button).
bool NobodyToAsk();

// Where nobody can answer, says TEXT as one line "PROGRAM: TEXT" on stderr (line breaks become
// spaces) and returns true: the caller then shows nothing and takes the answer that keeps things.
// Returns false, saying nothing, where somebody can answer.
bool TellNobody(const std::u16string& text);

// The size a made property page needs: the size it gave itself (a page that places its controls
// by position sizes itself in dialog units) or, when larger, its layout's size hint. Every sheet
// and page host opens a page at least this large.
QSize PageSize(QWidget* page);

}  // namespace ui
