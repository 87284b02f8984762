// An open callback that keeps every volume stream the handler it is given to opens, so that
// another reader (libarchive, a reader by position) reads the same files, and, when asked, the
// name of each.
#pragma once

#include "standin.h"

#include <jxobject.h>

#include <cstring>
#include <string>
#include <vector>

namespace sevenzip::standin {

class VolumeRecorder final : public IArchiveOpenCallback,
                             public IArchiveOpenVolumeCallback,
                             public ICryptoGetTextPassword,
                             public jx::ObjectBase {
 public:
  // The two QueryInterface calls fill volume_ and password_ only when outer offers those
  // interfaces. With a null outer, both stay empty.
  VolumeRecorder(IArchiveOpenCallback* outer, std::vector<win::ComPtr<IInStream>>* volumes,
                 std::vector<std::u16string>* names = nullptr)
      : outer_(outer), volumes_(volumes), names_(names) {
    if (outer_) {
      outer_->QueryInterface(IID_IArchiveOpenVolumeCallback, volume_.put_void());
      outer_->QueryInterface(IID_ICryptoGetTextPassword, password_.put_void());
    }
  }
  // The volume and password interfaces are listed only when the matching pointer is set. So
  // GetProperty, GetStream and CryptoGetTextPassword, which use those pointers directly, can only
  // be reached through this object when the outer callback had them.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&IID_IArchiveOpenCallback, static_cast<IArchiveOpenCallback*>(this)},
         {volume_ ? &IID_IArchiveOpenVolumeCallback : nullptr, static_cast<IArchiveOpenVolumeCallback*>(this)},
         {password_ ? &IID_ICryptoGetTextPassword : nullptr, static_cast<ICryptoGetTextPassword*>(this)}},
        jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }

  // Progress passes straight through to the outer callback, or succeeds silently when there is
  // none.
  HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) override {
    return outer_ ? outer_->SetTotal(files, bytes) : win::S_OK;
  }
  HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) override {
    return outer_ ? outer_->SetCompleted(files, bytes) : win::S_OK;
  }
  HRESULT GetProperty(PROPID id, PROPVARIANT* value) override { return volume_->GetProperty(id, value); }
  // Only a successful call that yields a non-null stream is recorded. A null name is stored as an
  // empty string, so names_, when given, stays index-aligned with volumes_.
  HRESULT GetStream(const char16_t* name, IInStream** stream) override {
    HRESULT hr = volume_->GetStream(name, stream);
    if (hr == win::S_OK && stream && *stream) {
      volumes_->push_back(Ref(*stream));
      if (names_) names_->push_back(name ? name : u"");
    }
    return hr;
  }
  HRESULT CryptoGetTextPassword(BSTR* password) override { return password_->CryptoGetTextPassword(password); }

 private:
  IArchiveOpenCallback* outer_;
  win::ComPtr<IArchiveOpenVolumeCallback> volume_;
  win::ComPtr<ICryptoGetTextPassword> password_;
  // Owned by the caller and must outlive this object. Streams are appended in the order the
  // handler opens them.
  std::vector<win::ComPtr<IInStream>>* volumes_;
  std::vector<std::u16string>* names_;
};

}  // namespace sevenzip::standin
