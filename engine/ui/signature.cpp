// Magic pages: the record builder (CMyStream), the page filter, the attribute scanner that finds
// a page's resources, the saved settings, and ISignatue, which unpacks a record into a private
// folder and shows it.
//
// Records come from outside archives: the table and every entry's size are checked against the
// record before anything is written, files are created only inside a new private folder, and the
// caller's record is never written.
#include "krnlui.h"

#include <ui/ui.h>

#include <QApplication>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace jxkrnlui {

// Address prefixes that maker_address accepts; script or iframe sources and location entries must
// begin with one of them.
const char* const kMakerPrefixes[4] = {"http://www.jextor.invalid/", "http://jextor.invalid/",
                                       "http://magic.jextor.invalid/", "http://download.jextor.invalid/"};
// Host text that Load puts in place of a location entry whose address fails maker_address.
const char* const kMakerHome = "www.jextor.invalid";

namespace {

// Type codes stored in each record table slot; kLocation carries a UTF-16 address instead of file
// bytes, and Load writes no file for kText, kLocation or kOther.
enum EntryType : uint32_t { kText = 0, kPage = 1, kJpeg = 2, kGif = 3, kPng = 4, kBmp = 5, kCss = 6, kLocation = 100,
                            kOther = 1000 };

// Reads a little-endian 32-bit value; the top byte is cast before the shift by 24 so the shift
// cannot overflow a signed int.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
// Writes v little-endian, low byte first: 0x01020304 becomes the bytes 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A case-sensitive prefix test only, so anything may follow a matching prefix.
bool maker_address(const std::string& a) {
  for (const char* p : kMakerPrefixes)
    if (a.rfind(p, 0) == 0) return true;
  return false;
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces, tabs, CR and LF at both ends; an all-blank string gives an empty string.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Maps the text after the last dot, lower-cased, to an entry type: "a/B.PNG" gives kPng, while
// "a.jpeg" or a name without a dot gives kOther.
uint32_t type_of_extension(const std::string& ref) {
  size_t dot = ref.rfind('.');
  std::string ext = dot == std::string::npos ? "" : lower(ref.substr(dot + 1));
  if (ext == "jpg") return kJpeg;
  if (ext == "png") return kPng;
  if (ext == "gif") return kGif;
  if (ext == "bmp") return kBmp;
  if (ext == "css") return kCss;
  return kOther;
}

// Reads the whole file in 64 KiB chunks; returns false when it cannot be opened or a read fails.
bool read_file(const std::u16string& path, std::string* out) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  out->clear();
  char buf[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr)) && got > 0) out->append(buf, got);
  CloseHandle(h);
  return ok;
}

// The first call only measures the output and the second fills it; a failed measure gives an empty
// string.
std::string to_ansi(const std::u16string& s) {
  int n = WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Same two-call conversion from the code page cp into UTF-16.
std::u16string from_cp(UINT cp, const char* data, size_t size) {
  int n = MultiByteToWideChar(cp, 0, data, static_cast<int>(size), nullptr, 0);
  std::u16string out(static_cast<size_t>(std::max(n, 0)), u'\0');
  if (n > 0) MultiByteToWideChar(cp, 0, data, static_cast<int>(size), out.data(), n);
  return out;
}

// UTF-16LE text up to its NUL (or the end).
std::u16string utf16_text(const uint8_t* p, size_t bytes) {
  std::u16string out;
  // Only whole 16-bit units are read, so an odd trailing byte is dropped: 5 bytes give at most 2
  // characters.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    WCHAR c = static_cast<WCHAR>(p[i] | p[i + 1] << 8);
    if (!c) break;
    out += c;
  }
  return out;
}

// ---- Attribute scanner ------------------------------------------------------------------------
struct Tag {
  std::string name;  // lower case; "/head" for an end tag
  // Attributes in document order with keys lower-cased; duplicate keys are all kept.
  std::vector<std::pair<std::string, std::string>> attrs;
  // Returns the value of the first matching key, or empty when the key is absent; has tells an
  // empty value from a missing one.
  std::string attr(const std::string& n) const {
    for (const auto& [k, v] : attrs)
      if (k == n) return v;
    return "";
  }
  bool has(const std::string& n) const {
    for (const auto& [k, v] : attrs)
      if (k == n) return true;
    return false;
  }
};

