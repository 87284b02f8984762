#include <win/names.h>
#include <win/string.h>

namespace win::detail {

namespace {

constexpr char16_t kBase = 0xF000;

bool forbidden(char16_t c) {
  if (c >= 1 && c < 0x20) return true;
  switch (c) {
    case u'\\': case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|': return true;
    default: return false;
  }
}

}  // namespace

std::u16string name_to_windows(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out)
    if (forbidden(c)) c = static_cast<char16_t>(kBase + c);
  return out;
}

std::u16string name_from_windows(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out)
    if (c >= kBase && c < kBase + 0x80 && forbidden(static_cast<char16_t>(c - kBase)))
      c = static_cast<char16_t>(c - kBase);
  return out;
}

std::u16string native_name_to_windows(std::string_view name) { return name_to_windows(Utf8ToUtf16(name)); }

std::string native_name_from_windows(std::u16string_view name) { return Utf16ToUtf8(name_from_windows(name)); }

std::u16string path_to_windows(std::u16string_view path, char16_t sep) {
  std::u16string out;
  out.reserve(path.size());
  size_t pos = 0;
  for (;;) {
    size_t end = path.find(sep, pos);
    out += name_to_windows(path.substr(pos, end == std::u16string_view::npos ? end : end - pos));
    if (end == std::u16string_view::npos) break;
    out += u'\\';
    pos = end + 1;
  }
  return out;
}

std::u16string path_from_windows(std::u16string_view path, char16_t sep) {
  // Mapped names hold no '\' of their own, so every '\' is a separator; turned before unmapping,
  // a '\' that comes back from U+F05C stays a character.
  std::u16string out(path);
  for (auto& c : out)
    if (c == u'\\') c = sep;
  return name_from_windows(out);
}

}  // namespace win::detail
