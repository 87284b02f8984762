// The remote-file cache: random reads of a file on an HTTP or FTP server, fetched block by block
// and kept either in a cache file (*.qnc) that reopens later, offline once complete, or in a
// block cache in memory.
//
// Cache file: a header (magic, sizes, offsets, stamp, sum, URL), a table of one u32 slot number
// per 4 KiB block (0xFFFFFFFF: not fetched) and a data area of slots in fetch order. A block is
// stored data first, then the stored count at offset 28, then its table entry, so that after a
// crash no table entry names a slot past the count; on open, an entry at or past the count or a
// slot named twice counts as not fetched. The header keeps no FTP password.
#pragma once

#include "qnc_transport.h"

#include <win/sync.h>

#include <vector>

namespace NQNC {

inline constexpr BYTE kQncMagic[8] = {'Q', 'n', 'C', 0x02, 0x15, 0x0E, 0x0E, 0x19};
inline constexpr ULONG kQncHeaderMax = 2560;
inline constexpr ULONG kQncBlockSize = 4096;
inline constexpr ULONG kQncNotFetched = 0xFFFFFFFF;
// Missing blocks fetched by one transport read at most.
inline constexpr ULONG kQncRunBlocks = 256;

// The header sum of 'length' header bytes (the stored count and the sum itself left out).
ULONG QncHeaderSum(const BYTE* header, ULONG length);

class CQNCFile final : public IQVModuleNetCacheFile, public IQVModuleMemManagerCallback, public CUnknown {
 public:
  CQNCFile();
  ~CQNCFile() override;

  // IUnknown
  JX_MODULE_IUNKNOWN(JX_IFACE(IQVModuleNetCacheFile), JX_IFACE(IQVModuleMemManagerCallback))
  // IQVModuleNetCacheFile
  HRESULT OpenCacheFile(const WCHAR* path) override;
  HRESULT SetCallback(IUnknown* host) override;
  HRESULT CreateCacheFile(const WCHAR* cacheFilePath, const WCHAR* url, ULONG creationDisposition) override;
  HRESULT GetUrl(WCHAR* buffer, ULONG* length) override;
  HRESULT GetRemoteSize(ULONGLONG* size) override;
  HRESULT ReadCached(ULONGLONG offset, ULONG length, void* buffer, ULONG* read) override;
  // IQVModuleMemManagerCallback
  HRESULT ReadSource(void* buffer, ULONGLONG offset, ULONG length, ULONG context) override;

  // For tests: the transport (request counters, time-outs) and whether the open used the network.
  CQncTransport& Transport() { return transport_; }

 private:
  HRESULT Report(HRESULT code);
  void CloseFile();
  HRESULT ReportTransportFailure();
  HRESULT ReadCachedFile(ULONGLONG offset, ULONG length, BYTE* buffer);
  HRESULT FetchRun(ULONG first, ULONG count);
  HRESULT WriteAt(ULONGLONG position, const void* data, ULONG length);
  HRESULT ReadAt(ULONGLONG position, void* data, ULONG length);
  HRESULT GrowBuffer(size_t bytes);

  HANDLE file_ = INVALID_HANDLE_VALUE;
  ULONGLONG remoteSize_ = 0;
  ULONG blockSize_ = kQncBlockSize;
  ULONG storedCount_ = 0;
  ULONG tableOffset_ = 0;
  ULONG dataOffset_ = 0;
  ULONGLONG stamp_ = 0;
  std::u16string url_;
  std::vector<ULONG> table_;
  ULONG blockCount_ = 0;
  std::vector<BYTE> buffer_;
  IUnknown* host_ = nullptr;
  IQVModuleMemManager* memory_ = nullptr;
  CQncTransport transport_;
  ULONG mode_ = 0;
  CRITICAL_SECTION lock_;
};

HRESULT CreateQncFile(REFCLSID classId, void** out);

}  // namespace NQNC
