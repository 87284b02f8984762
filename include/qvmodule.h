// The format-module library's interfaces (namespace NQVModule): the module-side interfaces that
// JXModule's objects implement, and the host callback interfaces that a caller implements and
// hands to a module object through IQVModuleCallback::SetCallback.
//
// Slot order is a contract: slots 0-2 are IUnknown's, the rest follow in declaration order.
// Texts handed back to a module are BSTRs the module frees; error texts handed out are BSTRs the
// caller frees. Paths are NUL-terminated UTF-16.
#pragma once

#include <jxcom.h>

#include <vector>

namespace NQVModule {

using namespace win;
using PROPID = ULONG;

// ---- Library entry and class identifiers ---------------------------------------
// The export of JXModule.dll: a class factory, not the COM method of the same name.
using PFN_QueryInterface = HRESULT (*)(const GUID* classId, void** out);

// {262DF3D1-B0C7-47FE-87DB-97E60645xxxx}: only the last two bytes differ.
constexpr GUID ModuleClassId(uint16_t last) {
  return MakeGuid(0x262DF3D1, 0xB0C7, 0x47FE, 0x87, 0xDB, 0x97, 0xE6, 0x06, 0x45, static_cast<uint8_t>(last >> 8),
                  static_cast<uint8_t>(last & 0xFF));
}
inline constexpr GUID CLSID_QVArchiveQuz = ModuleClassId(0x0000);
inline constexpr GUID CLSID_QVFolder = ModuleClassId(0x0001);
inline constexpr GUID CLSID_QVCDImage = ModuleClassId(0x0002);
inline constexpr GUID CLSID_QVVhdImage = ModuleClassId(0x0003);
inline constexpr GUID CLSID_QVQvtImage = ModuleClassId(0x0004);
inline constexpr GUID CLSID_QVRamDisk = ModuleClassId(0x0005);
inline constexpr GUID CLSID_QVVmdkImage = ModuleClassId(0x0006);
inline constexpr GUID CLSID_QVVdiImage = ModuleClassId(0x0007);
inline constexpr GUID CLSID_QVArchiveWim = ModuleClassId(0x00FC);
inline constexpr GUID CLSID_QVArchiveZip = ModuleClassId(0x00FD);
inline constexpr GUID CLSID_QVArchiveRar = ModuleClassId(0x00FE);
inline constexpr GUID CLSID_QVArchive7z = ModuleClassId(0x00FF);
inline constexpr GUID CLSID_QVMemFolder = ModuleClassId(0x0F00);
inline constexpr GUID CLSID_QVErrorLookup = ModuleClassId(0x0F01);
inline constexpr GUID CLSID_QVMemManager = ModuleClassId(0x0F02);
inline constexpr GUID CLSID_QVQncFile = ModuleClassId(0x1000);
inline constexpr GUID CLSID_QVMemManagerInternal = ModuleClassId(0x1001);
inline constexpr GUID CLSID_QVVolFormatter = ModuleClassId(0x1002);
inline constexpr GUID CLSID_QVPartParser = ModuleClassId(0x1003);

// ---- Records ---------------------------------------------------------------------
// File-system class of a partition: 1 FAT12/FAT32, 4 FAT16, 7 NTFS, kFsClassLinux, 0 other.
inline constexpr ULONG kFsClassLinux = 0x83;
struct PartitionRecord {
  ULONG fsClass;
  ULONG firstSector;
  ULONG sectorCount;
};
static_assert(sizeof(PartitionRecord) == 12);
using PartitionRecordList = std::vector<PartitionRecord>;

// One candidate of the partition choice handed to the host (24 bytes, little-endian).
struct PartitionChoiceEntry {
  ULONG cacheOnly;
  ULONG partitionNumber;
  ULONG fsClass;
  ULONG reserved;
  ULONGLONG sizeBytes;
};
static_assert(sizeof(PartitionChoiceEntry) == 24);
static_assert(offsetof(PartitionChoiceEntry, sizeBytes) == 16);

// ---- Module-side interfaces common to module classes ------------------------------
inline constexpr IID IID_IQVModuleBase =
    MakeGuid(0x61BE291B, 0x2D57, 0x45B6, 0x9F, 0xEC, 0xB3, 0x73, 0xCD, 0x88, 0x7E, 0x10);
struct IQVModuleBase : IUnknown {
  virtual HRESULT Open(const WCHAR* path) = 0;
};

inline constexpr IID IID_IQVModuleCallback =
    MakeGuid(0x88694783, 0x7007, 0x46CA, 0x85, 0xB7, 0xE9, 0x8B, 0xD6, 0xDA, 0x26, 0xCF);
struct IQVModuleCallback : IUnknown {
  virtual HRESULT SetCallback(IUnknown* host) = 0;
};

inline constexpr IID IID_IQVModuleNotify =
    MakeGuid(0x4C26E47B, 0xE567, 0x49E8, 0xA9, 0x64, 0xC8, 0xAF, 0x91, 0x5D, 0x0A, 0xFB);
struct IQVModuleNotify : IUnknown {
  // 0: may be released now; E_ABORT: keep it open.
  virtual HRESULT QueryClose() = 0;
};

// ---- Disk images -------------------------------------------------------------------------
inline constexpr IID IID_IQVModuleDiskImage =
    MakeGuid(0x02D0796C, 0xC347, 0x43CC, 0x9A, 0xA4, 0x0B, 0xD0, 0x28, 0x54, 0x86, 0x85);
struct IQVModuleDiskImage : IUnknown {
  virtual HRESULT Read(ULONGLONG byteOffset, ULONG length, void* buffer, ULONG* done) = 0;
  virtual HRESULT Write(ULONGLONG byteOffset, ULONG length, const void* buffer, ULONG* done) = 0;
};

inline constexpr IID IID_IQVModuleDiskIOControl =
    MakeGuid(0x44EBE6FA, 0x890A, 0x48F7, 0x93, 0x8B, 0xC1, 0x71, 0x98, 0xE4, 0xF1, 0x25);
struct IQVModuleDiskIOControl : IUnknown {
  virtual HRESULT GetLengthInfo(void* out, ULONG size) = 0;
  virtual HRESULT GetDriveGeometry(void* out, ULONG size) = 0;
  virtual HRESULT GetDriveGeometryEx(void* out, ULONG size) = 0;
};

inline constexpr IID IID_IQVModuleArchiveCreate =
    MakeGuid(0x9FCC6125, 0xE7F8, 0x42AD, 0x8B, 0x89, 0xF2, 0x0B, 0x7B, 0x79, 0xEC, 0xA7);
struct IQVModuleArchiveCreate : IUnknown {
  virtual HRESULT CreateImage(const WCHAR* path, ULONG creationDisposition) = 0;
};

inline constexpr IID IID_IQVModuleModifyQVT =
    MakeGuid(0xFAC149E7, 0x9526, 0x43A2, 0xAA, 0xAA, 0x67, 0x9F, 0x2E, 0x4F, 0x3B, 0xA5);
struct IQVModuleModifyQVT : IUnknown {
  virtual HRESULT OpenForModify(const WCHAR* path) = 0;
  virtual HRESULT ChangePassword(const WCHAR* oldPassword, const WCHAR* newPassword) = 0;
};

// ---- Optical images ----------------------------------------------------------------------
inline constexpr IID IID_IQVModuleImage =
    MakeGuid(0x07481541, 0x826A, 0x468F, 0x9E, 0x55, 0x07, 0x42, 0xD2, 0x2C, 0x78, 0x30);
struct IQVModuleImage : IUnknown {
  virtual HRESULT Read(ULONGLONG byteOffset, ULONG length, void* buffer, ULONG* done) = 0;
};

inline constexpr IID IID_IQVModuleCDIOControl =
    MakeGuid(0x14CB0048, 0x8D51, 0x4BC2, 0xA1, 0x03, 0x5E, 0xE4, 0x04, 0x31, 0xA2, 0x6F);
struct IQVModuleCDIOControl : IUnknown {
  virtual HRESULT ReadToc(void* out, ULONG size) = 0;
  virtual HRESULT ReadTocEx(void* buffer, ULONG size, ULONG* written) = 0;
  virtual HRESULT GetLastSession(void* out, ULONG size) = 0;
  virtual HRESULT GetDriveGeometry(void* out, ULONG size) = 0;
  virtual HRESULT GetDriveGeometryEx(void* out, ULONG size) = 0;
  virtual HRESULT GetLengthInfo(void* out, ULONG size) = 0;
  virtual HRESULT ScsiReadToc(void* buffer, ULONG size) = 0;
  virtual HRESULT ScsiReadCd(void* buffer, ULONG size, ULONG* written) = 0;
  virtual HRESULT RawRead(void* buffer, ULONG length, ULONG* bytes) = 0;
};

// ---- Archives and folders ---------------------------------------------------------------
inline constexpr IID IID_IQVModuleReadFile =
    MakeGuid(0x168FEE29, 0x4887, 0x49C8, 0x91, 0xB2, 0x43, 0xC4, 0x02, 0xA0, 0xFA, 0x09);
struct IQVModuleReadFile : IUnknown {
  virtual HRESULT GetPropertyCount(ULONG* count) = 0;
  virtual HRESULT GetPropertyInfo(ULONG index, PROPID* propId) = 0;
  virtual HRESULT GetItemCount(ULONG* count) = 0;
  virtual HRESULT GetItemProperty(ULONG index, PROPID propId, PROPVARIANT* value) = 0;
  // A count of 0xFFFFFFFF means all items.
  virtual HRESULT ExtractItems(const ULONG* indices, ULONG count) = 0;
  virtual HRESULT GetComment(void* buffer, ULONG* size) = 0;
  virtual HRESULT TestItems(const ULONG* indices, ULONG count) = 0;
};

inline constexpr IID IID_IQVModuleReadBuf =
    MakeGuid(0x3A535673, 0x465A, 0x450F, 0xA2, 0xB8, 0x4E, 0x4B, 0x40, 0xE7, 0x58, 0x86);
struct IQVModuleReadBuf : IUnknown {
  virtual HRESULT ReadItemData(ULONG index, void* buffer, ULONGLONG offset, ULONG length, ULONG* read) = 0;
};

inline constexpr IID IID_IQVModuleWriteBuffer =
    MakeGuid(0xF4DEE0EE, 0x0CF3, 0x4EA2, 0x91, 0x45, 0xDF, 0x8C, 0xF0, 0x99, 0xD7, 0x95);
struct IQVModuleWriteBuffer : IUnknown {
  virtual HRESULT WriteItemData(ULONG index, const void* buffer, ULONGLONG offset, ULONG length, ULONG* written) = 0;
  virtual HRESULT SetItemProperty(ULONG index, PROPID propId, const PROPVARIANT* value) = 0;
  virtual HRESULT AddItem(ULONG* newIndex) = 0;
  virtual HRESULT DeleteItem(ULONG index) = 0;
};

inline constexpr IID IID_IQVModuleArchiveFast =
    MakeGuid(0x480528B7, 0x432C, 0x4900, 0xBF, 0xFF, 0xF7, 0x47, 0xF2, 0xE9, 0x6B, 0x90);
struct IQVModuleArchiveFast : IUnknown {
  virtual HRESULT BuildFastIndex() = 0;
};

inline constexpr IID IID_IQVModuleCompressFile =
    MakeGuid(0x29105A2A, 0xA79C, 0x4415, 0xBF, 0x30, 0x64, 0x78, 0x49, 0xF3, 0x1A, 0xDE);
struct IQVModuleCompressFile : IUnknown {
  virtual HRESULT Compress() = 0;
};

inline constexpr IID IID_IQVModuleModifyQUZ =
    MakeGuid(0xB23B4E5A, 0x26E3, 0x4CF7, 0x82, 0x2F, 0xA0, 0x01, 0xA9, 0xFE, 0x86, 0x58);
struct IQVModuleModifyQUZ : IUnknown {
  virtual HRESULT Modify(const WCHAR* path) = 0;
};

inline constexpr IID IID_IQVModuleQuzWriteback =
    MakeGuid(0x4E39B0F5, 0x127E, 0x40A0, 0x87, 0x9A, 0xA2, 0xA4, 0x90, 0x90, 0xBE, 0x8D);
struct IQVModuleQuzWriteback : IUnknown {
  // 0: the write-back thread was started; S_FALSE: nothing to write back.
  virtual HRESULT StartWriteback() = 0;
};

// ---- Service classes -------------------------------------------------------------------
inline constexpr IID IID_IQVModuleErrorLookup =
    MakeGuid(0x1052A8AB, 0x3636, 0x400D, 0x84, 0xFD, 0xF0, 0xD3, 0x4E, 0x83, 0xC4, 0x2A);
struct IQVModuleErrorLookup : IUnknown {
  virtual HRESULT SetLanguage(ULONG languageId) = 0;
  virtual HRESULT GetErrorText(HRESULT code, BSTR* text, BOOL* isWarning) = 0;
};

inline constexpr IID IID_IQVModuleCacheFileClear =
    MakeGuid(0x4D18BB56, 0x2FB8, 0x4B34, 0xAF, 0x5B, 0xFE, 0xB7, 0x71, 0xF8, 0x54, 0x3A);
struct IQVModuleCacheFileClear : IUnknown {
  virtual HRESULT ClearCacheFiles() = 0;
};

// ---- Interfaces used only inside JXModule --------------------------------------------
inline constexpr IID IID_IQVModulePartParser =
    MakeGuid(0xF9372E15, 0x6140, 0x468D, 0xB1, 0x7B, 0xAB, 0xB9, 0x26, 0x54, 0x9C, 0xFC);
struct IQVModulePartParser : IUnknown {
  virtual HRESULT SetResultList(PartitionRecordList* records) = 0;
  virtual HRESULT Parse() = 0;
};

inline constexpr IID IID_IQVModulePartParserCallback =
    MakeGuid(0x0DA031C6, 0x09AC, 0x4C5A, 0x88, 0x5F, 0x3A, 0xE9, 0x1A, 0xF4, 0x67, 0x93);
struct IQVModulePartParserCallback : IUnknown {
  // Raw 512-byte sectors of the whole virtual disk.
  virtual HRESULT ReadSectors(ULONG firstSector, ULONG count, void* buffer) = 0;
  virtual HRESULT ReportError(HRESULT code) = 0;
};

inline constexpr IID IID_IQVModuleMemManager =
    MakeGuid(0x575CFDB1, 0xFBA8, 0x49B9, 0x80, 0x2C, 0x34, 0x69, 0x34, 0xF4, 0x18, 0x82);
struct IQVModuleMemManager : IUnknown {
  virtual HRESULT Write(ULONGLONG offset, ULONG length, const void* data) = 0;
  virtual HRESULT Read(ULONGLONG offset, ULONG length, void* buffer, ULONG context) = 0;
  virtual HRESULT SetSize(ULONGLONG size) = 0;
  virtual HRESULT SetMemoryLimit(ULONGLONG bytes) = 0;
  virtual HRESULT SetUsageCounter(ULONGLONG* counter) = 0;
  virtual HRESULT SetCacheMode(ULONG mode) = 0;
  virtual HRESULT IsEmpty() = 0;
};

inline constexpr IID IID_IQVModuleMemManagerCallback =
    MakeGuid(0x3A8FDB28, 0x9D5B, 0x4634, 0xB4, 0x7A, 0x69, 0x3D, 0x27, 0x4B, 0x79, 0x48);
struct IQVModuleMemManagerCallback : IUnknown {
  // The cache asks its owner for source bytes on a miss.
  virtual HRESULT ReadSource(void* buffer, ULONGLONG offset, ULONG length, ULONG context) = 0;
};

inline constexpr IID IID_IQVModuleNetCacheFile =
    MakeGuid(0x8CD33D36, 0x431D, 0x426E, 0xB6, 0x15, 0x01, 0x23, 0x71, 0x9E, 0xD5, 0xEC);
struct IQVModuleNetCacheFile : IUnknown {
  virtual HRESULT OpenCacheFile(const WCHAR* path) = 0;
  virtual HRESULT SetCallback(IUnknown* host) = 0;
  virtual HRESULT CreateCacheFile(const WCHAR* cacheFilePath, const WCHAR* url, ULONG creationDisposition) = 0;
  virtual HRESULT GetUrl(WCHAR* buffer, ULONG* length) = 0;
  virtual HRESULT GetRemoteSize(ULONGLONG* size) = 0;
  virtual HRESULT ReadCached(ULONGLONG offset, ULONG length, void* buffer, ULONG* read) = 0;
};

inline constexpr IID IID_IQVModuleVolFormatter =
    MakeGuid(0x066559CE, 0xA3ED, 0x4C17, 0xBA, 0x23, 0xE9, 0xE1, 0xCB, 0x93, 0x2D, 0xD2);
struct IQVModuleVolFormatter : IUnknown {
  virtual HRESULT FormatFat32(ULONGLONG size) = 0;
  virtual HRESULT FormatNtfs(ULONGLONG size) = 0;
};

// ---- Host callback interfaces --------------------------------------------------------
inline constexpr IID IID_IQVArchiveBaseCallback =
    MakeGuid(0xEE293EB2, 0x44A8, 0x4650, 0xA7, 0x9B, 0x01, 0x51, 0x06, 0x07, 0xE7, 0xDC);
struct IQVArchiveBaseCallback : IUnknown {
  virtual HRESULT SetTotal(ULONGLONG total) = 0;
  // A non-zero result stops the operation that reported the progress.
  virtual HRESULT SetCompleted(const ULONGLONG* completed) = 0;
  // During the call the thread's error info (GetErrorInfo) may hold a text the module gives
  // beside the code, such as the part of a set that is missing; it is gone after the call.
  virtual HRESULT SetError(HRESULT code) = 0;
};

inline constexpr IID IID_IQVArchivePasswordCallback =
    MakeGuid(0x84BD79F9, 0x9AEE, 0x4253, 0x8F, 0x04, 0x09, 0x74, 0xBB, 0x99, 0x05, 0xBA);
struct IQVArchivePasswordCallback : IUnknown {
  virtual HRESULT GetPassword(IUnknown* source, BSTR* password) = 0;
};

inline constexpr IID IID_IQVArchiveExtractCallback =
    MakeGuid(0x3540EF47, 0x8A4B, 0x417B, 0x9B, 0xCA, 0x98, 0x87, 0x12, 0x2F, 0xA4, 0x8D);
struct IQVArchiveExtractCallback : IUnknown {
  virtual HRESULT PrepareItem(ULONG index, LONG askMode) = 0;
  // (nullptr, bytes, nullptr) reports progress only; a non-zero result stops the extraction.
  virtual HRESULT WriteData(const void* data, ULONG size, ULONG* processed) = 0;
};

inline constexpr IID IID_IQVArchiveOpenCallback =
    MakeGuid(0x2A10CBD5, 0x75DA, 0x461D, 0xB8, 0x66, 0x47, 0x09, 0x9D, 0x2C, 0xC7, 0x6B);
struct IQVArchiveOpenCallback : IUnknown {
  virtual HRESULT SetScannedItems(ULONG count) = 0;
};

// Only its presence is tested: a host that answers it asks for opening for mounting.
inline constexpr IID IID_IQVArchiveFastExtractCallback =
    MakeGuid(0xD706EF45, 0xC70D, 0x4980, 0x94, 0xA8, 0xB8, 0xAC, 0x90, 0xF3, 0xBB, 0x07);
struct IQVArchiveFastExtractCallback : IUnknown {
  virtual HRESULT Reserved() = 0;
};

inline constexpr IID IID_IQVModuleWritebackCallback =
    MakeGuid(0xD648DA33, 0xE593, 0x4C75, 0x87, 0xC2, 0xCA, 0x1C, 0x85, 0x63, 0xA1, 0xBA);
struct IQVModuleWritebackCallback : IUnknown {
  // bytes = 24 x the entry count; *chosen is preset to 0.
  virtual HRESULT SelectPartition(const PartitionChoiceEntry* entries, ULONG bytes, LONG* chosen) = 0;
  // *readOnly is preset to 1; 0 allows writing to the image file.
  virtual HRESULT GetReadOnly(LONG* readOnly) = 0;
  virtual HRESULT WarnReadOnly() = 0;
};

inline constexpr IID IID_IQVArchiveGetVdiFileCallback =
    MakeGuid(0xE176E611, 0x4395, 0x4448, 0xB5, 0x11, 0xEE, 0x01, 0x57, 0xE3, 0xDA, 0x99);
struct IQVArchiveGetVdiFileCallback : IUnknown {
  virtual HRESULT WarnVdiSnapshot() = 0;
  virtual HRESULT GetPrimaryVdiFile(WCHAR* path, LONG chars) = 0;
};

inline constexpr IID IID_IQVArchiveVmdkWarnCallback =
    MakeGuid(0xBD78389C, 0xFBEA, 0x4294, 0x89, 0x31, 0x77, 0xBC, 0xD9, 0x87, 0xA8, 0xB2);
struct IQVArchiveVmdkWarnCallback : IUnknown {
  virtual HRESULT WarnVmdkWrite() = 0;
};

inline constexpr IID IID_IQVArchiveQncCreateCallback =
    MakeGuid(0x90527A23, 0xAE73, 0x4D03, 0x93, 0xC6, 0x79, 0xBB, 0xD3, 0x1D, 0x40, 0x65);
struct IQVArchiveQncCreateCallback : IUnknown {
  virtual HRESULT GetCacheFileName(WCHAR* buffer, LONG chars, LONG* ok) = 0;
};

inline constexpr IID IID_IQVModuleMemCacheCallback =
    MakeGuid(0x3621508F, 0x1DF6, 0x4D26, 0x83, 0xBE, 0xEC, 0xB4, 0xA2, 0x52, 0x65, 0xFA);
struct IQVModuleMemCacheCallback : IUnknown {
  virtual HRESULT GetMemCacheSize(ULONGLONG* bytes) = 0;
};

inline constexpr IID IID_IQVModuleQuzWritebackCallback =
    MakeGuid(0x90E38D10, 0x8B70, 0x438A, 0x8B, 0x1F, 0x1C, 0xE1, 0xB9, 0xBF, 0x3A, 0xA9);
struct IQVModuleQuzWritebackCallback : IUnknown {
  virtual HRESULT AskSaveOnUnmount(IUnknown* source, LONG* save) = 0;
  virtual HRESULT ReportSaveResult(IUnknown* source, LONG type) = 0;
  virtual HRESULT OnFileReplaced(IUnknown* source, const WCHAR* path) = 0;
  virtual HRESULT GetWritebackPassword(IUnknown* source, LONG* defined, BSTR* password) = 0;
  virtual HRESULT BeginWriteback(IUnknown* source, ULONGLONG total) = 0;
  virtual HRESULT SetWritebackProgress(IUnknown* source, ULONGLONG done) = 0;
  virtual HRESULT SetOperationResult(IUnknown* source, LONG result) = 0;
};

// Answered by a host that keeps the changes of a save that cannot reach the archive (a full
// disk, a folder that became read-only, an archive that is gone) for a later start.
inline constexpr IID IID_IQVModuleQuzKeepCallback =
    MakeGuid(0x6B0E52C4, 0x1F7D, 0x4C21, 0x9A, 0x3E, 0x5D, 0x80, 0x27, 0xC1, 0x94, 0x6E);
struct IQVModuleQuzKeepCallback : IUnknown {
  // S_OK with a path where the whole new archive may be made (a new file); S_FALSE: not kept.
  virtual HRESULT GetKeepPath(IUnknown* source, BSTR* path) = 0;
  // The new archive is complete and flushed at path; why is the save's own failure.
  virtual HRESULT OnChangesKept(IUnknown* source, const WCHAR* path, HRESULT why) = 0;
};

inline constexpr IID IID_IQVQvtGenerationCallback =
    MakeGuid(0x9D38DF96, 0xB3D1, 0x4FAC, 0xA7, 0x95, 0x5A, 0xDE, 0xD8, 0x21, 0x53, 0xB2);
struct IQVQvtGenerationCallback : IUnknown {
  // fileSystem: 1 FAT32, 7 NTFS, anything else none.
  virtual HRESULT GetQvtParameters(ULONGLONG* sizeBytes, ULONG* fileSystem) = 0;
};

inline constexpr IID IID_IQVArchiveQuzModifyCallback =
    MakeGuid(0xE19C4BF8, 0x7DAB, 0x44F7, 0x83, 0x6B, 0xF7, 0xD8, 0x39, 0x25, 0x05, 0xC8);
struct IQVArchiveQuzModifyCallback : IUnknown {
  virtual HRESULT GetModifyOptions(LONG currentA, LONG currentB, LONG* newA, LONG* newB) = 0;
  // The present block (comment or signature page) and the new one by address: slot 3's 32-bit
  // values cannot carry an address here. The new block stays readable until Modify returns;
  // an empty one removes the block, S_FALSE leaves the file as it is.
  virtual HRESULT GetModifyData(const void* current, ULONG currentSize, const void** replacement,
                                ULONG* replacementSize) = 0;
};

// ---- Compress callbacks ------------------------------------------------------------------
struct IQVArchiveCompressInFileStream : IUnknown {
  virtual HRESULT Read(void* data, ULONG size, ULONG* processed) = 0;
  virtual HRESULT Seek(LONGLONG offset, ULONG origin, ULONGLONG* newPosition) = 0;
};

struct IQVArchiveCompressOutFileStream : IUnknown {
  virtual HRESULT Write(const void* data, ULONG size, ULONG* processed) = 0;
  virtual HRESULT Seek(LONGLONG offset, ULONG origin, ULONGLONG* newPosition) = 0;
  virtual HRESULT SetSize(ULONGLONG size) = 0;
};

inline constexpr IID IID_IQVArchiveCompressFileCallback =
    MakeGuid(0x0D06CBDA, 0xD1DD, 0x4D05, 0x90, 0xFE, 0x83, 0xB0, 0x9E, 0xA4, 0x0D, 0xF0);
struct IQVArchiveCompressFileCallback : IUnknown {
  virtual HRESULT GetItemCount(ULONG* count) = 0;
  virtual HRESULT GetPassword(LONG* defined, LONG* encryptHeaders, BSTR* password) = 0;
  virtual HRESULT GetItemProperty(ULONG index, PROPID propId, PROPVARIANT* value) = 0;
  virtual HRESULT GetItemStream(ULONG index, ULONG* attributes, IQVArchiveCompressInFileStream** stream) = 0;
  virtual HRESULT GetVolumeStream(ULONG index, IQVArchiveCompressOutFileStream** stream) = 0;
};

inline constexpr IID IID_IQVModuleCompressFileInfo =
    MakeGuid(0xBAA1C123, 0x5C05, 0x4A66, 0xBC, 0x6D, 0x79, 0x44, 0xE5, 0x7A, 0x58, 0x21);
struct IQVModuleCompressFileInfo : IUnknown {
  virtual HRESULT GetUpdateItemInfo(ULONG index, LONG* newData, LONG* newProps, ULONG* indexInArchive) = 0;
};

inline constexpr IID IID_IQVArchiveCompressCommentCallback =
    MakeGuid(0x42D159F2, 0xA96E, 0x432F, 0xA0, 0x24, 0x3A, 0x0C, 0x82, 0x96, 0xC7, 0x52);
struct IQVArchiveCompressCommentCallback : IUnknown {
  virtual HRESULT GetComment(void* buffer, ULONG* size) = 0;
};

inline constexpr IID IID_IQVArchiveCompressVolumeCallback =
    MakeGuid(0xBBED667E, 0x0591, 0x4345, 0x89, 0xCE, 0xB2, 0xA2, 0x98, 0xCC, 0xB6, 0xA6);
struct IQVArchiveCompressVolumeCallback : IUnknown {
  virtual HRESULT GetVolumeSize(ULONG index, ULONGLONG* size) = 0;
  // Relayed unchanged from the format library's update request.
  virtual HRESULT GetVolumeValue(LONG* value) = 0;
};

inline constexpr IID IID_IQVArchiveCreateISOCallback =
    MakeGuid(0xF3B0DC15, 0x64C7, 0x44AD, 0xA0, 0xFC, 0xE3, 0xB3, 0xC1, 0xF7, 0x58, 0x74);
struct IQVArchiveCreateISOCallback : IUnknown {
  virtual HRESULT GetVolumeLabel(WCHAR* label, ULONG capacity) = 0;
  virtual HRESULT GetSourceDrive(WCHAR* letter) = 0;
  virtual HRESULT GetReadSpeed(ULONG* speed) = 0;
};

inline constexpr IID IID_IQVArchiveCompressPropertyCallback =
    MakeGuid(0x4FBA124C, 0x8C62, 0x48F0, 0xB3, 0x64, 0x6F, 0xA0, 0xFD, 0xC2, 0x0C, 0xCE);
struct IQVArchiveCompressPropertyCallback : IUnknown {
  virtual HRESULT GetLevel(ULONG* level) = 0;
  virtual HRESULT GetSolidBlockSize(ULONGLONG* size) = 0;
  virtual HRESULT GetThreadCount(ULONG* count) = 0;
};

inline constexpr IID IID_IQVArchiveCompressOtherCallback =
    MakeGuid(0x623D380B, 0x1F24, 0x4967, 0xA3, 0x30, 0x8E, 0x86, 0x39, 0x20, 0x44, 0xDE);
struct IQVArchiveCompressOtherCallback : IUnknown {
  // Relayed unchanged to the format library's update request.
  virtual LONG GetOtherValue() = 0;
};

inline constexpr IID IID_IQVArchiveCompressInfoCallback =
    MakeGuid(0x19C0749B, 0xAEFF, 0x4B9A, 0xA2, 0xA8, 0xF7, 0xD0, 0xB4, 0x8F, 0x01, 0xBA);
struct IQVArchiveCompressInfoCallback : IUnknown {
  virtual HRESULT SetRatioInfo(ULONGLONG inSize, ULONGLONG outSize) = 0;
};

}  // namespace NQVModule
