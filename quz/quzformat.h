// Quz archives: reader, writer and in-place change of the extra block (comment).
//
// One library for both users of the format: the self-extracting stub (a Linux program) and the
// Quz handler of 7z.dll, which wraps these classes in the archive-handler protocol. Files are
// reached through the small InFile / OutFile interfaces below (FdFile implements them over a
// file descriptor), so each user plugs in its own streams.
//
// Positions stored in a header or a database are relative to the archive start (the first
// byte of the 80-byte start header), which lies behind a self-extractor head when there is one.
#pragma once

#include <win/error.h>
#include <win/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quz {

using win::FILETIME;
using win::HRESULT;
using win::WCHAR;
using win::S_OK;
using win::S_FALSE;
using win::E_NOTIMPL;
using win::E_FAIL;
using win::E_INVALIDARG;
using win::E_OUTOFMEMORY;
using win::E_ABORT;
using win::SUCCEEDED;
using win::FAILED;

// Results of Open, Extract and the writer beyond the usual HRESULTs.
constexpr HRESULT QUZ_E_MULTI_VOLUME = 0xFE01;   // a volume set cannot be changed in place
constexpr HRESULT QUZ_E_VERSION = 0xFE10;        // reserved field set or version above 5
constexpr HRESULT QUZ_E_HEADER = 0xFE11;         // version-5 header CRC mismatch
constexpr HRESULT QUZ_W_EXTRA_BLOCK = 0xFE12;    // extra block unreadable; the archive still opens
constexpr HRESULT QUZ_E_DATABASE = 0xFE13;       // database unreadable, damaged or wrong password
constexpr HRESULT QUZ_E_EMPTY_MARKER = static_cast<HRESULT>(0xF0000000);  // empty marker, bytes behind
// A sink returns this to end a ranged read early; the read then counts as a success.
constexpr HRESULT QUZ_S_STOP = 0x10000;

// Per-item results of extraction (the archive-handler protocol's operation results).
constexpr int32_t kResultOk = 0;
constexpr int32_t kResultDataError = 2;
constexpr int32_t kResultCrcError = 3;

constexpr uint16_t kCoderEncrypted = 1;  // 7zAES before decompression
constexpr uint16_t kCoderStored = 2;     // Copy instead of LZMA
constexpr uint32_t kAttribDirectory = 0x10;
constexpr uint32_t kMaxMountChunk = 0x200000;  // chunks a mounted archive can serve
constexpr size_t kStartHeaderSize = 80;
// Volume sets: every part's start header carries the set's mark (u32, 0 in sets written without
// it) and its part count (u16), in bytes that readers of single archives skip. A part whose mark
// differs belongs to another set, so stale parts of an older set are never read as this one's.
constexpr size_t kSetIdOffset = 16;
constexpr size_t kSetPartsOffset = 30;
constexpr size_t kEntryRecordSize = 82;

// ---- Files -------------------------------------------------------------------------------------

class InFile {
 public:
  virtual ~InFile() = default;
  // Reads up to size bytes at pos; *got falls short of size only at the end of the file.
  virtual HRESULT ReadAt(uint64_t pos, void* data, size_t size, size_t* got) = 0;
  virtual HRESULT GetSize(uint64_t* size) = 0;
};

class OutFile {
 public:
  virtual ~OutFile() = default;
  virtual HRESULT WriteAt(uint64_t pos, const void* data, size_t size) = 0;
  // Ends the file at size (cuts or extends it).
  virtual HRESULT SetSize(uint64_t size) = 0;
};

class File : public InFile, public OutFile {};

// A file descriptor as File. Errors come back as HRESULT_FROM_WIN32 of the mapped errno.
class FdFile final : public File {
 public:
  // own: close fd on destruction.
  FdFile(int fd, bool own) : fd_(fd), own_(own) {}
  ~FdFile() override;
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;
  // Opens a native path for reading (write = false) or reading and writing.
  static HRESULT Open(const std::string& path, bool write, std::unique_ptr<FdFile>* out);
  // Creates (truncates) a native path for writing and reading.
  static HRESULT Create(const std::string& path, std::unique_ptr<FdFile>* out);
  HRESULT ReadAt(uint64_t pos, void* data, size_t size, size_t* got) override;
  HRESULT GetSize(uint64_t* size) override;
  HRESULT WriteAt(uint64_t pos, const void* data, size_t size) override;
  HRESULT SetSize(uint64_t size) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool own_;
};

