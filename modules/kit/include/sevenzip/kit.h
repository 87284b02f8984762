// The archive kit: the codec loader, the archive open over every handler of 7z.dll, the
// two-level archive link, the open callback with volumes and password relay, file streams and
// the extract and update helpers that the archive module and the developer command share.
#pragma once

#include <sevenzip.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace sevenzip::kit {

using win::ComPtr;

// ---- codec loader ------------------------------------------------------------------------------

struct FormatInfo {
  std::u16string name;
  GUID clsid{};
  std::vector<std::u16string> extensions;     // without dots, in the handler's order
  std::vector<std::u16string> addExtensions;  // per extension: what the inner name gets ("" for none)
  bool update = false;
  bool keepName = false;
  std::vector<std::string> signatures;
  uint32_t signatureOffset = 0;
  uint32_t flags = 0;

  // Index of 'ext' (case-insensitive) in extensions, or -1.
  int FindExtension(std::u16string_view ext) const;
};

struct MethodInfo {
  uint64_t id = 0;
  std::u16string name;
  bool decoder = false;
  bool encoder = false;
};

// The format library loaded by path, with its format and method tables.
class Codecs {
 public:
  Codecs() = default;
  Codecs(const Codecs&) = delete;
  Codecs& operator=(const Codecs&) = delete;
  ~Codecs();

  // Loads the library with LoadLibraryW and reads its tables. A missing library leaves the
  // tables empty and returns the load error as HRESULT.
  HRESULT Load(const char16_t* path);
  bool IsLoaded() const { return module_ != nullptr; }

  const std::vector<FormatInfo>& Formats() const { return formats_; }
  const std::vector<MethodInfo>& Methods() const { return methods_; }
  // Case-insensitive format name lookup; -1 when there is none.
  int FindFormat(std::u16string_view name) const;
  // Among formats that can update, for creating archives.
  int FindFormatForUpdate(std::u16string_view name) const;

  HRESULT CreateInArchive(int formatIndex, IInArchive** out) const;
  HRESULT CreateOutArchive(int formatIndex, IOutArchive** out) const;

 private:
  void* module_ = nullptr;
  Func_CreateObject createObject_ = nullptr;
  std::vector<FormatInfo> formats_;
  std::vector<MethodInfo> methods_;
};

// The name an item without a path gets inside an archive of this format: the archive's file
// name without its last extension, with the handler's added extension ("a.tgz" -> "a.tar").
std::u16string GetDefaultItemName(const FormatInfo& format, std::u16string_view fileName);

// ---- file streams ---------------------------------------------------------------------------------

// A file opened for reading (read sharing), seekable, with its size.
HRESULT CreateInFileStream(const char16_t* path, IInStream** out);
// A file created for writing (CREATE_ALWAYS); the caller deletes it when the job fails.
HRESULT CreateOutFileStream(const char16_t* path, IOutStream** out);

// ---- open callback ----------------------------------------------------------------------------------

// What the kit asks the user interface while opening. Slot order is a contract: the archive
// module's open callbacks derive from it and add their own slots after these.
struct IOpenCallbackUI {
  virtual HRESULT Open_CheckBreak() = 0;
  virtual HRESULT Open_SetTotal(const uint64_t* files, const uint64_t* bytes) = 0;
  virtual HRESULT Open_SetCompleted(const uint64_t* files, const uint64_t* bytes) = 0;
  virtual HRESULT Open_CryptoGetTextPassword(BSTR* password) = 0;
  virtual HRESULT Open_GetPasswordIfAny(std::u16string& password) = 0;
  virtual bool Open_WasPasswordAsked() = 0;
  virtual void Open_ClearPasswordWasAskedFlag() = 0;
};

// The open callback handed to handlers: progress and password relayed to the user interface,
// further volumes opened from the archive's folder and counted, sub-archive mode for an
// archive inside an archive. Derived classes may answer more interfaces and open volumes
// their own way.
class OpenCallbackImp : public IArchiveOpenCallback,
                        public IArchiveOpenVolumeCallback,
                        public IArchiveOpenSetSubArchiveName,
                        public ICryptoGetTextPassword {
 public:
  OpenCallbackImp();

  // Folder prefix and file name from the full path; reads the file's information.
  // Returns the system error as HRESULT when the file is missing.
  HRESULT Init(const char16_t* fullPath);

  IOpenCallbackUI* ui = nullptr;                   // not referenced
  ComPtr<IArchiveOpenCallback> reOpenCallback;     // asked first when set
  std::vector<std::u16string> fileNames;           // further volumes opened, in order
  uint64_t totalSize = 0;                          // of the further volumes
  std::u16string folderPrefix;                     // with its trailing separator
  HRESULT volumeError = win::S_OK;                 // the first further volume that failed to open

  HRESULT QueryInterface(REFIID iid, void** out) override;
  win::ULONG AddRef() override;
  win::ULONG Release() override;

  HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) override;
  HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) override;
  HRESULT GetProperty(PROPID id, PROPVARIANT* value) override;
  HRESULT GetStream(const char16_t* name, IInStream** stream) override;
  HRESULT SetSubArchiveName(const char16_t* name) override;
  HRESULT CryptoGetTextPassword(BSTR* password) override;

 protected:
  virtual ~OpenCallbackImp();
  // Opens one further volume; S_FALSE when it does not exist.
  virtual HRESULT OpenVolume(const std::u16string& path, IInStream** stream);

  struct FileInfo {
    uint64_t size = 0;
    win::FILETIME ctime{}, atime{}, mtime{};
    uint32_t attributes = 0;
    std::u16string name;
  } fileInfo_;
  bool subArchiveMode_ = false;
  std::u16string subArchiveName_;

 private:
  std::atomic<win::ULONG> refs_{1};
};

