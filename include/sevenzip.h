// The published interfaces of the 7-Zip format library, declared with the system's types:
// the one IUnknown, BSTR in UTF-16, the layer's PROPVARIANT, '\' in item paths.
// Identifiers are {23170F69-40C1-278A-0000-00gg00xx0000}; slot order is the contract.
#pragma once

#include <jxcom.h>

namespace sevenzip {

using win::BSTR;
using win::GUID;
using win::HRESULT;
using win::IUnknown;
using win::PROPVARIANT;
using win::REFIID;
using win::VARTYPE;
using PROPID = uint32_t;

// Puts group in byte 3 and id in byte 5 of the last eight bytes and leaves the rest zero; for
// example, MakeIid(0x06, 0x60) yields {23170F69-40C1-278A-0000-000600600000}, which is
// IID_IInArchive below.
constexpr GUID MakeIid(uint8_t group, uint8_t id) {
  return GUID{0x23170F69, 0x40C1, 0x278A, {0x00, 0x00, 0x00, group, 0x00, id, 0x00, 0x00}};
}
// Handler class ids are {23170F69-40C1-278A-1000-000110xx0000}.
constexpr GUID MakeHandlerClsid(uint8_t id) {
  // Only byte 5 of the last eight varies; for example, MakeHandlerClsid(0x07) yields
  // {23170F69-40C1-278A-1000-000110070000}. Pass the result as the class id of Func_CreateObject.
  return GUID{0x23170F69, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, id, 0x00, 0x00}};
}

// ---- progress and streams --------------------------------------------------------------
struct IProgress : IUnknown {
  // Slots 3 and 4 here. IArchiveExtractCallback and IArchiveUpdateCallback inherit them, so both
  // keep these two slots first.
  virtual HRESULT SetTotal(uint64_t total) = 0;
  // The completed amount is passed by pointer, unlike the total in SetTotal.
  virtual HRESULT SetCompleted(const uint64_t* completed) = 0;
};
struct ISequentialInStream : IUnknown {
  // *processed reports how many of the size bytes were actually read.
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* processed) = 0;
};
struct ISequentialOutStream : IUnknown {
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processed) = 0;
};
// These are the origins that both Seek methods take, with values 0, 1 and 2.
enum : uint32_t { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
// Derives from ISequentialInStream, so Read stays at slot 3 and Seek takes slot 4; the base must
// not gain members.
struct IInStream : ISequentialInStream {
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;
};
// Write is slot 3, Seek slot 4 and SetSize slot 5.
struct IOutStream : ISequentialOutStream {
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
};
struct IStreamGetSize : IUnknown {
  virtual HRESULT GetSize(uint64_t* size) = 0;
};

// ---- codecs -------------------------------------------------------------------------------
struct ICompressProgressInfo : IUnknown {
  virtual HRESULT SetRatioInfo(const uint64_t* inSize, const uint64_t* outSize) = 0;
};
struct ICompressCoder : IUnknown {
  // The sizes are pointers, and progress receives its reports through SetRatioInfo.
  virtual HRESULT Code(ISequentialInStream* in, ISequentialOutStream* out, const uint64_t* inSize,
                       const uint64_t* outSize, ICompressProgressInfo* progress) = 0;
};
struct ICompressCodecsInfo : IUnknown {
  virtual HRESULT GetNumMethods(uint32_t* count) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) = 0;
  // The index counts from 0 up to the count from GetNumMethods; iid names the interface the new
  // coder is asked for.
  virtual HRESULT CreateDecoder(uint32_t index, const GUID* iid, void** coder) = 0;
  virtual HRESULT CreateEncoder(uint32_t index, const GUID* iid, void** coder) = 0;
};
struct ISetCompressCodecsInfo : IUnknown {
  virtual HRESULT SetCompressCodecsInfo(ICompressCodecsInfo* info) = 0;
};

// ---- passwords ---------------------------------------------------------------------------
struct ICryptoGetTextPassword : IUnknown {
  virtual HRESULT CryptoGetTextPassword(BSTR* password) = 0;
};
struct ICryptoGetTextPassword2 : IUnknown {
  virtual HRESULT CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) = 0;
};

