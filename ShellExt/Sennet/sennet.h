// Sennet.dll's objects: the root object, the menu (context and right-drag), the archive tip and
// the property sheet with its pages. The first entry call attaches the library (install folder,
// texts).
#pragma once

#include "pagefigures.h"

#include <qvshell.h>

class QWidget;

namespace sennet {

// The library entry: 0 and a new object with one reference, or nullptr and 1.
int CreateObject(const GUID* classId, void** out);

// The install folder (with a trailing backslash) and LookupText over the text cache.
const std::u16string& InstallFolder();
bool LookupText(const WCHAR* key, std::u16string* text);

// The page widgets (made in code; control ids are object names).
struct ArchivePageData {
  std::u16string description;
  std::u16string path;
  bool ownFormat = false;
  std::u16string program;  // JextorDriver's path for button 1010
  NQVModule::PFN_QueryInterface module = nullptr;
};
QWidget* CreateArchivePage(QWidget* parent, const ArchivePageData& data);
QWidget* CreateSignaturePage(QWidget* parent, const std::string& content, const std::u16string& userId);
// The ratio the "Archive" page draws (for tests: the widget made by CreateArchivePage).
int PageRatio(QWidget* page);

}  // namespace sennet
