/*
 * Implements the wsprintf, _snprintf, swprintf_s and FormatA/FormatW entry points over one
 * printf-style formatter shared by narrow and wide output. format walks the format string, parses
 * each directive into a Directive and hands it to emit_integer, emit_float or emit_padded. Those
 * write into a Sink, which counts the full output length but stores only up to its capacity. Each
 * entry point then reads that count to decide whether the result fit, was cut or failed.
 * format_into copies the caller's va_list, so one argument list can be formatted twice.
 */
#include <win/printf.h>

#include <win/codepage.h>
#include <win/string.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace win {

namespace {

// Counts every character but stores only the first cap; padding is counted in O(1) so a huge
// width cannot make the formatter loop for long.
template <class C>
struct Sink {
  C* buf;
  // With cap 0, buf may be null: format_string's measuring pass passes nullptr and 0, and nothing
  // is ever stored.
  size_t cap;
  // n is the length the whole output would have; callers compare it with cap to detect truncation.
  size_t n = 0;

  void put(C c) {
    if (n < cap) buf[n] = c;
    ++n;
  }
  // Example: cap 5, n 3, count 10 stores two characters, then adds the remaining 8 at once,
  // leaving n at 13.
  void put_n(C c, size_t count) {
    while (count && n < cap) put(c), --count;
    n += count;
  }
  template <class T>
  void put_all(const T* s, size_t len) {
    for (size_t i = 0; i < len; ++i) put(static_cast<C>(s[i]));
  }
};

// va_list is an array type on x86-64; wrapping it lets helpers take it by reference.
struct Args {
  va_list ap;
};

struct Directive {
  bool minus = false, plus = false, space = false, zero = false, hash = false;
  size_t width = 0;
  long prec = -1;  // -1: none
  enum Size { kDefault, kShort, kLong, kLongLong, kWide } size = kDefault;
};

// With a precision, at most prec units are read, so the string need not be terminated inside that
// range.
size_t strnlen_units(const char* s, long prec) {
  return prec < 0 ? strlen(s) : strnlen(s, static_cast<size_t>(prec));
}
size_t strnlen_units(const WCHAR* s, long prec) {
  return prec < 0 ? wcslen(s) : wcsnlen(s, static_cast<size_t>(prec));
}

// Text of a narrow or wide argument in the output's character type.
std::u16string to_out(std::string_view s, WCHAR*) { return detail::ansi_to_utf16(s); }
std::u16string to_out(std::u16string_view s, WCHAR*) { return std::u16string(s); }
std::string to_out(std::string_view s, char*) { return std::string(s); }
std::string to_out(std::u16string_view s, char*) { return detail::utf16_to_ansi(s); }

template <class C, class T>
void emit_padded(Sink<C>& out, const Directive& dir, const T* text, size_t len) {
  // The '0' flag pads on the left with zeros before the text: "%05s" of "ab" gives "000ab".
  size_t pad = dir.width > len ? dir.width - len : 0;
  if (!dir.minus) out.put_n(static_cast<C>(dir.zero ? '0' : ' '), pad);
  out.put_all(text, len);
  if (dir.minus) out.put_n(static_cast<C>(' '), pad);
}

template <class C>
void emit_integer(Sink<C>& out, const Directive& dir, uint64_t mag, bool neg, bool is_signed, unsigned base,
                  bool upper, long min_digits) {
  char digits[72];
  size_t nd = 0;
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits are collected least significant first and printed in reverse below. A value of 0 yields
  // no digits, so its "0" comes from min_digits through zeros, and an explicit precision of 0
  // prints nothing for 0.
  for (uint64_t v = mag; v; v /= base) digits[nd++] = alphabet[v % base];
  long prec = dir.prec >= 0 ? dir.prec : min_digits;
  size_t zeros = prec > static_cast<long>(nd) ? static_cast<size_t>(prec) - nd : 0;

  char prefix[3] = {};
  size_t np = 0;
  if (is_signed) {
    if (neg) prefix[np++] = '-';
    else if (dir.plus) prefix[np++] = '+';
    else if (dir.space) prefix[np++] = ' ';
  }
  // The 0x prefix is added only for a nonzero value, so "%#x" of 0 prints "0".
  if (dir.hash && base == 16 && mag != 0) prefix[np++] = '0', prefix[np++] = upper ? 'X' : 'x';
  // For octal '#', one leading zero is added unless precision zeros already exist or the top digit
  // is already '0'.
  if (dir.hash && base == 8 && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) zeros = 1;

  size_t len = np + zeros + nd;
  size_t pad = dir.width > len ? dir.width - len : 0;
  // Zero padding applies only without '-' and without a precision, and goes between the sign or
  // prefix and the digits. Example: "%05d" of -42 has len 3, pad 2, giving "-0042".
  bool zero_pad = dir.zero && !dir.minus && dir.prec < 0;
  if (!dir.minus && !zero_pad) out.put_n(static_cast<C>(' '), pad);
  out.put_all(prefix, np);
  if (zero_pad) out.put_n(static_cast<C>('0'), pad);
  out.put_n(static_cast<C>('0'), zeros);
  while (nd) out.put(static_cast<C>(digits[--nd]));
  if (dir.minus) out.put_n(static_cast<C>(' '), pad);
}

template <class C>
void emit_float(Sink<C>& out, const Directive& dir, double value, char type) {
  // The C library formats the number; width and padding stay ours (see Sink).
  char fmt[16];
  size_t k = 0;
  fmt[k++] = '%';
  if (dir.plus) fmt[k++] = '+';
  if (dir.space) fmt[k++] = ' ';
  if (dir.hash) fmt[k++] = '#';
  fmt[k++] = '.';
  fmt[k++] = '*';
  fmt[k++] = type;
  fmt[k] = 0;
  // The default precision is 6. Larger requests are capped at 4096, which bounds the buffer sized
  // below.
  int prec = dir.prec < 0 ? 6 : static_cast<int>(std::min<long>(dir.prec, 4096));
  // First snprintf call only measures, so the vector can be sized exactly before the second call
  // writes.
  int len = snprintf(nullptr, 0, fmt, prec, value);
  if (len < 0) return;
  std::vector<char> text(static_cast<size_t>(len) + 1);
  snprintf(text.data(), text.size(), fmt, prec, value);

  size_t n = static_cast<size_t>(len);
  size_t pad = dir.width > n ? dir.width - n : 0;
  bool finite = std::isfinite(value);
  // Zeros go after any sign character. Example: "%08.2f" of -1.5 gives text "-1.50", n 5, pad 3,
  // output "-0001.50". Infinities and NaN fall through to space padding.
  if (dir.zero && !dir.minus && finite) {
    size_t sign = (text[0] == '-' || text[0] == '+' || text[0] == ' ') ? 1 : 0;
    out.put_all(text.data(), sign);
    out.put_n(static_cast<C>('0'), pad);
    out.put_all(text.data() + sign, n - sign);
    return;
  }
  if (!dir.minus) out.put_n(static_cast<C>(' '), pad);
  out.put_all(text.data(), n);
  if (dir.minus) out.put_n(static_cast<C>(' '), pad);
}

// Reads a decimal number, saturating instead of overflowing.
template <class C>
size_t parse_number(const C*& p) {
  // Once v passes 100000000 it is pinned at 1000000000, so a long run of digits cannot overflow.
  // The largest possible result is 1000000009.
  size_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v > 100000000 ? 1000000000 : v * 10 + static_cast<size_t>(*p - '0');
    ++p;
  }
  return v;
}