// ---- Passwords and keys ------------------------------------------------------------------------

class PasswordSource {
 public:
  virtual ~PasswordSource() = default;
  // S_OK with the password; a failure (E_ABORT: the user cancelled) is passed on.
  virtual HRESULT GetPassword(std::u16string* password) = 0;
};

// AES-256 key of the 7z AES coder: SHA-256 over 2^19 rounds of (UTF-16LE password, counter).
struct AesKey {
  uint8_t bytes[32];
};
AesKey DeriveKey(const std::u16string& password);

// ---- Reader ------------------------------------------------------------------------------------

struct Item {
  std::u16string path;  // names joined with '\'
  uint64_t size = 0;
  uint64_t packedSize = 0;
  uint32_t attributes = 0;
  FILETIME ctime{}, atime{}, mtime{};
  uint32_t crc = 0;  // as stored: ones' complement of the CRC-32
  bool crcDefined = false;
  uint16_t coderFlags = 0;
  uint32_t chunkSize = 0;
  uint64_t dataPos = 0;  // the chunk table: file offset, or offset in a volume set's joined data regions
  uint32_t part = 0;     // volume sets: part number holding the table's first byte
  bool splitBefore = false;
  bool splitAfter = false;
  bool isDir = false;
  bool hasData = false;
  bool encrypted() const { return (coderFlags & kCoderEncrypted) != 0; }
};

// Bits of Archive::setDamage().
constexpr uint32_t kSetStartMissing = 1;    // the first part found is not part 1
constexpr uint32_t kSetPartMissing = 2;     // a file's later pieces lie in a part that is missing
constexpr uint32_t kSetPartDamaged = 4;     // a part is cut short or its header or database is damaged
constexpr uint32_t kSetPartForeign = 8;     // a file under a part's name belongs to another set

class OpenCallback {
 public:
  virtual ~OpenCallback() = default;
  // Password for the database, the extra block and encrypted chunks; asked at most once.
  // Default: no password source (decoding encrypted blocks gives E_FAIL).
  virtual HRESULT GetPassword(std::u16string* password) { return E_NOTIMPL; }
  // A volume set is about to be assembled; set *keepPartialItems to keep split items whose
  // other pieces are missing.
  virtual void OnVolumeSet(bool* keepPartialItems) {}
  // Name of the opened part (file name, folders allowed). E_NOTIMPL: no volume support.
  virtual HRESULT GetVolumeName(std::u16string* name) { return E_NOTIMPL; }
  // Opens a neighbouring part; S_FALSE: no such file.
  virtual HRESULT OpenVolume(const std::u16string& name, std::unique_ptr<InFile>* file) { return S_FALSE; }
};

// Receives an item's bytes.
class ItemSink {
 public:
  virtual ~ItemSink() = default;
  virtual HRESULT Write(const void* data, size_t size) = 0;
  // After every decoded chunk, with the item's bytes decoded so far; a failure ends extraction.
  virtual HRESULT OnChunk(uint64_t done) { return S_OK; }
};

class Archive {
 public:
  Archive();
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Opens an archive (or the volume set one of its parts belongs to). Results: S_OK; S_FALSE
  // (not a Quz archive); QUZ_E_VERSION, QUZ_E_HEADER, QUZ_E_DATABASE, QUZ_E_EMPTY_MARKER;
  // E_INVALIDARG without callback (or, for a volume set, without volume support); E_ABORT when
  // the password source cancels; a read error of the file. The callback must outlive the Archive.
  HRESULT Open(std::unique_ptr<InFile> file, OpenCallback* callback);
  void Close();

