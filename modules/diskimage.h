// The common base of the virtual hard-disk classes (QVT, VHD, VMDK, VDI, RAM disk).
//
// A subclass supplies a raw reader (IQVModulePartParserCallback::ReadSectors) and writer
// (WriteSectors) of 512-byte sectors of the whole virtual disk; the base turns them into the
// mounted disk: byte-addressed whole-sector reads and writes of one chosen partition, the disk
// control answers, one lock around every read and write (shared by reads where the format allows), the partition choice with the host,
// and the block cache that keeps writes out of read-only images.
#pragma once

#include "jxmodule.h"

#include <win/file.h>
#include <win/sync.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace NQVModule {

// Positioned file I/O for files opened with or without system buffering. Aligned requests go
// straight between the file and the caller; misaligned memory or ranges go through a copy: a
// read's own (reads may run side by side on a file opened for overlapped I/O), the one bounce
// buffer for writes.
class CDiskImageIOBase {
 public:
  CDiskImageIOBase() = default;
  ~CDiskImageIOBase();
  CDiskImageIOBase(const CDiskImageIOBase&) = delete;
  CDiskImageIOBase& operator=(const CDiskImageIOBase&) = delete;

  HRESULT ReadAt(HANDLE file, BOOL unbuffered, const ULONGLONG* offset, void* buffer, ULONG length, ULONG* done);
  HRESULT WriteAt(HANDLE file, BOOL unbuffered, const ULONGLONG* offset, const void* data, ULONG length,
                  ULONG* done);
  // ReadAt on a file opened without buffering.
  HRESULT ReadAtUnbuffered(HANDLE file, const ULONGLONG* offset, void* buffer, ULONG length, ULONG* done) {
    return ReadAt(file, TRUE, offset, buffer, length, done);
  }

 private:
  // Grows the bounce buffer to at least `size` bytes and zeroes the first `size` bytes.
  HRESULT Bounce(ULONG size);

  BYTE* bounce_ = nullptr;
  ULONG bounceCapacity_ = 0;
};

// Blocks of a block-mapped image whose stored place overlaps the image's own structures or
// another block: writing through such an entry would overwrite those, and reading it gives
// another block's bytes, so the formats treat them as damaged.
class COverlappingBlocks {
 public:
  struct Extent {
    ULONGLONG begin, end;  // bytes [begin, end) of the file
  };
  struct Block {
    ULONGLONG offset;  // where the block's bytes start in the file
    ULONGLONG index;   // the block's number on the virtual disk
  };
  // Every block is `length` bytes long.
  void Find(std::vector<Block> blocks, ULONGLONG length, const std::vector<Extent>& structures);
  bool Contains(ULONGLONG index) const { return std::binary_search(damaged_.begin(), damaged_.end(), index); }
  bool empty() const { return damaged_.empty(); }
  void clear() { damaged_.clear(); }

 private:
  std::vector<ULONGLONG> damaged_;  // sorted
};

// Disk control answer layouts (Windows' DISK_GEOMETRY family).
struct DISK_GEOMETRY {
  LONGLONG Cylinders;
  ULONG MediaType;
  ULONG TracksPerCylinder;
  ULONG SectorsPerTrack;
  ULONG BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);
struct DISK_GEOMETRY_EX_HEAD {
  DISK_GEOMETRY Geometry;
  LONGLONG DiskSize;
};
static_assert(sizeof(DISK_GEOMETRY_EX_HEAD) == 32);
constexpr ULONG FixedMedia = 12;

