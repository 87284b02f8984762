// Settings folder, INI settings and folder helpers (the mount manager carries the same ones).
#include "jextor.h"

#include <ui/ui.h>

#include <QFileDialog>

namespace jextor {

// Fills path with the settings folder, trailing backslash included, and creates the folder when it
// is missing. The environment expansion is dropped when it fails (0), when it needs more than 260
// characters with its NUL, or when the variable is unset and comes back as literal text starting
// with '%'. The shell folder query is then tried instead.
void GetSettingsFolder(WCHAR path[260]) {
  DWORD n = ExpandEnvironmentStringsW(u"%APPDATA%\\Jextor Driver", path, 260);
  if (n == 0 || n > 260 || path[0] == u'%') {
    path[0] = 0;
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path))) PathAppendW(path, u"Jextor Driver");
  }
  // The trailing separator lets callers append a bare file name, as the CIniSettings constructor
  // does.
  PathAddBackslashW(path);
  if (!PathIsDirectoryW(path)) SHCreateDirectoryExW(nullptr, path, nullptr);
}

CIniSettings::CIniSettings(const WCHAR* fileName, const WCHAR* section, const WCHAR* const* keys, int keyCount)
    : section_(section), keys_(keys), count_(keyCount) {
  WCHAR folder[260];
  GetSettingsFolder(folder);
  path_ = std::u16string(folder) + fileName;
}

// An index outside [0, count_) gives defaultValue without reading the file, so keys_ is never
// indexed out of range.
int CIniSettings::ReadInt(int index, int defaultValue) const {
  if (index < 0 || index >= count_) return defaultValue;
  return static_cast<int>(GetPrivateProfileIntW(section_.c_str(), keys_[index], defaultValue, path_.c_str()));
}

// An out-of-range index writes nothing; the value is stored as decimal text, e.g. -5 as "-5".
void CIniSettings::WriteInt(int index, int value) const {
  if (index < 0 || index >= count_) return;
  WritePrivateProfileStringW(section_.c_str(), keys_[index], FormatW(u"%d", value).c_str(), path_.c_str());
}

const CIniSettings& MainIni() {
  static const WCHAR* const kKeys[kMainKeyCount] = {u"WndWidth",   u"WndHeight",   u"Theme",       u"PlugIndx",
                                                    u"AutoUpdate", u"QuzOpenType", u"ZipOpenType", u"RarOpenType",
                                                    u"7ZOpenType", u"WimOpenType", u"APPDATA",     u"LeftPos",
                                                    u"TopPos"};
  // Built on the first call and never deleted, so the returned reference stays valid for the rest
  // of the process. kKeys is static for the same reason, and its order is the index order that
  // ReadInt and WriteInt use.
  static const CIniSettings* ini = new CIniSettings(u"Jextor Driver.ini", u"INI", kKeys, kMainKeyCount);
  return *ini;
}

bool PickFolder(HWND owner, WCHAR path[260]) {
  if (!ui::EnsureApplication()) return false;
  std::u16string title = Tr(u"PlsSelFld", u"Please select a folder:");
  QString dir = QFileDialog::getExistingDirectory(ui::WidgetOf(owner), ui::ToQString(title));
  if (dir.isEmpty()) return false;
  // The dialog answers a native folder: the layer turns it into its Windows form.
  std::u16string native = ui::FromQString(dir);
  // The 259-unit buffer leaves one unit for the backslash added next, and n of 259 or more means
  // the path did not fit. For example, a 258-character path gives n 258 and ends as 259 characters
  // plus NUL.
  DWORD n = GetFullPathNameW(native.c_str(), 259, path, nullptr);
  if (n == 0 || n >= 259) return false;
  PathAddBackslashW(path);
  return true;
}

bool IsFolderWritable(const WCHAR* folder) {
  std::u16string name;
  int i = 0;
  // Takes the first unused numbered name, e.g. number 2 when 0 and 1 exist. folder must already
  // end with a separator, since the name is appended to it directly. Delete-on-close removes the
  // probe file at CloseHandle.
  for (; i < 1000; ++i) {
    name = FormatW(u"%sQuorvelTestFile%d.txt", folder, i);
    if (!PathFileExistsW(name.c_str())) break;
  }
  if (i == 1000) return false;
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

}  // namespace jextor
