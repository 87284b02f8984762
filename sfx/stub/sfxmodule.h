// The self-extractor's reader object and the host callbacks it drives: a small COM-style set of
// its own (the ISfx* interfaces), private to this program and never mixed with the module
// interfaces of the format-module library.
#pragma once

#include <jxcom.h>

#include <cstdint>

namespace NQuzSfx {

using win::BSTR;
using win::GUID;
using win::HRESULT;
using win::IUnknown;
using win::PROPVARIANT;
using win::ULONG;
using win::WCHAR;
using PROPID = uint32_t;

// {262DF3D1-B0C7-47FE-87DB-97E60645xxxx}
constexpr GUID SfxGuid(uint16_t last) {
  return win::MakeGuid(0x262DF3D1, 0xB0C7, 0x47FE, 0x87, 0xDB, 0x97, 0xE6, 0x06, 0x45, static_cast<uint8_t>(last >> 8),
                       static_cast<uint8_t>(last));
}
inline constexpr GUID CLSID_SfxQuzReader = SfxGuid(0x0004);
inline constexpr GUID IID_ISfxModuleBase = SfxGuid(0x0100);
inline constexpr GUID IID_ISfxModuleReadFile = SfxGuid(0x0104);
inline constexpr GUID IID_ISfxModuleCallback = SfxGuid(0x0105);
inline constexpr GUID IID_ISfxArchiveBaseCallback = SfxGuid(0x0200);
inline constexpr GUID IID_ISfxArchiveExtractCallback = SfxGuid(0x0201);
inline constexpr GUID IID_ISfxArchivePasswordCallback = SfxGuid(0x0202);

// Item properties (the archive-handler protocol's numbers).
constexpr PROPID kpidPath = 3;
constexpr PROPID kpidIsDir = 6;
constexpr PROPID kpidSize = 7;
constexpr PROPID kpidPackSize = 8;
constexpr PROPID kpidAttrib = 9;
constexpr PROPID kpidCTime = 10;
constexpr PROPID kpidATime = 11;
constexpr PROPID kpidMTime = 12;
constexpr PROPID kpidEncrypted = 15;
constexpr PROPID kpidSplitBefore = 16;
constexpr PROPID kpidSplitAfter = 17;
constexpr PROPID kpidChunkSize = 0x9000;

// Operation results beyond the reader's: an item whose data lie in a missing volume part.
constexpr int32_t kResultUnavailable = 4;

// One item of GetItemsInfo, 572 bytes; the first 52 have the layout of the by-handle file
// information record.
#pragma pack(push, 4)
struct SfxItemsInfo {
  uint32_t attributes;
  win::FILETIME creationTime;
  win::FILETIME lastAccessTime;
  win::FILETIME lastWriteTime;
  uint32_t unused1;
  uint32_t sizeHigh;
  uint32_t sizeLow;
  uint8_t unused2[12];
  WCHAR path[260];
};
#pragma pack(pop)
static_assert(sizeof(SfxItemsInfo) == 572);
static_assert(offsetof(SfxItemsInfo, lastWriteTime) == 20);
static_assert(offsetof(SfxItemsInfo, sizeHigh) == 32);
static_assert(offsetof(SfxItemsInfo, path) == 52);

// ---- reader object ------------------------------------------------------------------------------

struct ISfxModuleBase : IUnknown {
  virtual HRESULT Open(const WCHAR* path) = 0;
  // buffer null: *count = item count. Else clears *count records; 1 when *count is below the
  // item count, else one record per item and 0.
  virtual HRESULT GetItemsInfo(SfxItemsInfo* buffer, uint32_t* count) = 0;
};

struct ISfxModuleReadFile : IUnknown {
  virtual HRESULT GetPropertyCount(uint32_t* count) = 0;
  virtual HRESULT GetPropertyInfo(uint32_t index, PROPID* id) = 0;
  virtual HRESULT GetItemCount(uint32_t* count) = 0;
  virtual HRESULT GetItemProperty(uint32_t index, PROPID id, PROPVARIANT* value) = 0;
  // (nullptr, 0xFFFFFFFF): every item in index order.
  virtual HRESULT ExtractItems(const uint32_t* indices, uint32_t count) = 0;
};

struct ISfxModuleCallback : IUnknown {
  virtual HRESULT SetCallback(IUnknown* host) = 0;
};

// ---- host callbacks -----------------------------------------------------------------------------

struct ISfxArchiveBaseCallback : IUnknown {
  virtual HRESULT SetTotal(uint64_t total) = 0;
  virtual HRESULT SetCompleted() = 0;
  virtual HRESULT SetOperationResult(int32_t result) = 0;
};

struct ISfxArchiveExtractCallback : IUnknown {
  // 0: write the item; 1: skip it.
  virtual HRESULT PrepareItem(uint32_t index, int32_t askMode) = 0;
  virtual HRESULT WriteData(const void* data, uint32_t size, uint32_t* written) = 0;
};

struct ISfxArchivePasswordCallback : IUnknown {
  virtual HRESULT GetPassword(BSTR* password) = 0;
};

// The program's own factory: E_INVALIDARG for a null out, E_NOTIMPL for any class but
// CLSID_SfxQuzReader, else a new reader object with one reference.
HRESULT CreateSfxObject(const GUID* classId, void** object);

}  // namespace NQuzSfx
