/*
 * Tests the plug-in skeleton and the kit helpers. They cover the entry's answer for each class id
 * and plug-in row, the reference count of what it returns, and the identity and information slots
 * of both plug-ins with an unbound language client. They also check the maker's per-thread OLE and
 * the number, ANSI and STRRET conversions.
 */
#include <jxtest.h>
#include <kit/helpers.h>
#include <kit/plugkit.h>
#include <win/codepage.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace kit;

namespace {

// A main object that counts like the real ones (starts at 0).
struct FakeMain final : IUnknown {
  // The count starts at 0 like the real main objects, so the entry's single AddRef leaves the
  // caller holding 1.
  ULONG refs = 0;
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    ULONG left = --refs;
    if (!left) delete this;
    return left;
  }
};

IUnknown* make_main() { return new FakeMain; }
IUnknown* fail_main() { return nullptr; }

// The row's createMain is null, so the tests supply one; without it the main class would get 1.
PluginTraits Browser(IUnknown* (*create)() = make_main) {
  PluginTraits t = kBrowserTraits;
  t.createMain = create;
  return t;
}

TEST(PluginKit, FactoryTable) {
  const PluginTraits browser = Browser();
  PluginTraits maker = kMakerTraits;
  maker.createMain = make_main;
  CLangMgr lang;
  struct Row {
    const char* label;
    const PluginTraits* traits;
    const GUID* classId;
    int result;
  } rows[] = {
      {"browser main", &browser, &CLSID_QV3Plugin, 0},
      {"browser info", &browser, &CLSID_QV3PlugInInfo, 0},
      {"browser options page", &browser, &CLSID_QV3PluginPropertyPage, 1},
      {"browser identity", &browser, &CLSID_QV3PlugInIdentity, 0},
      {"browser unknown", &browser, &IID_IUnknown, 1},
      {"maker main", &maker, &CLSID_QV3Plugin, 0},
      {"maker info", &maker, &CLSID_QV3PlugInInfo, 0},
      {"maker options page", &maker, &CLSID_QV3PluginPropertyPage, 1},
      {"maker identity", &maker, &CLSID_QV3PlugInIdentity, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The value is non-null, so the test sees every answer clear out, failures included.
    void* out = reinterpret_cast<void*>(0xdeadf00d);
    EXPECT_EQ(PluginQueryInterface(*row.traits, lang, row.classId, &out), row.result);
    if (row.result) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    // One reference, owned by the caller.
    auto* object = static_cast<IUnknown*>(out);
    // AddRef returns 2 only if exactly one reference was handed over; the second Release frees the
    // object.
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
  }
}

TEST(PluginKit, MainObjectThatCannotBeMadeIsNoObject) {
  CLangMgr lang;
  void* out = reinterpret_cast<void*>(0xdeadf00d);
  EXPECT_EQ(PluginQueryInterface(Browser(fail_main), lang, &CLSID_QV3Plugin, &out), 1);
  EXPECT_EQ(out, nullptr);
}

TEST(PluginKit, IdentityAndInfoOfBothPlugins) {
  CLangMgr lang;  // never bound: the English names
  struct Row {
    const PluginTraits traits;
    int order;
    const char16_t* name;
    GUID guid;
    DWORD hotKey;
  } rows[] = {
      {Browser(), 100, u"@Quorvel3PlugInFlag_Browser", ArchiveBrowserGuid, 0x00040042},
      {kMakerTraits, 200, u"@Quorvel3PlugInFlag_Compress", ArchiveMakerGuid, 0x00040043},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(Utf16ToUtf8(row.name));
    IQV3PlugInIdentity* id = nullptr;
    ASSERT_EQ(PluginQueryInterface(row.traits, lang, &CLSID_QV3PlugInIdentity, reinterpret_cast<void**>(&id)), 0);
    EXPECT_EQ(id->GetOrder(), row.order);
    BSTR name = nullptr;
    // The returned count is the name's length: 20 for the prefix plus 7 for Browser or 8 for
    // Compress.
    EXPECT_EQ(id->GetName(&name), static_cast<int>(std::u16string(row.name).size()));
    EXPECT_EQ(std::u16string(name, SysStringLen(name)), row.name);
    SysFreeString(name);
    GUID g{};
    id->GetGuid(&g);
    EXPECT_EQ(g, row.guid);
    // Asked for the other kit interface: E_NOTIMPL and a null out.
    void* other = reinterpret_cast<void*>(0xdeadf00d);
    EXPECT_EQ(id->QueryInterface(IID_IQV3PlugInInfo, &other), E_NOTIMPL);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(id->QueryInterface(IID_IQV3PlugInIdentity, nullptr), E_INVALIDARG);
    id->Release();

    IQV3PlugInInfo* info = nullptr;
    ASSERT_EQ(PluginQueryInterface(row.traits, lang, &CLSID_QV3PlugInInfo, reinterpret_cast<void**>(&info)), 0);
    EXPECT_EQ(info->GetHotKey(), row.hotKey);
    EXPECT_EQ(info->GetReserved(), 0);
    IUnknown* unk = nullptr;
    // A kit object answers IUnknown with its own pointer and an added reference, which is released
    // just below.
    EXPECT_EQ(info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    EXPECT_EQ(unk, static_cast<IUnknown*>(info));
    unk->Release();
    info->Release();
  }
  // 27 characters: the prefix and "Browser".
  EXPECT_EQ(std::u16string(kPluginNamePrefix).size() + 7, 27u);
}

TEST(PluginKit, MakerInitialisesOlePerThread) {
  EXPECT_EQ(OleInitCount(), 0);
  PluginThreadAttach(kMakerTraits);
  EXPECT_EQ(OleInitCount(), 1);
  PluginThreadAttach(kBrowserTraits);
  EXPECT_EQ(OleInitCount(), 1);
  // Counting: a second initialisation is S_FALSE and needs its own uninitialise.
  EXPECT_EQ(OleInitialize(nullptr), S_FALSE);
  OleUninitialize();
  PluginThreadDetach(kMakerTraits);
  EXPECT_EQ(OleInitCount(), 0);
  // Only a null reserved pointer is accepted.
  EXPECT_EQ(OleInitialize(reinterpret_cast<void*>(1)), E_INVALIDARG);
}

TEST(KitHelpers, FormatNumberGrouped) {
  struct Row {
    ULONGLONG value;
    int capacity;
    const char16_t* text;
    int result;
  } rows[] = {
      {999, 10, u"999", 3},
      {1000, 10, u"1,000", 5},
      {1000, 5, u"1000", 0},  // too small for the commas: the plain digits stay
      {0, 10, u"0", 1},
      {1234567, 20, u"1,234,567", 9},
      {18446744073709551615ull, 40, u"18,446,744,073,709,551,615", 26},
  };
  // Grouping needs length / 3 + length + 1 below capacity: 1000 has 4 digits, so 4/3 + 4 + 1 = 6,
  // which fits 10 but not 5; the 20 digits of the maximum need 27, below 40.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    WCHAR buffer[64];
    // The buffer is filled with a non-zero pattern, so the expected text, NUL included, can only
    // come from the call.
    std::fill(std::begin(buffer), std::end(buffer), u'\xcccc');
    EXPECT_EQ(FormatNumberGrouped(row.value, buffer, row.capacity), row.result);
    EXPECT_EQ(std::u16string(buffer), row.text);
  }
}

TEST(KitHelpers, AnsiToWideAndStrRet) {
  WCHAR out[32];
  EXPECT_EQ(AnsiToWide(nullptr, "a", 32, CP_ACP), nullptr);
  EXPECT_EQ(AnsiToWide(out, nullptr, 32, CP_ACP), nullptr);
  EXPECT_EQ(AnsiToWide(out, "caf\xE9", 32, 1252), out);
  EXPECT_EQ(std::u16string(out), u"café");
  // 19 bytes do not fit 4 characters, so the conversion fails and nullptr comes back.
  EXPECT_EQ(AnsiToWide(out, "toolongforthebuffer", 4, 1252), nullptr);

  CShellMalloc shell;
  ASSERT_NE(shell.Allocator(), nullptr);
  WCHAR* text = reinterpret_cast<WCHAR*>(0xdeadf00d);
  STRRET wide{};
  wide.uType = STRRET_WSTR;
  WCHAR source[] = u"wide";
  wide.pOleStr = source;
  EXPECT_EQ(shell.StrRetToWide(wide, &text, nullptr), S_OK);
  EXPECT_EQ(std::u16string(text), u"wide");
  shell.Allocator()->Free(text);

  // Offset form: OEM text inside the item's id list (437: 0x82 is é).
  const char idList[] = "\x08\x00xx\x82t\0";
  STRRET offset{};
  offset.uType = STRRET_OFFSET;
  // uOffset counts bytes from the start of the item's id list.
  offset.uOffset = 4;
  EXPECT_EQ(shell.StrRetToWide(offset, &text, reinterpret_cast<LPCITEMIDLIST>(idList)), S_OK);
  EXPECT_EQ(std::u16string(text), u"ét");
  shell.Allocator()->Free(text);

  STRRET cstr{};
  cstr.uType = STRRET_CSTR;
  std::strcpy(cstr.cStr, "ansi");
  EXPECT_EQ(shell.StrRetToWide(cstr, &text, nullptr), S_OK);
  EXPECT_EQ(std::u16string(text), u"ansi");
  shell.Allocator()->Free(text);

  STRRET other{};
  // 7 is none of the STRRET types, so S_OK comes with a null string.
  other.uType = 7;
  EXPECT_EQ(shell.StrRetToWide(other, &text, nullptr), S_OK);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
