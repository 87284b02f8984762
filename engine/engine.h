// JXKrnl's private header: the engine object, the host callback objects it hands to the format
// modules (compress, extract, convert), the output streams and the self-extractor head writer.
//
// Every job creates its module objects through JXModule's library entry and hands them one host
// object; the module pulls items, streams and answers from it. Where a module object offers no
// IQVModuleCompressFile yet, WriteArchive runs the same host object through 7z.dll's handler
// (writer.cpp): the one seam to switch once every module writes.
#pragma once

#include <jxguard.h>
#include <jxobject.h>
#include <qvengine.h>
#include <qvmodule.h>

#include "archivetype.h"

#include <win/file.h>
#include <win/handle.h>
#include <win/hold.h>
#include <win/module.h>
#include <win/string.h>
#include <win/sync.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace NQVEngine {

using namespace NQVModule;
using win::ComPtr;

// Item property ids as the modules answer them.
enum ItemPropertyId : PROPID {
  kpidPath = 3,
  kpidIsDir = 6,
  kpidSize = 7,
  kpidAttrib = 9,
  kpidCTime = 10,
  kpidATime = 11,
  kpidMTime = 12,
  kpidEncrypted = 15,
  kpidPosixAttrib = 53,
};

// ---- Helpers shared by the jobs --------------------------------------------------------------------
std::u16string FileNameOf(std::u16string_view path);
// Creates path's missing parent folders (and path itself when isFolder); failures are left to
// the file operation that follows.
// The first folder that could not be made gives its system error (0: all there).
DWORD CreateFolders(const std::u16string& path, bool isFolder);
// Text of a language key through ui (English default when ui has none).
std::u16string UiText(I_QuzCoreUI* ui, const WCHAR* text, const WCHAR* key);
// The module class that writes an ArchiveFormatCode (nullptr: none).
const GUID* WriterClassOf(int format);
// The module class that reads an ArchiveTypeCode (nullptr for 0).
const GUID* ReaderClassOf(int type);
HRESULT CreateModule(PFN_QueryInterface factory, REFCLSID classId, REFIID iid, void** out);
// The attributes (with the Unix mode) of an existing file, from a directory search.
DWORD FoundAttributes(const std::u16string& path);
// Puts a finished temporary file in the archive's place: one checked replace that keeps the old
// archive's mode. On failure the temporary goes, the old archive stays and the error is reported.
HRESULT ReplaceArchive(I_QuzCoreUI* ui, const std::u16string& temp, const std::u16string& archive);
// A drive that writes the archive back when it is unmapped would undo the job: true (reported,
// with the drive named) when one holds it.
bool RefuseHeldArchive(I_QuzCoreUI* ui, const std::u16string& archive);
// A password asked once through the job's callback (ask(BSTR*)) and handed out for every item.
struct KeptPassword {
  std::u16string text;
  bool known = false;
  bool refused = false;
  template <class Ask>
  HRESULT Get(Ask ask, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!known) {
      BSTR given = nullptr;
      HRESULT hr = ask(&given);
      if (hr != S_OK) {
        SysFreeString(given);
        refused = true;
        return hr;
      }
      text = given ? std::u16string(given, SysStringLen(given)) : std::u16string();
      SysFreeString(given);
      known = true;
    }
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }
};
// An item name that stands for the archive's root: empty, or only "." and separators.
bool IsRootEntry(std::u16string_view path);
// The error of the last failed system call as an HRESULT (E_FAIL when none was set).
HRESULT LastErrorResult();

// ---- Engine object ----------------------------------------------------------------------------------
class CQuzCore final : public IQV_QuzCore {
 public:
  CQuzCore();
  HRESULT Compress(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const void* items, DWORD itemCount,
                   const WCHAR* archivePath) override;
  HRESULT Update(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const DWORD* keepIndices, DWORD keepCount,
                 const PathItem* addPaths, DWORD addCount, const WCHAR* archivePath, int keepAllExisting) override;
  HRESULT Rename(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const DWORD* indices, DWORD count,
                 const WCHAR* oldPrefix, const WCHAR* newPrefix, const WCHAR* archivePath) override;
  HRESULT Extract(I_QuzCoreUI* ui, I_QuzCoreExtractCallback* cb, const PathItem* archives, const DWORD* indices,
                  DWORD count, const WCHAR* destination) override;
  HRESULT Test(I_QuzCoreUI* ui, I_QuzCoreExtractCallback* cb, const PathItem* archives, const DWORD* indices,
               DWORD count) override;
  HRESULT Convert(I_QuzCoreUI* ui, I_QuzCoreConvertQuzArchiveCallback* cb, const PathItem* sources,
                  DWORD count) override;
  void Destroy() override;

  // The library entry of JXModule, or nullptr.
  PFN_QueryInterface Factory() const;
  // The conversion of one source on its own thread (convert.cpp).
  HRESULT ConvertOne(I_QuzCoreUI* ui, I_QuzCoreConvertQuzArchiveCallback* cb, const std::u16string& source,
                     const std::u16string& destination);