// ---- archives ------------------------------------------------------------------------------
struct ISetProperties : IUnknown {
  // names and values are parallel arrays of count entries each.
  virtual HRESULT SetProperties(const char16_t* const* names, const PROPVARIANT* values, uint32_t count) = 0;
};
struct IArchiveOpenCallback : IUnknown {
  virtual HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) = 0;
  virtual HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) = 0;
};
// Derives from IProgress, so SetTotal and SetCompleted take slots 3 and 4 and GetStream starts at
// slot 5.
struct IArchiveExtractCallback : IProgress {
  // askExtractMode takes one of the extract::AskMode values.
  virtual HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t askExtractMode) = 0;
  virtual HRESULT PrepareOperation(int32_t askExtractMode) = 0;
  // result takes one of the extract::OperationResult values.
  virtual HRESULT SetOperationResult(int32_t result) = 0;
};
struct IArchiveOpenVolumeCallback : IUnknown {
  virtual HRESULT GetProperty(PROPID propId, PROPVARIANT* value) = 0;
  // Hands back a stream for another file, named by name.
  virtual HRESULT GetStream(const char16_t* name, IInStream** stream) = 0;
};
struct IInArchiveGetStream : IUnknown {
  virtual HRESULT GetStream(uint32_t index, ISequentialInStream** stream) = 0;
};
struct IArchiveOpenSetSubArchiveName : IUnknown {
  virtual HRESULT SetSubArchiveName(const char16_t* name) = 0;
};
// Ten methods in slots 3 to 12; Open is slot 3 and GetArchivePropertyInfo slot 12.
struct IInArchive : IUnknown {
  virtual HRESULT Open(IInStream* stream, const uint64_t* maxCheckStartPosition, IArchiveOpenCallback* callback) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT GetNumberOfItems(uint32_t* count) = 0;
  // propId is one of the kpid numbers.
  virtual HRESULT GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) = 0;
  // indices holds count item numbers; a non-zero testMode is passed to the callback's calls.
  virtual HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode,
                          IArchiveExtractCallback* callback) = 0;
  virtual HRESULT GetArchiveProperty(PROPID propId, PROPVARIANT* value) = 0;
  virtual HRESULT GetNumberOfProperties(uint32_t* count) = 0;
  virtual HRESULT GetPropertyInfo(uint32_t index, BSTR* name, PROPID* propId, VARTYPE* type) = 0;
  virtual HRESULT GetNumberOfArchiveProperties(uint32_t* count) = 0;
  virtual HRESULT GetArchivePropertyInfo(uint32_t index, BSTR* name, PROPID* propId, VARTYPE* type) = 0;
};
// Also inherits IProgress's two slots ahead of its own four.
struct IArchiveUpdateCallback : IProgress {
  virtual HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProperties,
                                    uint32_t* indexInArchive) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) = 0;
  virtual HRESULT GetStream(uint32_t index, ISequentialInStream** stream) = 0;
  // result takes an update::OperationResult value.
  virtual HRESULT SetOperationResult(int32_t result) = 0;
};
// Extends IArchiveUpdateCallback, so GetVolumeSize follows the base's SetOperationResult in the
// slot order.
struct IArchiveUpdateCallback2 : IArchiveUpdateCallback {
  virtual HRESULT GetVolumeSize(uint32_t index, uint64_t* size) = 0;
  virtual HRESULT GetVolumeStream(uint32_t index, ISequentialOutStream** stream) = 0;
};
struct IOutArchive : IUnknown {
  // The handler pulls each of the count items through callback and writes the new archive to out.
  virtual HRESULT UpdateItems(ISequentialOutStream* out, uint32_t count, IArchiveUpdateCallback* callback) = 0;
  virtual HRESULT GetFileTimeType(uint32_t* type) = 0;
};

