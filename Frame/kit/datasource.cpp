/*
 * Implements one drag's COM objects. CQVOleDataSource is both the IDataObject and the IDropSource.
 * SetData stores each format with its medium in entries_ and takes ownership of it, and GetData
 * hands the stored medium out by adding references instead of copying it. During the drag,
 * GiveFeedback records the target's last effect, and QueryContinueDrag uses it with PrepareDrop to
 * decide between drop and cancel once the button is up. SetText and BuildDropFiles fill HGLOBAL
 * blocks and pass them to SetData. CMyDropTarget picks a CF_HDROP or CF_TEXT format on DragEnter
 * and hands that block to OnDrop.
 */
#include "kit/datasource.h"

#include <win/memory.h>

#include <cstring>
#include <new>

namespace kit {

namespace {

// Entries are keyed by clipboard format, aspect and lindex. tymed is checked separately in
// GetData, and target-device formats are refused before this runs.
bool same_slot(const FORMATETC& a, const FORMATETC& b) {
  return a.cfFormat == b.cfFormat && a.dwAspect == b.dwAspect && a.lindex == b.lindex;
}

// COM identity: two pointers name the same object only when their IUnknown interfaces are equal.
// Both references taken here are released, and a failed query on a counts as different.
bool same_object(IUnknown* a, IUnknown* b) {
  IUnknown* ua = nullptr;
  IUnknown* ub = nullptr;
  if (a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua)) != S_OK) return false;
  bool same = b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub)) == S_OK && ua == ub;
  ua->Release();
  if (ub) ub->Release();
  return same;
}

}  // namespace

// ---- CQVOleDataSource ------------------------------------------------------------------------

CQVOleDataSource::~CQVOleDataSource() {
  // Each stored medium belongs to the source, since SetData accepts only release=TRUE.
  for (Entry& e : entries_) ReleaseStgMedium(&e.medium);
}