// ---- archive open and the archive link -------------------------------------------------------

struct OpenOptions {
  // Format indices to try; empty means every format of the table.
  std::vector<int> formats;
  // Bytes after the start within which handlers may look for their archive (self-extractors).
  uint64_t maxStartOffset = 1u << 22;
};

struct OpenResult {
  ComPtr<IInArchive> archive;
  int formatIndex = -1;
  bool passwordWasAsked = false;  // the search stopped at a password failure
};

// Opens 'stream' with the formats to try: those whose signature matches the head first, in
// table order, then those whose extension matches 'fileName', then the rest (except formats
// that open by extension only). E_ABORT and a failure after a password was asked stop the
// search. S_FALSE when no handler recognises the stream.
HRESULT OpenArchive(const Codecs& codecs, const OpenOptions& options, IInStream* stream,
                    std::u16string_view fileName, IArchiveOpenCallback* callback, IOpenCallbackUI* ui,
                    OpenResult* result);

struct ArcLevel {
  ComPtr<IInArchive> archive;
  int formatIndex = -1;
  std::u16string path;             // archive path (top) or the item name it was opened as
  std::u16string defaultItemName;  // name of an item without a path at this level
};

// An opened archive of one or two levels: the top level, then the archive inside it when the
// top level is a single item that a handler recognises (a.tar.gz opens the tar).
class ArchiveLink {
 public:
  ~ArchiveLink() { Close(); }

  HRESULT Open(const Codecs& codecs, const OpenOptions& options, const char16_t* path, IOpenCallbackUI* ui);
  // As Open, with an open callback of the caller (set up for 'path').
  HRESULT OpenWithCallback(const Codecs& codecs, const OpenOptions& options, const char16_t* path,
                           OpenCallbackImp* callback, IOpenCallbackUI* ui);
  void Close();

  bool IsOpen() const { return !levels.empty(); }
  IInArchive* Archive() const { return levels.empty() ? nullptr : levels.back().archive.get(); }
  const ArcLevel& Level() const { return levels.back(); }

  std::vector<ArcLevel> levels;
  std::vector<std::u16string> volumePaths;  // the archive path, then each further volume
  uint64_t volumesSize = 0;
  bool passwordWasAsked = false;
  HRESULT volumeError = win::S_OK;  // see ArcErrorInfo
  uint64_t tailSize = 0;            // bytes after the end the handler reports, in a single file
  // After Open failed with kIncompleteSet: the volume that is missing, or the last one found
  // when it is shorter than the first (cut short).
  std::u16string missingVolume;
  bool volumeCutShort = false;
};

// Open's answer for a volume set (NAME.001, ...) whose joined parts hold the head of an archive
// that ends early: a volume is missing or cut short, and the set is not read as a plain file.
inline constexpr HRESULT kIncompleteSet = static_cast<HRESULT>(0x80070026);  // ERROR_HANDLE_EOF

// ---- archive state ---------------------------------------------------------------------------------

// What the handlers of an open archive say about it as a whole: damage that lost items or data
// (errors) and lesser faults (warnings). Read after open and again after an extraction, since
// handlers that read as they go find a cut or a bad header only then.
struct ArcErrorInfo {
  uint32_t errorFlags = 0;    // arc_error bits
  uint32_t warningFlags = 0;  // arc_error bits
  std::u16string error;       // the handler's own texts
  std::u16string warning;
  HRESULT volumeError = win::S_OK;  // a further volume that exists but could not be opened
  uint64_t tailSize = 0;            // bytes after the archive's end (a warning)

  bool HasErrors() const { return errorFlags != 0 || !error.empty() || volumeError != win::S_OK; }
  bool HasWarnings() const { return warningFlags != 0 || !warning.empty() || tailSize != 0; }
  // Whether items or data may be lost: the errors, a handler that stopped before the end of the
  // file it was given (a damaged header ends some listings early), and a handler's own text of
  // what it could not read (an ar archive's broken name table). Other warnings are the handler's
  // doubts about an archive it read whole (GNU cpio's old formats get some).
  bool MayHaveLost() const { return HasErrors() || tailSize != 0 || !warning.empty(); }
  // One English line per fault, errors first ("Unexpected end of archive", ...).
  std::vector<std::string> Texts() const;
};

// The state of every level of 'link' merged.
ArcErrorInfo ReadArcErrorInfo(const ArchiveLink& link);

// ---- items ------------------------------------------------------------------------------------------

// The item's path with '\' separators; the level's default name when the handler has none.
HRESULT GetItemPath(const ArchiveLink& link, uint32_t index, std::u16string* path);

}  // namespace sevenzip::kit
