// The ISO 9660 + Joliet writer: a tree of folders and files built item by item, written in two
// passes over one layout (a counting pass that assigns every sector, then a writing pass). File
// contents are not held: each file's stream is asked from the host while its sectors are written.
//
// Names, by example:
//   archive.tar.gz            ISO ARCHIVE.TAR, Joliet unchanged
//   40 characters, no '.'     ISO the first 30 in upper case
//   70 characters, '.' at 66  Joliet the first 61 and ".xyz" (65 characters)
//   a.txt beside A.TXT        ISO A.TXT and A.TXU (the first keeps its name), both Joliet names kept
//   log_12\uF03A00.txt        Joliet log_12:00.txt: the medium holds the real characters, the
//                             private-use ones never; "report\uF02E" is Joliet "report."
//   d\uF05Cx, tab\uF009       Joliet d_x, tab_: Joliet holds no '\' or control characters
#pragma once

#include "jxmodule.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace NISO {

using namespace NQVModule;

using IsoHandle = uintptr_t;
inline constexpr IsoHandle RootHandle = 7;
// The path table numbers folders, the root included, in 16 bits.
inline constexpr size_t kIsoMaxFolders = 65535;
// An image of more folders than that is refused before anything is written.
inline constexpr HRESULT kIsoTooManyFolders = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

#pragma pack(push, 1)
struct IsoItemRecord {
  uint8_t directory;  // 1 folder, 0 file
  uint32_t attributes;
  FILETIME creationTime;
  FILETIME lastAccessTime;
  FILETIME lastWriteTime;
  uint32_t size;
  WCHAR name[520];
  uint32_t itemIndex;
};
#pragma pack(pop)
static_assert(sizeof(IsoItemRecord) == 1077);
static_assert(offsetof(IsoItemRecord, size) == 29);
static_assert(offsetof(IsoItemRecord, name) == 33);
static_assert(offsetof(IsoItemRecord, itemIndex) == 1073);

// Called before each sector of the writing pass; 0 cancels.
using IsoProgressFn = int (*)(void* context, uint32_t sectorsWritten, uint32_t totalSectors);

class I_Image {
 public:
  virtual uintptr_t SetVolumeLabel(const WCHAR* label) = 0;
  virtual IsoHandle AddFolder(IsoHandle parent, const IsoItemRecord* item) = 0;
  virtual IsoHandle AddFile(IsoHandle parent, const IsoItemRecord* item) = 0;
  virtual HRESULT WriteImage(IsoProgressFn progress, const WCHAR* path, void* context) = 0;
  virtual ~I_Image() = default;
};

struct IsoNode {
  bool directory = false;
  uint32_t size = 0;
  std::u16string longName;
  std::string isoName;  // ANSI code page, as written
  FILETIME creationTime{}, lastAccessTime{}, lastWriteTime{};
  uint32_t itemIndex = 0;
  uint32_t isoExtent = 0;
  uint32_t jolietExtent = 0;
  uint32_t isoDirSize = 0;
  uint32_t jolietDirSize = 0;
  uint16_t dirNumber = 0;
  uint8_t recordingDate[7] = {};
  IsoNode* parent = nullptr;
  std::vector<IsoNode*> children;  // sorted by long name without regard to ASCII case
  std::unordered_set<std::u16string> childLongNames;
  std::unordered_set<std::string> childIsoNames;
};

// Path tables and directory extents. With no-split, no record crosses or exactly ends at a
// sector boundary: it moves to the next sector.
class GrowBuffer {
 public:
  static constexpr size_t kGranule = 2048;
  explicit GrowBuffer(bool noSplit) : noSplit_(noSplit) {}
  void Append(const void* bytes, size_t n);
  size_t Length() const { return length_; }
  size_t Capacity() const { return capacity_; }
  const uint8_t* Data() const { return data_.data(); }

 private:
  size_t length_ = 0;
  size_t capacity_ = 0;
  bool noSplit_;
  std::vector<uint8_t> data_;
};

class IsoSectorWriter {
 public:
  ~IsoSectorWriter();
  HANDLE file = INVALID_HANDLE_VALUE;
  bool counting = true;
  uint32_t sectors = 0;
  uint32_t totalSectors = 0;
  IsoProgressFn progress = nullptr;
  void* context = nullptr;
  HRESULT error = S_OK;

  void Reset();
  void WriteSector(const void* sector);
  void WriteSectors(const void* data, size_t count);  // whole sectors, the last padded by the caller
  void Flush();

 private:
  // Sectors are gathered into larger writes; progress and cancel stay per sector.
  static constexpr size_t kGather = 512;
  std::unique_ptr<uint8_t[]> gather_;
  size_t gathered_ = 0;
};

// The local date of a FILETIME as a directory record's recording date, with its offset from GMT.
void IsoRecordingDate(const FILETIME& utc, uint8_t out[7]);
// The name rules, exposed for tests.
std::u16string ShortenLongName(const std::u16string& name);
std::u16string MakeIsoName(const std::u16string& longName);
// A real (unmapped) name with what Joliet cannot hold made '_'.
std::u16string JolietName(const std::u16string& name);
void BumpNameEnd(std::u16string& name);

class CSession : public I_Image {
 public:
  // host: one reference kept until deletion. disposition: CreateFileW's for the target.
  CSession(IUnknown* host, DWORD disposition);
  ~CSession() override;
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  uintptr_t SetVolumeLabel(const WCHAR* label) override;
  IsoHandle AddFolder(IsoHandle parent, const IsoItemRecord* item) override;
  IsoHandle AddFile(IsoHandle parent, const IsoItemRecord* item) override;
  HRESULT WriteImage(IsoProgressFn progress, const WCHAR* path, void* context) override;

  const IsoNode* Root() const { return nodes_.front().get(); }
  const IsoNode* NodeOf(IsoHandle handle) const;

 private:
  IsoHandle AddNode(IsoHandle parent, const IsoItemRecord* item);
  void RunPass();
  void BuildPathTable(bool joliet, GrowBuffer& out);
  void BuildDirectory(const IsoNode* dir, bool joliet, GrowBuffer& out);
  void WriteBuffer(const GrowBuffer& buffer, size_t sectors);
  void WriteFileData(IsoNode* file);
  void FinishDescriptors();

  IUnknown* host_;
  DWORD disposition_;
  std::vector<std::unique_ptr<IsoNode>> nodes_;
  std::vector<std::vector<IsoNode*>> levels_;  // folders by depth, in tree order
  uint8_t primary_[2048] = {}, supplementary_[2048] = {}, terminator_[2048] = {};
  uint16_t dirCounter_ = 0;
  uint32_t isoPathTableLength_ = 0, jolietPathTableLength_ = 0;
  uint32_t isoPathTableSector_ = 0, jolietPathTableSector_ = 0;
  IsoSectorWriter writer_;
  std::unique_ptr<uint8_t[]> readBuffer_;  // one run of file sectors
};

}  // namespace NISO
