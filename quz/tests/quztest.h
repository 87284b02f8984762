// Test helpers shared by the Quz library tests: the open callback that finds volume parts beside
// the opened file, and opening an archive by path.
#pragma once

#include <win/string.h>

#include <memory>
#include <string>

#include "quzformat.h"

namespace quztest {

// Answers a password when it has one; volume parts are looked up in folder.
struct Callback : quz::OpenCallback {
  std::u16string password;
  bool hasPassword = false;
  bool keepPartial = false;
  std::string folder;
  std::u16string name;
  quz::HRESULT GetPassword(std::u16string* pw) override {
    if (!hasPassword) return quz::E_NOTIMPL;
    *pw = password;
    return quz::S_OK;
  }
  void OnVolumeSet(bool* keep) override { *keep = keepPartial; }
  quz::HRESULT GetVolumeName(std::u16string* n) override {
    *n = name;
    return quz::S_OK;
  }
  quz::HRESULT OpenVolume(const std::u16string& n, std::unique_ptr<quz::InFile>* file) override {
    std::unique_ptr<quz::FdFile> f;
    if (quz::FdFile::Open(folder + "/" + win::Utf16ToUtf8(n), false, &f) != quz::S_OK) return quz::S_FALSE;
    *file = std::move(f);
    return quz::S_OK;
  }
};

// Opens path, pointing the callback at its folder and name for the other parts.
inline quz::HRESULT OpenPath(quz::Archive* a, Callback* cb, const std::string& path) {
  std::unique_ptr<quz::FdFile> f;
  quz::HRESULT hr = quz::FdFile::Open(path, false, &f);
  if (hr != quz::S_OK) return hr;
  cb->folder = path.substr(0, path.rfind('/'));
  cb->name = win::Utf8ToUtf16(path.substr(path.rfind('/') + 1));
  return a->Open(std::move(f), cb);
}

}  // namespace quztest