  QuzSfxSettings settings{};
  HMODULE moduleLibrary = nullptr;
  HANDLE convertThread = nullptr;

 private:
  ~CQuzCore() = default;
  HRESULT CompressImpl(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const void* items, DWORD itemCount,
                       const WCHAR* archivePath);
  HRESULT RewriteImpl(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const DWORD* keepIndices, DWORD keepCount,
                      const PathItem* addPaths, DWORD addCount, const WCHAR* archivePath, int keepAllExisting,
                      bool rename, const WCHAR* oldPrefix, const WCHAR* newPrefix);
  HRESULT ExtractImpl(I_QuzCoreUI* ui, I_QuzCoreExtractCallback* cb, const PathItem* archives, const DWORD* indices,
                      DWORD count, const WCHAR* destination, bool test);
};

// ---- Self-extractor head -------------------------------------------------------------------------------
// Writes the stub with its icon, logo and manifest changed, then the overlay record, at target;
// sets settings->archiveOffset. False when the file cannot be created or the stub written.
bool WriteSelfExtractorHead(const WCHAR* target, QuzSfxSettings* settings);

// Copies the first size bytes of source into the new file target.
bool CopySelfExtractorHead(const std::u16string& source, const std::u16string& target, ULONG size);

// ---- Output stream --------------------------------------------------------------------------------------
// A rename only copies what the archive holds, and the module reports no progress while it does:
// the output's writes count for it, and a cancel stops the copy between two writes.
struct CopyProgress {
  I_QuzCoreUI* ui = nullptr;
  ULONGLONG done = 0, total = 0;  // total 0: off
  HRESULT Add(ULONG bytes);
};

class CQV_OutStream final : public IQVArchiveCompressOutFileStream, public jx::ObjectBase {
 public:
  CQV_OutStream(HANDLE file, ULONG base, CopyProgress* copy = nullptr) : file_(file), base_(base), copy_(copy) {}
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT Write(const void* data, ULONG size, ULONG* written) override;
  HRESULT Seek(LONGLONG offset, ULONG origin, ULONGLONG* newPosition) override;
  HRESULT SetSize(ULONGLONG size) override;

 private:
  ~CQV_OutStream() { CloseHandle(file_); }
  HANDLE file_;
  ULONG base_;
  CopyProgress* copy_;
};

// ---- Compress callback object --------------------------------------------------------------------------
enum class OutputMode { kCreate, kAppend, kUpdate, kCreateNew };
enum ItemFlags : DWORD { kItemNew = 0, kItemKept = 1, kItemRenamed = 2 };

struct CompressItem {
  DWORD indexInArchive = 0xFFFFFFFF;
  DWORD flags = kItemNew;
  std::u16string sourcePath;
  std::u16string pathInArchive;
  DWORD attributes = 0;
  FILETIME ctime{}, atime{}, mtime{};
  DWORD volumeSerial = 0;
  ULONGLONG size = 0;
  DWORD links = 0;
  ULONGLONG fileIndex = 0;
};