template <class C>
void format(Sink<C>& out, const C* fmt, Args& args) {
  // In a wide function the "own" string type is WCHAR, in a narrow one char.
  constexpr bool wide_out = sizeof(C) == 2;
  const C* p = fmt;
  while (*p) {
    if (*p != '%') {
      out.put(*p++);
      continue;
    }
    // start is kept so the default case can copy an unrecognised directive out verbatim.
    const C* start = p++;
    Directive dir;
    for (;; ++p) {
      if (*p == '-') dir.minus = true;
      else if (*p == '+') dir.plus = true;
      else if (*p == ' ') dir.space = true;
      else if (*p == '0') dir.zero = true;
      else if (*p == '#') dir.hash = true;
      else break;
    }
    if (*p == '*') {
      ++p;
      int w = va_arg(args.ap, int);
      // A negative '*' width means left-justify. INT32_MIN is mapped to INT32_MAX because negating
      // it would overflow int.
      if (w < 0) dir.minus = true, w = w == INT32_MIN ? INT32_MAX : -w;
      dir.width = static_cast<size_t>(w);
    } else {
      dir.width = parse_number(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        int pr = va_arg(args.ap, int);
        // A negative '*' precision means no precision, as if none was written.
        dir.prec = pr < 0 ? -1 : pr;
      } else {
        dir.prec = static_cast<long>(parse_number(p));
      }
    }
    // For d, i, u, x and o, only kLongLong reads a 64-bit argument; kLong and the default read an
    // int, and 'h' keeps 16 bits.
    if (*p == 'h') {
      dir.size = Directive::kShort, ++p;
    } else if (*p == 'l' && p[1] == 'l') {
      dir.size = Directive::kLongLong, p += 2;
    } else if (*p == 'l') {
      dir.size = Directive::kLong, ++p;
    } else if (*p == 'w') {
      dir.size = Directive::kWide, ++p;
    } else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
      dir.size = Directive::kLongLong, p += 3;
    } else if (*p == 'I' && p[1] == '3' && p[2] == '2') {
      dir.size = Directive::kLong, p += 3;
    }

    // If the format ends mid-directive, type is 0 and p stays on the terminator. The default case
    // then copies the fragment and the outer loop stops.
    C type = *p;
    if (type) ++p;
    switch (type) {
      case '%':
        out.put(static_cast<C>('%'));
        break;
      case 'd':
      case 'i': {
        int64_t v;
        if (dir.size == Directive::kLongLong) v = va_arg(args.ap, long long);
        else if (dir.size == Directive::kShort) v = static_cast<int16_t>(va_arg(args.ap, int));
        else v = va_arg(args.ap, int);
        // The magnitude is taken by unsigned negation, so INT64_MIN gives 2^63 without signed
        // overflow.
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        emit_integer(out, dir, mag, v < 0, true, 10, false, 1);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        uint64_t v;
        if (dir.size == Directive::kLongLong) v = va_arg(args.ap, unsigned long long);
        else if (dir.size == Directive::kShort) v = static_cast<uint16_t>(va_arg(args.ap, unsigned));
        else v = va_arg(args.ap, unsigned);
        unsigned base = type == 'u' ? 10 : type == 'o' ? 8 : 16;
        emit_integer(out, dir, v, false, false, base, type == 'X', 1);
        break;
      }
      case 'p': {
        auto v = reinterpret_cast<uintptr_t>(va_arg(args.ap, void*));
        Directive pd = dir;
        pd.hash = false;
        // Pointers print as uppercase hex padded to 2 * sizeof(void*) digits (16 on a 64-bit
        // target), with '#' cleared so no 0x appears.
        emit_integer(out, pd, v, false, false, 16, true, 2 * sizeof(void*));
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        emit_float(out, dir, va_arg(args.ap, double), static_cast<char>(type));
        break;
      case 'c':
      case 'C': {
        // 'h' forces a narrow argument and 'l' or 'w' a wide one. Otherwise 'c' takes the output's
        // own width and 'C' the other: in wsprintfW, %c reads a WCHAR and %C a char.
        bool wide_arg = dir.size == Directive::kShort ? false
                        : (dir.size == Directive::kLong || dir.size == Directive::kWide) ? true
                        : (type == 'c') == wide_out;
        int v = va_arg(args.ap, int);
        Directive cd = dir;
        // Precision is cleared so it cannot shorten a single character.
        cd.prec = -1;
        if (wide_arg) {
          WCHAR ch = static_cast<WCHAR>(v);
          auto s = to_out(std::u16string_view(&ch, 1), static_cast<C*>(nullptr));
          emit_padded(out, cd, s.data(), s.size());
        } else {
          char ch = static_cast<char>(v);
          auto s = to_out(std::string_view(&ch, 1), static_cast<C*>(nullptr));
          emit_padded(out, cd, s.data(), s.size());
        }
        break;
      }
      case 's':
      case 'S': {
        bool wide_arg = dir.size == Directive::kShort ? false
                        : (dir.size == Directive::kLong || dir.size == Directive::kWide) ? true
                        : (type == 's') == wide_out;
        const void* ptr = va_arg(args.ap, const void*);
        if (!ptr) {
          static constexpr char kNull[] = "(null)";
          // A null string prints "(null)", cut to the precision: "%.3s" of null gives "(nu".
          size_t len = dir.prec >= 0 ? std::min<size_t>(6, static_cast<size_t>(dir.prec)) : 6;
          emit_padded(out, dir, kNull, len);
        } else if (wide_arg) {
          auto s = static_cast<const WCHAR*>(ptr);
          // Precision limits the source units read before conversion, so the converted length can
          // differ from prec.
          auto text = to_out(std::u16string_view(s, strnlen_units(s, dir.prec)), static_cast<C*>(nullptr));
          emit_padded(out, dir, text.data(), text.size());
        } else {
          auto s = static_cast<const char*>(ptr);
          auto text = to_out(std::string_view(s, strnlen_units(s, dir.prec)), static_cast<C*>(nullptr));
          emit_padded(out, dir, text.data(), text.size());
        }
        break;
      }
      default:
        // Unknown or incomplete: copy the directive as written, consume no argument.
        out.put_all(start, static_cast<size_t>(p - start));
        break;
    }
  }
}

