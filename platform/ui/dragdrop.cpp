// CF_HDROP blocks and text/uri-list: the file lists of the clipboard and of drag and drop.
//
// DROPFILES: u32 offset of the list (20), POINT (2 x i32), BOOL non-client, BOOL wide; then
// the paths, each with its NUL, and one more NUL.
#include <ui/ui.h>
#include <win/codepage.h>
#include <win/memory.h>
#include <win/path.h>
#include <win/string.h>

#include <QMimeData>
#include <QUrl>

#include <cstring>

namespace ui {

using namespace win;

namespace {
constexpr size_t kDropFilesSize = 20;

// A URL's path carries a name's bytes percent-encoded: toLocalFile decodes them as UTF-8 and puts
// U+FFFD for each byte that is not, which would name another file (or none).
bool url_bytes(const QUrl& url, std::string* native) {
  if (!url.isLocalFile() || !url.host().isEmpty()) return false;
  QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
  if (bytes.isEmpty() || bytes.contains('\0')) return false;
  native->assign(bytes.constData(), static_cast<size_t>(bytes.size()));
  return true;
}

}  // namespace

std::string NativePathOfUrl(const QUrl& url) {
  std::string native;
  if (url_bytes(url, &native)) return native;
  return url.isLocalFile() ? url.toLocalFile().toStdString() : std::string();
}

QUrl UrlOfPath(const std::u16string& windowsPath) {
  return UrlOfNativePath(Utf16ToUtf8(NativePathText(windowsPath)));
}

QUrl UrlOfNativePath(const std::string& native) {
  // Every byte but the unreserved ones and '/' is percent-encoded, so the URL holds exactly them.
  QByteArray encoded = QByteArray(native.data(), static_cast<qsizetype>(native.size())).toPercentEncoding("/");
  return QUrl::fromEncoded(QByteArray("file://") + encoded, QUrl::StrictMode);
}

std::vector<std::u16string> HDropPaths(HGLOBAL drop) {
  std::vector<std::u16string> out;
  SIZE_T size = GlobalSize(drop);
  if (size < kDropFilesSize) return out;
  const auto* base = static_cast<const uint8_t*>(GlobalLock(drop));
  if (!base) return out;
  uint32_t offset, wide;
  std::memcpy(&offset, base, 4);
  std::memcpy(&wide, base + 16, 4);
  if (offset >= kDropFilesSize && offset < size) {
    if (wide) {
      // Every path must end inside the block: a list without its NULs is damaged.
      size_t count = (size - offset) / 2;
      std::u16string all(count, u'\0');
      std::memcpy(all.data(), base + offset, count * 2);
      size_t pos = 0;
      while (pos < all.size() && all[pos]) {
        size_t end = all.find(u'\0', pos);
        if (end == std::u16string::npos) break;
        out.push_back(all.substr(pos, end - pos));
        pos = end + 1;
      }
    } else {
      std::string all(reinterpret_cast<const char*>(base + offset), size - offset);
      size_t pos = 0;
      while (pos < all.size() && all[pos]) {
        size_t end = all.find('\0', pos);
        if (end == std::string::npos) break;
        std::u16string w(end - pos, u'\0');
        int n = MultiByteToWideChar(CP_ACP, 0, all.data() + pos, static_cast<int>(end - pos), w.data(), static_cast<int>(w.size()));
        if (n > 0) out.push_back(w.substr(0, static_cast<size_t>(n)));
        pos = end + 1;
      }
    }
  }
  GlobalUnlock(drop);
  return out;
}

HGLOBAL MimeToHDrop(const QMimeData* data) {
  if (!data || !data->hasUrls()) return nullptr;
  std::u16string list;
  for (const QUrl& url : data->urls()) {
    std::string bytes = NativePathOfUrl(url);
    if (bytes.empty()) continue;
    std::u16string native = Utf8ToUtf16(bytes);
    WCHAR path[32768];
    DWORD n = GetFullPathNameW(native.c_str(), 32768, path, nullptr);
    if (n == 0 || n >= 32768) continue;
    list.append(path, n);
    list.push_back(0);
  }
  if (list.empty()) return nullptr;
  list.push_back(0);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kDropFilesSize + list.size() * 2);
  if (!mem) return nullptr;
  auto* p = static_cast<uint8_t*>(GlobalLock(mem));
  uint32_t offset = kDropFilesSize, wide = 1;
  std::memcpy(p, &offset, 4);
  std::memcpy(p + 16, &wide, 4);
  std::memcpy(p + kDropFilesSize, list.data(), list.size() * 2);
  GlobalUnlock(mem);
  return mem;
}

QMimeData* HDropToMime(HGLOBAL drop) {
  std::vector<std::u16string> paths = HDropPaths(drop);
  if (paths.empty()) return nullptr;
  QList<QUrl> urls;
  QStringList text;
  for (const auto& p : paths) {
    std::string native;
    if (!detail::native_path_of(p.c_str(), &native)) continue;
    urls.push_back(UrlOfNativePath(native));
    // The text is for people: their names as text, the URLs keep the bytes.
    text.push_back(ToQString(Utf8ToUtf16(native)));
  }
  if (urls.isEmpty()) return nullptr;
  auto* mime = new QMimeData;
  mime->setUrls(urls);
  mime->setText(text.join('\n'));
  return mime;
}

}  // namespace ui
