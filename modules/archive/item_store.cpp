// The item data store: written bytes of mounted items in per-item block caches, the owner's
// source for the rest.
#include "qv7z.h"

#include <win/module.h>

namespace NQV7Z {

// Releases the one reference that each cache in the map holds. CreateCache took that reference
// when it stored the cache.
ItemDataStore::~ItemDataStore() {
  for (auto& [item, cache] : caches_) cache->Release();
  caches_.clear();
}

// The owner must answer IQVModuleMemManagerCallback, and E_NOTIMPL is returned when it does not.
// That reader becomes the source of every byte that was never written. The factory export is then
// looked up in the already-loaded module so that CreateCache can build caches.
HRESULT ItemDataStore::Attach(IUnknown* owner) {
  if (!owner) return E_INVALIDARG;
  ComPtr<IQVModuleMemManagerCallback> reader;
  HRESULT hr = owner->QueryInterface(IID_IQVModuleMemManagerCallback, reader.put_void());
  if (FAILED(hr) || !reader) return E_NOTIMPL;
  sourceReader_ = reader.get();
  HMODULE self = GetModuleHandleW(u"JXModule.dll");
  if (!self) return HResultFromLastError();
  factory_ = reinterpret_cast<PFN_QueryInterface>(GetProcAddress(self, "QueryInterface"));
  if (!factory_) return HResultFromLastError();
  return S_OK;
}

// Builds one cache object, points its source at the owner's reader, and stores its
// IQVModuleMemManager reference under the item. Any step that yields no object returns S_FALSE and
// stores nothing.
HRESULT ItemDataStore::CreateCache(ULONG item) {
  if (!factory_) return E_POINTER;
  ComPtr<IUnknown> object;
  HRESULT hr = factory_(&CLSID_QVMemManagerInternal, object.put_void());
  if (hr != S_OK) return hr;
  if (!object) return S_FALSE;
  ComPtr<IQVModuleCallback> callback;
  hr = object->QueryInterface(IID_IQVModuleCallback, callback.put_void());
  if (FAILED(hr)) return hr;
  if (!callback) return S_FALSE;
  hr = callback->SetCallback(sourceReader_);
  if (FAILED(hr)) return hr;
  IQVModuleMemManager* cache = nullptr;
  hr = object->QueryInterface(IID_IQVModuleMemManager, reinterpret_cast<void**>(&cache));
  if (FAILED(hr)) return hr;
  if (!cache) return S_FALSE;
  // Every cache gets the same memory limit and counts its use in the one shared usage counter.
  cache->SetMemoryLimit(memoryLimit);
  cache->SetUsageCounter(&usageCounter_);
  cache->SetCacheMode(0);
  caches_[item] = cache;
  return S_OK;
}

// The first write to an item creates its cache, and every later write goes to that same cache.
HRESULT ItemDataStore::Write(ULONG item, ULONGLONG offset, const void* data, ULONG length) {
  auto it = caches_.find(item);
  if (it == caches_.end()) {
    HRESULT hr = CreateCache(item);
    if (hr != S_OK) return hr;
    it = caches_.find(item);
    if (it == caches_.end()) return S_FALSE;
  }
  return it->second->Write(offset, length, data);
}

// An item without a cache was never written, so its bytes come straight from the source reader.
HRESULT ItemDataStore::Read(ULONG item, ULONGLONG offset, void* buffer, ULONG length) {
  auto it = caches_.find(item);
  if (it != caches_.end()) return it->second->Read(offset, length, buffer, item);
  if (!sourceReader_) return E_POINTER;
  return sourceReader_->ReadSource(buffer, offset, length, item);
}

// For an item without a cache, this call only creates the cache. The size is applied only to a
// cache that already exists.
HRESULT ItemDataStore::SetItemSize(ULONG item, ULONGLONG size) {
  auto it = caches_.find(item);
  if (it == caches_.end()) return CreateCache(item);
  return it->second->SetSize(size);
}

// Dropping an item that has no cache still returns S_OK, and later reads of that item fall back to
// the source.
HRESULT ItemDataStore::DropItem(ULONG item) {
  auto it = caches_.find(item);
  if (it != caches_.end()) {
    it->second->Release();
    caches_.erase(it);
  }
  return S_OK;
}

}  // namespace NQV7Z
