// The system's extensions of the 7-Zip handler protocol. Callbacks and streams of the archive
// module implement them; the handlers of 7z.dll ask for them by QueryInterface.
#pragma once

#include <sevenzip.h>

namespace sevenzip {

// Open callback: what the Quz and index handlers ask of the caller while opening.
struct IExpandOpenCallback : IUnknown {
  virtual HRESULT GetArchiveFileSize(uint32_t* size) = 0;
  virtual int32_t GetExecutablePrefixFlag() = 0;
  virtual HRESULT SetExtraBlock(const void* data, uint32_t size) = 0;
  virtual HRESULT SetRemoteSource(uint32_t isRemote) = 0;
  virtual HRESULT GetCacheFileName(char16_t* buffer, uint32_t chars, uint32_t* creationDisposition) = 0;
  virtual HRESULT GetMountMode(uint32_t* mountMode) = 0;
  virtual HRESULT ReportOpenError(HRESULT code) = 0;
};

// Update callback: the comment block of a new archive and two values relayed from the host.
struct IExpandUpdateCallback : IUnknown {
  virtual HRESULT GetComment(void* buffer, uint32_t* size) = 0;  // buffer null asks for the size
  virtual HRESULT GetVolumeValue(uint32_t* value) = 0;
  virtual int32_t GetOtherFlag() = 0;
};

// Modify callback of an in-place change of a Quz archive.
struct IExpandModifyCallback : IUnknown {
  virtual HRESULT GetModifyOptions(int32_t currentA, int32_t currentB, int32_t* newA, int32_t* newB) = 0;
};

// The modify request with the present and new block given by address and size. Slot 3's 32-bit
// values cannot carry an address in a 64-bit process, so the Quz handler asks for this form.
// The new block must stay readable until ModifyArchive returns; S_FALSE leaves the file as it is.
struct IExpandModifyDataCallback : IExpandModifyCallback {
  virtual HRESULT GetModifyData(const void* current, uint32_t currentSize, const void** replacement,
                                uint32_t* replacementSize) = 0;
};

// Asked from a fresh "quz" handler: rewrites the signature page or comment of the file in
// place. The file object answers IInStream and IOutStream; the callback answers
// IExpandModifyCallback and ICryptoGetTextPassword.
struct IExpandModifyArchive : IUnknown {
  virtual HRESULT ModifyArchive(IInStream* file, IUnknown* callback) = 0;
};

// Extract callback of a ranged read: lets a handler coordinate with the reader it feeds.
struct IExpandExtractCallback : IUnknown {
  virtual HRESULT GetDeliveredSize(uint64_t* size) = 0;
  virtual HRESULT SetDeliverFlag(uint32_t value) = 0;
  virtual uint64_t GetRangeStart() = 0;
  virtual HRESULT PrepareWindow(uint64_t unitStart, uint64_t unitEnd) = 0;
};

// Input stream of a local archive file: position and size in one call, seek from a base.
struct IExpandInStream : IUnknown {
  virtual HRESULT GetStreamInfo(uint64_t* base, uint64_t* position, uint64_t* size) = 0;
  virtual HRESULT SeekFromBase(uint64_t base, uint64_t offset) = 0;
};

inline constexpr GUID IID_IExpandExtractCallback = MakeIid(0x03, 0x0F);
inline constexpr GUID IID_IExpandInStream = MakeIid(0x03, 0x0E);
inline constexpr GUID IID_IExpandOpenCallback = MakeIid(0x06, 0x1F);
inline constexpr GUID IID_IExpandUpdateCallback = MakeIid(0x06, 0x1E);
inline constexpr GUID IID_IExpandModifyCallback = MakeIid(0x06, 0x1D);
inline constexpr GUID IID_IExpandModifyArchive = MakeIid(0x06, 0x1C);
inline constexpr GUID IID_IExpandModifyDataCallback = MakeIid(0x06, 0x1B);

// Codes that handler calls return and callers rely on.
namespace expand_code {
enum : HRESULT {
  kQuzMultiVolumeNoModify = 0xFE01,
  kQuzVersion = 0xFE10,
  kQuzHeader = 0xFE11,
  kQuzCommentWarning = 0xFE12,
  kQuzItemCheck = 0xFE13,
  kZipMethod = 0xFFFD,
  kRarVersion = 0xFFFE,
  kNoIndex = 0xFFFF,
  kStopDecoding = 0x10000,
};
}

// The index tag of an item, what the index query names: its CRC plus its index; an item whose
// CRC is 0 (an AES item) mixes in its packed size, modification time and a constant.
inline constexpr uint32_t kIndexTagConstant = 0x51A7C3E5;
inline uint32_t IndexTag(uint32_t crc, uint32_t index, uint32_t packLow, uint32_t mtimeLow) {
  uint32_t tag = crc + index;
  if (crc == 0) tag += packLow ^ mtimeLow ^ kIndexTagConstant;
  return tag;
}

}  // namespace sevenzip
