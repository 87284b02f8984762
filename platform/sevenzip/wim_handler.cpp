// WIM: Debian's handler lists and decodes; this one shows the image as a Linux user expects
// it. A symbolic link (a reparse point) is an item holding its target, as tar stores links,
// instead of the raw reparse data plus an unnamed stream item ("NAME:"); alternate streams are
// not listed.
#include "forwarding_handler.h"

#include <jxobject.h>
#include <win/string.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace sevenzip::standin {

namespace {

bool Same(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

constexpr uint32_t kAttribReparse = 0x400;

// Collects the data of the items extracted into memory.
class MemoryExtract final : public IArchiveExtractCallback,
                            public ISequentialOutStream,
                            public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&IID_IArchiveExtractCallback, static_cast<IArchiveExtractCallback*>(this)},
                                        {&IID_IProgress, static_cast<IArchiveExtractCallback*>(this)},
                                        {&IID_ISequentialOutStream, static_cast<ISequentialOutStream*>(this)}},
                                       jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetTotal(uint64_t) override { return win::S_OK; }
  HRESULT SetCompleted(const uint64_t*) override { return win::S_OK; }
  HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t) override {
    current_ = index;
    *stream = static_cast<ISequentialOutStream*>(this);
    AddRef();
    return win::S_OK;
  }
  HRESULT PrepareOperation(int32_t) override { return win::S_OK; }
  HRESULT SetOperationResult(int32_t result) override {
    if (result != extract::kOK) data.erase(current_);
    return win::S_OK;
  }
  HRESULT Write(const void* p, uint32_t size, uint32_t* processed) override {
    std::string& d = data[current_];
    if (d.size() + size > (1u << 16)) return win::E_FAIL;  // reparse data is at most 16 KiB
    d.append(static_cast<const char*>(p), size);
    if (processed) *processed = size;
    return win::S_OK;
  }

  std::map<uint32_t, std::string> data;

 private:
  uint32_t current_ = 0;
};

uint16_t Le16(const std::string& d, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8);
}

std::u16string Utf16At(const std::string& d, size_t at, size_t bytes) {
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes; i += 2) s.push_back(static_cast<char16_t>(Le16(d, at + i)));
  return s;
}

// The link target of a symbolic link's reparse data as WIM keeps it (without the 8-byte
// reparse header): name offsets and lengths, flags, names. A relative target gets '/'
// separators; an absolute one ("\??\C:\x", or a mount point) becomes "/x", which extraction
// refuses. Empty when the data is no link.
std::string LinkTarget(const std::string& d) {
  if (d.size() < 12) return {};
  size_t substOff = Le16(d, 0), substLen = Le16(d, 2);
  uint32_t flags = static_cast<uint32_t>(Le16(d, 8)) | static_cast<uint32_t>(Le16(d, 10)) << 16;
  bool relative = false;
  size_t base = 12;
  if (base + substOff + substLen <= d.size() && flags <= 1) {
    relative = flags == 1;
  } else {
    base = 8;  // mount point: no flags
    if (base + substOff + substLen > d.size()) return {};
  }
  std::u16string t = Utf16At(d, base + substOff, substLen);
  if (t.empty()) return {};
  if (!relative) {
    for (const char16_t* prefix : {u"\\??\\", u"\\\\?\\"})
      if (t.rfind(prefix, 0) == 0) t = t.substr(4);
    if (t.size() >= 2 && t[1] == u':') t = t.substr(2);
    if (t.empty() || t[0] != u'\\') t = u"\\" + t;
  }
  for (auto& c : t)
    if (c == u'\\') c = u'/';
  return win::Utf16ToUtf8(t);
}

