#include <win/names.h>
#include <win/namefit.h>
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

bool strippable(char16_t c) { return c == u'.' || c == u' '; }

// What comes back from U+F000 + c.
bool mapped(char16_t c) { return forbidden(c) || strippable(c); }

bool dot_name(std::u16string_view name) { return name == u"." || name == u".."; }

// Each name between 'from' separators mapped by 'map', joined by 'to'.
std::u16string map_each_name(std::u16string_view path, char16_t from, char16_t to,
                             std::u16string (*map)(std::u16string_view)) {
  std::u16string out;
  out.reserve(path.size());
  for (size_t pos = 0;;) {
    const size_t end = path.find(from, pos);
    out += map(path.substr(pos, end == std::u16string_view::npos ? end : end - pos));
    if (end == std::u16string_view::npos) return out;
    out += to;
    pos = end + 1;
  }
}

}  // namespace

std::u16string name_to_windows(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out)
    if (forbidden(c)) c = static_cast<char16_t>(kBase + c);
  // Only the last character: the name then no longer ends in one, and every other '.' or ' '
  // stays as Windows keeps it ("a. ." -> "a. \uF02E").
  if (!out.empty() && strippable(out.back()) && !dot_name(out)) out.back() = static_cast<char16_t>(kBase + out.back());
  return out;
}

std::u16string name_from_windows(std::u16string_view name) {
  std::u16string out(name);
  // Every one, not only the last: a name made on the Windows side from a mapped one ("v1\uF02E"
  // + ".zip") leaves with the real character too.
  for (auto& c : out)
    if (c >= kBase && c < kBase + 0x80 && mapped(static_cast<char16_t>(c - kBase))) c = static_cast<char16_t>(c - kBase);
  // "\uF02E\uF02E" stands for no name of its own: it never leaves as "..".
  return dot_name(out) ? std::u16string(name) : out;
}

std::u16string native_name_to_windows(std::string_view name) { return name_to_windows(Utf8ToUtf16(name)); }

std::string native_name_from_windows(std::u16string_view name) { return Utf16ToUtf8(name_from_windows(name)); }

std::u16string path_to_windows(std::u16string_view path, char16_t sep) {
  return map_each_name(path, sep, u'\\', name_to_windows);
}

// Mapped names hold no '\' of their own, so every '\' is a separator; a '\' that comes back from
// U+F05C stays a character.
std::u16string path_from_windows(std::u16string_view path, char16_t sep) {
  return map_each_name(path, u'\\', sep, name_from_windows);
}

std::u16string name_start_within(std::u16string_view name, size_t bytes) {
  std::u16string start(name);
  while (!start.empty() && native_name_from_windows(start).size() > bytes) {
    const bool pair = start.size() >= 2 && start.back() >= 0xDC00 && start.back() <= 0xDFFF &&
                      start[start.size() - 2] >= 0xD800 && start[start.size() - 2] <= 0xDBFF;
    start.resize(start.size() - (pair ? 2 : 1));
  }
  return start;
}

}  // namespace win::detail
