// JXKrnl.dll, the archive engine: its one export "GetIQV_QuzCore" () gives a new engine object
// (nullptr when memory is short), and the callback family {58C7B173-41FA-4141-8599-E18AB48Cxxxx}
// through which the caller's progress window and job settings answer the engine.
//
// Slot order is a contract: IQV_QuzCore has no IUnknown (slots start at 0); every callback
// interface derives from IUnknown and its own slots start at 3. Pinned by engine_vtable_test.
#pragma once

#include <jxcom.h>

#include <cstddef>

namespace NQVEngine {

using namespace win;

using PathItem = WCHAR[260];

// A job that ran to its end while some of its items failed: not a success, not a failure of all.
inline constexpr HRESULT kItemsFailed = static_cast<HRESULT>(0x80040E01);

// ---- Records -----------------------------------------------------------------------------
// Settings of a self-extracting archive, filled by the caller, 2,088 bytes little-endian.
struct QuzSfxSettings {
  WCHAR extractPath[260];   // may hold environment references, expanded by the stub
  WCHAR setupProgram[260];  // run after extraction; empty: none
  WCHAR iconFile[260];      // .ico whose images replace the stub's icon
  WCHAR logoFile[260];      // picture that replaces the stub's logo
  DWORD requireAdministrator;
  DWORD archiveOffset;      // written by the engine: where the archive starts in the file
};
static_assert(sizeof(QuzSfxSettings) == 2088);
static_assert(offsetof(QuzSfxSettings, setupProgram) == 520);
static_assert(offsetof(QuzSfxSettings, iconFile) == 1040);
static_assert(offsetof(QuzSfxSettings, logoFile) == 1560);
static_assert(offsetof(QuzSfxSettings, requireAdministrator) == 2080);
static_assert(offsetof(QuzSfxSettings, archiveOffset) == 2084);

// One item of a compress job with option 0x10: a file on disk and its path in the archive.
struct ArchiveItemSource {
  WCHAR source[260];
  WCHAR pathInArchive[260];
};
static_assert(sizeof(ArchiveItemSource) == 1040);

// The same pair by reference (options 0x10 and 0x100): for a caller with many thousands of items,
// which would otherwise make a 1,040-byte record of each. The texts live as long as the job.
struct ArchiveItemSourceRef {
  const WCHAR* source;
  const WCHAR* pathInArchive;
};
static_assert(sizeof(ArchiveItemSourceRef) == 16);

// A disc copy's speed factor (the high half of its item count) as SET CD SPEED's kB/s: 176 kB/s
// is a drive's 1x; 0 asks for no limit (nothing is sent).
inline constexpr uint32_t DiscReadSpeed(uint32_t factor) {
  uint64_t kbps = static_cast<uint64_t>(factor) * 176u;
  return kbps > 0xFFFF ? 0xFFFFu : static_cast<uint32_t>(kbps);
}

// Archive formats a compress, update or rename job writes.
enum ArchiveFormatCode : int {
  kFormatQuz = 1,
  kFormatQuzSfx = 2,
  kFormat7z = 5,
  kFormatZip = 7,
  kFormatIso = 10,
};

// Option bits of I_QuzCoreUI::GetOptions as the engine reads them.
enum JobOptions : DWORD {
  kOptAsk = 0x1,            // compress: ask before replacing; extract: own folder when needed
  kOptDelete = 0x2,         // compress: delete the sources; extract: notify kind 0
  kOptEncryptNames = 0x4,   // compress: encrypt names; extract: notify kind 4
  kOptPairs = 0x10,         // compress: items are ArchiveItemSource pointers
  kOptDisc = 0x40,          // compress: copy a CD/DVD into an ISO image
  kOptPairRefs = 0x100,     // compress with 0x10: items are an array of ArchiveItemSourceRef
};

// Answers of I_QuzCoreExtractCallback::AskOverwrite.
enum OverwriteAnswer : int { kOverYes = 1, kOverYesAll = 2, kOverNo = 3, kOverNoAll = 4, kOverRename = 5 };

// ---- Callback identifiers ----------------------------------------------------------------------
constexpr GUID EngineCallbackId(uint16_t last) {
  return MakeGuid(0x58C7B173, 0x41FA, 0x4141, 0x85, 0x99, 0xE1, 0x8A, 0xB4, 0x8C, static_cast<uint8_t>(last >> 8),
                  static_cast<uint8_t>(last & 0xFF));
}
inline constexpr IID IID_I_ProcessCallback = EngineCallbackId(0x0001);
inline constexpr IID IID_I_QuzCoreCompressCallback = EngineCallbackId(0x0301);
inline constexpr IID IID_I_QuzCoreExtractCallback = EngineCallbackId(0x0302);
inline constexpr IID IID_I_QuzCoreUI = EngineCallbackId(0x0303);
inline constexpr IID IID_I_QuzCoreModifyArchiveCallback = EngineCallbackId(0x0304);
inline constexpr IID IID_I_QuzCoreConvertQuzArchiveCallback = EngineCallbackId(0x0305);
inline constexpr IID IID_I_QuzCoreUI2 = EngineCallbackId(0x0306);

// ---- Callback interfaces -------------------------------------------------------------------------
struct I_ProcessCallback : IUnknown {
  virtual int Reserved3() = 0;
  // Extract: 1 = the list holds whole archives; anything else = one archive and item indices.
  virtual int GetOperationKind() = 0;
};

// The progress window. Called from the job's thread and, for a conversion, from its own threads.
struct I_QuzCoreUI : IUnknown {
  virtual int ShowProgress(int show) = 0;
  // 0 means Yes.
  virtual int MessageBox(const WCHAR* text, const WCHAR* textKey, const WCHAR* caption, const WCHAR* captionKey,
                         DWORD type) = 0;
  // (name, system error, null, null) or (name, 0, English text, language key).
  virtual int ReportError(const WCHAR* name, DWORD systemError, const WCHAR* text, const WCHAR* textKey) = 0;
  // A pair with a zero total is left unchanged.
  virtual int SetProgress(ULONGLONG currentDone, ULONGLONG currentTotal, ULONGLONG overallDone,
                          ULONGLONG overallTotal) = 0;
  virtual int SetStatusText(const WCHAR* text) = 0;
  virtual int GetText(const WCHAR* defaultText, const WCHAR* key, WCHAR* out, int capacity) = 0;
  virtual int SetArchiveName(const WCHAR* name) = 0;
  // 0 while the job may run; E_ABORT once broken off.
  virtual HRESULT IsCancelled() = 0;
  virtual DWORD GetOptions() = 0;
  // kind 0/4 extracted item, 1 updated or renamed archive, 2 conversion (source, destination).
  virtual int NotifyResult(const WCHAR* path, const WCHAR* secondPath, int error, int kind) = 0;
  virtual int WaitIfPaused() = 0;
};

struct I_QuzCoreUI2 : IUnknown {
  virtual int SetCompressionSizes(ULONGLONG unpackedSize, ULONGLONG packedSize) = 0;
};

struct I_QuzCoreCompressCallback : IUnknown {
  virtual int GetArchiveFormat() = 0;
  // null or empty: none.
  virtual const WCHAR* GetPassword() = 0;
  // Fills the 2,088-byte scratch record and returns the settings' address.
  virtual const QuzSfxSettings* GetSfxSettings(QuzSfxSettings* scratch) = 0;
  virtual const void* GetSignaturePageData() = 0;
  virtual DWORD GetSignaturePageSize() = 0;
  virtual int GetCompressionLevel() = 0;
  virtual ULONGLONG GetSolidBlockSize() = 0;
  virtual int GetThreadCount() = 0;
  // All bits set: one file.
  virtual ULONGLONG GetVolumeSize() = 0;
};

struct I_QuzCoreModifyArchiveCallback : IUnknown {
  // Folder inside the archive that added items go into; null or empty: the root.
  virtual const WCHAR* GetArchiveFolder() = 0;
};

struct I_QuzCoreExtractCallback : IUnknown {
  virtual int AskOverwrite(const WCHAR* path) = 0;  // an OverwriteAnswer; 0 counts as no
  // S_OK with the password; anything else: none, handed to the module unchanged.
  virtual HRESULT GetPassword(BSTR* out) = 0;
  virtual int ShowSignaturePage(const void* record, DWORD size) = 0;
  virtual int GetFlag3() = 0;
  virtual int IsQuietOpen() = 0;
};

struct I_QuzCoreConvertQuzArchiveCallback : IUnknown {
  virtual HRESULT GetKnownPassword(BSTR* out) = 0;
  virtual HRESULT GetPassword(BSTR* out) = 0;
};

// ---- The engine object -----------------------------------------------------------------------------
// One object per job; the last slot deletes it. Jobs return S_OK, S_FALSE (declined, nothing
// written), kItemsFailed (ran to its end, but items of it failed, each reported), E_FAIL
// (cannot start) or the module's code.
struct IQV_QuzCore {
  // items: itemCount paths 260 characters apart; with option 0x10 itemCount ArchiveItemSource*;
  // with options 0x10 and 0x100 itemCount ArchiveItemSourceRef records.
  virtual HRESULT Compress(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const void* items, DWORD itemCount,
                           const WCHAR* archivePath) = 0;
  virtual HRESULT Update(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const DWORD* keepIndices, DWORD keepCount,
                         const PathItem* addPaths, DWORD addCount, const WCHAR* archivePath, int keepAllExisting) = 0;
  virtual HRESULT Rename(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const DWORD* indices, DWORD count,
                         const WCHAR* oldPrefix, const WCHAR* newPrefix, const WCHAR* archivePath) = 0;
  virtual HRESULT Extract(I_QuzCoreUI* ui, I_QuzCoreExtractCallback* cb, const PathItem* archives,
                          const DWORD* indices, DWORD count, const WCHAR* destination) = 0;
  virtual HRESULT Test(I_QuzCoreUI* ui, I_QuzCoreExtractCallback* cb, const PathItem* archives, const DWORD* indices,
                       DWORD count) = 0;
  virtual HRESULT Convert(I_QuzCoreUI* ui, I_QuzCoreConvertQuzArchiveCallback* cb, const PathItem* sources,
                          DWORD count) = 0;
  virtual void Destroy() = 0;
};

using PFN_GetIQV_QuzCore = IQV_QuzCore* (*)();

}  // namespace NQVEngine
