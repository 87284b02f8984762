#include "jxmodule.h"
#include "modtest.h"

#include <gtest/gtest.h>

using namespace NQVModule;

namespace {

TEST(ModuleEntry, NullOutAndUnknownClasses) {
  auto entry = jxtest::LoadModuleEntry();
  ASSERT_NE(entry, nullptr);
  // A null out pointer is refused for every identifier, known or not.
  for (uint16_t last : {0x0000, 0x0004, 0x0F01, 0x1003, 0x0008, 0xFFFF}) {
    SCOPED_TRACE(last);
    GUID id = ModuleClassId(last);
    EXPECT_EQ(entry(&id, nullptr), E_INVALIDARG);
  }
  // Members of the family without a class, and strangers, leave the out pointer alone.
  const GUID unknown[] = {ModuleClassId(0x0008), ModuleClassId(0x00FB), ModuleClassId(0x1004), IID_IUnknown,
                          IID_IQVModuleBase};
  for (const GUID& id : unknown) {
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(entry(&id, &out), E_NOTIMPL);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
  }
}

TEST(ModuleEntry, NewObjectCountsAndInterfaces) {
  auto entry = jxtest::LoadModuleEntry();
  ASSERT_NE(entry, nullptr);
  IUnknown* object = nullptr;
  ASSERT_EQ(entry(&CLSID_QVErrorLookup, reinterpret_cast<void**>(&object)), S_OK);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);

  void* other = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(object->QueryInterface(IID_IQVModuleDiskImage, &other), E_NOTIMPL);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(object->QueryInterface(IID_IQVModuleErrorLookup, nullptr), E_INVALIDARG);

  // Slot 4 of the lookup, called by raw vtable index.
  IQVModuleErrorLookup* lookup = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IQVModuleErrorLookup, reinterpret_cast<void**>(&lookup)), S_OK);
  using GetText = HRESULT (*)(IQVModuleErrorLookup*, HRESULT, BSTR*, BOOL*);
  auto vtable = *reinterpret_cast<void***>(lookup);
  BSTR text = nullptr;
  BOOL warning = 7;
  ASSERT_EQ(reinterpret_cast<GetText>(vtable[4])(lookup, ERR_QVT_PASSWORD_ERROR, &text, &warning), S_OK);
  EXPECT_EQ(std::u16string(text), u"Password Error!");
  EXPECT_EQ(warning, FALSE);
  SysFreeString(text);
  EXPECT_EQ(lookup->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
}

TEST(ModuleEntry, ClassesNotBuiltYetAnswerNotImplemented) {
  // The table serves every identifier; a class whose code is not in the library answers E_NOTIMPL.
  auto entry = jxtest::LoadModuleEntry();
  ASSERT_NE(entry, nullptr);
  for (uint16_t last : {0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x00FC, 0x00FD, 0x00FE,
                        0x00FF, 0x0F00, 0x0F02, 0x1000, 0x1001, 0x1002, 0x1003}) {
    SCOPED_TRACE(last);
    GUID id = ModuleClassId(last);
    IUnknown* object = nullptr;
    HRESULT hr = entry(&id, reinterpret_cast<void**>(&object));
    if (SUCCEEDED(hr)) {
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(object->Release(), 0u);
    } else {
      EXPECT_EQ(hr, E_NOTIMPL);
    }
  }
}

TEST(ModuleEntry, ServiceObjectsNeedTheLibraryUnderItsName) {
  // Not loaded in this process: the lookup of the library's own export fails with the system error.
  if (GetModuleHandleW(u"JXModule.dll") == nullptr) {
    void* out = nullptr;
    HRESULT hr = CreateServiceObject(CLSID_QVErrorLookup, &out);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(out, nullptr);
  }
  ASSERT_NE(jxtest::LoadModuleEntry(), nullptr);
  IUnknown* out = nullptr;
  ASSERT_EQ(CreateServiceObject(CLSID_QVErrorLookup, reinterpret_cast<void**>(&out)), S_OK);
  out->Release();
}

}  // namespace