HRESULT CQVOleDataSource::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_INVALIDARG;
  // Both interfaces are served by this one object and share its count.
  if (riid == IID_IUnknown || riid == IID_IDataObject) {
    *out = static_cast<IDataObject*>(this);
  } else if (riid == IID_IDropSource) {
    *out = static_cast<IDropSource*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT CQVOleDataSource::SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) {
  if (!format || !medium) return E_INVALIDARG;
  // Only a transfer of ownership is supported; the source must be able to release the medium
  // itself.
  if (!release) return E_NOTIMPL;
  if (format->ptd) return DV_E_DVTARGETDEVICE;
  Entry* entry = nullptr;
  for (Entry& e : entries_)
    if (same_slot(e.format, *format)) entry = &e;
  // At most one entry per slot: a second SetData for the same format frees the old medium and
  // stores the new one.
  if (!entry) {
    try {
      entries_.push_back(Entry{*format, STGMEDIUM{}});
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    entry = &entries_.back();
  } else {
    ReleaseStgMedium(&entry->medium);
  }
  entry->medium = *medium;
  // The entry advertises the tymed of the medium actually stored, whatever the caller's FORMATETC
  // said.
  entry->format.tymed = medium->tymed;
  // A medium whose release object is this very source would keep it counted forever.
  if (medium->pUnkForRelease && same_object(medium->pUnkForRelease, static_cast<IDataObject*>(this))) {
    entry->medium.pUnkForRelease->Release();
    entry->medium.pUnkForRelease = nullptr;
  }
  return S_OK;
}

HRESULT CQVOleDataSource::GetData(FORMATETC* format, STGMEDIUM* out) {
  if (!format || !out) return E_INVALIDARG;
  if (format->ptd) return DV_E_DVTARGETDEVICE;
  const Entry* entry = nullptr;
  for (const Entry& e : entries_)
    if (same_slot(e.format, *format)) entry = &e;
  if (!entry) return DV_E_FORMATETC;
  if (!(entry->format.tymed & format->tymed)) return DV_E_TYMED;
  // Handed out without copying: the receiver's ReleaseStgMedium must not free what is stored.
  *out = entry->medium;
  // Streams and storages get a reference of their own, so the receiver's release drops only that
  // one.
  if (out->tymed == TYMED_ISTREAM || out->tymed == TYMED_ISTORAGE) {
    if (out->pstm) reinterpret_cast<IUnknown*>(out->pstm)->AddRef();
    if (out->pUnkForRelease) out->pUnkForRelease->AddRef();
  } else if (out->pUnkForRelease) {
    out->pUnkForRelease->AddRef();
  } else {
    // Setting pUnkForRelease to this source makes ReleaseStgMedium call Release on it instead of
    // freeing the block; the AddRef balances that call.
    out->pUnkForRelease = static_cast<IDataObject*>(this);
    AddRef();
  }
  return S_OK;
}

HRESULT CQVOleDataSource::QueryGetData(FORMATETC* format) {
  return format && format->cfFormat == CF_HDROP ? S_OK : E_NOTIMPL;
}

HRESULT CQVOleDataSource::EnumFormatEtc(DWORD, IEnumFORMATETC** out) {
  if (!out) return E_INVALIDARG;
  std::vector<FORMATETC> formats;
  // The enumerator gets a snapshot of the stored formats; the direction argument is not consulted.
  for (const Entry& e : entries_) formats.push_back(e.format);
  if (SHCreateStdEnumFmtEtc(static_cast<UINT>(formats.size()), formats.data(), out) != S_OK) return E_UNEXPECTED;
  return S_OK;
}

HRESULT CQVOleDataSource::QueryContinueDrag(BOOL escapePressed, DWORD keyState) {
  if (escapePressed) return DRAGDROP_S_CANCEL;
  // The button is still down, so the drag goes on.
  if (keyState & MK_LBUTTON) return S_OK;
  // Released: drop only if the target's last feedback accepted some effect and PrepareDrop
  // succeeded. Either failing cancels, and PrepareDrop is not called for a refusing target.
  if (lastEffect_ != DROPEFFECT_NONE && PrepareDrop()) return DRAGDROP_S_DROP;
  return DRAGDROP_S_CANCEL;
}

HRESULT CQVOleDataSource::GiveFeedback(DWORD effect) {
  // Stored for QueryContinueDrag; the system cursors are kept.
  lastEffect_ = effect;
  return DRAGDROP_S_USEDEFAULTCURSORS;
}

int CQVOleDataSource::SetText(UINT format, const WCHAR* text) {
  if (!text) return 0;
  size_t length = std::char_traits<char16_t>::length(text);
  // Zero-filled with two bytes beyond the text, which form the NUL: "ab" takes 6 bytes.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, length * 2 + 2);
  if (!block) return 0;
  std::memcpy(GlobalLock(block), text, length * 2);
  GlobalUnlock(block);
  FORMATETC f{static_cast<CLIPFORMAT>(format), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM m{};
  m.tymed = TYMED_HGLOBAL;
  m.hGlobal = block;
  // On refusal SetData has not taken the block, so it is freed here.
  if (SetData(&f, &m, TRUE) != S_OK) {
    GlobalFree(block);
    return 0;
  }
  return 1;
}

int BuildDropFiles(CQVOleDataSource& source, const std::vector<std::u16string>& paths) {
  // DROPFILES layout: a 20-byte header, then each path's UTF-16 characters plus a NUL, then one
  // more NUL that ends the list. Paths "a" and "bc" need 20 + 4 + 6 + 2 = 32 bytes, and the zero
  // fill supplies every NUL.
  size_t size = 20 + 2;
  for (const auto& p : paths) size += p.size() * 2 + 2;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  if (!block) return 0;
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  const uint32_t header[5] = {20, 0, 0, 0, 1};  // list offset, point (0, 0), non-client, wide
  std::memcpy(bytes, header, sizeof(header));
  size_t at = 20;
  for (const auto& p : paths) {
    std::memcpy(bytes + at, p.data(), p.size() * 2);
    // Steps past the NUL that the zero fill left after the path.
    at += p.size() * 2 + 2;
  }
  GlobalUnlock(block);
  FORMATETC f{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM m{};
  m.tymed = TYMED_HGLOBAL;
  m.hGlobal = block;
  if (source.SetData(&f, &m, TRUE) != S_OK) {
    GlobalFree(block);
    return 0;
  }
  return 1;
}

// ---- CMyDropTarget ---------------------------------------------------------------------------

HRESULT CMyDropTarget::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_INVALIDARG;
  if (riid == IID_IUnknown || riid == IID_IDropTarget) {
    *out = static_cast<IDropTarget*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// The count only tracks references; reaching zero deletes nothing, since the control owns the
// target.
ULONG CMyDropTarget::AddRef() { return ++refs_; }
ULONG CMyDropTarget::Release() { return --refs_; }

HRESULT CMyDropTarget::DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) {
  // Reset on every enter, so a rejected drag cannot drop using the previous drag's format.
  accepted_ = false;
  if (IsDropDisabled()) {
    *effect = DROPEFFECT_NONE;
    return E_FAIL;
  }
  IEnumFORMATETC* formats = nullptr;
  if (data && data->EnumFormatEtc(DATADIR_GET, &formats) == S_OK && formats) {
    FORMATETC f{};
    ULONG n = 0;
    // The first CF_HDROP or CF_TEXT format offered is kept in chosen_ and requested as it is in
    // Drop.
    while (!accepted_ && formats->Next(1, &f, &n) == S_OK && n == 1) {
      if (f.cfFormat == CF_HDROP || f.cfFormat == CF_TEXT) {
        chosen_ = f;
        accepted_ = true;
      }
    }
    formats->Release();
  }
  if (!accepted_) {
    *effect = DROPEFFECT_NONE;
    return E_FAIL;
  }
  *effect = DROPEFFECT_MOVE;
  return S_OK;
}

HRESULT CMyDropTarget::DragOver(DWORD, POINTL pt, DWORD* effect) {
  *effect = DROPEFFECT_MOVE;
  OnDragOver(pt.x, pt.y);
  return S_OK;
}

HRESULT CMyDropTarget::DragLeave() {
  OnDragLeave();
  return S_OK;
}

HRESULT CMyDropTarget::Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) {
  STGMEDIUM m{};
  // A copy, since GetData takes a non-const FORMATETC.
  FORMATETC f = chosen_;
  // Nothing is read when DragEnter refused the data.
  if (data && accepted_ && data->GetData(&f, &m) == S_OK) {
    OnDrop(chosen_.cfFormat, m.hGlobal);
    // Unlocked once after the hook, which locked the block, and then the medium is released.
    GlobalUnlock(m.hGlobal);
    ReleaseStgMedium(&m);
  }
  *effect = DROPEFFECT_MOVE;
  return S_OK;
}

}  // namespace kit
