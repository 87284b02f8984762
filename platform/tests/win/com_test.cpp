/*
 * Tests the COM support layer: GUID formatting, parsing and comparison, HRESULT helpers, the
 * jx::Guarded exception boundary, BSTR layout, PROPVARIANT copy and clear, table-driven
 * QueryInterface on jx::ObjectBase, and per-thread error info. Thing is the sample object. It
 * counts live instances in a static, so tests can see when the last Release deletes it.
 * jx::NewObject returns it holding one reference, which the tests give up either by hand or
 * through ComPtr::Attach.
 */
#include <jxcom.h>
#include <jxguard.h>
#include <jxobject.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

using namespace win;

namespace {

constexpr GUID kModuleClass =
    MakeGuid(0x262DF3D1, 0xB0C7, 0x47FE, 0x87, 0xDB, 0x97, 0xE6, 0x06, 0x45, 0x00, 0x04);

// The braced form is 38 characters, so StringFromGUID2 needs 39 units with the NUL and returns 0
// for a 38-unit buffer. Parsing accepts either case of hex digit but needs the braces, all 32
// digits and hyphens at the fixed places.
TEST(Guid, FormatsAndParsesRegistryForm) {
  WCHAR buf[39];
  ASSERT_EQ(StringFromGUID2(kModuleClass, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{262DF3D1-B0C7-47FE-87DB-97E606450004}");
  EXPECT_EQ(StringFromGUID2(kModuleClass, buf, 38), 0);

  struct Row {
    const char16_t* text;
    bool ok;
  } rows[] = {
      {u"{262DF3D1-B0C7-47FE-87DB-97E606450004}", true},
      {u"{262df3d1-b0c7-47fe-87db-97e606450004}", true},  // lower case
      {u"262DF3D1-B0C7-47FE-87DB-97E606450004", false},   // no braces
      {u"{262DF3D1-B0C7-47FE-87DB-97E60645000}", false},  // short
      {u"{262DF3D1-B0C7-47FE-87DB-97E60645000G}", false}, // bad digit
      {u"{262DF3D1+B0C7-47FE-87DB-97E606450004}", false}, // bad separator
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Utf16ToUtf8(row.text));
    CLSID out = GUID_NULL;
    HRESULT hr = CLSIDFromString(row.text, &out);
    EXPECT_EQ(SUCCEEDED(hr), row.ok);
    if (row.ok) {
      EXPECT_EQ(out, kModuleClass);
    }
  }
}

TEST(Guid, CompareUsesAllSixteenBytes) {
  GUID a = kModuleClass, b = kModuleClass;
  // Flipping the lowest bit of the last byte must make the GUIDs differ, so == has to compare
  // every byte. Two CoCreateGuid results must also differ.
  b.Data4[7] ^= 1;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(IsEqualGUID(a, kModuleClass));
  GUID r1, r2;
  ASSERT_EQ(CoCreateGuid(&r1), S_OK);
  ASSERT_EQ(CoCreateGuid(&r2), S_OK);
  EXPECT_FALSE(r1 == r2);
}

// HRESULT_FROM_WIN32 maps 0 to S_OK and otherwise puts the code in the low word under the Win32
// facility, where HRESULT_CODE gets it back. E_INVALIDARG itself carries the Win32 facility.
TEST(HResult, Helpers) {
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(HRESULT_CODE(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), FACILITY_WIN32);
}

// Codes that fit in 16 bits become 0x8007xxxx. Wider ones keep only their low 16 bits; for
// example, 0x12345 becomes 0x8007 with 0x2345, which is 0x80072345.
TEST(HResult, FromLastError) {
  struct Row {
    DWORD error;
    HRESULT hr;
  } rows[] = {// A failure that left no last error must not read as success.
              {0, E_FAIL},
              {ERROR_FILE_NOT_FOUND, static_cast<HRESULT>(0x80070002)},
              {ERROR_ACCESS_DENIED, static_cast<HRESULT>(0x80070005)},
              {0x12345, static_cast<HRESULT>(0x80072345)},
              {0x80004005, static_cast<HRESULT>(0x80004005)}};  // already negative: unchanged
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    SetLastError(r.error);
    EXPECT_EQ(HResultFromLastError(), r.hr);
  }
}

// The boundary guard: what each kind of exception gives, and what the note is told.
TEST(HResult, GuardedBoundary) {
  // Each body runs twice: once with Guarded's defaults, and once with E_OUTOFMEMORY, E_FAIL and a
  // callback given explicitly. Both runs must agree, so the defaults are those two results. The
  // callback gets what() for a std::exception and null for anything else. It is not called for
  // bad_alloc or for a normal return, so the note stays empty in those rows.
  struct Row {
    const char* label;
    std::function<HRESULT()> body;
    HRESULT result;
    std::string note;
  } rows[] = {{"returns", [] { return S_FALSE; }, S_FALSE, ""},
              {"out of memory", []() -> HRESULT { throw std::bad_alloc(); }, E_OUTOFMEMORY, ""},
              {"a std::exception", []() -> HRESULT { throw std::runtime_error("broken"); }, E_FAIL, "broken"},
              {"anything else", []() -> HRESULT { throw 7; }, E_FAIL, "(unknown)"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(jx::Guarded(r.body), r.result);
    std::string note;
    EXPECT_EQ(jx::Guarded(r.body, E_OUTOFMEMORY, E_FAIL, [&](const char* what) { note = what ? what : "(unknown)"; }),
              r.result);
    EXPECT_EQ(note, r.note);
  }
  // Other result types: a FUSE operation's negative errno.
  EXPECT_EQ(jx::Guarded([]() -> int { throw std::bad_alloc(); }, -ENOMEM, -EIO), -ENOMEM);
  EXPECT_EQ(jx::Guarded([]() -> int { throw std::logic_error("x"); }, -ENOMEM, -EIO), -EIO);
  EXPECT_EQ(jx::Guarded([] { return 0; }, -ENOMEM, -EIO), 0);
}

// The 4 bytes before a BSTR hold its length in bytes, not characters, so 3 characters give 6. A
// NUL follows the last character and is not counted.
TEST(Bstr, LengthPrefixAndTerminator) {
  BSTR b = SysAllocString(u"abc");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  uint32_t prefix;
  memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(b[3], 0);
  SysFreeString(b);

  BSTR z = SysAllocStringLen(nullptr, 4);  // zero-filled, embedded NULs count
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(SysStringLen(z), 4u);
  EXPECT_EQ(z[0], 0);
  SysFreeString(z);

  BSTR e = SysAllocStringLen(u"x\0y", 3);
  EXPECT_EQ(SysStringLen(e), 3u);
  SysFreeString(e);
  // Null is accepted throughout: allocating from null gives null, its length reads 0, and freeing
  // it is allowed.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

// PropVariantCopy gives b its own BSTR, with a different pointer and the same text. Clearing a
// therefore resets a to VT_EMPTY and leaves b readable until b is cleared on its own. A FILETIME
// value is copied as plain data.
TEST(PropVariant, CopyAndClearOwnTheString) {
  PROPVARIANT a;
  PropVariantInit(&a);
  EXPECT_EQ(a.vt, VT_EMPTY);
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(u"item.txt");
  PROPVARIANT b;
  PropVariantInit(&b);
  ASSERT_EQ(PropVariantCopy(&b, &a), S_OK);
  EXPECT_NE(a.bstrVal, b.bstrVal);
  EXPECT_EQ(std::u16string(b.bstrVal), u"item.txt");
  PropVariantClear(&a);
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(std::u16string(b.bstrVal), u"item.txt");
  PropVariantClear(&b);

  PROPVARIANT t;
  PropVariantInit(&t);
  t.vt = VT_FILETIME;
  t.filetime = {1, 2};
  PROPVARIANT u;
  PropVariantInit(&u);
  PropVariantCopy(&u, &t);
  EXPECT_EQ(u.filetime.dwHighDateTime, 2u);
}

// A minimal object made the way every library makes them.
struct IThing : IUnknown {
  // Declared right after IUnknown's three methods, so it takes vtable slot 3, which the ObjectBase
  // test calls directly.
  virtual int Value() = 0;
};
constexpr IID IID_IThing = MakeGuid(0x11111111, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);

// The reference count lives in jx::ObjectBase through AddRefImpl and ReleaseImpl. alive rises in
// the constructor and falls in the destructor, so it shows whether the last Release deleted the
// object.
class Thing : public IThing, public jx::ObjectBase {
 public:
  static int alive;
  Thing() { ++alive; }
  ~Thing() { --alive; }
  // Only IID_IThing is listed. kComAnswers decides how unlisted interfaces and a null out pointer
  // are answered: E_NOINTERFACE and E_POINTER, as TableAnswersWithTheRuleItIsGiven shows.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    return jx::QueryInterfaceFromTable(this, riid, object, {{&IID_IThing, static_cast<IThing*>(this)}},
                                       jx::kComAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  int Value() override { return 42; }
};
int Thing::alive = 0;

// NewObject starts at one reference and QueryInterface adds one, so Release returns 1. When p
// leaves its scope, the last reference goes and alive drops to 0.
TEST(ObjectBase, LastReleaseDeletesAndSlotsKeepTheirOrder) {
  auto* t = jx::NewObject<Thing>();
  {
    ComPtr<IThing> p;
    ASSERT_EQ(t->QueryInterface(IID_IThing, p.put_void()), S_OK);
    EXPECT_EQ(t->Release(), 1u);
    // Slot 3 is the first method after IUnknown's three.
    using Fn = int (*)(IThing*);
    // Reads the vtable pointer from the object's first word and calls slot 3 as a plain function
    // taking the object, which checks that Value sits at that slot.
    auto vtable = *reinterpret_cast<void***>(p.get());
    EXPECT_EQ(reinterpret_cast<Fn>(vtable[3])(p.get()), 42);
    EXPECT_EQ(Thing::alive, 1);
  }
  EXPECT_EQ(Thing::alive, 0);
}

// Each row uses a fresh Thing owned through ComPtr::Attach. The table's second row has a null IID
// and is never matched, so IID_Other is unknown. The COM rule answers unknown and null-out cases
// with E_NOINTERFACE and E_POINTER, and the system rule with E_NOTIMPL and E_INVALIDARG. IUnknown
// is answered with the first row's pointer.
TEST(ObjectBase, TableAnswersWithTheRuleItIsGiven) {
  constexpr IID IID_Other = MakeGuid(0x22222222, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);
  struct Row {
    const char* label;
    const IID* iid;
    jx::QueryAnswers answers;
    bool nullOut;
    HRESULT expect;
  };
  const Row rows[] = {
      {"listed", &IID_IThing, jx::kComAnswers, false, S_OK},
      {"IUnknown: the first row", &IID_IUnknown, jx::kSystemAnswers, false, S_OK},
      {"switched-off row", &IID_Other, jx::kComAnswers, false, E_NOINTERFACE},
      {"unknown, system rule", &IID_Other, jx::kSystemAnswers, false, E_NOTIMPL},
      {"null out, COM rule", &IID_IThing, jx::kComAnswers, true, E_POINTER},
      {"null out, system rule", &IID_IThing, jx::kSystemAnswers, true, E_INVALIDARG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ComPtr<Thing> t = ComPtr<Thing>::Attach(jx::NewObject<Thing>());
    // out starts non-null, so the failure rows prove the call sets it to null.
    void* out = reinterpret_cast<void*>(0xdeadbeef);
    HRESULT hr = jx::QueryInterfaceFromTable(t.get(), *row.iid, row.nullOut ? nullptr : &out,
                                             {{&IID_IThing, static_cast<IThing*>(t.get())}, {nullptr, t.get()}},
                                             row.answers);
    EXPECT_EQ(hr, row.expect);
    if (row.nullOut) continue;
    if (hr == S_OK) {
      EXPECT_EQ(out, static_cast<IThing*>(t.get()));
      // A successful query added a reference. It is released here so that ComPtr's release is the
      // last one and alive returns to 0.
      EXPECT_EQ(t->Release(), 1u);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(Thing::alive, 0);
}

// The thread's error object: taken once by the thread that set it, never seen by another.
TEST(ErrorInfo, SetOnAThreadIsTakenOnceThere) {
  // SetErrorInfo and GetErrorInfo accept only 0 as their first argument and give E_INVALIDARG
  // otherwise. The object set here is invisible from a new thread. On this thread it is handed
  // back once, as the same pointer, with a reference the caller must release, and after that
  // nothing is left to take.
  ComPtr<ICreateErrorInfo> made;
  ASSERT_EQ(CreateErrorInfo(made.put()), S_OK);
  ASSERT_EQ(made->SetDescription(u"Missing volume: s.part2.quz"), S_OK);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(made->QueryInterface(IID_IErrorInfo, info.put_void()), S_OK);
  EXPECT_EQ(SetErrorInfo(1, info.get()), E_INVALIDARG);
  ASSERT_EQ(SetErrorInfo(0, info.get()), S_OK);
  std::thread([] {
    // Starts non-null so that the check below proves GetErrorInfo wrote null.
    IErrorInfo* other = reinterpret_cast<IErrorInfo*>(0xdeadbeef);
    EXPECT_EQ(GetErrorInfo(0, &other), S_FALSE);
    EXPECT_EQ(other, nullptr);
  }).join();
  IErrorInfo* taken = nullptr;
  EXPECT_EQ(GetErrorInfo(1, &taken), E_INVALIDARG);
  ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
  ASSERT_EQ(taken, info.get());
  BSTR text = nullptr;
  ASSERT_EQ(taken->GetDescription(&text), S_OK);
  EXPECT_EQ(std::u16string(text, SysStringLen(text)), u"Missing volume: s.part2.quz");
  SysFreeString(text);
  taken->Release();
  EXPECT_EQ(GetErrorInfo(0, &taken), S_FALSE);
  EXPECT_EQ(taken, nullptr);
  // A null object clears what was set.
  ASSERT_EQ(SetErrorInfo(0, info.get()), S_OK);
  ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);
  EXPECT_EQ(GetErrorInfo(0, &taken), S_FALSE);
  // Nothing set reads as empty texts.
  ComPtr<ICreateErrorInfo> blank;
  ASSERT_EQ(CreateErrorInfo(blank.put()), S_OK);
  ComPtr<IErrorInfo> blankInfo;
  ASSERT_EQ(blank->QueryInterface(IID_IErrorInfo, blankInfo.put_void()), S_OK);
  ASSERT_EQ(blankInfo->GetSource(&text), S_OK);
  // SysStringLen also gives 0 for a null BSTR, so this check passes for either an empty or a null
  // description.
  EXPECT_EQ(SysStringLen(text), 0u);
  SysFreeString(text);
}

}  // namespace