class CDiskImageBase : public IQVModuleDiskImage,
                       public IQVModuleCallback,
                       public IQVModuleDiskIOControl,
                       public IQVModulePartParserCallback,
                       public IQVModuleMemManagerCallback,
                       public IQVModuleNotify,
                       public CUnknown,
                       public CDiskImageIOBase {
 public:
  CDiskImageBase();
  ~CDiskImageBase() override;

  // IUnknown: answers the base interfaces; subclasses extend it with their own.
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // IQVModuleDiskImage
  HRESULT Read(ULONGLONG byteOffset, ULONG length, void* buffer, ULONG* done) override;
  HRESULT Write(ULONGLONG byteOffset, ULONG length, const void* buffer, ULONG* done) override;
  // Own operations
  virtual HRESULT WriteSectors(ULONG firstSector, ULONG count, const void* data) = 0;
  virtual HRESULT ReopenReadOnly() = 0;
  virtual HRESULT QueryWriteAccess() { return S_OK; }
  // Whether ReadSectors may run on several threads at once (never beside a write).
  virtual bool ConcurrentReads() const { return false; }

  // IQVModuleCallback
  HRESULT SetCallback(IUnknown* host) override;

  // IQVModuleDiskIOControl
  HRESULT GetLengthInfo(void* out, ULONG size) override;
  HRESULT GetDriveGeometry(void* out, ULONG size) override;
  HRESULT GetDriveGeometryEx(void* out, ULONG size) override;

  // IQVModulePartParserCallback (ReadSectors comes from the subclass)
  HRESULT ReportError(HRESULT code) override;

  // IQVModuleMemManagerCallback
  HRESULT ReadSource(void* buffer, ULONGLONG offset, ULONG length, ULONG context) override;

  // IQVModuleNotify
  HRESULT QueryClose() override;

 protected:
  // Routines for the subclasses' Open and CreateImage.
  // diskSectors: the virtual disk's length; partitions are cut at it (0: not known).
  HRESULT ParsePartitions(IUnknown* image, PartitionRecordList* records, ULONGLONG diskSectors);
  HRESULT ChoosePartition(const PartitionRecordList& records, IUnknown* image, BOOL includeAll);
  HRESULT AttachBlockCache(IUnknown* image);
  HRESULT FormatNewVolume(IUnknown* image, ULONG fileSystem, ULONGLONG sizeBytes);

  // A host callback interface, asked afresh for each use (released by the caller).
  template <class T>
  HRESULT HostAs(REFIID iid, T** out) {
    return QueryAs(host_, iid, out);
  }

  ULONG cacheOnly_ = 0;
  ULONG open_ = 0;
  ULONGLONG size_ = 0;
  ULONG firstSector_ = 0;
  std::shared_mutex ioLock_;  // reads share it where the format allows, writes hold it alone
  IUnknown* host_ = nullptr;
  IQVModuleMemManager* cache_ = nullptr;

 private:
  // The checks shared by Read and Write, in their order; S_OK means go on.
  HRESULT CheckTransfer(ULONGLONG byteOffset, ULONG length, const void* buffer, ULONG* done, bool* nothing);
  HRESULT CheckControl(void* out, ULONG size, ULONG needed);
  // Whether the cache holds a byte that differs from the image, besides what a file-system
  // driver writes by merely mounting the volume or reading a file (ext mount marks and access
  // times).
  bool CacheChangesImage();
  bool ReadInodeTables(void* tables);
  void note_cached(ULONGLONG start, ULONGLONG stop);

  std::map<ULONGLONG, ULONGLONG> cachedRanges_;  // start to end of every range written to the cache
};

// A disk image kept in files (VHD, VDI, VMDK): the base's interfaces and IQVModuleBase, each entry
// from the host run so that no C++ exception leaves the object (the base's lock is held around
// ReadSectors and WriteSectors), and what the formats share when they open their files.
class CFileDiskImage : public CDiskImageBase, public IQVModuleBase {
 public:
  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // CDiskImageBase
  HRESULT WriteSectors(ULONG firstSector, ULONG count, const void* data) override {
    return jx::Guarded([&] { return WriteSectorsImpl(firstSector, count, data); });
  }
  // IQVModulePartParserCallback
  HRESULT ReadSectors(ULONG firstSector, ULONG count, void* buffer) override {
    return jx::Guarded([&] { return ReadSectorsImpl(firstSector, count, buffer); });
  }
  // IQVModuleBase
  HRESULT Open(const WCHAR* path) override {
    return jx::Guarded([&] { return OpenImage(path); });
  }

 protected:
  virtual HRESULT OpenImage(const WCHAR* path) = 0;
  virtual HRESULT ReadSectorsImpl(ULONG firstSector, ULONG count, void* buffer) = 0;
  virtual HRESULT WriteSectorsImpl(ULONG firstSector, ULONG count, const void* data) = 0;

  // Image files are opened for overlapped I/O: every transfer names its offset, so reads of the
  // mounted disk run side by side instead of one at a time on the handle.
  static constexpr DWORD kOverlapped = FILE_FLAG_OVERLAPPED;
  // A write that stored fewer bytes than it was given.
  static constexpr HRESULT kDiskFull = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  // The image is of this format but cannot be used: `code` goes to the host, the call gives E_ABORT.
  HRESULT Fail(HRESULT code);
  // A file that cannot be opened goes to the host as its plain system error code (the host's error
  // lookup shows the system's text for it); the call still fails with E_ABORT.
  HRESULT FailOpen(DWORD systemError) { return Fail(static_cast<HRESULT>(systemError)); }
  // Errors after which an image file may still be opened for reading (writes then stay in the cache).
  static bool ReadOnlyFallback(DWORD error);
  // For ReopenReadOnly: closes `file` and opens `path` again for reading only, with system
  // buffering, overlapped, and `flags` (INVALID_HANDLE_VALUE and the last error when that fails).
  static HANDLE ReopenForReading(HANDLE file, const std::u16string& path, DWORD flags = 0);
  // A buffer for unbuffered transfers: 4 KiB aligned, whole 4 KiB units; released with free().
  static BYTE* AlignedBuffer(size_t bytes);
};

}  // namespace NQVModule
