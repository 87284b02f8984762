// The decisions an operation takes before its job starts.
#include <krnlui.h>

#include <gtest/gtest.h>
#include <jxtest.h>
#include <win/win.h>

#include <typeinfo>

using namespace jxkrnlui;

// Only the last extension counts, and case is ignored. Unknown, missing or double extensions give
// 1, and a dot in a folder name is not an extension.
TEST(KrnlUISetup, FormatOfPath) {
  const struct {
    const char16_t* path;
    int format;
  } rows[] = {
      {u"Z:\\out\\x.quz", 1}, {u"Z:\\out\\x.QUZ", 1}, {u"Z:\\out\\x.exe", 2}, {u"Z:\\out\\x.7z", 5},
      {u"Z:\\out\\x.7Z", 5},  {u"Z:\\out\\x.zip", 7}, {u"Z:\\out\\x.ZIP", 7}, {u"Z:\\out\\x.iso", 10},
      {u"Z:\\out\\x.rar", 1}, {u"Z:\\out\\x", 1},     {u"Z:\\a.b\\x", 1},     {u"x.tar.gz", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(win::Utf16ToUtf8(r.path));
    EXPECT_EQ(FormatOfPath(r.path), r.format);
  }
}

// ---- Slot order of the library's interfaces, called through raw vtables ----------------------
namespace {

// Each probe method sets this to its own index, so a raw call reveals which override sits in a
// vtable slot. It is reset to -1 before every call, so a slot that never sets it fails the check.
int g_slot = -1;
using RawSlot = intptr_t (*)(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
// The vtable pointer is read from the object's first word, and entry slot is called through one
// common pointer type with the object and seven zero arguments.
intptr_t call_slot(void* object, int slot) {
  void** vtable = *static_cast<void***>(object);
  return reinterpret_cast<RawSlot>(vtable[slot])(object, 0, 0, 0, 0, 0, 0, 0);
}
// This is a comma expression: it sets g_slot and yields 0, which serves as the return value of the
// int, ULONG and HRESULT methods alike.
#define PROBE(n) (g_slot = (n), 0)

struct CallerProbe final : NQVKrnlUI::IQV_UICallBack {
  const win::WCHAR* GetArchiveFolder() override { return PROBE(0), nullptr; }
  const win::WCHAR* GetPassword() override { return PROBE(1), nullptr; }
  int GetArchiveFormat() override { return PROBE(2); }
  int GetFlag3() override { return PROBE(3); }
  int IsQuietOpen() override { return PROBE(4); }
  int OnResult(const win::WCHAR*, const win::WCHAR*, int, int) override { return PROBE(5); }
};

struct UIProbe final : NQVKrnlUI::IQV_QuzUI {
  int Extract(NQVKrnlUI::IQV_UICallBack*, const PathItem*, const uint32_t*, int, const win::WCHAR*, uint32_t,
              const win::WCHAR*) override { return PROBE(0); }
  int Compress(NQVKrnlUI::IQV_UICallBack*, const PathItem*, int, const win::WCHAR*, uint32_t, int,
               const win::WCHAR*) override { return PROBE(1); }
  int Convert(NQVKrnlUI::IQV_UICallBack*, const PathItem*, int) override { return PROBE(2); }
  int Update(NQVKrnlUI::IQV_UICallBack*, const uint32_t*, int, const PathItem*, int, const win::WCHAR*, int) override {
    return PROBE(3);
  }
  int Test(NQVKrnlUI::IQV_UICallBack*, const PathItem*, const uint32_t*, int) override { return PROBE(4); }
  int Rename(NQVKrnlUI::IQV_UICallBack*, const uint32_t*, int, const PathItem*, int, const win::WCHAR*) override {
    return PROBE(5);
  }
  void Destroy() override { PROBE(6); }
};

struct SignatureProbe final : NQVKrnlUI::ISignatue {
  win::HRESULT QueryInterface(win::REFIID, void**) override { return PROBE(0); }
  win::ULONG AddRef() override { return PROBE(1); }
  win::ULONG Release() override { return PROBE(2); }
  int Load(const void*, win::DWORD) override { return PROBE(3); }
  int Show(win::HWND) override { return PROBE(4); }
  const win::WCHAR* GetText() override { return PROBE(5), nullptr; }
  win::HRESULT GetContent(win::BSTR*, int*) override { return PROBE(6); }
  int GetRecord(void**, int*) override { return PROBE(7); }
};
#undef PROBE

// Slots 0 through count-1 are checked in order, each expected to land on the override declared at
// that position. The type name is printed on a mismatch.
template <class T>
void expect_slots(int count) {
  T probe;
  for (int i = 0; i < count; ++i) {
    g_slot = -1;
    call_slot(&probe, i);
    EXPECT_EQ(g_slot, i) << typeid(T).name();
  }
}

}  // namespace

// The counts 6, 7 and 8 match the number of overrides in each probe. The last check pins
// IID_ISignatue to the GUID that is spelled out.
TEST(KrnlUISetup, SlotOrder) {
  expect_slots<CallerProbe>(6);
  expect_slots<UIProbe>(7);
  expect_slots<SignatureProbe>(8);
  EXPECT_EQ(NQVKrnlUI::IID_ISignatue,
            win::MakeGuid(0x8F2EF627, 0x1249, 0x45A9, 0x89, 0x9D, 0x41, 0x5F, 0x47, 0x83, 0x00, 0x00));
}
