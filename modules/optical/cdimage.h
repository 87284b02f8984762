// The optical image object: one disc image (ISO, UDF, raw BIN, MDS/MDF, NRG, CCD/IMG,
// BlindWrite, ISZ, or an audio disc described by a cue sheet) served as a CD/DVD drive.
//
// Open finds the data file and the sector layout; afterwards the TOC and the layout fields are
// only read. Cooked reads of 2048-byte images and raw reads of stored 2352-byte sectors are
// positioned reads that share no file pointer and take no lock; every path that uses the shared
// buffers, the decoders, XaSectorShift or the ISZ reader holds the object's lock. Large
// sequential cooked reads of a 2048-byte image are read ahead, unbuffered, on a second handle:
// the system's read-ahead of a buffered file falls back to waiting on each request when its
// window slips, and the file would sit idle while each answer travels back.
//
// Edge cases:
//   Read of 2047 bytes                        -> E_NOTIMPL
//   ReadToc into 803 bytes                    -> E_OUTOFMEMORY
//   a read inside the disc the file is too short for -> HRESULT of ERROR_HANDLE_EOF
//   a raw read of more sectors than its buffer holds  -> E_OUTOFMEMORY (64-bit sizes)
//   a cue sheet with a 100th INDEX 01         -> ERR_IMAGE_CUE_ILLEGAL (the TOC holds 99 tracks)
#pragma once

#include "jxmodule.h"
#include "readahead.h"

#include <win/sync.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace NISO {

using namespace NQVModule;

// Windows CD-ROM answer layouts.
struct TRACK_DATA {
  BYTE Reserved;
  BYTE ControlAdr;  // Control in the low nibble, Adr in the high one
  BYTE TrackNumber;
  BYTE Reserved1;
  BYTE Address[4];
};
static_assert(sizeof(TRACK_DATA) == 8);
constexpr ULONG kMaxTocEntries = 100;
constexpr ULONG kMaxTracks = 99;  // the lead-out takes the last entry
struct CDROM_TOC {
  BYTE Length[2];
  BYTE FirstTrack;
  BYTE LastTrack;
  TRACK_DATA TrackData[kMaxTocEntries];
};
static_assert(sizeof(CDROM_TOC) == 804);
struct RAW_READ_INFO {
  LONGLONG DiskOffset;
  ULONG SectorCount;
  ULONG TrackMode;
};
static_assert(sizeof(RAW_READ_INFO) == 16);
enum TRACK_MODE_TYPE : ULONG { YellowMode2 = 0, XAForm2 = 1, CDDA = 2 };

enum OpticalImageType : ULONG {
  ImageTypePlain = 0,
  ImageTypeNrg = 1,
  ImageTypeMds = 2,
  ImageTypeCcd = 3,
  ImageTypeCueRaw = 4,
  ImageTypeApe = 5,
  ImageTypeFlac = 6,
  ImageTypeWavPack = 7,
  ImageTypeWav = 8,
  ImageTypeBlindWrite = 9,
  ImageTypeIsz = 10,
};

constexpr ULONG kRawSector = 2352;
constexpr ULONG kCookedSector = 2048;
constexpr ULONG kLayoutProbeBytes = 41616;
constexpr ULONG kWavHeader = 44;

class IszReader;
class AudioReader;

// Positioned read of a file handle opened by this object (FILE_FLAG_OVERLAPPED: no shared file
// pointer). *got is what the file gave; reading at or past its end gives 0 bytes and S_OK.
HRESULT ReadFileAt(HANDLE file, ULONGLONG offset, void* buffer, ULONG length, ULONG* got);
// Opens a file for reading with positioned reads; INVALID_HANDLE_VALUE with the last error.
HANDLE OpenForRead(const WCHAR* path);
bool FileExists(const std::u16string& path);
// The path with the text after its last '.' replaced (or appended after a '.' when it has none).
std::u16string WithExtension(const std::u16string& path, std::u16string_view extension);

// Detects the image type of a file by its first and last 16 bytes: S_OK with *type, S_FALSE
// when nothing matches, or the file's error.
HRESULT DetectImageType(const WCHAR* path, ULONG* type);

