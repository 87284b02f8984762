// Pieces shared by the index handlers: the index query, the ranged-read hand-off and reads of
// the archive file by position.
#pragma once

#include "standin.h"

#include <archive_index/index.h>
#include <sevenzip_expand.h>

#include <functional>
#include <vector>

namespace sevenzip::standin::index {

// Extract(&tag, 0, 0xFFF, null) asks whether an item (named by its tag) needs an index.
constexpr int32_t kQueryMode = 0xFFF;
inline bool IsQuery(const uint32_t* tag, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) {
  return tag && count == 0 && testMode == kQueryMode && !cb;
}

// The reader a ranged read feeds, when the caller's callback is one (else null).
win::ComPtr<IExpandExtractCallback> RangeOf(IArchiveExtractCallback* cb);

// A decoder stopped by the reader (it has its range) has done its job.
inline HRESULT Finished(HRESULT hr) { return hr == expand_code::kStopDecoding ? win::S_OK : hr; }

// Announces 'bytes' item bytes as writes without data, so the reader counts them without
// copying. kStopDecoding passes through.
HRESULT Skip(ISequentialOutStream* out, uint64_t bytes);

// Writes all of 'size' bytes; kStopDecoding and failures pass through.
HRESULT WriteAll(ISequentialOutStream* out, const uint8_t* data, size_t size);

// Reads exactly 'size' bytes at 'offset'; S_FALSE when the file ends first.
HRESULT ReadAt(IInStream* in, uint64_t offset, void* data, size_t size);

// Copies 'size' bytes at 'offset' of 'in' to 'out' in steps of at most 1 MiB through 'buf'.
HRESULT Copy(IInStream* in, uint64_t offset, uint64_t size, ISequentialOutStream* out, std::vector<uint8_t>* buf);

// A ranged read of one item: its stream, then 'produce' writing into it (when the caller takes
// the bytes and the range starts inside the item), then the item's result. 'produce' returns
// S_FALSE for data that is damaged or missing (the result is then 'damaged'); the reader's
// kStopDecoding ends it well.
HRESULT ServeRange(IArchiveExtractCallback* cb, uint32_t index, bool inside, int32_t damaged,
                   const std::function<HRESULT(ISequentialOutStream*)>& produce);

// The archive's identity for its index files: the path and modification time the open callback
// tells (its first volume's), the stream's size. The item key is left 0.
archive_index::Identity ArchiveIdentity(IInStream* stream, IArchiveOpenCallback* cb);

// Size of the stream (its end), or 0 when it cannot tell.
uint64_t StreamSize(IInStream* in);

}  // namespace sevenzip::standin::index