class WimHandler final : public ForwardingHandler {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    // Item numbers differ from the inner handler's: nothing may reach it by number.
    if (out && Same(iid, IID_IInArchiveGetStream)) {
      *out = nullptr;
      return win::E_NOINTERFACE;
    }
    return ForwardingHandler::QueryInterface(iid, out);
  }

  HRESULT Open(IInStream* stream, const uint64_t* maxCheck, IArchiveOpenCallback* callback) override {
    Reset();
    HRESULT hr = inner_->Open(stream, maxCheck, callback);
    if (hr != win::S_OK) return hr;
    try {
      return Map();
    } catch (const std::bad_alloc&) {
      inner_->Close();
      Reset();
      return win::E_OUTOFMEMORY;
    }
  }

  HRESULT Close() override {
    Reset();
    return inner_->Close();
  }

  HRESULT GetNumberOfItems(uint32_t* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<uint32_t>(items_.size());
    return win::S_OK;
  }

  HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) override {
    if (!value) return win::E_POINTER;
    win::PropVariantInit(value);
    if (index >= items_.size()) return win::E_INVALIDARG;
    uint32_t inner = items_[index];
    auto link = links_.find(inner);
    if (link == links_.end()) return inner_->GetProperty(inner, id, value);
    return LinkItemProperty(inner_.get(), inner, id, link->second, value);
  }

  HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) override {
    if (!cb) return win::E_INVALIDARG;
    try {
      return ExtractItems(indices, count, testMode, cb);
    } catch (const std::bad_alloc&) {
      return win::E_OUTOFMEMORY;
    }
  }

 private:
  void Reset() {
    items_.clear();
    toOuter_.clear();
    links_.clear();
  }

  bool ItemFlag(uint32_t index, PROPID id) {
    PROPVARIANT v;
    win::PropVariantInit(&v);
    bool yes = inner_->GetProperty(index, id, &v) == win::S_OK && v.vt == win::VT_BOOL && v.boolVal != 0;
    win::PropVariantClear(&v);
    return yes;
  }
  uint32_t ItemAttrib(uint32_t index) {
    PROPVARIANT v;
    win::PropVariantInit(&v);
    uint32_t a = inner_->GetProperty(index, kpid::Attrib, &v) == win::S_OK && v.vt == win::VT_UI4 ? v.ulVal : 0;
    win::PropVariantClear(&v);
    return a;
  }

  // Visible items, and the targets of the links (their reparse data read once).
  HRESULT Map() {
    uint32_t count = 0;
    HRESULT hr = inner_->GetNumberOfItems(&count);
    if (hr != win::S_OK) return hr;
    toOuter_.assign(count, -1);
    std::vector<uint32_t> reparse;
    for (uint32_t i = 0; i < count; ++i) {
      if (ItemFlag(i, kpid::IsAltStream)) continue;
      toOuter_[i] = static_cast<int>(items_.size());
      items_.push_back(i);
      if (ItemAttrib(i) & kAttribReparse) reparse.push_back(i);
    }
    if (reparse.empty()) return win::S_OK;
    auto* mem = jx::NewObject<MemoryExtract>();
    hr = inner_->Extract(reparse.data(), static_cast<uint32_t>(reparse.size()), 0, mem);
    for (const auto& [index, data] : mem->data) {
      std::string target = LinkTarget(data);
      if (!target.empty()) links_[index] = target;
    }
    mem->Release();
    // Reparse points that are no links stay as they are.
    return hr == win::E_OUTOFMEMORY ? hr : win::S_OK;
  }

  HRESULT ExtractItems(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) {
    std::vector<uint32_t> all;
    if (count == 0xFFFFFFFF) {
      for (uint32_t i = 0; i < items_.size(); ++i) all.push_back(i);
      indices = all.data();
      count = static_cast<uint32_t>(all.size());
    }
    uint64_t total = 0;
    for (uint32_t k = 0; k < count; ++k) {
      if (indices[k] >= items_.size()) return win::E_INVALIDARG;
      PROPVARIANT v;
      win::PropVariantInit(&v);
      if (GetProperty(indices[k], kpid::Size, &v) == win::S_OK && v.vt == win::VT_UI8) total += v.uhVal.QuadPart;
      win::PropVariantClear(&v);
    }
    HRESULT hr = cb->SetTotal(total);
    if (hr != win::S_OK) return hr;
    auto* mapped = jx::NewObject<IndexMapExtract>(cb, toOuter_);
    uint64_t done = 0;
    // Runs of ordinary items go to the inner handler in one call; links are answered here.
    for (uint32_t k = 0; k < count && hr == win::S_OK;) {
      uint32_t inner = items_[indices[k]];
      auto link = links_.find(inner);
      if (link != links_.end()) {
        hr = ExtractLink(indices[k], link->second, testMode, cb);
        done += link->second.size();
        if (hr == win::S_OK) hr = cb->SetCompleted(&done);
        ++k;
        continue;
      }
      std::vector<uint32_t> run;
      uint64_t runSize = 0;
      for (; k < count && !links_.count(items_[indices[k]]); ++k) {
        run.push_back(items_[indices[k]]);
        PROPVARIANT v;
        win::PropVariantInit(&v);
        if (inner_->GetProperty(run.back(), kpid::Size, &v) == win::S_OK && v.vt == win::VT_UI8)
          runSize += v.uhVal.QuadPart;
        win::PropVariantClear(&v);
      }
      mapped->base_ = done;
      hr = inner_->Extract(run.data(), static_cast<uint32_t>(run.size()), testMode, mapped);
      done += runSize;
    }
    mapped->Release();
    return hr;
  }

  HRESULT ExtractLink(uint32_t index, const std::string& target, int32_t testMode, IArchiveExtractCallback* cb) {
    int32_t ask = testMode ? extract::kTest : extract::kExtract;
    win::ComPtr<ISequentialOutStream> out;
    HRESULT hr = cb->GetStream(index, out.put(), ask);
    if (hr != win::S_OK) return hr;
    if (!out && ask == extract::kExtract) ask = extract::kSkip;
    hr = cb->PrepareOperation(ask);
    if (hr != win::S_OK) return hr;
    if (out) {
      const char* p = target.data();
      size_t left = target.size();
      while (left > 0) {
        uint32_t n = 0;
        hr = out->Write(p, static_cast<uint32_t>(left), &n);
        if (hr != win::S_OK) return hr;
        if (n == 0) return win::E_FAIL;
        p += n;
        left -= n;
      }
    }
    out.reset();
    return cb->SetOperationResult(extract::kOK);
  }

  std::vector<uint32_t> items_;         // outer index -> inner index
  std::vector<int> toOuter_;            // inner index -> outer index or -1
  std::map<uint32_t, std::string> links_;  // inner index -> link target
};

}  // namespace

HRESULT CreateWimHandler(int, const GUID& clsid, const GUID& iid, void** out) {
  return CreateForwarding<WimHandler>(clsid, iid, out);
}

}  // namespace sevenzip::standin