// A light scan, not a full parser: comments are skipped whole, a tag name is the run of letters,
// digits, '/' and '!' after '<', and attributes are key[=value] pairs with quoted or bare values.
// Text between tags is ignored.
std::vector<Tag> scan_tags(const std::string& html) {
  std::vector<Tag> out;
  size_t i = 0, n = html.size();
  while ((i = html.find('<', i)) != std::string::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      size_t end = html.find("-->", i + 4);
      // An unclosed comment ends the scan, so no tag after it is reported.
      if (end == std::string::npos) break;
      i = end + 3;
      continue;
    }
    ++i;
    Tag t;
    // '/' belongs to the name so end tags come out as "/head"; a '<' followed by a space gets an
    // empty name and is dropped at the end.
    while (i < n && (std::isalnum(static_cast<unsigned char>(html[i])) || html[i] == '/' || html[i] == '!'))
      t.name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[i++])));
    for (;;) {
      while (i < n && std::isspace(static_cast<unsigned char>(html[i]))) ++i;
      if (i >= n || html[i] == '>') break;
      // A lone slash, as in a self-closing tag, is skipped.
      if (html[i] == '/') {
        ++i;
        continue;
      }
      std::string key;
      while (i < n && !std::isspace(static_cast<unsigned char>(html[i])) && html[i] != '=' && html[i] != '>' &&
             html[i] != '/')
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(html[i++])));
      while (i < n && std::isspace(static_cast<unsigned char>(html[i]))) ++i;
      std::string value;
      if (i < n && html[i] == '=') {
        ++i;
        while (i < n && std::isspace(static_cast<unsigned char>(html[i]))) ++i;
        // A quoted value runs to the matching quote and may hold spaces or '>'; a missing closing
        // quote takes the rest of the text.
        if (i < n && (html[i] == '"' || html[i] == '\'')) {
          char q = html[i++];
          size_t end = html.find(q, i);
          if (end == std::string::npos) end = n;
          value = html.substr(i, end - i);
          i = end < n ? end + 1 : n;
        } else {
          while (i < n && !std::isspace(static_cast<unsigned char>(html[i])) && html[i] != '>') value += html[i++];
        }
      }
      // Without a key the pair is dropped, and one more character is passed over so the loop
      // always advances.
      if (key.empty()) {
        ++i;
        continue;
      }
      t.attrs.emplace_back(key, value);
    }
    if (!t.name.empty()) out.push_back(std::move(t));
    // Steps past the closing '>'.
    if (i < n) ++i;
  }
  return out;
}

}  // namespace

// Lists a page's resources in the order BuildSignatureRecord stores them: stylesheets linked
// inside head, then the background of the first body tag that has one, then each img source (or
// its background when it has no src). Empty references are removed; duplicates stay.
std::vector<std::string> PageReferences(const std::string& html) {
  std::vector<Tag> tags = scan_tags(html);
  std::vector<std::string> css, body, img;
  // Counts open head tags so a link outside every head is ignored; a stray end tag cannot make the
  // count negative.
  int headDepth = 0;
  for (const Tag& t : tags) {
    if (t.name == "head") ++headDepth;
    else if (t.name == "/head" && headDepth > 0) --headDepth;
    else if (t.name == "link" && headDepth > 0) {
      std::string href = t.attr("href");
      size_t dot = href.rfind('.');
      // Only hrefs ending in a ".css" extension, in any case, are kept: "s.CSS" is kept, while
      // "s.css?v=1" is not.
      if (dot != std::string::npos && lower(href.substr(dot + 1)) == "css") css.push_back(href);
    } else if (t.name == "body" && body.empty() && t.has("background")) {
      body.push_back(t.attr("background"));
    } else if (t.name == "img") {
      if (t.has("src")) img.push_back(t.attr("src"));
      else if (t.has("background")) img.push_back(t.attr("background"));
    }
  }
  std::vector<std::string> out = css;
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), img.begin(), img.end());
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

