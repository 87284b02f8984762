// The QVT virtual disk: one file with a 512-byte header, a table of blocks (versions 1 and 2) or
// an extent list (version 0), and the blocks of a sparse disk, optionally encrypted (version 2).
//
// Damaged files are served without reaching outside what the file holds, e.g.:
// - a block size below 512 or not a multiple of 512, or a table past the end of the file: the
//   header is refused as damaged;
// - a table entry whose block is misplaced or lies outside the file: the image mounts with writes
//   held in the block cache and a warning, and reading that block fails;
// - a disk that is not a whole number of blocks: its tail has no table entry; it reads as zeros
//   and refuses writes.
#pragma once

#include "diskimage.h"
#include "qvtcipher.h"
#include "readahead.h"

#include <memory>
#include <mutex>
#include <vector>

namespace NQVT {

using namespace NQVModule;

inline constexpr ULONG kQvtMagic = 0x05120372;
inline constexpr ULONG kQvtFreeEntry = 0xFFFFFFFF;

class CQVTImage : public CDiskImageBase,
                  public IQVModuleBase,
                  public IQVModuleArchiveCreate,
                  public IQVModuleModifyQVT {
 public:
  CQVTImage() = default;
  ~CQVTImage() override;

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // IQVModuleBase
  HRESULT Open(const WCHAR* path) override;
  // IQVModuleArchiveCreate
  HRESULT CreateImage(const WCHAR* path, ULONG creationDisposition) override;
  // IQVModuleModifyQVT
  HRESULT OpenForModify(const WCHAR* path) override;
  HRESULT ChangePassword(const WCHAR* oldPassword, const WCHAR* newPassword) override;

  // Disk image hooks
  HRESULT ReadSectors(ULONG firstSector, ULONG count, void* buffer) override;
  HRESULT WriteSectors(ULONG firstSector, ULONG count, const void* data) override;
  HRESULT ReopenReadOnly() override;
  // Reads only look at the table; each decrypts with cipher schedules of its own.
  bool ConcurrentReads() const override { return true; }

  // For tests.
  ULONG CacheOnly() const { return cacheOnly_; }
  ULONG IsOpen() const { return open_; }

 private:
  struct Extent {
    ULONG virtualStart;
    ULONG sectorCount;
    ULONG fileSector;
  };

  IUnknown* Self() { return static_cast<IQVModuleDiskImage*>(this); }
  void Close();
  HRESULT ReadHeader(BYTE* header);
  HRESULT OpenVersion0(const BYTE* header);
  HRESULT SetBlockLayout(const BYTE* header);
  HRESULT LoadTable();
  HRESULT OpenKey(BYTE* header);
  bool LayoutProblem() const;
  // Two entries naming one block of the file: a write through one would change the other.
  bool SharedBlocks() const;
  ULONG VolumeClass(const BYTE* sector0) const;

  // ReadSectors without the read-ahead.
  HRESULT ReadStored(ULONG first, ULONG count, BYTE* out);
  // Whole sectors of the file, refused when they lie outside it.
  HRESULT ReadFileSectors(ULONGLONG fileSector, ULONG count, void* buffer);
  HRESULT WriteFileSectors(ULONGLONG fileSector, ULONG count, const void* data);
  HRESULT AppendSectors(ULONG count, const void* data, ULONG* fileSector);
  // Grows the file by count sectors of zeros without writing them.
  HRESULT AppendZeroSectors(ULONG count, ULONG* fileSector);
  HRESULT AllocateBlock(ULONG block);
  HRESULT WriteTableEntry(ULONG block, ULONG entry);
  HRESULT WriteSectorsV0(ULONG first, ULONG count, const BYTE* data);
  HRESULT GrowHeaderArea(std::vector<Extent>* added);
  HRESULT MoveFileSectors(ULONG from, ULONG to, ULONG count);
  HRESULT ReadHeaderArea(std::vector<BYTE>* area);
  // A cipher context serves one call at a time: each read borrows a copy of cipher_ from a pool
  // (emptied whenever the key changes) and gives it back when done.
  struct CipherLoan {
    CQVTImage* owner;
    std::unique_ptr<QvtCipher> cipher;
    ~CipherLoan();
  };
  HRESULT BorrowCipher(CipherLoan* loan);
  void DropReadCiphers();
  HRESULT WriteHeaderArea(const std::vector<BYTE>& area);

  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::u16string path_;  // of an image opened by Open, for the read-only reopen
  BOOL unbuffered_ = FALSE;
  ULONG version_ = 0;
  // Version 0.
  ULONG recordEnd_ = 0;
  ULONG headerAreaSectors_ = 0;
  std::vector<Extent> extents_;
  ULONGLONG fileSectors_ = 0;
  ULONG diskSectors_ = 0;
  // Versions 1 and 2.
  ULONG encrypted_ = 0;
  QvtCipher cipher_;
  std::mutex readCiphersLock_;
  std::vector<std::unique_ptr<QvtCipher>> readCiphers_;
  ULONGLONG tableFirstUnit_ = 0;
  ULONG blockSize_ = 0;
  ULONG blockSectors_ = 0;
  ULONG tableOffset_ = 0;
  ULONG entries_ = 0;
  ULONG tableSectors_ = 0;
  ULONGLONG firstDataSector_ = 0;  // blocks lie after the header and the table
  std::vector<ULONG> table_;
  BYTE* zeroBlock_ = nullptr;
  ULONG zeroBlockCapacity_ = 0;
  BYTE* work_ = nullptr;
  // The file is read without system buffering, so nothing else reads ahead of a sequential reader.
  CSequentialReadAhead readAhead_{&ioLock_, [this](ULONG first, ULONG count, BYTE* out) {
                                    return ReadStored(first, count, out);
                                  }};
};

HRESULT CreateQvtImage(REFCLSID classId, void** out);

}  // namespace NQVT
