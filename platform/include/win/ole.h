// OLE data transfer: data objects, drag sources and drop targets, storage media, the task
// allocator and the shell's string-return record. Declared with Windows' slot order and
// identifiers, so objects written against them keep their contracts.
//
// OleInitialize counts per thread (S_OK the first time, S_FALSE after); RegisterDragDrop and
// DoDragDrop live in the window layer (libjxui), where Qt's drag and drop carries them:
// CF_HDROP travels as text/uri-list, rendered when the target asks for it. The shell's
// drag-image helper has no counterpart here: no class creates it.
#pragma once

#include <jxcom.h>
#include <win/types.h>

namespace win {

using CLIPFORMAT = WORD;
constexpr CLIPFORMAT CF_TEXT = 1;
constexpr CLIPFORMAT CF_HDROP = 15;

// ---- Storage media -----------------------------------------------------------------------
struct DVTARGETDEVICE;  // never built here: a format with one is refused
struct IStream;         // IUnknown-derived; only released through STGMEDIUM
struct IStorage;
struct IAdviseSink;
struct IEnumSTATDATA;

constexpr DWORD DVASPECT_CONTENT = 1;
constexpr DWORD DVASPECT_THUMBNAIL = 2;
constexpr DWORD DVASPECT_ICON = 4;
constexpr DWORD DVASPECT_DOCPRINT = 8;

constexpr DWORD TYMED_NULL = 0;
constexpr DWORD TYMED_HGLOBAL = 1;
constexpr DWORD TYMED_FILE = 2;
constexpr DWORD TYMED_ISTREAM = 4;
constexpr DWORD TYMED_ISTORAGE = 8;
constexpr DWORD TYMED_GDI = 16;
constexpr DWORD TYMED_MFPICT = 32;
constexpr DWORD TYMED_ENHMF = 64;

struct FORMATETC {
  CLIPFORMAT cfFormat;
  DVTARGETDEVICE* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};

struct STGMEDIUM {
  DWORD tymed;
  union {
    void* hBitmap;
    void* hMetaFilePict;
    void* hEnhMetaFile;
    HGLOBAL hGlobal;
    WCHAR* lpszFileName;
    IStream* pstm;
    IStorage* pstg;
  };
  IUnknown* pUnkForRelease;
};

// Frees what the medium holds: with pUnkForRelease set, only that object is released; else an
// HGLOBAL is freed, a file name freed with CoTaskMemFree, a stream or storage released. The
// medium is left as TYMED_NULL.
void ReleaseStgMedium(STGMEDIUM* medium);

// ---- Status codes ------------------------------------------------------------------------
constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = static_cast<HRESULT>(0x80040003);
constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064);
constexpr HRESULT DV_E_DVTARGETDEVICE = static_cast<HRESULT>(0x80040065);
constexpr HRESULT DV_E_TYMED = static_cast<HRESULT>(0x80040069);
constexpr HRESULT DV_E_LINDEX = static_cast<HRESULT>(0x80040068);
constexpr HRESULT DV_E_DVASPECT = static_cast<HRESULT>(0x8004006B);
constexpr HRESULT DATA_S_SAMEFORMATETC = static_cast<HRESULT>(0x00040130);
constexpr HRESULT DRAGDROP_S_DROP = static_cast<HRESULT>(0x00040100);
constexpr HRESULT DRAGDROP_S_CANCEL = static_cast<HRESULT>(0x00040101);
constexpr HRESULT DRAGDROP_S_USEDEFAULTCURSORS = static_cast<HRESULT>(0x00040102);
constexpr HRESULT DRAGDROP_E_NOTREGISTERED = static_cast<HRESULT>(0x80040100);
constexpr HRESULT DRAGDROP_E_ALREADYREGISTERED = static_cast<HRESULT>(0x80040101);
constexpr HRESULT DRAGDROP_E_INVALIDHWND = static_cast<HRESULT>(0x80040102);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);

constexpr DWORD DROPEFFECT_NONE = 0;
constexpr DWORD DROPEFFECT_COPY = 1;
constexpr DWORD DROPEFFECT_MOVE = 2;
constexpr DWORD DROPEFFECT_LINK = 4;
constexpr DWORD DROPEFFECT_SCROLL = 0x80000000u;

// Key state words of drag and drop.
constexpr DWORD MK_LBUTTON = 0x0001;
constexpr DWORD MK_RBUTTON = 0x0002;
constexpr DWORD MK_SHIFT = 0x0004;
constexpr DWORD MK_CONTROL = 0x0008;
constexpr DWORD MK_MBUTTON = 0x0010;
constexpr DWORD MK_ALT = 0x0020;

constexpr DWORD DATADIR_GET = 1;
constexpr DWORD DATADIR_SET = 2;

struct POINTL {
  LONG x;
  LONG y;
};