// For every "src" in the lower-cased text, the tag name runs from the nearest '<' before it to the
// next space, and only script and iframe are examined. Their value lies between the first two
// double quotes after the next '='; when that value fails maker_address, the page is refused.
bool PageAllowed(const std::string& page) {
  std::string text = lower(page);
  size_t at = 0;
  while ((at = text.find("src", at)) != std::string::npos) {
    size_t here = at;
    // Advances before any continue so the same match is never looked at twice.
    at += 3;
    size_t lt = text.rfind('<', here);
    if (lt == std::string::npos) continue;
    size_t s = lt + 1;
    while (s < text.size() && text[s] == ' ') ++s;
    size_t e = text.find(' ', s);
    std::string name = text.substr(s, e == std::string::npos ? std::string::npos : e - s);
    if (name != "script" && name != "iframe") continue;
    size_t eq = text.find('=', here + 3);
    if (eq == std::string::npos) continue;
    size_t q1 = text.find('"', eq);
    if (q1 == std::string::npos) continue;
    size_t q2 = text.find('"', q1 + 1);
    if (q2 == std::string::npos) continue;
    // The value is cut from the original page, so the prefix test sees the case as written;
    // lower-casing keeps the length, so the offsets found in text also fit page.
    std::string value = trim(page.substr(q1 + 1, q2 - q1 - 1));
    if (!maker_address(value)) return false;
  }
  return true;
}

// The first 32 bits of a fresh GUID, or the tick count when GUID creation fails.
uint32_t NewPageId() {
  GUID g{};
  if (CoCreateGuid(&g) == S_OK) return g.Data1;
  return GetTickCount();
}

// ---- CMyStream ---------------------------------------------------------------------------------
HRESULT CMyStream::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  // Only IUnknown is offered; any other interface gives E_NOTIMPL with *object left null.
  if (riid != IID_IUnknown) return E_NOTIMPL;
  AddRef();
  *object = this;
  return S_OK;
}

