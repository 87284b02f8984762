// Brisquel.dll: the fast ZIP reader. Its one export "QueryInterface" (iid, out) gives the
// reader object for IID_IBrisquelReader.
#pragma once

#include <jxcom.h>

namespace brisquel {

using namespace win;

inline constexpr IID IID_IBrisquelReader =
    MakeGuid(0x368D3D57, 0x9A67, 0x406C, 0x90, 0x27, 0x7F, 0x27, 0xB0, 0x47, 0x27, 0x71);

struct IBrisquelReader : IUnknown {
  // 0 when the reader can serve the archive.
  virtual HRESULT Open(const WCHAR* archivePath) = 0;
  // In: *length the bytes wanted. Out: the item's bytes at 'offset' in the reader's own memory
  // (valid until its next call) and how many are there, at most the wanted length. 0 on success.
  // itemPosition: where the item's local header lies in the file.
  virtual HRESULT ReadAt(ULONGLONG itemPosition, ULONG stored, ULONGLONG offset, const void** data,
                         ULONG* length) = 0;
};

using PFN_BrisquelQueryInterface = HRESULT (*)(const GUID* iid, void** out);

}  // namespace brisquel