class CCDImage : public IQVModuleBase,
                 public IQVModuleImage,
                 public IQVModuleArchiveCreate,
                 public IQVModuleCompressFile,
                 public IQVModuleCallback,
                 public IQVModuleCDIOControl,
                 public CUnknown {
 public:
  CCDImage();
  ~CCDImage() override;

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // IQVModuleBase
  HRESULT Open(const WCHAR* path) override;
  // IQVModuleImage
  HRESULT Read(ULONGLONG byteOffset, ULONG length, void* buffer, ULONG* done) override;
  // IQVModuleArchiveCreate
  HRESULT CreateImage(const WCHAR* path, ULONG disposition) override;
  // IQVModuleCompressFile
  HRESULT Compress() override;
  // IQVModuleCallback
  HRESULT SetCallback(IUnknown* host) override;
  // IQVModuleCDIOControl
  HRESULT ReadToc(void* out, ULONG size) override;
  HRESULT ReadTocEx(void* buffer, ULONG size, ULONG* written) override;
  HRESULT GetLastSession(void* out, ULONG size) override;
  HRESULT GetDriveGeometry(void* out, ULONG size) override;
  HRESULT GetDriveGeometryEx(void* out, ULONG size) override;
  HRESULT GetLengthInfo(void* out, ULONG size) override;
  HRESULT ScsiReadToc(void* buffer, ULONG size) override;
  HRESULT ScsiReadCd(void* buffer, ULONG size, ULONG* written) override;
  HRESULT RawRead(void* buffer, ULONG length, ULONG* bytes) override;

  // ---- Shared with the container, ISZ and cue sheet code -----------------------------
  HRESULT RawSectorRead(const RAW_READ_INFO* request, void* out, ULONG* sectorsRead);
  HRESULT ReportImageError(HRESULT code);
  // Track table.
  void AddAudioTrack(ULONG index, ULONGLONG byteOffset);
  void AddLeadOut(ULONGLONG bytes);
  void FinishToc();
  // MDS, NRG (cdformats.cpp).
  HRESULT ParseMds(const WCHAR* path, std::u16string* dataPath);
  HRESULT ParseNrg();
  HRESULT SetSectorLayout(ULONG layoutMode, ULONG sectorSize);
  // Cue sheets (cuesheet.cpp). dataPath non-null: FILE lines are read.
  HRESULT ParseCueFile(const WCHAR* cuePath, std::u16string* dataPath);
  HRESULT ParseCueMemory(const BYTE* text, size_t length);
  HRESULT ParseCueText(std::u16string_view text, const std::u16string* cuePath, std::u16string* dataPath);
  bool SearchApeTagCue(const WCHAR* path);
  // Audio (audio.cpp).
  HRESULT OpenSingleAudio(const std::u16string& path);
  HRESULT OpenMultiAudio();
  HRESULT ReadSingleAudio(const RAW_READ_INFO* request, ULONGLONG count, void* out, ULONG* sectors);
  HRESULT ReadAudioFile(ULONG index, ULONGLONG offset, ULONG length, void* out, ULONG* bytes);

  // State read by the tests.
  ULONG ImageType() const { return imageType_; }
  ULONG StoredSectorSize() const { return storedSectorSize_; }
  ULONG UserDataOffset() const { return userDataOffset_; }
  ULONG RawDataPosition() const { return rawDataPosition_; }
  ULONGLONG DataStart() const { return dataStart_; }
  ULONG TrackCount() const { return trackCount_; }
  ULONGLONG DiscLength() const { return discLength_; }
  const CDROM_TOC& Toc() const { return toc_; }

 private:
  friend class CueParser;
  HRESULT OpenImage(const WCHAR* path);
  void Close();
  HRESULT ResolveImageSource(const WCHAR* path, std::u16string* dataPath);
  HRESULT ResolveCue(const WCHAR* path, std::u16string* dataPath);
  HRESULT OpenIsz(const std::u16string& path);
  HRESULT VerifyIsoSignature();
  HRESULT DetectSectorLayout();
  HRESULT ReadLayoutProbe(std::vector<BYTE>* probe, ULONG* got);
  // Reads `length` bytes of the data file (or ISZ reader) at a disc position in stored sectors.
  HRESULT ReadStored(ULONGLONG firstSector, ULONGLONG count, BYTE* into, ULONG* got);
  // Grows the shared sector buffer; E_OUTOFMEMORY when the size cannot be had.
  HRESULT TempBuffer(ULONGLONG bytes, BYTE** buffer);
  HRESULT RawRead2448(ULONGLONG lba, ULONGLONG count, BYTE* out, ULONG* sectors);
  HRESULT RawRead2352(const RAW_READ_INFO& r, ULONGLONG lba, ULONGLONG count, BYTE* out, ULONG* sectors);
  HRESULT RawReadXa(ULONGLONG lba, ULONGLONG count, BYTE* out, ULONG* sectors);
  HRESULT RawReadBuilt(const RAW_READ_INFO& r, ULONGLONG lba, ULONGLONG count, BYTE* out, ULONG* sectors);
  HRESULT RawReadAudioTable(ULONGLONG lba, ULONGLONG count, BYTE* out, ULONG* sectors);
  // The TOC answer with Msf 0/1 into an 804-byte buffer.
  void TocAnswer(BYTE* out, bool msf) const;
  void SessionAnswer(BYTE* out, bool msf) const;
  bool InsideDisc(ULONGLONG discOffset, ULONGLONG length) const;
  // Opens the unbuffered handle the read-ahead reads through, where the layout allows it.
  void StartReadAhead(const std::u16string& dataPath);
  // The read-ahead's units of a cooked read; false when the read-ahead does not serve it.
  bool ReadAheadRange(ULONGLONG byteOffset, ULONG length, ULONG* first, ULONG* count) const;
  // A cooked read of a 2048-byte image through the read-ahead; false when it holds none of it.
  bool TakeReadAhead(ULONGLONG byteOffset, ULONG length, BYTE* out);
  void AnsweredReadAhead(ULONGLONG byteOffset, ULONG length);

  IUnknown* host_ = nullptr;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  // The data file again, unbuffered, for the read-ahead of a plain image; an ISZ image's
  // read-ahead inflates with decoders of its own. The read-ahead's lock is only ever taken
  // shared (the image is never written), as its reads expect.
  HANDLE direct_ = INVALID_HANDLE_VALUE;
  std::vector<std::unique_ptr<IszReader>> iszDecoders_;
  std::mutex iszPoolLock_;
  std::vector<IszReader*> iszIdle_;  // decoders no helper uses now
  ULONGLONG aheadLimit_ = 0;  // whole 512-byte units of the disc the read-ahead may read; 0: none
  std::shared_mutex readAheadLock_;
  CSequentialReadAhead readAhead_{&readAheadLock_, [this](ULONG first, ULONG count, BYTE* out) {
                                    return ReadAheadUnits(first, count, out);
                                  }};
  HRESULT ReadAheadUnits(ULONG first, ULONG count, BYTE* out);
  HRESULT DecodeAhead(ULONG first, ULONG count, BYTE* out);
  std::unique_ptr<IszReader> isz_;
  ULONG storedSectorSize_ = 2048;
  ULONG userDataOffset_ = 0;
  ULONG rawDataPosition_ = 24;
  ULONGLONG dataStart_ = 0;
  ULONG imageType_ = ImageTypePlain;
  ULONG audioLayout_ = 0;
  CDROM_TOC toc_{};
  ULONG trackCount_ = 0;
  ULONG multiFile_ = 0;
  ULONGLONG discLength_ = 0;
  ULONG reportedSectorSize_ = 2048;
  // Audio: the single-file decoder, or one reader per file of the cue file table.
  std::unique_ptr<AudioReader> single_;
  std::vector<std::u16string> cueFiles_;
  // Image creation: the target and its creation disposition, kept by CreateImage.
  std::u16string createTarget_;
  ULONG createDisposition_ = 0;
  ULONGLONG createItemTotal_ = 0;
  std::vector<std::unique_ptr<AudioReader>> audioFiles_;
  ULONG cueFileType_ = 0;
  std::vector<BYTE> temp_;
  ULONG xaSectorShift_ = 0;
  CRITICAL_SECTION lock_;
};

// A little-endian 32-bit field.
inline ULONG le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }

}  // namespace NISO
