// A stream over bytes in memory, for the fuzz targets of the stand-in's readers.
#pragma once

#include <jxobject.h>
#include <sevenzip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace sevenzip::fuzz {

using win::HRESULT;

// Owns its bytes and a read position; reference counted, with a private destructor so only Release
// ends it.
class MemoryStream final : public IInStream, public jx::ObjectBase {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    // Both stream interfaces answer with the same IInStream pointer.
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&IID_IInStream, static_cast<IInStream*>(this)},
                                        {&IID_ISequentialInStream, static_cast<IInStream*>(this)}},
                                       jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    // A position at or past the end (Seek allows it) reads 0 bytes with S_OK; 10 bytes at position
    // 8 asked for 5 give 2.
    size_t n = position_ < bytes_.size() ? std::min<size_t>(size, bytes_.size() - position_) : 0;
    if (n) memcpy(data, bytes_.data() + position_, n);
    position_ += n;
    if (processed) *processed = static_cast<uint32_t>(n);
    return win::S_OK;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    int64_t base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position_)
                                                                             : static_cast<int64_t>(bytes_.size());
    // Only a move below 0 is refused (size 100, END, -101); a position past the end is kept. An
    // unknown origin took the end as base above but is refused here.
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

}  // namespace sevenzip::fuzz