// ---- Interfaces --------------------------------------------------------------------------
inline constexpr IID IID_IEnumFORMATETC = MakeGuid(0x00000103, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IDataObject = MakeGuid(0x0000010E, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IDropSource = MakeGuid(0x00000121, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IDropTarget = MakeGuid(0x00000122, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IMalloc = MakeGuid(0x00000002, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
// The shell's drag-image helper; no class serves it here.
inline constexpr CLSID CLSID_DragDropHelper =
    MakeGuid(0x4657278A, 0x411B, 0x11D2, 0x83, 0x9A, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0xD0);
inline constexpr IID IID_IDropTargetHelper =
    MakeGuid(0x4657278B, 0x411B, 0x11D2, 0x83, 0x9A, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0xD0);

struct IEnumFORMATETC : IUnknown {
  // S_OK when all `count` were returned, S_FALSE when fewer.
  virtual HRESULT Next(ULONG count, FORMATETC* out, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumFORMATETC** out) = 0;
};

struct IDataObject : IUnknown {
  virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT QueryGetData(FORMATETC* format) = 0;
  virtual HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
  virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
  virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) = 0;
  virtual HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) = 0;
  virtual HRESULT DUnadvise(DWORD connection) = 0;
  virtual HRESULT EnumDAdvise(IEnumSTATDATA** out) = 0;
};

struct IDropSource : IUnknown {
  // S_OK goes on, DRAGDROP_S_DROP drops, DRAGDROP_S_CANCEL cancels.
  virtual HRESULT QueryContinueDrag(BOOL escapePressed, DWORD keyState) = 0;
  virtual HRESULT GiveFeedback(DWORD effect) = 0;
};

struct IDropTarget : IUnknown {
  virtual HRESULT DragEnter(IDataObject* data, DWORD keyState, POINTL pt, DWORD* effect) = 0;
  virtual HRESULT DragOver(DWORD keyState, POINTL pt, DWORD* effect) = 0;
  virtual HRESULT DragLeave() = 0;
  virtual HRESULT Drop(IDataObject* data, DWORD keyState, POINTL pt, DWORD* effect) = 0;
};

struct IMalloc : IUnknown {
  virtual void* Alloc(SIZE_T bytes) = 0;
  virtual void* Realloc(void* block, SIZE_T bytes) = 0;
  virtual void Free(void* block) = 0;
  virtual SIZE_T GetSize(void* block) = 0;
  virtual int DidAlloc(void* block) = 0;
  virtual void HeapMinimize() = 0;
};

// ---- Task allocator ------------------------------------------------------------------------
void* CoTaskMemAlloc(SIZE_T bytes);
void* CoTaskMemRealloc(void* block, SIZE_T bytes);  // nullptr block allocates
void CoTaskMemFree(void* block);                     // nullptr is fine
// The process's task allocator (one object; its count never frees it). context must be 1.
HRESULT CoGetMalloc(DWORD context, IMalloc** out);
HRESULT SHGetMalloc(IMalloc** out);

// ---- OLE per thread ------------------------------------------------------------------------
// reserved must be nullptr (else E_INVALIDARG). Each success needs one OleUninitialize.
HRESULT OleInitialize(void* reserved);
void OleUninitialize();
// The calling thread's count (0: not initialised).
int OleInitCount();

// ---- Drag and drop (libjxui) -------------------------------------------------------------
// The window must be a window of the layer (ui::AttachWindow or a control's handle), on the
// GUI thread, with OLE initialised on it. The target gains a reference until RevokeDragDrop or
// the window's end. A drop reaches it with CF_HDROP built from the dragged URIs.
HRESULT RegisterDragDrop(HWND window, IDropTarget* target);
HRESULT RevokeDragDrop(HWND window);
// Runs the drag modally on the GUI thread. The data object's CF_HDROP is rendered as
// text/uri-list only when a target asks: before the button is released that costs nothing;
// the first request after release asks source->QueryContinueDrag(FALSE, 0), and any answer
// but DRAGDROP_S_DROP gives the target empty data, so nothing is dropped. Returns
// DRAGDROP_S_DROP (effect: the target's) or DRAGDROP_S_CANCEL (effect DROPEFFECT_NONE);
// E_UNEXPECTED without a GUI thread, E_INVALIDARG for null objects.
HRESULT DoDragDrop(IDataObject* data, IDropSource* source, DWORD okEffects, DWORD* effect);

// ---- Shell string return -----------------------------------------------------------------
constexpr UINT STRRET_WSTR = 0;
constexpr UINT STRRET_OFFSET = 1;
constexpr UINT STRRET_CSTR = 2;

struct ITEMIDLIST;  // the bytes of a shell item's id list
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;

struct STRRET {
  UINT uType;
  union {
    WCHAR* pOleStr;  // from the task allocator
    UINT uOffset;    // ANSI text at that byte offset of the item's id list
    char cStr[260];
  };
};

}  // namespace win

namespace win {
// A new enumerator over a copy of the formats (the shell's standard one); count may be 0.
HRESULT SHCreateStdEnumFmtEtc(UINT count, const FORMATETC* formats, IEnumFORMATETC** out);
}  // namespace win