  const std::vector<Item>& items() const { return items_; }
  // Coder flags of each coder chain ("block"); extraction needs an item's flags among them.
  const std::vector<uint16_t>& chains() const { return chains_; }
  uint64_t packedSize() const { return packedSize_; }
  uint8_t version() const { return version_; }
  bool isVolumeSet() const { return volumeSet_; }
  uint16_t volumeNumber() const { return volumeNumber_; }
  uint32_t partCount() const;
  uint16_t headerCoding() const { return headerCoding_; }
  // S_OK: the extra block was decoded; S_FALSE: there is none; QUZ_W_EXTRA_BLOCK: it failed.
  HRESULT extraBlockResult() const { return extraResult_; }
  // Volume sets: what the set lacks (kSet* bits; 0: nothing found missing) and the name of the
  // part that is missing or damaged (empty when not known). Items whose pieces are lost are not
  // listed, so a caller must tell the user.
  uint32_t setDamage() const { return setDamage_; }
  const std::u16string& setDamagedPart() const { return setDamagedPart_; }
  const std::vector<uint8_t>& extraBlock() const { return extra_; }

  // Decodes item index into sink. S_OK with *result kResultOk, kResultDataError (damaged chunk,
  // wrong password) or kResultCrcError; S_FALSE when no coder chain fits the item; a sink's or a
  // read's failure. password: used for encrypted chunks (null: the open callback's).
  HRESULT Extract(uint32_t index, ItemSink* sink, PasswordSource* password, int32_t* result);
  // Ranged read: decodes from chunk from / chunkSize to the item's end; the sink's first byte is
  // the byte at *chunkStart. A sink returning QUZ_S_STOP ends it as a success.
  HRESULT ExtractFrom(uint32_t index, uint64_t from, ItemSink* sink, PasswordSource* password,
                      uint64_t* chunkStart, int32_t* result);

  // For the writer: the packed form of an item (chunk table followed by its chunks).
  HRESULT ReadPacked(uint32_t index, std::vector<uint8_t>* table, uint64_t* chunkBytes, InFile** data,
                     uint64_t* chunksPos);
  // The key of password, derived once per archive and password.
  const AesKey& KeyFor(const std::u16string& password);
  // The key the archive was opened or last extracted with (null: none derived yet).
  const AesKey* lastKey() const;
  // Chunks of ranged reads handed to the read-ahead helpers so far (for tests).
  uint64_t chunksReadAhead() const;

  struct Impl;

 private:
  HRESULT ExtractImpl(uint32_t index, uint64_t from, ItemSink* sink, PasswordSource* password,
                      uint64_t* chunkStart, int32_t* result);
  std::unique_ptr<Impl> impl_;
  std::vector<Item> items_;
  std::vector<uint16_t> chains_;
  uint64_t packedSize_ = 0;
  uint8_t version_ = 0;
  uint16_t volumeNumber_ = 0;
  uint16_t headerCoding_ = 0;
  bool volumeSet_ = false;
  HRESULT extraResult_ = S_FALSE;
  std::vector<uint8_t> extra_;
  uint32_t setDamage_ = 0;
  std::u16string setDamagedPart_;
};

// Method texts: an item's "LZMA:17", "LZMA:3m", "Copy", "LZMA:15 7zAES:19"; an archive's the
// names of all coders of its chains, each once, in method-id order ("Copy LZMA 7zAES").
std::u16string ItemMethod(const Item& item);
std::u16string ArchiveMethod(const std::vector<uint16_t>& chains);

// Finds the archive start: 0 for a signature at 0, else behind a PE (32- or 64-bit optional
// header) or ELF program and its overlay record. S_FALSE: not a Quz archive.
HRESULT FindArchiveStart(InFile* file, uint64_t* start);
// The end of a program's image: behind the last section of a PE program ("MZ"; 32- or 64-bit
// optional header) or an ELF program. S_FALSE: neither.
HRESULT FindProgramEnd(InFile* file, uint64_t* end);

// E of a self-extractor head: where its overlay record starts (the end of an ELF program's
// tables, sections and segments, or of a PE image's last section). S_FALSE: neither program.
HRESULT SelfExtractorHeadEnd(InFile* file, uint64_t* end);

// The overlay record at E: u32 L, then L bytes of two NUL-terminated UTF-16LE strings (the
// destination folder and the setup program). L = 4: both empty.
struct QuzSfxOverlay {
  std::u16string extractPath;
  std::u16string setupProgram;
  // False (and *out left alone) for a record that cannot be read or is not well formed: L odd,
  // below 4 or above 64 KiB, or a string without its NUL inside L.
  static bool Read(InFile* file, uint64_t e, QuzSfxOverlay* out);
  // The record's bytes, L included.
  std::vector<uint8_t> Bytes() const;
};