class CQV_Compress final : public IQVArchiveBaseCallback,
                           public IQVArchiveCompressFileCallback,
                           public IQVArchiveExtractCallback,
                           public IQVModuleCompressFileInfo,
                           public IQVArchiveCompressCommentCallback,
                           public IQVArchiveCompressVolumeCallback,
                           public IQVArchiveCreateISOCallback,
                           public IQVArchivePasswordCallback,
                           public IQVArchiveCompressPropertyCallback,
                           public IQVArchiveCompressOtherCallback,
                           public IQVArchiveCompressInfoCallback,
                           public jx::ObjectBase {
 public:
  CQV_Compress(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb);

  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // IQVArchiveBaseCallback
  HRESULT SetTotal(ULONGLONG total) override;
  HRESULT SetCompleted(const ULONGLONG* completed) override;
  HRESULT SetError(HRESULT code) override;
  // IQVArchiveCompressFileCallback
  HRESULT GetItemCount(ULONG* count) override;
  HRESULT GetPassword(LONG* defined, LONG* encryptHeaders, BSTR* password) override;
  HRESULT GetItemProperty(ULONG index, PROPID propId, PROPVARIANT* value) override;
  HRESULT GetItemStream(ULONG index, ULONG* attributes, IQVArchiveCompressInFileStream** stream) override;
  HRESULT GetVolumeStream(ULONG index, IQVArchiveCompressOutFileStream** stream) override;
  // IQVArchiveExtractCallback
  HRESULT PrepareItem(ULONG index, LONG askMode) override;
  HRESULT WriteData(const void* data, ULONG size, ULONG* processed) override;
  // IQVModuleCompressFileInfo
  HRESULT GetUpdateItemInfo(ULONG index, LONG* newData, LONG* newProps, ULONG* indexInArchive) override;
  // IQVArchiveCompressCommentCallback
  HRESULT GetComment(void* buffer, ULONG* size) override;
  // IQVArchiveCompressVolumeCallback
  HRESULT GetVolumeSize(ULONG index, ULONGLONG* size) override;
  HRESULT GetVolumeValue(LONG* value) override;
  // IQVArchiveCreateISOCallback
  HRESULT GetVolumeLabel(WCHAR* label, ULONG capacity) override;
  HRESULT GetSourceDrive(WCHAR* letter) override;
  HRESULT GetReadSpeed(ULONG* speed) override;
  // IQVArchivePasswordCallback
  HRESULT GetPassword(IUnknown* source, BSTR* password) override;
  // IQVArchiveCompressPropertyCallback
  HRESULT GetLevel(ULONG* level) override;
  HRESULT GetSolidBlockSize(ULONGLONG* size) override;
  HRESULT GetThreadCount(ULONG* count) override;
  // IQVArchiveCompressOtherCallback
  LONG GetOtherValue() override;
  // IQVArchiveCompressInfoCallback
  HRESULT SetRatioInfo(ULONGLONG inSize, ULONGLONG outSize) override;

  // Filling the list.
  bool EnumerateSources();
  HRESULT AddItemPair(const WCHAR* pathInArchive, const WCHAR* sourcePath);
  void AddKeptItems(const DWORD* indices, DWORD count);
  void AddRenamedItem(IQVModuleReadFile* reader, DWORD index, const std::u16string& oldPrefix,
                      const std::u16string& newPrefix);
  // Never deletes the job's archive or one of its volumes, even when they were sources too.
  void DeleteSources(const std::u16string& archive);
  // Volume naming; false when the user declined.
  bool NameVolume(ULONG index, std::u16string* name);
  // After a failure: every file this job created (head, volumes, temporary), never one it found.
  void DeleteCreatedFiles();
  // After success, when a part of an older set was replaced: that set's parts above the last one
  // written, which would otherwise read as parts of the new set.
  void DeleteStaleVolumes();

  I_QuzCoreUI* ui;
  I_QuzCoreCompressCallback* cb;
  ComPtr<I_QuzCoreUI2> ui2;
  OutputMode outputMode = OutputMode::kCreate;
  ULONG firstVolumeOffset = 0;
  std::u16string outputPath;
  std::u16string currentVolumeName;
  ULONG currentVolumeIndex = 0;
  bool volumeOpened = false;
  bool declined = false;
  std::u16string password;
  DWORD options = 0;
  // The target stores names as text (an ISO image's Joliet names): a name holding bytes that are
  // not UTF-8 cannot be written, and its item is left out, named.
  bool namesMustBeText = false;
  std::vector<BYTE> comment;
  std::vector<std::u16string> sources;
  std::vector<CompressItem> items;
  std::vector<DWORD> deleteList;
  ULONGLONG total = 0;
  size_t baseLength = 0;
  ULONG readSpeed = 0;
  int volumeDigits = 0;  // fixed when volume 1 is named
  std::vector<std::u16string> createdFiles;
  std::u16string headSource;  // update of a self-extracting archive: its program goes first
  CopyProgress copyProgress;  // a rename's
  bool replacedSet = false;   // a volume replaced an existing file
  bool probing = false;       // an old item is tested for the password: its results are counted here
  int probeFailures = 0;

 private:
  ~CQV_Compress() = default;
  HRESULT AddDiskItem(const WIN32_FIND_DATAW* found, const std::u16string& path, bool isFolder);
  HRESULT WalkFolder(const std::u16string& folder);
  int DigitWidth();
  ULONGLONG baseIn_ = 0, baseOut_ = 0, curIn_ = 0, curOut_ = 0;
  ULONG lastCounted_ = 0xFFFFFFFF;
  std::u16string sfxHeadPath_;
};

// ---- Writing through a module ---------------------------------------------------------------------------
// The module's IQVModuleCompressFile::Compress when it has one; otherwise 7z.dll's handler for
// the format, driven by the same host object. openedPath: the archive the module opened (update
// and rename), or nullptr for a new archive.
HRESULT WriteArchive(IUnknown* module, IUnknown* host, int format, const WCHAR* openedPath);

// ---- Extraction -------------------------------------------------------------------------------------------
// Reports an item's failed operation result (1 unsupported method, 2 data error, 3 CRC error, or
// a module's code) under name; false when the code is only a warning. A module's own text
// (detail) is reported as it is.
// The text a module set beside the code it is reporting through SetError (only within that call),
// such as the part of a set that is missing; empty when none.
std::u16string ModuleErrorDetail();
bool ReportItemResult(PFN_QueryInterface factory, I_QuzCoreUI* ui, const std::u16string& name, HRESULT code,
                      bool encrypted, const std::u16string& detail = {});

HRESULT RunExtractArchive(PFN_QueryInterface factory, I_QuzCoreUI* ui, I_QuzCoreExtractCallback* cb,
                          const std::u16string& path, const DWORD* indices, DWORD count,
                          const std::u16string& destination, bool test, bool* processed);

}  // namespace NQVEngine