template <class C>
size_t format_into(C* buf, size_t cap, const C* fmt, va_list args) {
  Sink<C> out{buf, cap};
  Args a;
  // The copy is ended before returning, leaving the caller's va_list unconsumed; format_string
  // relies on this to format the same arguments twice.
  va_copy(a.ap, args);
  format(out, fmt, a);
  va_end(a.ap);
  return out.n;
}

// _snprintf family: see the header for the three outcomes.
template <class C>
int bounded(C* buf, size_t count, const C* fmt, va_list args) {
  // A null format, or a null buffer with a nonzero count, fails with -1 before anything is
  // written.
  if (!fmt || (count && !buf)) return -1;
  size_t n = format_into(buf, count, fmt, args);
  if (n < count) {
    buf[n] = 0;
    return static_cast<int>(n);
  }
  // When the output exactly fills count, no terminator is written and count is returned. Anything
  // longer returns -1.
  return n == count && n <= INT32_MAX ? static_cast<int>(n) : -1;
}

// wsprintf output is limited to 1024 units including the terminator.
constexpr size_t kWsprintfMax = 1024;

template <class C>
int wsprintf_impl(C* buf, const C* fmt, va_list args) {
  if (!buf || !fmt) return 0;
  // At most 1023 units are stored and the count is clamped to that, so buf[n] always lands inside
  // the 1024-unit limit.
  size_t n = format_into(buf, kWsprintfMax - 1, fmt, args);
  if (n > kWsprintfMax - 1) n = kWsprintfMax - 1;
  buf[n] = 0;
  return static_cast<int>(n);
}

