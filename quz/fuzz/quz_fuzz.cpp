// libFuzzer target: start header, coded blocks, database and extraction of one file, then the
// in-place change of its extra block on a copy.
#include <cstring>

#include "quzformat.h"

namespace {

using namespace quz;

// Holds the archive in memory; writes and sizes past 64 MiB fail, so no input can make it grow
// without bound.
class MemFile final : public File {
 public:
  explicit MemFile(std::vector<uint8_t> d) : data_(std::move(d)) {}
  HRESULT ReadAt(uint64_t pos, void* out, size_t size, size_t* got) override {
    *got = pos >= data_.size() ? 0 : static_cast<size_t>(std::min<uint64_t>(size, data_.size() - pos));
    if (*got) memcpy(out, data_.data() + pos, *got);
    return S_OK;
  }
  HRESULT GetSize(uint64_t* size) override {
    *size = data_.size();
    return S_OK;
  }
  HRESULT WriteAt(uint64_t pos, const void* in, size_t size) override {
    if (pos + size > (64u << 20)) return E_FAIL;
    if (data_.size() < pos + size) data_.resize(pos + size);
    memcpy(data_.data() + pos, in, size);
    return S_OK;
  }
  HRESULT SetSize(uint64_t size) override {
    if (size > (64u << 20)) return E_FAIL;
    data_.resize(size);
    return S_OK;
  }

 private:
  std::vector<uint8_t> data_;
};

// No password: key derivation would make every run slow; encrypted blocks then fail early.
struct Callback : OpenCallback {
  HRESULT GetVolumeName(std::u16string* name) override {
    *name = u"fuzz.part2.quz";
    return S_OK;
  }
};

struct NullSink : ItemSink {
  // Extracted bytes are dropped; only the decoding itself is run.
  HRESULT Write(const void*, size_t) override { return S_OK; }
};

struct Modify : ModifyCallback {
  HRESULT GetNewBlock(const std::vector<uint8_t>& cur, std::vector<uint8_t>* out) override {
    // Reversed bytes plus '!', so the new block is never empty and the replacement write path
    // always runs.
    out->assign(cur.rbegin(), cur.rend());
    out->push_back('!');
    return S_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both passes start from the same input, and MemFile takes its own vector.
  std::vector<uint8_t> bytes(data, data + size);
  {
    Archive a;
    Callback cb;
    if (a.Open(std::make_unique<MemFile>(bytes), &cb) == S_OK) {
      // At most 64 items keeps each input's run short.
      for (uint32_t i = 0; i < a.items().size() && i < 64; ++i) {
        NullSink sink;
        int32_t result = 0;
        a.Extract(i, &sink, nullptr, &result);
        uint64_t start = 0;
        // Starting halfway through an item runs the mid-item path.
        a.ExtractFrom(i, a.items()[i].size / 2, &sink, nullptr, &start, &result);
      }
    }
  }
  MemFile copy(bytes);
  Modify m;
  if (ModifyExtraBlock(&copy, &m) == S_OK) {
    Archive a;
    Callback cb;
    std::vector<uint8_t> after;
    uint64_t n = 0;
    copy.GetSize(&n);
    after.resize(n);
    size_t got = 0;
    copy.ReadAt(0, after.data(), after.size(), &got);
    // The changed archive must still open; the result is ignored, since only crashes count.
    a.Open(std::make_unique<MemFile>(after), &cb);
  }
  return 0;
}
