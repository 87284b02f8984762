// A handler of the stand-in that builds on one of Debian's handlers: every slot goes to it
// unless a derived class answers it itself.
#pragma once

#include "standin.h"

#include <atomic>

namespace sevenzip::standin {

class ForwardingHandler : public IInArchive {
 public:
  // Makes Debian's handler 'clsid' as the inner handler.
  HRESULT Init(const GUID& clsid);

  HRESULT QueryInterface(REFIID iid, void** out) override;
  win::ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  win::ULONG Release() override;

  HRESULT Open(IInStream* stream, const uint64_t* maxCheck, IArchiveOpenCallback* callback) override {
    return inner_->Open(stream, maxCheck, callback);
  }
  HRESULT Close() override { return inner_->Close(); }
  HRESULT GetNumberOfItems(uint32_t* count) override { return inner_->GetNumberOfItems(count); }
  HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) override {
    return inner_->GetProperty(index, id, value);
  }
  HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) override {
    return inner_->Extract(indices, count, testMode, cb);
  }
  HRESULT GetArchiveProperty(PROPID id, PROPVARIANT* value) override { return inner_->GetArchiveProperty(id, value); }
  HRESULT GetNumberOfProperties(uint32_t* count) override { return inner_->GetNumberOfProperties(count); }
  HRESULT GetPropertyInfo(uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) override {
    return inner_->GetPropertyInfo(index, name, id, type);
  }
  HRESULT GetNumberOfArchiveProperties(uint32_t* count) override { return inner_->GetNumberOfArchiveProperties(count); }
  HRESULT GetArchivePropertyInfo(uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) override {
    return inner_->GetArchivePropertyInfo(index, name, id, type);
  }

 protected:
  ForwardingHandler() = default;
  virtual ~ForwardingHandler();
  // Interfaces the derived handler answers itself; E_NOINTERFACE passes the question on.
  virtual HRESULT AnswerMore(REFIID, void**) { return win::E_NOINTERFACE; }

  win::ComPtr<IInArchive> inner_;

 private:
  std::atomic<win::ULONG> refs_{1};
};

// The properties of a symbolic link shown as tar stores one: a file holding its target (UTF-8)
// under a link's Unix mode, with no checksum of its own. Other properties come from 'inner''s
// item innerIndex.
HRESULT LinkItemProperty(IInArchive* inner, uint32_t innerIndex, PROPID id, const std::string& target,
                         PROPVARIANT* value);

// Creates a handler of type T (one reference) and hands out its face for 'iid'.
template <class T>
HRESULT CreateForwarding(const GUID& clsid, const GUID& iid, void** out) {
  T* h = new (std::nothrow) T();
  if (!h) return win::E_OUTOFMEMORY;
  HRESULT hr = h->Init(clsid);
  if (hr == win::S_OK) hr = h->QueryInterface(iid, out);
  h->Release();
  return hr;
}

}  // namespace sevenzip::standin
