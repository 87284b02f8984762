// Names that Windows forbids but Linux and archives allow. Each of \ : * ? " < > | and the
// control characters 1-31 is, on the Windows side, the private-use character U+F000 plus its
// value ("log_12:00.txt" <-> "log_12\uF03A00.txt", "d\x.txt" <-> "d\uF05Cx.txt"). Windows-side
// code treats them as ordinary characters; every boundary where a Linux or archive name enters
// maps it in, every boundary where one leaves maps it back. A name is one component: a '/' or
// '\' inside it is a character, never a separator.
// A name's last character, when it is '.' or ' ' (which Windows strips), is mapped the same way:
// "report." <-> "report\uF02E", "a. ." <-> "a. \uF02E", "sp " <-> "sp\uF020", "..." <->
// "..\uF02E"; only the last one, so Windows keeps every other. Back, every U+F02E and U+F020 is
// the real character wherever it stands ("v1\uF02E.zip" -> "v1..zip"). "." and ".." are no names
// and stay; no name comes back as one ("\uF02E\uF02E" stays). So every Linux name that holds
// none of the private-use characters U+F000-U+F07F itself comes back exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace win::detail {

// One name, as Linux or an archive spells it, to its Windows-side form; and back.
std::u16string name_to_windows(std::u16string_view name);
std::u16string name_from_windows(std::u16string_view name);
// The same for a native (UTF-8) name.
std::u16string native_name_to_windows(std::string_view name);
std::string native_name_from_windows(std::u16string_view name);

// A path of names joined by 'sep' to one joined by '\' (each name mapped in), and back
// (each '\'-separated name mapped out, joined by 'sep'): "a/b:c" <-> "a\b\uF03Ac".
std::u16string path_to_windows(std::u16string_view path, char16_t sep);
std::u16string path_from_windows(std::u16string_view path, char16_t sep);

}  // namespace win::detail

// ---- Bytes and lengths ------------------------------------------------------------------------
// A Linux name is any string of bytes. Bytes that are not UTF-8 (a stray 0xFF, an overlong form,
// an encoded surrogate, a cut sequence) each travel on the Windows side as the lone surrogate
// U+DC00 plus the byte (U+DC80-U+DCFF) and go back as that very byte, so the mapping is
// reversible for every byte string and two different names never become one. Utf8ToUtf16 and
// Utf16ToUtf8 (win/string.h) do this for every native name and path.
// Linux holds paths up to 4,095 bytes and names up to 255 bytes; nothing here is cut to 260
// characters. Only a fixed field that holds 260 characters refuses a longer path, naming it.
namespace win::detail {

inline constexpr char16_t kByteEscapeFirst = 0xDC80;
inline constexpr char16_t kByteEscapeLast = 0xDCFF;
inline constexpr size_t kMaxNativePath = 4095;  // bytes, without the NUL
inline constexpr size_t kMaxNativeName = 255;   // bytes of one name

inline bool is_byte_escape(char16_t c) { return c >= kByteEscapeFirst && c <= kByteEscapeLast; }
inline char16_t byte_escape(uint8_t b) { return static_cast<char16_t>(0xDC00 + b); }

}  // namespace win::detail

// ---- Exact names ------------------------------------------------------------------------------
// A file is found by its exact name, as on every Linux file system: "Make.txt" and "make.txt"
// are two files, on the host, on every drive, in every archive and in every job. Names compare
// code unit by code unit, never through the case fold. Only the system's own install tree, whose
// files the Windows side names in its own case, and C:'s folder are searched by case.
namespace win {

bool SameName(std::u16string_view a, std::u16string_view b);
// Ordinal order of names (code units), for indexes that look names up.
int CompareNames(std::u16string_view a, std::u16string_view b);

}  // namespace win

namespace win::detail {

// Whether a native folder may be searched for a name by case: the install tree and C:'s folder.
bool searched_by_case(const std::string& nativeFolder);

}  // namespace win::detail
