// cpio: Debian's handler lists and decodes. Hard links are members that share an inode; a
// writer stores their bytes with one of them, the others empty. Debian gives every link the
// bytes that follow the last one, as GNU cpio and bsdtar write them, but leaves the links after
// a member that holds them empty; here each such link reads the bytes of that member.
// Debian's handler takes any link stored with its bytes before the last one (as odc and bin
// writers store every link) for damage: where libarchive reads the same members to the end, the
// archive is sound and that warning is not passed on.
#include "forwarding_handler.h"
#include "stream_reader.h"

#include <jxguard.h>
#include <jxobject.h>

#include <map>
#include <utility>
#include <vector>

namespace sevenzip::standin {

namespace {

class CpioHandler final : public ForwardingHandler {
 public:
  HRESULT Open(IInStream* stream, const uint64_t* maxCheck, IArchiveOpenCallback* callback) override {
    source_.clear();
    state_.Clear();
    HRESULT hr = inner_->Open(stream, maxCheck, callback);
    if (hr != win::S_OK) return hr;
    jx::Guarded([&]() -> HRESULT {
      const bool early = FindLinks();
      constexpr uint32_t kDoubted = arc_error::HeadersError | arc_error::UnsupportedFeature;
      if (early && (ArchiveFlags(inner_.get()) & kDoubted) && SameAsLibarchive(stream)) state_.ForgiveInner(kDoubted);
      return win::S_OK;
    });
    return hr;
  }

  HRESULT Close() override {
    source_.clear();
    state_.Clear();
    return inner_->Close();
  }

  HRESULT GetArchiveProperty(PROPID id, PROPVARIANT* value) override {
    HRESULT hr = win::S_OK;
    if (value && state_.GetArchiveProperty(inner_.get(), id, value, &hr)) return hr;
    return inner_->GetArchiveProperty(id, value);
  }

  HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) override {
    auto it = source_.find(index);
    if (value && it != source_.end() && (id == kpid::Size || id == kpid::CRC))
      return inner_->GetProperty(it->second, id, value);
    return inner_->GetProperty(index, id, value);
  }

  HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) override {
    if (source_.empty() || !cb) return inner_->Extract(indices, count, testMode, cb);
    return jx::Guarded([&]() -> HRESULT {
      uint32_t items = 0;
      HRESULT hr = inner_->GetNumberOfItems(&items);
      if (hr != win::S_OK) return hr;
      std::vector<uint32_t> all, plain, linked;
      hr = ExpandIndices(items, &indices, &count, &all);
      if (hr != win::S_OK) return hr;
      for (uint32_t k = 0; k < count; ++k) (source_.count(indices[k]) ? linked : plain).push_back(indices[k]);
      uint64_t total = 0;
      for (uint32_t k = 0; k < count; ++k) total += Size(indices[k]);
      hr = cb->SetTotal(total);
      if (hr != win::S_OK) return hr;
      // The holders' bytes read again, each time under the number of the link.
      std::vector<int> toOuter(items, -1);
      for (uint32_t i : plain) toOuter[i] = static_cast<int>(i);
      auto* mapped = jx::NewObject<IndexMapExtract>(cb, toOuter);
      if (!plain.empty()) hr = inner_->Extract(plain.data(), static_cast<uint32_t>(plain.size()), testMode, mapped);
      for (uint32_t i : plain) mapped->base_ += Size(i);
      for (uint32_t link : linked) {
        if (hr != win::S_OK) break;
        const uint32_t holder = source_[link];
        const int before = toOuter[holder];
        toOuter[holder] = static_cast<int>(link);
        hr = inner_->Extract(&holder, 1, testMode, mapped);
        toOuter[holder] = before;
        mapped->base_ += Size(link);
      }
      mapped->Release();
      return hr;
    });
  }

 private:
  uint64_t Number(uint32_t index, PROPID id) { return NumberProp(inner_.get(), index, id); }
  uint64_t Size(uint32_t index) { return Number(source_.count(index) ? source_[index] : index, kpid::Size); }

  // The empty links that follow the member of their inode that holds its bytes. Whether a link
  // holds bytes before the last link of its inode.
  bool FindLinks() {
    uint32_t items = 0;
    if (inner_->GetNumberOfItems(&items) != win::S_OK) return false;
    std::map<uint64_t, uint32_t> holders, last;  // inode -> the first member with its bytes, its last member
    std::vector<std::pair<uint64_t, uint32_t>> empty;
    for (uint32_t i = 0; i < items; ++i) {
      if (Number(i, kpid::Links) < 2 || BoolProp(inner_.get(), i, kpid::IsDir)) continue;
      const uint64_t inode = Number(i, kpid::INode);
      last[inode] = i;
      if (Number(i, kpid::Size) > 0)
        holders.emplace(inode, i);
      else
        empty.emplace_back(inode, i);
    }
    for (auto [inode, i] : empty) {
      auto holder = holders.find(inode);
      if (holder != holders.end() && holder->second < i) source_[i] = holder->second;
    }
    for (auto [inode, i] : holders)
      if (last[inode] != i) return true;
    return false;
  }

  // Whether libarchive reads the archive to its end, cleanly, as the same members in the same order.
  bool SameAsLibarchive(IInStream* stream) {
    uint32_t items = 0;
    if (inner_->GetNumberOfItems(&items) != win::S_OK) return false;
    StreamSource source;
    struct archive* reader = OpenStreamReader(stream, &source, archive_read_support_format_cpio);
    if (!reader) return false;
    bool same = true;
    uint32_t n = 0;
    for (;; ++n) {
      struct archive_entry* e = nullptr;
      const int r = archive_read_next_header(reader, &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK || n >= items || EntryPath(e) != Trimmed(PathProp(inner_.get(), n))) {
        same = false;
        break;
      }
    }
    archive_read_free(reader);
    return same && n == items;
  }

  static std::u16string Trimmed(std::u16string path) {
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    return path;
  }

  std::map<uint32_t, uint32_t> source_;  // an empty link -> the member whose bytes it reads
  ArcErrorState state_;
};

}  // namespace

HRESULT CreateCpioHandler(int, const GUID& clsid, const GUID& iid, void** out) {
  return CreateForwarding<CpioHandler>(clsid, iid, out);
}

}  // namespace sevenzip::standin
