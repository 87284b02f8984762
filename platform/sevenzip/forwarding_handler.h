// A handler of the stand-in that builds on one of Debian's handlers: every slot goes to it
// unless a derived class answers it itself.
#pragma once

#include "standin.h"

#include <jxobject.h>

#include <atomic>
#include <string>
#include <vector>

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

// An item's property as a flag (false when missing) and as a number (0 when missing).
bool BoolProp(IInArchive* a, uint32_t index, PROPID id);
uint64_t NumberProp(IInArchive* a, uint32_t index, PROPID id);
// An item's path with '\\' between its names (empty when missing).
std::u16string PathProp(IInArchive* a, uint32_t index);
// The archive's error and warning bits together.
uint32_t ArchiveFlags(IInArchive* a);

// The items an Extract call names: 'indices' as given, or every one of 'items' for a count of
// 0xFFFFFFFF (then held in 'all'). E_INVALIDARG when one is past the last item.
HRESULT ExpandIndices(uint32_t items, const uint32_t** indices, uint32_t* count, std::vector<uint32_t>* all);

// The properties of a symbolic link shown as tar stores one: a file holding its target (UTF-8)
// under a link's Unix mode, with no checksum of its own. Other properties come from 'inner''s
// item innerIndex.
HRESULT LinkItemProperty(IInArchive* inner, uint32_t innerIndex, PROPID id, const std::string& target,
                         PROPVARIANT* value);

// The outer caller's callback seen with the inner handler's item numbers.
class IndexMapExtract final : public IArchiveExtractCallback,
                              public ICryptoGetTextPassword,
                              public jx::ObjectBase {
 public:
  IndexMapExtract(IArchiveExtractCallback* outer, const std::vector<int>& toOuter) : outer_(outer), toOuter_(toOuter) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    // The outer callback is asked for a password only when one is wanted.
    if (out && iid == IID_ICryptoGetTextPassword && !password_) outer_->QueryInterface(iid, password_.put_void());
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&IID_IArchiveExtractCallback, static_cast<IArchiveExtractCallback*>(this)},
         {&IID_IProgress, static_cast<IArchiveExtractCallback*>(this)},
         {password_ ? &IID_ICryptoGetTextPassword : nullptr, static_cast<ICryptoGetTextPassword*>(this)}},
        jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  // The outer total is set once, by the handler or (passTotal) by the inner handler's one call.
  HRESULT SetTotal(uint64_t total) override { return passTotal ? outer_->SetTotal(total) : win::S_OK; }
  HRESULT SetCompleted(const uint64_t* done) override {
    if (!done) return outer_->SetCompleted(nullptr);
    uint64_t all = base_ + *done;
    return outer_->SetCompleted(&all);
  }
  HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t mode) override {
    if (index >= toOuter_.size() || toOuter_[index] < 0) return win::E_INVALIDARG;
    return outer_->GetStream(static_cast<uint32_t>(toOuter_[index]), stream, mode);
  }
  HRESULT PrepareOperation(int32_t mode) override { return outer_->PrepareOperation(mode); }
  HRESULT SetOperationResult(int32_t result) override { return outer_->SetOperationResult(result); }
  HRESULT CryptoGetTextPassword(BSTR* password) override { return password_->CryptoGetTextPassword(password); }

  uint64_t base_ = 0;
  bool passTotal = false;

 private:
  IArchiveExtractCallback* outer_;
  const std::vector<int>& toOuter_;
  win::ComPtr<ICryptoGetTextPassword> password_;
};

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
