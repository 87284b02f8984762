#include <jxcom.h>
#include <win/string.h>

#include <gtest/gtest.h>

using namespace win;

namespace {

constexpr GUID kModuleClass =
    MakeGuid(0x262DF3D1, 0xB0C7, 0x47FE, 0x87, 0xDB, 0x97, 0xE6, 0x06, 0x45, 0x00, 0x04);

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
  b.Data4[7] ^= 1;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(IsEqualGUID(a, kModuleClass));
  GUID r1, r2;
  ASSERT_EQ(CoCreateGuid(&r1), S_OK);
  ASSERT_EQ(CoCreateGuid(&r2), S_OK);
  EXPECT_FALSE(r1 == r2);
}

TEST(HResult, Helpers) {
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(HRESULT_CODE(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), FACILITY_WIN32);
}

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
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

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
  virtual int Value() = 0;
};
constexpr IID IID_IThing = MakeGuid(0x11111111, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);

class Thing : public IThing, public RefCounted<Thing> {
 public:
  static int alive;
  Thing() { ++alive; }
  ~Thing() { --alive; }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IThing) {
      *object = static_cast<IThing*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  int Value() override { return 42; }
};
int Thing::alive = 0;

TEST(RefCounted, LastReleaseDeletesAndSlotsKeepTheirOrder) {
  auto* t = new Thing;
  {
    ComPtr<IThing> p;
    ASSERT_EQ(t->QueryInterface(IID_IThing, p.put_void()), S_OK);
    EXPECT_EQ(t->Release(), 1u);
    // Slot 3 is the first method after IUnknown's three.
    using Fn = int (*)(IThing*);
    auto vtable = *reinterpret_cast<void***>(p.get());
    EXPECT_EQ(reinterpret_cast<Fn>(vtable[3])(p.get()), 42);
    EXPECT_EQ(Thing::alive, 1);
  }
  EXPECT_EQ(Thing::alive, 0);
}

}  // namespace
