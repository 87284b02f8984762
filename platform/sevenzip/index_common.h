// Pieces shared by the index handlers: the index query, the ranged-read hand-off and reads of
// the archive file by position.
#pragma once

#include "standin.h"

#include <sevenzip_expand.h>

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

// Size of the stream (its end), or 0 when it cannot tell.
uint64_t StreamSize(IInStream* in);

}  // namespace sevenzip::standin::index
