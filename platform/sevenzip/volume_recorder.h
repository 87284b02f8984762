// An open callback that keeps every volume stream the handler it is given to opens, so that
// another reader (libarchive, a reader by position) reads the same files.
#pragma once

#include "standin.h"

#include <cstring>
#include <vector>

namespace sevenzip::standin {

inline bool SameIid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

class VolumeRecorder final : public IArchiveOpenCallback,
                             public IArchiveOpenVolumeCallback,
                             public ICryptoGetTextPassword,
                             public win::RefCounted<VolumeRecorder> {
 public:
  VolumeRecorder(IArchiveOpenCallback* outer, std::vector<win::ComPtr<IInStream>>* volumes)
      : outer_(outer), volumes_(volumes) {
    if (outer_) {
      outer_->QueryInterface(IID_IArchiveOpenVolumeCallback, volume_.put_void());
      outer_->QueryInterface(IID_ICryptoGetTextPassword, password_.put_void());
    }
  }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (SameIid(iid, win::IID_IUnknown) || SameIid(iid, IID_IArchiveOpenCallback))
      *out = static_cast<IArchiveOpenCallback*>(this);
    else if (SameIid(iid, IID_IArchiveOpenVolumeCallback) && volume_)
      *out = static_cast<IArchiveOpenVolumeCallback*>(this);
    else if (SameIid(iid, IID_ICryptoGetTextPassword) && password_)
      *out = static_cast<ICryptoGetTextPassword*>(this);
    else
      return win::E_NOINTERFACE;
    AddRef();
    return win::S_OK;
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }

  HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) override {
    return outer_ ? outer_->SetTotal(files, bytes) : win::S_OK;
  }
  HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) override {
    return outer_ ? outer_->SetCompleted(files, bytes) : win::S_OK;
  }
  HRESULT GetProperty(PROPID id, PROPVARIANT* value) override { return volume_->GetProperty(id, value); }
  HRESULT GetStream(const char16_t* name, IInStream** stream) override {
    HRESULT hr = volume_->GetStream(name, stream);
    if (hr == win::S_OK && stream && *stream) volumes_->push_back(Ref(*stream));
    return hr;
  }
  HRESULT CryptoGetTextPassword(BSTR* password) override { return password_->CryptoGetTextPassword(password); }

 private:
  IArchiveOpenCallback* outer_;
  win::ComPtr<IArchiveOpenVolumeCallback> volume_;
  win::ComPtr<ICryptoGetTextPassword> password_;
  std::vector<win::ComPtr<IInStream>>* volumes_;
};

}  // namespace sevenzip::standin
