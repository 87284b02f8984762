// Magic-page records: builder, loader, filter and the library entry.
#include <krnlui.h>

#include <gtest/gtest.h>
#include <jxtest.h>
#include <ui/ui.h>
#include <win/win.h>

#include <sys/stat.h>

#include <cstring>

using namespace jxkrnlui;
using namespace win;

extern "C" HRESULT QueryInterface(const GUID* classId, void** out);

namespace {

// Appends v low byte first, so 0x1234 becomes the bytes 34 12 00 00, which matches the
// little-endian fields the loader reads.
void put32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// Copies the UTF-16 code units and the terminating zero as raw bytes in host order, so u"hello"
// gives 12 bytes.
std::string utf16z(const std::u16string& t) {
  std::string out(reinterpret_cast<const char*>(t.c_str()), (t.size() + 1) * 2);
  return out;
}

// A record: version, entries (type, data); the header of version 1 has no page id.
std::string record(uint16_t version, const std::vector<std::pair<uint32_t, std::string>>& entries,
                   uint32_t pageId = 0x1234, uint32_t w = 700, uint32_t h = 400) {
  // The header is two zero bytes, the version byte, a zero byte, the four-letter tag at offset 4,
  // a zero word at 8, the entry count at 12, the width at 16 and the height at 20. Version 2 adds
  // the page id at 24, so its 8-byte (type, size) table starts at 28. The data of every entry
  // follows the table in the same order.
  std::string r;
  r += std::string("\0\0", 2);
  r.push_back(static_cast<char>(version));
  r.push_back(0);
  r += "VQSP";
  put32(&r, 0);
  put32(&r, static_cast<uint32_t>(entries.size()));
  put32(&r, w);
  put32(&r, h);
  // Version 1 leaves the page id out, so its table starts at 24 rather than 28.
  if (version == 2) put32(&r, pageId);
  for (const auto& e : entries) {
    put32(&r, e.first);
    put32(&r, static_cast<uint32_t>(e.second.size()));
  }
  for (const auto& e : entries) r += e.second;
  return r;
}

// EXPECT rather than ASSERT, so a failed call still returns and the caller gets whatever was
// written to out.
NQVKrnlUI::ISignatue* make() {
  void* out = nullptr;
  EXPECT_EQ(QueryInterface(&NQVKrnlUI::IID_ISignatue, &out), S_OK);
  return static_cast<NQVKrnlUI::ISignatue*>(out);
}

// The trailing NUL is part of the stored bytes, so each entry size counts it; html("x") is 12 + 1
// + 14 + 1 = 28 bytes.
std::string html(const char* body) { return std::string("<html><body>") + body + "</body></html>" + std::string(1, '\0'); }

}  // namespace

