// libFuzzer target: the RAR 4 and RAR 5 block-header walk of the mount handler, over one or two
// volumes held in memory. The first byte's low bit asks for two volumes, split where the next
// two bytes say.
#include "rar_walk.h"

#include <jxobject.h>

#include <cstdint>
#include <string>

namespace {

using namespace sevenzip;
using win::HRESULT;

class MemoryStream final : public IInStream, public jx::ObjectBase {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&IID_IInStream, static_cast<IInStream*>(this)},
                                        {&IID_ISequentialInStream, static_cast<IInStream*>(this)}},
                                       jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    size_t n = position_ < bytes_.size() ? std::min<size_t>(size, bytes_.size() - position_) : 0;
    if (n) memcpy(data, bytes_.data() + position_, n);
    position_ += n;
    if (processed) *processed = static_cast<uint32_t>(n);
    return win::S_OK;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    int64_t base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position_)
                                                                             : static_cast<int64_t>(bytes_.size());
    if (origin > STREAM_SEEK_END || (offset < 0 && -offset > base)) return win::E_INVALIDARG;
    position_ = static_cast<uint64_t>(base + offset);
    if (newPosition) *newPosition = position_;
    return win::S_OK;
  }

 private:
  ~MemoryStream() = default;
  std::string bytes_;
  uint64_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string all(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::vector<std::string> parts;
  if (data[0] & 1 && !all.empty()) {
    size_t cut = (data[1] | data[2] << 8) % all.size();
    parts = {all.substr(0, cut), all.substr(cut)};
  } else {
    parts = {all};
  }
  std::vector<win::ComPtr<IInStream>> volumes;
  for (auto& p : parts) volumes.push_back(win::ComPtr<IInStream>::Attach(jx::NewObject<MemoryStream>(p)));
  std::vector<standin::rar_walk::Entry> entries;
  standin::rar_walk::HeaderWalker(volumes).Run(&entries);
  // Every segment the walk keeps lies inside its volume.
  for (const auto& e : entries)
    for (const auto& s : e.segments)
      if (s.volume >= parts.size() || s.offset > parts[s.volume].size() || s.size > parts[s.volume].size() - s.offset)
        __builtin_trap();
  return 0;
}
