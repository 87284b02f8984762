// DetectArchiveType: office names, the program branch ("MZ" and ELF heads, the program end from
// the Quz reader's own search), plain signatures, then the extension list.
#include "archivetype.h"

#include <quzformat.h>

#include <win/file.h>
#include <win/handle.h>
#include <win/string.h>

#include <cstring>
#include <string_view>

namespace NQVEngine {

using namespace win;

namespace {

class HandleFile final : public quz::InFile {
 public:
  explicit HandleFile(HANDLE h) : h_(h) {}
  // Each call seeks the handle to pos and then reads from there. A read that reaches the end
  // succeeds with *got below size; only a failing seek or read gives an error, as the HRESULT of
  // the Win32 error.
  HRESULT ReadAt(uint64_t pos, void* data, size_t size, size_t* got) override {
    *got = 0;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(pos);
    if (!SetFilePointerEx(h_, at, nullptr, FILE_BEGIN)) return HRESULT_FROM_WIN32(GetLastError());
    DWORD n = 0;
    if (!ReadFile(h_, data, static_cast<DWORD>(size), &n, nullptr)) return HRESULT_FROM_WIN32(GetLastError());
    *got = n;
    return S_OK;
  }
  HRESULT GetSize(uint64_t* size) override {
    LARGE_INTEGER s;
    if (!GetFileSizeEx(h_, &s)) return HRESULT_FROM_WIN32(GetLastError());
    *size = static_cast<uint64_t>(s.QuadPart);
    return S_OK;
  }

 private:
  HANDLE h_;
};

// Compared without case, dot included, with the text after the last dot of the file name, and only
// when no signature matched.
const char16_t* const kExtensions[] = {
    u".zip", u".jar", u".xpi", u".bz2", u".bzip2", u".tbz2", u".tbz", u".rar", u".r00", u".arj", u".z",   u".taz",
    u".lzh", u".lha", u".7z",  u".cab", u".001",   u".wim",  u".swm", u".iso", u".rpm", u".deb", u".cpio", u".tar",
    u".gz",  u".gzip", u".tgz", u".tpz", u".chi",  u".chq",  u".chw", u".hxs", u".hxi", u".hxr", u".hxq", u".hxw",
    u".lit"};

const unsigned char kNsis[16] = {0xEF, 0xBE, 0xAD, 0xDE, 'N', 'u', 'l', 'l', 's', 'o', 'f', 't', 'I', 'n', 's', 't'};

// Compares only strlen(sig) bytes, so "PK" and "7z" match on two bytes and b must hold at least as
// many bytes as sig.
bool starts(const unsigned char* b, const char* sig) { return memcmp(b, sig, strlen(sig)) == 0; }

// A zero result lets the caller fall back to the extension list.
int by_signature(const unsigned char* b) {
  if (starts(b, "QUZ")) return kTypeQuz;
  if (starts(b, "Rar!")) return kTypeRar;
  if (starts(b, "PK")) return kTypeZip;
  if (starts(b, "7z")) return kType7z;
  if (starts(b, "MSCF")) return kTypeCab;
  return kTypeNone;
}

// The name starts after the last backslash or slash, so a dot in a folder name is no extension:
// "a.b\\c" gives kTypeNone.
int by_extension(std::u16string_view path) {
  size_t slash = path.find_last_of(u"\\/");
  std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return kTypeNone;
  std::u16string_view ext = name.substr(dot);
  for (const char16_t* e : kExtensions)
    if (EqualsNoCase(ext, std::u16string_view(e))) return kTypeByExtension;
  return kTypeNone;
}

// Exactly size bytes at pos.
bool read_exact(quz::InFile* f, uint64_t pos, void* data, size_t size) {
  size_t got = 0;
  return f->ReadAt(pos, data, size, &got) == S_OK && got == size;
}

// head stays zero past a short read, so a file under four bytes fails every signature and is left
// to the extension list. Behind a program, the four bytes at its end are either a signature or a
// length; a zero length sends the next 16 bytes to the kNsis comparison.
int detect(HANDLE h, std::u16string_view path) {
  HandleFile f(h);
  unsigned char head[4] = {};
  size_t got = 0;
  if (f.ReadAt(0, head, 4, &got) != S_OK) return kTypeNone;
  bool program = (head[0] == 'M' && head[1] == 'Z') || (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F');
  if (program) {
    uint64_t e = 0;
    // The section table follows the optional header of the size the file header gives.
    if (quz::FindProgramEnd(&f, &e) != S_OK) return kTypeNone;
    unsigned char d[4];
    if (!read_exact(&f, e, d, 4)) return kTypeNone;
    // Little-endian: bytes 20 00 00 00 give 32, so the "QUZ" head is looked for at e + 36, past
    // the length field and the 32 bytes.
    uint32_t length = static_cast<uint32_t>(d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24);
    if (length == 0) {
      unsigned char sig[16];
      return read_exact(&f, e + 4, sig, 16) && memcmp(sig, kNsis, 16) == 0 ? kTypeNsis : kTypeNone;
    }
    if (starts(d, "Rar!")) return kTypeRarSfx;
    if (starts(d, "PK")) return kTypeZipSfx;
    if (starts(d, "7z")) return kType7zSfx;
    if (starts(d, "MSCF")) return kTypeCab;
    unsigned char q[4];
    if (!read_exact(&f, e + 4 + length, q, 4)) return kTypeNone;
    if (starts(q, "QUZ")) return kTypeQuzSfx;
  }
  // A program whose tail matches nothing arrives here too; its "MZ" or ELF head fits no signature,
  // so the extension decides.
  int code = by_signature(head);
  return code ? code : by_extension(path);
}

}  // namespace

// The reader does not close the handle; it must stay open while the reader is used.
std::unique_ptr<quz::InFile> HandleInFile(HANDLE file) { return std::make_unique<HandleFile>(file); }

// The office names are checked against the text after the last dot of the whole path, before the
// file is opened, so such a file gives 0 whatever it holds.
int DetectArchiveType(const WCHAR* path) {
  if (!path || !*path) return kTypeNone;
  std::u16string_view p(path);
  size_t dot = p.rfind(u'.');
  if (dot != std::u16string_view::npos) {
    std::u16string_view ext = p.substr(dot + 1);
    for (const char16_t* office : {u"docx", u"doc", u"chm", u"xls", u"xlsx", u"ppt"})
      if (EqualsNoCase(ext, std::u16string_view(office))) return kTypeNone;
  }
  // Write sharing lets a file another process has open for writing still be read; the handle is
  // closed once detect returns.
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kTypeNone;
  int code = detect(h, p);
  CloseHandle(h);
  return code;
}

}  // namespace NQVEngine
