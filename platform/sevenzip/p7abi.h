// The same protocol as Debian's library sees it: 4-byte wchar_t strings holding UTF-16 code
// units, BSTRs that only its own allocator may make and free, '/' in paths, an IUnknown
// without virtual destructor, a 16-byte PROPVARIANT. Only the adapters use these types.
#pragma once

#include <sevenzip.h>

namespace p7 {

using sevenzip::GUID;
using sevenzip::HRESULT;
using PROPID = uint32_t;
using VARTYPE = uint16_t;
using BSTR = wchar_t*;

// A tagged union in which vt says which one member of the anonymous union holds the value. Code
// that reads a member without checking vt first reads bytes laid down for another type.
struct PROPVARIANT {
  VARTYPE vt;
  // The three reserved 16-bit fields bring the union to offset 8. That offset, added to the 8-byte
  // union, gives the 16 bytes that the static_assert below requires.
  uint16_t wReserved1, wReserved2, wReserved3;
  union {
    int16_t iVal;
    uint16_t uiVal;
    int32_t lVal;
    uint32_t ulVal;
    int64_t hVal;
    uint64_t uhVal;
    int16_t boolVal;
    // scode reuses the shared HRESULT type, so an error code travels in the same 8-byte slot as
    // the numeric members.
    HRESULT scode;
    struct {
      // The two 32-bit halves of a FILETIME, low half first, so the 64-bit count is dwLowDateTime
      // | (uint64_t)dwHighDateTime << 32.
      uint32_t dwLowDateTime, dwHighDateTime;
    } filetime;
    BSTR bstrVal;
  };
};
// These checks turn a layout mismatch into a build failure. Without them, values passed to and
// from the library would be read at the wrong offsets, or strings at the wrong unit width, with no
// error at run time.
static_assert(sizeof(PROPVARIANT) == 16);
static_assert(sizeof(wchar_t) == 4);

// The order in which methods are declared here and in every derived struct fixes their vtable
// slots. Reordering, inserting or removing a method shifts every later slot, and calls through the
// library's objects would land in the wrong function.
struct IUnknown {
  virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};

// SetTotal and SetCompleted take the two slots right after Release. IArchiveExtractCallback and
// IArchiveUpdateCallback inherit them, so their own methods start after these two.
struct IProgress : IUnknown {
  virtual HRESULT SetTotal(uint64_t total) = 0;
  virtual HRESULT SetCompleted(const uint64_t* completed) = 0;
};
struct ISequentialInStream : IUnknown {
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* processed) = 0;
};
struct ISequentialOutStream : IUnknown {
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processed) = 0;
};
struct IInStream : ISequentialInStream {
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;
};
struct IOutStream : ISequentialOutStream {
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
};
struct IStreamGetSize : IUnknown {
  virtual HRESULT GetSize(uint64_t* size) = 0;
};
struct ICompressProgressInfo : IUnknown {
  virtual HRESULT SetRatioInfo(const uint64_t* inSize, const uint64_t* outSize) = 0;
};
struct ICompressCoder : IUnknown {
  virtual HRESULT Code(ISequentialInStream* in, ISequentialOutStream* out, const uint64_t* inSize,
                       const uint64_t* outSize, ICompressProgressInfo* progress) = 0;
};
struct ICompressCodecsInfo : IUnknown {
  virtual HRESULT GetNumMethods(uint32_t* count) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) = 0;
  virtual HRESULT CreateDecoder(uint32_t index, const GUID* iid, void** coder) = 0;
  virtual HRESULT CreateEncoder(uint32_t index, const GUID* iid, void** coder) = 0;
};
struct ISetCompressCodecsInfo : IUnknown {
  virtual HRESULT SetCompressCodecsInfo(ICompressCodecsInfo* info) = 0;
};
struct ICryptoGetTextPassword : IUnknown {
  virtual HRESULT CryptoGetTextPassword(BSTR* password) = 0;
};
struct ICryptoGetTextPassword2 : IUnknown {
  virtual HRESULT CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) = 0;
};
struct ISetProperties : IUnknown {
  // names and values are parallel arrays of count entries: names[i] is the option whose value is
  // values[i].
  virtual HRESULT SetProperties(const wchar_t* const* names, const PROPVARIANT* values, uint32_t count) = 0;
};
struct IArchiveOpenCallback : IUnknown {
  virtual HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) = 0;
  virtual HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) = 0;
};
// GetStream, PrepareOperation and SetOperationResult follow IProgress's two methods in the vtable,
// in that order.
struct IArchiveExtractCallback : IProgress {
  virtual HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t askExtractMode) = 0;
  virtual HRESULT PrepareOperation(int32_t askExtractMode) = 0;
  virtual HRESULT SetOperationResult(int32_t result) = 0;
};
struct IArchiveOpenVolumeCallback : IUnknown {
  virtual HRESULT GetProperty(PROPID propId, PROPVARIANT* value) = 0;
  virtual HRESULT GetStream(const wchar_t* name, IInStream** stream) = 0;
};
struct IInArchiveGetStream : IUnknown {
  virtual HRESULT GetStream(uint32_t index, ISequentialInStream** stream) = 0;
};
struct IArchiveOpenSetSubArchiveName : IUnknown {
  virtual HRESULT SetSubArchiveName(const wchar_t* name) = 0;
};
struct IInArchive : IUnknown {
  virtual HRESULT Open(IInStream* stream, const uint64_t* maxCheckStartPosition, IArchiveOpenCallback* callback) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT GetNumberOfItems(uint32_t* count) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) = 0;
  virtual HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode,
                          IArchiveExtractCallback* callback) = 0;
  virtual HRESULT GetArchiveProperty(PROPID propId, PROPVARIANT* value) = 0;
  virtual HRESULT GetNumberOfProperties(uint32_t* count) = 0;
  virtual HRESULT GetPropertyInfo(uint32_t index, BSTR* name, PROPID* propId, VARTYPE* type) = 0;
  virtual HRESULT GetNumberOfArchiveProperties(uint32_t* count) = 0;
  virtual HRESULT GetArchivePropertyInfo(uint32_t index, BSTR* name, PROPID* propId, VARTYPE* type) = 0;
};
struct IArchiveUpdateCallback : IProgress {
  virtual HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProperties,
                                    uint32_t* indexInArchive) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) = 0;
  virtual HRESULT GetStream(uint32_t index, ISequentialInStream** stream) = 0;
  virtual HRESULT SetOperationResult(int32_t result) = 0;
};
// The two volume methods take the slots after SetOperationResult. An object that exposes this
// interface can therefore also be used wherever the base update callback is expected.
struct IArchiveUpdateCallback2 : IArchiveUpdateCallback {
  virtual HRESULT GetVolumeSize(uint32_t index, uint64_t* size) = 0;
  virtual HRESULT GetVolumeStream(uint32_t index, ISequentialOutStream** stream) = 0;
};
struct IOutArchive : IUnknown {
  virtual HRESULT UpdateItems(ISequentialOutStream* out, uint32_t count, IArchiveUpdateCallback* callback) = 0;
  virtual HRESULT GetFileTimeType(uint32_t* type) = 0;
};

// The exports of Debian's library and its BSTR allocator.
struct Library {
  HRESULT (*GetNumberOfFormats)(uint32_t*);
  HRESULT (*GetHandlerProperty2)(uint32_t, PROPID, PROPVARIANT*);
  HRESULT (*GetNumberOfMethods)(uint32_t*);
  HRESULT (*GetMethodProperty)(uint32_t, PROPID, PROPVARIANT*);
  // Takes two GUID pointers and returns the object through the void** argument, whose interface
  // slots follow the declarations above.
  HRESULT (*CreateObject)(const GUID*, const GUID*, void**);
  BSTR (*SysAllocStringLen)(const wchar_t*, uint32_t);
  BSTR (*SysAllocStringByteLen)(const char*, uint32_t);
  void (*SysFreeString)(BSTR);
  uint32_t (*SysStringByteLen)(BSTR);
};

// Loads Debian's library once; null when it is missing or lacks an entry.
const Library* Debian();

}  // namespace p7
