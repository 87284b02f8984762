/*
 * Fills in only the type name of SHGetFileInfoW and returns 1; it returns 0 when the struct is too
 * small or SHGFI_TYPENAME is not asked for. The name comes from Qt's MIME database, matched on the
 * file name alone. Failing that, it is the extension in upper case plus " File", so "zip" gives
 * "ZIP File", or just "File" when there is no extension.
 */
#include "ui/shellinfo.h"

#include <win/string.h>

#include <QMimeDatabase>
#include <QString>

#include <algorithm>

namespace win {

DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT cbFileInfo, UINT flags) {
  if (!path || !info || cbFileInfo < sizeof(SHFILEINFOW) || !(flags & SHGFI_TYPENAME)) return 0;
  std::u16string_view p(path);
  size_t slash = p.find_last_of(u"\\/");
  std::u16string_view name = slash == std::u16string_view::npos ? p : p.substr(slash + 1);
  size_t dot = name.rfind(u'.');
  std::u16string ext = dot == std::u16string_view::npos ? std::u16string() : std::u16string(name.substr(dot + 1));
  QString qname = QString::fromUtf16(name.data(), static_cast<qsizetype>(name.size()));
  // By name only: the tip must not read the file a second time.
  QMimeType type = QMimeDatabase().mimeTypeForFile(qname, QMimeDatabase::MatchExtension);
  std::u16string text;
  if (type.isValid() && !type.isDefault() && !type.comment().isEmpty()) {
    QString c = type.comment();
    text.assign(reinterpret_cast<const char16_t*>(c.utf16()), static_cast<size_t>(c.size()));
  } else if (ext.empty()) {
    text = u"File";
  } else {
    for (auto& ch : ext)
      if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
    text = ext + u" File";
  }
  // szTypeName holds 80 characters, so a longer name is cut to 79 to leave room for the
  // terminating zero.
  size_t n = std::min<size_t>(text.size(), 79);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), info->szTypeName);
  info->szTypeName[n] = 0;
  return 1;
}

}  // namespace win