template <class S>
S format_string(const typename S::value_type* fmt, va_list args) {
  if (!fmt) return S();
  // The first pass, with no buffer, only measures. The string is then sized to exactly n units and
  // the second pass fills them.
  size_t n = format_into<typename S::value_type>(nullptr, 0, fmt, args);
  S s(n, 0);
  format_into(s.data(), n, fmt, args);
  return s;
}

}  // namespace

int wvsprintfW(LPWSTR buf, LPCWSTR fmt, va_list args) { return wsprintf_impl(buf, fmt, args); }

int wsprintfW(LPWSTR buf, LPCWSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = wsprintf_impl(buf, fmt, ap);
  va_end(ap);
  return r;
}

int wsprintfA(LPSTR buf, LPCSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = wsprintf_impl(buf, fmt, ap);
  va_end(ap);
  return r;
}

int _vsnwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, va_list args) { return bounded(buf, count, fmt, args); }

int _snwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = bounded(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

int _vsnprintf(char* buf, size_t count, const char* fmt, va_list args) { return bounded(buf, count, fmt, args); }

int _snprintf(char* buf, size_t count, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = bounded(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

int swprintf_s(WCHAR* buf, size_t count, const WCHAR* fmt, ...) {
  if (!buf || !fmt || count == 0) return -1;
  va_list ap;
  va_start(ap, fmt);
  size_t n = format_into(buf, count, fmt, ap);
  va_end(ap);
  // On truncation the buffer is emptied and -1 returned, rather than keeping a partial result.
  if (n >= count) {
    buf[0] = 0;
    return -1;
  }
  buf[n] = 0;
  return static_cast<int>(n);
}

std::u16string FormatW(const WCHAR* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  auto s = format_string<std::u16string>(fmt, ap);
  va_end(ap);
  return s;
}

std::string FormatA(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  auto s = format_string<std::string>(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace win
