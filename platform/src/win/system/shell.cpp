// Drop blocks, item id lists and quoted path arguments of the shell.
#include <win/codepage.h>
#include <win/error.h>
#include <win/memory.h>
#include <win/process.h>
#include <win/shell.h>
#include <win/string.h>

#include <cstdlib>
#include <cstring>

namespace win {
namespace {

// The paths of a drop block. A block from GlobalAlloc is read only within its size; any other
// address is read up to its double NUL, as the shell does.
std::vector<std::u16string> drop_paths(HDROP drop) {
  std::vector<std::u16string> out;
  if (!drop) return out;
  // The last error is saved around GlobalSize, so probing a foreign address leaves the caller's
  // error unchanged.
  DWORD saved = GetLastError();
  SIZE_T size = GlobalSize(drop);
  SetLastError(saved);
  // A size of 0 means the handle is not a GlobalAlloc block. Such a block is read without a bound,
  // up to its double NUL.
  bool bounded = size != 0;
  if (bounded && size < sizeof(DROPFILES)) return out;
  const auto* base = static_cast<const uint8_t*>(drop);
  DROPFILES head;
  std::memcpy(&head, base, sizeof head);
  // The list offset must lie past the header and, for a bounded block, inside it.
  if (head.pFiles < sizeof(DROPFILES) || (bounded && head.pFiles >= size)) return out;
  size_t pos = head.pFiles;
  size_t width = head.fWide ? 2 : 1;
  auto unit = [&](size_t at) -> char16_t {
    if (width == 2) {
      char16_t c;
      std::memcpy(&c, base + at, 2);
      return c;
    }
    return static_cast<unsigned char>(base[at]);
  };
  for (;;) {
    // If a block ends with no closing NUL, reading stops there. For example, if a block has "a\0b"
    // with nothing after b, only "a" is returned.
    if (bounded && pos + width > size) return out;  // no closing NUL: stop at what was whole
    if (unit(pos) == 0) break;
    size_t end = pos;
    std::u16string path;
    while (true) {
      if (bounded && end + width > size) return out;
      char16_t c = unit(end);
      if (c == 0) break;
      path.push_back(c);
      end += width;
    }
    // Each byte was widened one-to-one into path. It is narrowed back to bytes and then converted
    // with the ANSI code page. A failed conversion yields an empty path.
    if (width == 1) {
      std::string narrow(path.begin(), path.end());
      std::u16string wide(narrow.size(), u'\0');
      int n = MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), wide.data(),
                                  static_cast<int>(wide.size()));
      path = wide.substr(0, n > 0 ? static_cast<size_t>(n) : 0);
    }
    out.push_back(std::move(path));
    // This steps past the path's NUL. Two NULs in a row end the list at the top of the loop.
    pos = end + width;
  }
  return out;
}

const uint8_t* id_bytes(LPCITEMIDLIST list) { return reinterpret_cast<const uint8_t*>(list); }

USHORT id_cb(const uint8_t* p) {
  USHORT cb;
  std::memcpy(&cb, p, 2);
  return cb;
}

}  // namespace

UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size) {
  // The block is parsed again on every call, including the count query.
  std::vector<std::u16string> paths = drop_paths(drop);
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(paths.size());
  if (index >= paths.size()) return 0;
  const std::u16string& path = paths[index];
  if (!buffer) return static_cast<UINT>(path.size());
  if (size == 0) return 0;
  // When the path is too long, it is cut to fit with its NUL. For a 10-character path and a size
  // of 5, four characters are copied and 4 is returned.
  size_t n = std::min(path.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, path.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
  return static_cast<UINT>(n);
}

void DragFinish(HDROP drop) { GlobalFree(drop); }

HGLOBAL CreateHDrop(const std::vector<std::u16string>& paths) {
  std::u16string list;
  for (const auto& p : paths) {
    // Empty paths are skipped, because an empty entry would read as the list's ending double NUL.
    if (p.empty()) continue;
    list.append(p);
    list.push_back(0);
  }
  if (list.empty()) return nullptr;
  list.push_back(0);
  // For {"a", "bc"} the list is "a\0bc\0\0", which is 6 units. The block is sizeof(DROPFILES) plus
  // 12 bytes, with the list placed right after the header.
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + list.size() * sizeof(WCHAR));
  if (!mem) return nullptr;
  auto* p = static_cast<uint8_t*>(GlobalLock(mem));
  DROPFILES head{};
  head.pFiles = sizeof(DROPFILES);
  head.fWide = TRUE;
  std::memcpy(p, &head, sizeof head);
  std::memcpy(p + sizeof head, list.data(), list.size() * sizeof(WCHAR));
  GlobalUnlock(mem);
  return mem;
}

LPITEMIDLIST ILCreateFromPathW(LPCWSTR path) {
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  size_t chars = wcslen(path) + 1;
  // This builds a single id: a 2-byte size, then the path with its NUL. For "C:\a", chars is 5 and
  // cb is 12. The allocation adds 2 bytes for the zero terminator.
  size_t cb = 2 + chars * sizeof(WCHAR);
  // cb is stored in a USHORT, so anything larger could not be recorded.
  if (cb > 0xFFFF) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  auto* p = static_cast<uint8_t*>(CoTaskMemAlloc(cb + 2));
  if (!p) return nullptr;
  USHORT c = static_cast<USHORT>(cb), end = 0;
  std::memcpy(p, &c, 2);
  std::memcpy(p + 2, path, chars * sizeof(WCHAR));
  std::memcpy(p + cb, &end, 2);
  return reinterpret_cast<LPITEMIDLIST>(p);
}

UINT ILGetSize(LPCITEMIDLIST list) {
  if (!list) return 0;
  const uint8_t* p = id_bytes(list);
  size_t total = 0;
  // This sums each id's size until the zero terminator, then adds the terminator's 2 bytes. A list
  // made by ILCreateFromPathW for "C:\a" gives 12 + 2 = 14.
  for (USHORT cb; (cb = id_cb(p + total)) != 0;) total += cb;
  return static_cast<UINT>(total + 2);
}

BOOL SHGetPathFromIDListW(LPCITEMIDLIST list, LPWSTR path) {
  if (!path) return FALSE;
  path[0] = 0;
  if (!list) return FALSE;
  const uint8_t* p = id_bytes(list);
  USHORT cb = id_cb(p);
  // One id: the path's characters and their NUL.
  if (cb < 2 + 2 * sizeof(WCHAR) || (cb - 2) % 2) return FALSE;
  size_t chars = (cb - 2) / sizeof(WCHAR);
  // chars counts the NUL, so at most MAX_PATH - 1 characters plus the NUL are written.
  if (chars > MAX_PATH) return FALSE;
  std::u16string text(chars, u'\0');
  std::memcpy(text.data(), p + 2, chars * sizeof(WCHAR));
  // The only NUL must be the last unit. An embedded NUL rejects the id.
  if (text.back() != 0 || text.find(u'\0') != chars - 1) return FALSE;
  std::memcpy(path, text.data(), chars * sizeof(WCHAR));
  return TRUE;
}

void ILFree(LPITEMIDLIST list) { CoTaskMemFree(list); }

bool QuotePathArg(std::u16string_view path, std::u16string* line) {
  // Paths that are empty or that contain a quote, NUL or control character are refused. In that
  // case line is left untouched.
  if (path.empty()) return false;
  for (char16_t c : path)
    if (c == u'"' || (c >= 1 && c < 32) || c == 0) return false;
  line->append(QuoteArgument(path, true));
  return true;
}

}  // namespace win