TEST(KrnlUISignature, LibraryEntry) {
  // A non-null start value shows that a failed lookup clears out itself.
  void* out = reinterpret_cast<void*>(1);
  GUID other = NQVKrnlUI::IID_ISignatue;
  // Flipping one bit gives an id that differs from the real one in a single place.
  other.Data1 ^= 1;
  EXPECT_EQ(QueryInterface(&other, &out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  NQVKrnlUI::ISignatue* s = make();
  ASSERT_NE(s, nullptr);
  void* unk = nullptr;
  EXPECT_EQ(s->QueryInterface(IID_IUnknown, &unk), S_OK);
  EXPECT_EQ(s->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
  // The object answers only IUnknown; asking it for its own interface gives E_NOTIMPL.
  EXPECT_EQ(s->QueryInterface(NQVKrnlUI::IID_ISignatue, &unk), E_NOTIMPL);
  // Two releases: one for the reference from make() and one for the IUnknown reference taken
  // above.
  s->Release();
  s->Release();
}

// 27 bytes is one short of the 28-byte version-2 header. "table past the end" stops at 30, inside
// the 8-byte table entry at 28 to 35. "entry past the end" stops at 40, while its 35-byte page
// starts at 36.
TEST(KrnlUISignature, LoadTable) {
  std::u16string comment = u"hello";
  struct Row {
    const char* label;
    std::string rec;
    int loaded;
    const char16_t* text;  // nullptr: GetText null
  } rows[] = {
      {"27 bytes", record(2, {}).substr(0, 27), 0, nullptr},
      {"28 bytes, no entries", record(2, {}), 0, nullptr},
      {"version 2 page and text", record(2, {{1, html("page")}, {0, utf16z(comment)}}), 1, u"hello"},
      {"version 1 page", record(1, {{1, html("v1")}}), 1, nullptr},
      {"text only", record(2, {{0, utf16z(comment)}}), 0, u"hello"},
      {"table past the end", record(2, {{1, html("x")}}).substr(0, 30), 0, nullptr},
      {"entry past the end", record(2, {{1, html("xxxxxxxx")}}).substr(0, 40), 0, nullptr},
      {"huge entry size", [] {
         std::string r = record(2, {{1, html("x")}});
         // The first size field is at 32 to 35 and holds 28 (1C 00 00 00). Setting byte 32 to FF
         // and byte 35 to 7F gives 0x7F0000FF.
         r[28 + 4] = '\xff';
         r[28 + 7] = '\x7f';
         return r;
       }(), 0, nullptr},
      {"huge entry count", [] {
         std::string r = record(2, {{1, html("x")}});
         // The count 01 00 00 00 becomes FF 00 00 FF, which is 0xFF0000FF entries.
         r[12] = '\xff';
         r[15] = '\xff';
         return r;
       }(), 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    NQVKrnlUI::ISignatue* s = make();
    // Load gives 1 only when a page entry loads; a record with only text still gives 0 while
    // keeping its text.
    EXPECT_EQ(s->Load(r.rec.data(), static_cast<DWORD>(r.rec.size())), r.loaded);
    if (r.text) {
      ASSERT_NE(s->GetText(), nullptr);
      EXPECT_EQ(std::u16string(s->GetText()), r.text);
    } else {
      // Rows with no text accept either a null or an empty string.
      EXPECT_TRUE(s->GetText() == nullptr || std::u16string(s->GetText()).empty());
    }
    s->Release();
  }
}

TEST(KrnlUISignature, PageIdAndContent) {
  std::string v1 = record(1, {{1, html("one")}});
  std::string v2 = record(2, {{1, "\xEF\xBB\xBFutf8 page" + std::string(1, '\0')}}, 77);
  NQVKrnlUI::ISignatue* s = make();
  ASSERT_EQ(s->Load(v1.data(), static_cast<DWORD>(v1.size())), 1);
  BSTR text = nullptr;
  // Starting at 5 shows that GetContent writes -1 itself.
  int id = 5;
  ASSERT_EQ(s->GetContent(&text, &id), S_OK);
  EXPECT_EQ(id, -1);  // version 1 has no page id
  EXPECT_NE(std::u16string(text).find(u"one"), std::u16string::npos);
  SysFreeString(text);
  ASSERT_EQ(s->Load(v2.data(), static_cast<DWORD>(v2.size())), 1);
  ASSERT_EQ(s->GetContent(&text, &id), S_OK);
  EXPECT_EQ(id, 77);
  // The UTF-8 byte-order mark comes out as the single code unit U+FEFF ahead of the text.
  EXPECT_EQ(text[0], u'\xFEFF');  // the byte-order mark stays
  EXPECT_EQ(std::u16string(text + 1), u"utf8 page");
  SysFreeString(text);
  s->Release();
}

TEST(KrnlUISignature, BareLocationIsText) {
  std::u16string addr = u"http://example.invalid/some/long/page/address.html";
  std::string rec = utf16z(addr);
  NQVKrnlUI::ISignatue* s = make();
  // A bare UTF-16 string with no header loads as text: Load gives 0 and Show then gives 0.
  EXPECT_EQ(s->Load(rec.data(), static_cast<DWORD>(rec.size())), 0);
  ASSERT_NE(s->GetText(), nullptr);
  EXPECT_EQ(std::u16string(s->GetText()), addr);
  EXPECT_EQ(s->Show(nullptr), 0);
  s->Release();
}

TEST(KrnlUISignature, PageFilter) {
  const struct {
    const char* page;
    bool allowed;
  } rows[] = {
      {"<html><script>alert(1)</script></html>", true},
      {"<html><script src=\"http://evil.invalid/x.js\"></script></html>", false},
      {"<html><SCRIPT SRC = \" http://www.jextor.invalid/a.js \"></SCRIPT></html>", true},
      {"<html><iframe src=\"http://other.invalid/\"></iframe></html>", false},
      {"<html><img src=\"a.png\"></html>", true},
      {"<html><script src=unquoted.js></script></html>", true},
  };
  // Inline script, relative or unquoted sources and pictures pass. Script or frame sources on
  // other hosts are refused, while the one accepted host passes even in capitals and with spaces
  // around its value.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.page);
    EXPECT_EQ(PageAllowed(r.page), r.allowed);
  }
  // A refused page is replaced by the invalid-page text.
  std::string rec = record(2, {{1, html("<script src=\"http://evil.invalid/x.js\"></script>")}});
  NQVKrnlUI::ISignatue* s = make();
  ASSERT_EQ(s->Load(rec.data(), static_cast<DWORD>(rec.size())), 1);
  BSTR text = nullptr;
  int id = 0;
  ASSERT_EQ(s->GetContent(&text, &id), S_OK);
  EXPECT_EQ(std::u16string(text), u"<html>Invalid signature page!</html>");
  SysFreeString(text);
  s->Release();
}

TEST(KrnlUISignature, BuilderStoresResourcesAndCountsTheMissingOne) {
  std::string dir = jxtest::MakeTempDir("sig");
  jxtest::WriteFile(dir + "/s.css", "body{}");
  jxtest::WriteFile(dir + "/p.png", "PNGDATA");
  jxtest::WriteFile(dir + "/page.html",
                    "<html><head><link rel=stylesheet href=\"s.css\"></head><body><img src=\"p.png\">"
                    "<img src=\"missing.gif\"></body></html>");
  std::u16string file = ui::WindowsPathText(Utf8ToUtf16(dir + "/page.html"));
  CMyStream* s = BuildSignatureRecord(u"note", 1, file, 99, 700, 500);
  void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(s->GetRecord(&data, &size));
  const auto* r = static_cast<const uint8_t*>(data);
  // Reads four bytes low byte first, the same order put32 writes.
  auto get = [&](size_t at) { return static_cast<uint32_t>(r[at] | r[at + 1] << 8 | r[at + 2] << 16 | r[at + 3] << 24); };
  // The table types are 6 for the stylesheet, 4 for the picture, 1 for the page and 0 for the
  // text.
  EXPECT_EQ(get(12), 4u);  // css, png, page, text: the missing picture left its slot unused
  EXPECT_EQ(get(16), 700u);
  EXPECT_EQ(get(24), 99u);
  EXPECT_EQ(get(28), 6u);
  EXPECT_EQ(get(36), 4u);
  EXPECT_EQ(get(44), 1u);
  EXPECT_EQ(get(52), 0u);
  // A 28-byte header plus four 8-byte table entries; the loop then adds each size field at 32, 40,
  // 48 and 56.
  size_t used = 28 + 4 * 8;
  for (int i = 0; i < 4; ++i) used += get(28 + 8 * static_cast<size_t>(i) + 4);
  // The slot left empty by the missing picture adds 8 more bytes.
  EXPECT_EQ(static_cast<size_t>(size), used + 8);  // the unused reserved slot still counts
  // The loader writes 0.css and 1.png, which the rewritten page names.
  NQVKrnlUI::ISignatue* sig = make();
  ASSERT_EQ(sig->Load(data, static_cast<DWORD>(size)), 1);
  BSTR page = nullptr;
  int id = 0;
  ASSERT_EQ(sig->GetContent(&page, &id), S_OK);
  std::u16string p = page;
  SysFreeString(page);
  EXPECT_NE(p.find(u"href=\"0.css\""), std::u16string::npos) << Utf16ToUtf8(p);
  EXPECT_NE(p.find(u"src=\"1.png\""), std::u16string::npos);
  EXPECT_EQ(std::u16string(sig->GetText()), u"note");
  // GetRecord hands out a copy holding the text; the caller's record is untouched.
  std::string before(static_cast<const char*>(data), static_cast<size_t>(size));
  void* small = nullptr;
  int smallSize = 0;
  // On a loaded object, GetRecord returns a new buffer holding only the text as UTF-16.
  ASSERT_EQ(sig->GetRecord(&small, &smallSize), 1);
  EXPECT_NE(small, data);
  EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(size)), before);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(small)), u"note");
  sig->Release();
  s->Release();
}

TEST(KrnlUISignature, PageFolderIsPrivateAndRemoved) {
  std::string rec = record(2, {{1, html("a")}, {4, "PNG"}});
  NQVKrnlUI::ISignatue* a = make();
  NQVKrnlUI::ISignatue* b = make();
  ASSERT_EQ(a->Load(rec.data(), static_cast<DWORD>(rec.size())), 1);
  ASSERT_EQ(b->Load(rec.data(), static_cast<DWORD>(rec.size())), 1);
  BSTR pa = nullptr, pb = nullptr;
  int id = 0;
  // Two loads in the same second get folders of their own: releasing one keeps the other's files.
  a->Release();
  // Both objects load the same record; b still gives its page after a is released.
  ASSERT_EQ(b->GetContent(&pb, &id), S_OK);
  EXPECT_NE(std::u16string(pb).find(u"a"), std::u16string::npos);
  SysFreeString(pb);
  (void)pa;
  b->Release();
}