// The components of an item path split at '\' and '/', or empty with *why set when the item
// must not be written: empty, absolute ("\a", "/a"), a drive prefix ("C:a"), a ".." component
// or a NUL. "." and empty components are dropped ("a\.\\b" gives a, b). UTF-8 components as
// Linux names them (U+F03A is ':' again).
std::vector<std::string> SafeComponents(const std::u16string& path, std::string* why);

// Part names "base.partN.ext": the next (N+1, at least as many digits) and previous part
// (".quz"; exe = true gives ".exe"). False when the name has no part number or it would
// overflow or fall below 1.
bool NextVolumeName(const std::u16string& name, std::u16string* next);
bool PrevVolumeName(const std::u16string& name, bool exe, std::u16string* prev);

// ---- Writer ------------------------------------------------------------------------------------

class DataSource {
 public:
  virtual ~DataSource() = default;
  // Sequential read; *got 0 only at the end.
  virtual HRESULT Read(void* data, size_t size, size_t* got) = 0;
  // Called before the first read. S_FALSE: the contents can no longer be had (the source has
  // reported it); the item is stored as an empty file and the archive goes on.
  virtual HRESULT Open() { return S_OK; }
};

struct NewItem {
  std::u16string path;  // '\' or '/' separated; missing parent folders are made
  uint32_t attributes = 0;  // kAttribDirectory marks a folder
  FILETIME ctime{}, atime{}, mtime{};
  uint64_t size = 0;
  DataSource* data = nullptr;  // new contents: exactly size bytes
  // Unchanged contents of an item of an opened archive (data == null): its packed chunks are
  // copied when its coding fits the new settings, else it is decoded and compressed again.
  Archive* keepFrom = nullptr;
  uint32_t keepIndex = 0;
};

struct WriterSettings {
  int level = 5;             // 0 stores; 1..9 LZMA
  int chunkLog = -1;         // chunk size 2^chunkLog, kept within 15..21; -1: by level
  int fastBytes = 0;         // LZMA nice length; 0: by level
  uint32_t threads = 1;      // chunks compressed in parallel, written in order
  bool hasPassword = false;  // every chunk encrypted, each with its own IV
  std::u16string password;
  bool encryptHeaders = false;  // also the database and the extra block
  std::vector<uint8_t> comment;  // the extra block; empty: none
  uint64_t volumeSize = UINT64_MAX;  // bytes per part; all ones: one file
  uint32_t firstOffset = 0;  // room left before the first part's archive start (self-extractor head)
  PasswordSource* keepPassword = nullptr;  // decodes kept items that must be compressed again
};

class WriteTarget {
 public:
  virtual ~WriteTarget() = default;
  // The output of part index: 0 for an archive in one file, 1, 2, ... for a volume set. The
  // target owns it and keeps it open until the writer returns (chunk tables are filled in
  // behind the chunks, possibly in an earlier part).
  virtual HRESULT GetVolume(uint32_t index, OutFile** out) = 0;
  virtual HRESULT SetTotal(uint64_t total) { return S_OK; }
  // Unpacked bytes done; a failure (E_ABORT) stops the writer.
  virtual HRESULT SetCompleted(uint64_t done) { return S_OK; }
};

// Writes a new archive. A failure leaves no start header, so no partial archive opens.
HRESULT WriteArchive(const std::vector<NewItem>& items, const WriterSettings& settings, WriteTarget* target);

// ---- In-place change of the extra block --------------------------------------------------------

class ModifyCallback {
 public:
  virtual ~ModifyCallback() = default;
  // Password of an archive whose headers are encrypted.
  virtual HRESULT GetPassword(std::u16string* password) { return E_NOTIMPL; }
  // Receives the present extra block (empty: none) and gives the new one (empty: remove it).
  virtual HRESULT GetNewBlock(const std::vector<uint8_t>& current, std::vector<uint8_t>* replacement) = 0;
};

// Replaces the extra block of a single archive without touching its items: the new block is
// written first, then the start header, then the file is cut, so a crash at any point leaves
// the old or the new archive readable. A volume set gives QUZ_E_MULTI_VOLUME.
HRESULT ModifyExtraBlock(File* file, ModifyCallback* callback);

}  // namespace quz
