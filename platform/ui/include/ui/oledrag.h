// The drag side of win/ole.h inside the window layer, for tests of late rendering.
#pragma once

#include <win/ole.h>

class QMimeData;

namespace ui {

// The QMimeData a DoDragDrop hands Qt: text/uri-list from the data object's CF_HDROP, asked
// of the source once the button is up. nullptr for null objects.
QMimeData* NewLateDropMime(win::IDataObject* data, win::IDropSource* source);
// What DoDragDrop does when it sees the button go up.
void MarkDropReleased(QMimeData* mime);

}  // namespace ui