ULONG CMyStream::Release() {
  // The count is copied into n before delete, so the return touches no freed member.
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

// Starts a new block: a 28-byte header, then entries zeroed 8-byte slots (type, size). Byte 2
// holds version 2, bytes 4 to 7 the marker, 12 the count and 24 the page id, while GetRecord fills
// 16 and 20. With 3 entries the block is 52 bytes before any data.
void CMyStream::Reserve(uint32_t entries) {
  reserved_ = entries;
  block_.assign(28 + 8 * static_cast<size_t>(entries), 0);
  block_[2] = 2;
  std::memcpy(&block_[4], "VQSP", 4);
  put32(&block_[12], entries);
  put32(&block_[24], pageId_);
}

void CMyStream::Add(uint32_t type, const void* data, size_t size) {
  // Calls beyond the reserved slot count are ignored.
  if (filled_ >= reserved_) return;
  size_t slot = 28 + 8 * static_cast<size_t>(filled_);
  put32(&block_[slot], type);
  // The size is stored in 32 bits; the bytes are appended after all earlier data, in slot order.
  put32(&block_[slot + 4], static_cast<uint32_t>(size));
  const auto* p = static_cast<const uint8_t*>(data);
  block_.insert(block_.end(), p, p + size);
  ++filled_;
}

// Returns false when Reserve was never called. The pointer refers to block_ itself and stays good
// until the block changes.
bool CMyStream::GetRecord(void** data, int* size) {
  if (block_.empty()) return false;
  if (filled_ < reserved_) {
    // The data move down behind the filled slots; the block keeps its size.
    size_t from = 28 + 8 * static_cast<size_t>(reserved_), to = 28 + 8 * static_cast<size_t>(filled_);
    // Three reserved slots with two filled: the data move from offset 52 to 44 and the last 8
    // bytes are zeroed.
    std::memmove(&block_[to], &block_[from], block_.size() - from);
    std::memset(&block_[block_.size() - (from - to)], 0, from - to);
    put32(&block_[12], filled_);
    // After this, a second call moves nothing.
    reserved_ = filled_;
  }
  put32(&block_[16], width_);
  put32(&block_[20], height_);
  *data = block_.data();
  *size = static_cast<int>(block_.size());
  return true;
}

// In mode 1, each reference of htmlFile that can be read and found in the page is stored with its
// bytes and renamed in the page. The rewritten page follows, then the comment as NUL-terminated
// UTF-16. Any other mode stores only the comment. With nothing to store, no block is reserved and
// GetRecord returns false.
CMyStream* BuildSignatureRecord(const std::u16string& comment, int mode, const std::u16string& htmlFile,
                                uint32_t pageId, uint32_t width, uint32_t height) {
  auto* s = new CMyStream(pageId);
  uint32_t c = comment.empty() ? 0 : 1;
  if (mode == 1) {
    std::string page;
    bool exists = read_file(htmlFile, &page);
    std::vector<std::string> refs = exists ? PageReferences(page) : std::vector<std::string>{};
    // One slot per reference, one for the page and one for a comment: a comment and 2 references
    // reserve 4. Slots for references that fail stay unused, and GetRecord removes them.
    uint32_t reserve = exists ? c + static_cast<uint32_t>(refs.size()) + 1 : c;
    if (reserve) {
      s->Reserve(reserve);
      size_t slash = htmlFile.rfind(u'\\');
      // The folder keeps its trailing backslash so a relative reference can be appended directly.
      std::u16string folder = slash == std::u16string::npos ? u"" : htmlFile.substr(0, slash + 1);
      size_t hit = 0;
      int n = 0;
      for (const std::string& ref : refs) {
        std::u16string rel = Utf8ToUtf16(ref);
        for (auto& ch : rel)
          if (ch == u'/') ch = u'\\';
        std::string bytes;
        if (!read_file(folder + rel, &bytes)) continue;
        // The search starts at the last replacement so repeated references are rewritten in order;
        // when nothing follows, the whole page is searched.
        size_t at = page.find(ref, hit);
        if (at == std::string::npos) at = page.find(ref);
        if (at == std::string::npos) continue;
        s->Add(type_of_extension(ref), bytes.data(), bytes.size());
        size_t dot = ref.rfind('.');
        std::string ext = dot == std::string::npos ? "" : ref.substr(dot + 1);
        // The n-th stored file is renamed n.ext, the same count Load uses for file names:
        // "img/a.png" then "b.gif" become "0.png" and "1.gif", and the page is written as 2.html.
        std::string repl = std::to_string(n++) + "." + ext;
        page.replace(at, ref.size(), repl);
        hit = at;
      }
      if (exists) {
        // The page is stored with a trailing NUL; Load checks only the text before the first NUL.
        page.push_back('\0');
        s->Add(kPage, page.data(), page.size());
      }
      s->SetSize(width, height);
    }
  } else if (c) {
    s->Reserve(1);
  }
  // The size includes the terminating NUL, 2 bytes per character: "ab" takes 6 bytes.
  if (c) s->Add(kText, comment.c_str(), (comment.size() + 1) * sizeof(WCHAR));
  return s;
}

// ---- Settings ----------------------------------------------------------------------------------
SignatureSettings LoadSignatureSettings() {
  // Values come from the Compression section of the settings file. A mode outside 0 to 1 becomes
  // 0, a zero width or height becomes 660 or 368, and strings are cut to 1023 characters.
  SignatureSettings s;
  std::u16string file = SettingsFile();
  auto get_int = [&](const WCHAR* key, int def) {
    return static_cast<int>(GetPrivateProfileIntW(u"Compression", key, def, file.c_str()));
  };
  s.mode = get_int(u"UseSig", 0);
  if (s.mode > 1 || s.mode < 0) s.mode = 0;
  WCHAR buf[1024] = {};
  GetPrivateProfileStringW(u"Compression", u"HtmlFile", u"", buf, 1024, file.c_str());
  s.htmlFile = buf;
  s.width = get_int(u"SigWidth", 660);
  if (s.width == 0) s.width = 660;
  s.height = get_int(u"SigHeight", 368);
  if (s.height == 0) s.height = 368;
  GetPrivateProfileStringW(u"Compression", u"AdUser", u"", buf, 1024, file.c_str());
  s.adUser = buf;
  // An ad user id holding any character other than a digit is cleared whole.
  for (WCHAR c : s.adUser)
    if (c < u'0' || c > u'9') {
      s.adUser.clear();
      break;
    }
  return s;
}

// Mode 0 clears the page file and passes. Any other mode draws a new page id on each call and,
// without messages, passes at once. With messages, the file must exist and not be a folder, and a
// page that can be read must pass PageAllowed; a file that cannot be read passes that step.
bool ValidateSignature(SignatureSettings* s, bool messages, QWidget* owner) {
  if (s->mode == 0) {
    s->htmlFile.clear();
    return true;
  }
  s->pageId = NewPageId();
  if (!messages) return true;
  HWND o = owner ? ui::HandleOf(owner) : nullptr;
  if (s->htmlFile.empty() || !FileExists(s->htmlFile) || IsFolder(s->htmlFile)) {
    MessageBoxW(o, Tr(u"SigErr", u"Please select the signature file or the selected signature file cannot be found!").c_str(),
                u"", MB_OK | MB_ICONINFORMATION);
    return false;
  }
  std::string page;
  if (read_file(s->htmlFile, &page) && !PageAllowed(page)) {
    MessageBoxW(o, Tr(u"JavaScrp", u"Only HTMLs without javascript and links are supported!").c_str(), u"",
                MB_OK | MB_ICONWARNING);
    return false;
  }
  return true;
}

// ---- ISignatue --------------------------------------------------------------------------------------
namespace {

// Load checks a record and unpacks it into files in a private folder. Show and GetContent use the
// page or location that Load chose, and GetRecord rebuilds a record that holds only the comment.
// The files are removed by clean on every Load and on the last Release.
class CSignatureInterface final : public NQVKrnlUI::ISignatue {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    if (riid != IID_IUnknown) return E_NOTIMPL;
    AddRef();
    *object = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) {
      clean();
      delete this;
    }
    return n;
  }

  int Load(const void* record, DWORD size) override {
    // Files from an earlier Load are removed first, even when this record is refused.
    clean();
    const auto* r = static_cast<const uint8_t*>(record);
    if (!r || size == 0) return 0;
    // Anything but a page record is the comment's text, however short.
    if (size < 8 || std::memcmp(r + 4, "VQSP", 4) != 0) {
      text_ = utf16_text(r, size);
      textSet_ = true;
      return 0;
    }
    if (size < 28) return 0;
    uint16_t reserved = static_cast<uint16_t>(r[0] | r[1] << 8), version = static_cast<uint16_t>(r[2] | r[3] << 8);
    // Versions 0 and 1 have a 24-byte header without a page id; version 2 has 28 bytes. A nonzero
    // first field or a higher version shows the warning and loads nothing.
    if (reserved != 0 || version >= 3) {
      std::u16string msg = TrIn(u"//QuzCoreUI", u"",
                                u"The Jextor DriverVersion is too old to recognize the signature page!\n"
                                u"Please visit the Jextor web site for the latest version.");
      MessageBoxW(nullptr, msg.c_str(), u"Jextor Driver", MB_OK | MB_ICONWARNING);
      return 0;
    }
    uint32_t count = get32(r + 12);
    if (count == 0) return 0;
    size_t header = version == 2 ? 28 : 24;
    // The table and every entry must lie inside the record.
    if (count > (size - header) / 8) return 0;
    size_t data = header + 8 * static_cast<size_t>(count);
    uint64_t total = 0;
    // The sizes are summed in 64 bits, so two entries of 0x80000000 give 4 GiB and are refused
    // instead of wrapping.
    for (uint32_t i = 0; i < count; ++i) total += get32(r + header + 8 * i + 4);
    if (total > size - data) return 0;
    width_ = static_cast<int>(get32(r + 16));
    height_ = static_cast<int>(get32(r + 20));
    pageId_ = version == 2 ? static_cast<int>(get32(r + 24)) : -1;
    version_ = version;
    // The folder is made only after every check passes; if it cannot be made, file entries are
    // skipped while text and locations still load.
    make_folder();
    int n = 0;
    size_t at = data;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t type = get32(r + header + 8 * i), bytes = get32(r + header + 8 * i + 4);
      const uint8_t* p = r + at;
      at += bytes;
      if (type == kText) {
        text_ = utf16_text(p, bytes);
        textSet_ = true;
        continue;
      }
      // Every entry other than text takes a number, whether or not a file is written, so the names
      // match the numbers in the stored page.
      int file = n++;
      if (type == kLocation) {
        std::u16string address = utf16_text(p, bytes);
        if (!maker_address(to_ansi(address))) address = Utf8ToUtf16(kMakerHome);
        pageIndex_ = static_cast<int>(files_.size());
        files_.push_back(address);
        locations_.push_back(true);
        continue;
      }
      const char* ext = nullptr;
      switch (type) {
        case kPage: ext = "html"; break;
        case kJpeg: ext = "jpg"; break;
        case kGif: ext = "gif"; break;
        case kPng: ext = "png"; break;
        case kBmp: ext = "bmp"; break;
        case kCss: ext = "css"; break;
        default: break;
      }
      // Unknown types and a missing folder are skipped, but they have already used their number.
      if (!ext || folder_.empty()) continue;
      std::string content(reinterpret_cast<const char*>(p), bytes);
      if (type == kPage) {
        std::string page = content.substr(0, content.find('\0'));
        // A page that fails the filter is replaced by a fixed short page, which is still written
        // and shown.
        if (!PageAllowed(page)) content = "<html>Invalid signature page!</html>";
      }
      std::string name = folder_ + "/" + std::to_string(file) + "." + ext;
      // O_EXCL and O_NOFOLLOW create only a new file, so an existing file or link is never opened;
      // mode 0600 limits the file to its owner.
      int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      bool ok = write_all(fd, content);
      close(fd);
      // A partly written file is removed, so files_ lists complete files only.
      if (!ok) {
        unlink(name.c_str());
        continue;
      }
      // When there are several page or location entries, the last one becomes the shown page.
      if (type == kPage) pageIndex_ = static_cast<int>(files_.size());
      files_.push_back(ui::WindowsPathText(Utf8ToUtf16(name)));
      natives_.push_back(name);
      locations_.push_back(false);
    }
    // Keeps the caller's pointer itself; GetRecord reads the version 1 header from it.
    record_ = r;
    loaded_ = true;
    return pageIndex_ >= 0 && pageIndex_ < static_cast<int>(files_.size()) ? 1 : 0;
  }

  int Show(HWND parent) override {
    // Show returns 0 when there is no page, a local page file is missing, no application exists,
    // or nobody can close the viewer.
    std::u16string loc = location();
    if (loc.empty()) return 0;
    if (loc.rfind(u"http://", 0) != 0 && !FileExists(loc)) return 0;
    if (!ui::EnsureApplication() && !qApp) return 0;
    // The viewer is modal: where nobody can close it, it is not shown (nothing was shown).
    if (TellNobody(u"no display to show the archive's magic page")) return 0;
    // Callers on other threads (the mount plug-in's open threads) wait for the GUI thread.
    ui::RunOnGuiThread([&] { ShowSignatureViewer(loc, width_, height_, version_ == 2 ? pageId_ : -1, ui::WidgetOf(parent)); });
    return 1;
  }

  const WCHAR* GetText() override { return textSet_ ? text_.c_str() : nullptr; }

  // A web location is returned as its address. A file is decoded by its leading bytes: a UTF-16
  // mark gives UTF-16 text, EF BB BF gives UTF-8, and anything else uses the ANSI code page, cut
  // at the first NUL. The page id is set only after a record has been loaded.
  HRESULT GetContent(BSTR* out, int* pageId) override {
    if (pageId) *pageId = 0;
    std::u16string loc = location();
    if (loc.empty()) return E_NOTIMPL;
    std::u16string text;
    if (loc.rfind(u"http://", 0) == 0) {
      text = loc;
    } else {
      std::string bytes;
      if (!read_file(loc, &bytes)) return E_NOTIMPL;
      const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
      if (bytes.size() >= 3 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF)))
        text = utf16_text(b + 2, bytes.size() - 2);
      else if (bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        text = from_cp(CP_UTF8, bytes.data(), bytes.size());
      else
        text = from_cp(CP_ACP, bytes.data(), bytes.size());
      size_t nul = text.find(u'\0');
      if (nul != std::u16string::npos) text.resize(nul);
    }
    // The caller frees the BSTR with SysFreeString.
    if (out) *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (pageId && record_) *pageId = pageId_;
    return S_OK;
  }

  // Version 1 gets the loaded 24-byte header with count 1 and one text slot; version 2 gets only
  // the UTF-16 text bytes. A 3-character text takes 8 bytes, 40 in all for version 1. Empty text
  // gives a null, zero-size record, and the bytes live in own_ until the next call.
  int GetRecord(void** data, int* size) override {
    if (!loaded_ || !data || !size) return 0;
    if (text_.empty()) {
      *data = nullptr;
      *size = 0;
      return 1;
    }
    size_t textBytes = 2 * text_.size() + 2;
    own_.clear();
    if (version_ == 1) {
      own_.assign(32, 0);
      std::memcpy(own_.data(), record_, 24);
      put32(&own_[12], 1);
      put32(&own_[24], kText);
      put32(&own_[28], static_cast<uint32_t>(textBytes));
    } else if (version_ != 2) {
      return 0;
    }
    size_t start = own_.size();
    own_.resize(start + textBytes, 0);
    std::memcpy(&own_[start], text_.c_str(), textBytes);
    *data = own_.data();
    *size = static_cast<int>(own_.size());
    return 1;
  }

 private:
  // Keeps writing after short writes; a zero or failed write returns false.
  static bool write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = write(fd, s.data() + done, s.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::u16string location() const {
    // Empty unless a record is loaded and the page index points into files_.
    if (!loaded_ || pageIndex_ < 0 || pageIndex_ >= static_cast<int>(files_.size())) return u"";
    return files_[static_cast<size_t>(pageIndex_)];
  }

  // mkdtemp replaces the six X with a unique name and creates the folder with owner-only access;
  // when it fails, folder_ stays empty. Without a reported temp path, /tmp is used.
  void make_folder() {
    WCHAR tmp[260] = {};
    DWORD n = GetTempPathW(260, tmp);
    std::string base = n ? Utf16ToUtf8(ui::NativePathText(std::u16string(tmp, n))) : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string pattern = base + "/jxpage-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) folder_ = buf.data();
  }

  void clean() {
    // unlink and rmdir follow no link.
    for (const std::string& f : natives_) unlink(f.c_str());
    // rmdir removes only an empty folder, so the folder stays when one of its files could not be
    // unlinked.
    if (!folder_.empty()) rmdir(folder_.c_str());
    natives_.clear();
    files_.clear();
    locations_.clear();
    folder_.clear();
    pageIndex_ = -1;
    loaded_ = false;
    record_ = nullptr;
  }

  // Starts at 1 for the reference held by the creator.
  std::atomic<ULONG> refs_{1};
  std::u16string text_;
  bool textSet_ = false;
  // Paths shown for pages and files, in entry order; locations_ runs parallel and marks addresses,
  // while natives_ lists only written files for clean.
  std::vector<std::u16string> files_;
  std::vector<std::string> natives_;
  std::vector<bool> locations_;
  // Index into files_ of the page or location to show, or -1 when there is none.
  int pageIndex_ = -1;
  std::string folder_;
  int width_ = 0, height_ = 0, pageId_ = -1, version_ = 0;
  const uint8_t* record_ = nullptr;
  bool loaded_ = false;
  std::vector<uint8_t> own_;
};

}  // namespace

// Returns null when allocation fails; the caller holds the first reference.
NQVKrnlUI::ISignatue* NewSignatureObject() { return new (std::nothrow) CSignatureInterface; }

}  // namespace jxkrnlui
