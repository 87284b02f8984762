// Splitting a command line by the rules of CommandLineToArgvW. Apart from cmdline.cpp so the
// static self-extractor can take it without this process's own command-line machinery.
#include <win/process.h>

namespace win {

namespace {

bool is_blank(WCHAR c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view s) {
  std::vector<std::u16string> args;
  if (s.empty()) return args;
  size_t i = 0;
  // The program name: no escapes, so "C:\dir\" style paths survive.
  std::u16string first;
  if (s[0] == u'"') {
    size_t close = s.find(u'"', 1);
    if (close == std::u16string_view::npos) close = s.size();
    first = std::u16string(s.substr(1, close - 1));
    i = close < s.size() ? close + 1 : s.size();
  } else {
    while (i < s.size() && !is_blank(s[i])) ++i;
    first = std::u16string(s.substr(0, i));
  }
  args.push_back(std::move(first));

  while (true) {
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i >= s.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < s.size()) {
      WCHAR c = s[i];
      if (is_blank(c) && !quoted) break;
      if (c == u'\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == u'\\') ++n, ++i;
        if (i < s.size() && s[i] == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2) {
            arg += u'"';
            ++i;
          }
          // An even count leaves the quote for the next round, where it toggles quoting.
        } else {
          arg.append(n, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
          arg += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace win