// Each identifier pairs a group byte with an id byte through MakeIid: 0x03 for streams, 0x04 for
// codecs, 0x05 for passwords and 0x06 for archives.
inline constexpr GUID IID_IProgress = MakeIid(0x00, 0x05);
inline constexpr GUID IID_ISequentialInStream = MakeIid(0x03, 0x01);
inline constexpr GUID IID_ISequentialOutStream = MakeIid(0x03, 0x02);
inline constexpr GUID IID_IInStream = MakeIid(0x03, 0x03);
inline constexpr GUID IID_IOutStream = MakeIid(0x03, 0x04);
inline constexpr GUID IID_IStreamGetSize = MakeIid(0x03, 0x06);
inline constexpr GUID IID_ICompressProgressInfo = MakeIid(0x04, 0x04);
inline constexpr GUID IID_ICompressCoder = MakeIid(0x04, 0x05);
inline constexpr GUID IID_ICompressCodecsInfo = MakeIid(0x04, 0x60);
inline constexpr GUID IID_ISetCompressCodecsInfo = MakeIid(0x04, 0x61);
inline constexpr GUID IID_ICryptoGetTextPassword = MakeIid(0x05, 0x10);
inline constexpr GUID IID_ICryptoGetTextPassword2 = MakeIid(0x05, 0x11);
inline constexpr GUID IID_ISetProperties = MakeIid(0x06, 0x03);
inline constexpr GUID IID_IArchiveOpenCallback = MakeIid(0x06, 0x10);
inline constexpr GUID IID_IArchiveExtractCallback = MakeIid(0x06, 0x20);
inline constexpr GUID IID_IArchiveOpenVolumeCallback = MakeIid(0x06, 0x30);
inline constexpr GUID IID_IInArchiveGetStream = MakeIid(0x06, 0x40);
inline constexpr GUID IID_IArchiveOpenSetSubArchiveName = MakeIid(0x06, 0x50);
inline constexpr GUID IID_IInArchive = MakeIid(0x06, 0x60);
inline constexpr GUID IID_IArchiveUpdateCallback = MakeIid(0x06, 0x80);
// 0x82 sits beside IArchiveUpdateCallback's 0x80, in the same group.
inline constexpr GUID IID_IArchiveUpdateCallback2 = MakeIid(0x06, 0x82);
inline constexpr GUID IID_IOutArchive = MakeIid(0x06, 0xA0);

// ---- property numbers ------------------------------------------------------------------------
namespace kpid {
// These numbers are part of the format library's protocol and must keep their exact values; the
// list jumps from 56 to 63, from 64 to 71 and from 74 to 90.
enum : PROPID {
  NoProperty = 0, MainSubfile = 1, HandlerItemIndex = 2, Path = 3, Name = 4, Extension = 5, IsDir = 6,
  Size = 7, PackSize = 8, Attrib = 9, CTime = 10, ATime = 11, MTime = 12, Solid = 13, Commented = 14,
  Encrypted = 15, SplitBefore = 16, SplitAfter = 17, DictionarySize = 18, CRC = 19, Type = 20, IsAnti = 21,
  Method = 22, HostOS = 23, FileSystem = 24, User = 25, Group = 26, Block = 27, Comment = 28, Position = 29,
  Prefix = 30, NumSubDirs = 31, NumSubFiles = 32, UnpackVer = 33, Volume = 34, IsVolume = 35, Offset = 36,
  Links = 37, NumBlocks = 38, NumVolumes = 39, TimeType = 40, Bit64 = 41, BigEndian = 42, Cpu = 43,
  PhySize = 44, HeadersSize = 45, Checksum = 46, Characts = 47, Va = 48, Id = 49, ShortName = 50,
  CreatorApp = 51, SectorSize = 52, PosixAttrib = 53, SymLink = 54, Error = 55, TotalSize = 56,
  IsAltStream = 63, IsAux = 64, ErrorFlags = 71, WarningFlags = 72, Warning = 73, NumStreams = 74,
  HardLink = 90, INode = 91,
  // 0x9000 and up lie well above the shared numbers, so handler-specific properties cannot collide
  // with them.
  QuzChunkSize = 0x9000,  // the Quz handler's own: VT_UI8
  DataSha1 = 0x9001,      // the mounted WIM handler's own: the SHA-1 the image keeps of the item's data, VT_BSTR (hex; several, space-separated, when it may be any of them)
};
}  // namespace kpid

