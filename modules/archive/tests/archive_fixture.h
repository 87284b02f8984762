// What the archive module tests share: a host that can ask for mounting, the module object made
// directly (so tests see its counters) and archives made with the outside tools.
#pragma once

#include "../qv7z.h"

#include <archive_test_util.h>
#include <fakehost.h>
#include <modtest.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace archive_module_test {

namespace sz = sevenzip;

using namespace NQVModule;
using archive_test::Jx7z;
using archive_test::Quote;
using archive_test::Shell;
using win::ComPtr;

// FakeHost that also answers the mount question (presence only).
class MountHost : public jxtest::FakeHost, public IQVArchiveFastExtractCallback {
 public:
  explicit MountHost(bool mount) : mount_(mount) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IQVArchiveFastExtractCallback) {
      if (!mount_) {
        *out = nullptr;
        return E_NOINTERFACE;
      }
      *out = static_cast<IQVArchiveFastExtractCallback*>(this);
      AddRef();
      return S_OK;
    }
    return FakeHost::QueryInterface(riid, out);
  }
  ULONG AddRef() override { return FakeHost::AddRef(); }
  ULONG Release() override { return FakeHost::Release(); }
  HRESULT Reserved() override { return S_OK; }

 private:
  bool mount_;
};

// The module object of one kind, made in this process over the loaded JXModule.dll.
class Module {
 public:
  Module(ULONG kind, bool mount) : host(mount) {
    EXPECT_NE(jxtest::LoadModuleEntry(), nullptr);
    object = new NQV7Z::CQV7Z(kind);
    object->AddRef();
    object->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
  }
  ~Module() { object->Release(); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  HRESULT Open(const std::string& path) { return object->Open(jxtest::WinPath(path).c_str()); }
  // ReadItemData into a string; the HRESULT in *hr.
  std::string Read(ULONG index, ULONGLONG offset, ULONG length, HRESULT* hr) {
    std::string out(length, '\xCC');
    ULONG got = 0xDEADBEEF;
    *hr = object->ReadItemData(index, out.data(), offset, length, &got);
    out.resize(*hr == S_OK ? got : 0);
    return out;
  }
  // Index of the item with this '/' path; -1 when there is none.
  int Find(const std::string& path) {
    ULONG count = 0;
    object->GetItemCount(&count);
    for (ULONG i = 0; i < count; ++i) {
      PROPVARIANT v;
      PropVariantInit(&v);
      object->GetItemProperty(i, 3, &v);
      std::string p = v.vt == VT_BSTR ? archive_test::Slashed(v.bstrVal) : "";
      PropVariantClear(&v);
      if (p == path) return static_cast<int>(i);
    }
    return -1;
  }

  MountHost host;
  NQV7Z::CQV7Z* object;
};

// Runs jx7z with arguments; standard output in *out, the exit code returned.
inline int RunJx7z(const std::string& args, std::string* out = nullptr) {
  int code = 0;
  std::string o = archive_test::CommandOutput(Quote(Jx7z()) + " " + args + " 2>/dev/null", &code);
  if (out) *out = o;
  return code;
}

// Deterministic bytes that compress a little (text-like) or not at all.
inline std::string Bytes(size_t size, uint32_t seed, bool text) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = text ? static_cast<char>('a' + rng() % 7 + (i % 61 == 0 ? -87 : 0)) : static_cast<char>(rng());
  return s;
}

}  // namespace archive_module_test