// Handler (format) properties of GetHandlerProperty2.
namespace handler_prop {
// Pass these as propId to Func_GetHandlerProperty2, with the index of the format.
enum : PROPID {
  Name = 0, ClassID = 1, Extension = 2, AddExtension = 3, Update = 4, KeepName = 5, Signature = 6,
  MultiSignature = 7, SignatureOffset = 8, AltStreams = 9, NtSecure = 10, Flags = 11, TimeFlags = 12,
};
}
// Method (codec) properties of GetMethodProperty.
namespace method_prop {
// Pass these as propId to Func_GetMethodProperty, with the index of the method.
enum : PROPID {
  ID = 0, Name = 1, Decoder = 2, Encoder = 3, PackStreams = 4, UnpackStreams = 5, Description = 6,
  DecoderIsAssigned = 7, EncoderIsAssigned = 8, DigestSize = 9,
};
}
// Flags of handler_prop::Flags.
namespace arc_flags {
// One bit per flag, OR-ed together; for example, KeepName | AltStreams is 3.
enum : uint32_t {
  KeepName = 1 << 0, AltStreams = 1 << 1, NtSecure = 1 << 2, FindSignature = 1 << 3, MultiSignature = 1 << 4,
  UseGlobalOffset = 1 << 5, StartOpen = 1 << 6, PureStartOpen = 1 << 7, BackwardOpen = 1 << 8,
  PreArc = 1 << 9, SymLinks = 1 << 10, HardLinks = 1 << 11, ByExtOnlyOpen = 1 << 12,
};
}

// Archive-level state of kpid::ErrorFlags and kpid::WarningFlags.
namespace arc_error {
// One bit per condition, so several can be reported at once; for example, HeadersError | CrcError
// is 0x402.
enum : uint32_t {
  IsNotArc = 1 << 0, HeadersError = 1 << 1, EncryptedHeadersError = 1 << 2, UnavailableStart = 1 << 3,
  UnconfirmedStart = 1 << 4, UnexpectedEnd = 1 << 5, DataAfterEnd = 1 << 6, UnsupportedMethod = 1 << 7,
  UnsupportedFeature = 1 << 8, DataError = 1 << 9, CrcError = 1 << 10,
};
}  // namespace arc_error

// Extract modes and results.
namespace extract {
// The askExtractMode given to GetStream and PrepareOperation.
enum AskMode : int32_t { kExtract = 0, kTest = 1, kSkip = 2 };
// Reported for each item through SetOperationResult; kOK is 0.
enum OperationResult : int32_t {
  kOK = 0, kUnsupportedMethod = 1, kDataError = 2, kCRCError = 3, kUnavailable = 4, kUnexpectedEnd = 5,
  kDataAfterEnd = 6, kIsNotArc = 7, kHeadersError = 8, kWrongPassword = 9,
};
}  // namespace extract
namespace update {
// The only two results of IArchiveUpdateCallback::SetOperationResult.
enum OperationResult : int32_t { kOK = 0, kError = 1 };
}

// ---- the library's exports ------------------------------------------------------------------------
using Func_GetNumberOfFormats = HRESULT (*)(uint32_t* count);
using Func_GetHandlerProperty2 = HRESULT (*)(uint32_t formatIndex, PROPID propId, PROPVARIANT* value);
using Func_GetHandlerProperty = HRESULT (*)(PROPID propId, PROPVARIANT* value);
using Func_GetNumberOfMethods = HRESULT (*)(uint32_t* count);
using Func_GetMethodProperty = HRESULT (*)(uint32_t index, PROPID propId, PROPVARIANT* value);
using Func_CreateObject = HRESULT (*)(const GUID* clsid, const GUID* iid, void** object);

}  // namespace sevenzip
