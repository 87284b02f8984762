// The change list of a mounted archive: records of changed, added and deleted items over the
// original item table, and the update list the write-back hands the handler.
#include "qv7z.h"

#include <win/time.h>

namespace NQV7Z {

namespace {

// On allocation failure the variant is left VT_EMPTY, which GetProperty reports as E_OUTOFMEMORY.
void SetBstr(PROPVARIANT* v, const std::u16string& text) {
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!v->bstrVal) v->vt = VT_EMPTY;
}

// Leaves *t unchanged unless the variant holds a FILETIME, so a missing time keeps the record's
// current value.
bool TakeTime(const PROPVARIANT& v, FILETIME* t) {
  if (v.vt != VT_FILETIME) return false;
  *t = v.filetime;
  return true;
}

}  // namespace

// An index with a record answers from it, even when marked kDeleted; an original index without one
// goes to the reader; anything else gives S_FALSE.
HRESULT ChangeList::GetProperty(ULONG index, PROPID id, PROPVARIANT* value) const {
  if (!value) return E_INVALIDARG;
  auto it = records.find(index);
  if (it == records.end()) {
    if (index < originalCount && reader) return reader->GetItemProperty(index, id, value);
    return S_FALSE;
  }
  const ChangeRecord& r = it->second;
  // The caller's old contents are freed first; a property the record does not carry comes back
  // VT_EMPTY with S_OK.
  PropVariantClear(value);
  switch (id) {
    case sz::kpid::Path:
      SetBstr(value, r.name);
      if (value->vt == VT_EMPTY) return E_OUTOFMEMORY;
      break;
    case sz::kpid::IsDir:
      value->vt = VT_BOOL;
      // Read from the 0x10 attribute bit, which RecordOf sets for every folder.
      value->boolVal = static_cast<VARIANT_BOOL>(r.attributes & 0x10);
      break;
    case sz::kpid::Size:
      value->vt = VT_UI8;
      value->uhVal.QuadPart = r.size;
      break;
    case sz::kpid::Attrib:
      value->vt = VT_UI4;
      value->ulVal = r.attributes;
      break;
    case sz::kpid::CTime:
    case sz::kpid::ATime:
    case sz::kpid::MTime:
      value->vt = VT_FILETIME;
      // CTime and ATime pick their own fields; MTime falls through to r.mtime.
      value->filetime = id == sz::kpid::CTime ? r.ctime : id == sz::kpid::ATime ? r.atime : r.mtime;
      break;
    default:
      break;
  }
  return S_OK;
}

// The record of item i; an original item without one gets a copy of its current properties.
HRESULT ChangeList::RecordOf(ULONG index, ChangeRecord** record) {
  *record = nullptr;
  auto it = records.find(index);
  if (it != records.end()) {
    *record = &it->second;
    return S_OK;
  }
  // New indexes exist only as records made by Add, so there is nothing to copy for them.
  if (index >= originalCount || !reader) return S_FALSE;
  ChangeRecord r;
  r.state = ChangeRecord::kModified;
  PROPVARIANT v;
  PropVariantInit(&v);
  HRESULT hr = reader->GetItemProperty(index, sz::kpid::Path, &v);
  // Without a readable path the item gets no record, and SetProperty and Delete see a non-S_OK
  // result.
  if (hr != S_OK || v.vt != VT_BSTR || !v.bstrVal) {
    PropVariantClear(&v);
    return FAILED(hr) ? hr : S_FALSE;
  }
  r.name.assign(v.bstrVal, SysStringLen(v.bstrVal));
  PropVariantClear(&v);
  bool isDir = false;
  if (reader->GetItemProperty(index, sz::kpid::IsDir, &v) == S_OK && v.vt == VT_BOOL) isDir = v.boolVal != 0;
  PropVariantClear(&v);
  hr = reader->GetItemProperty(index, sz::kpid::Size, &v);
  if (hr == S_OK && v.vt == VT_UI8) {
    // sourceEnd starts at the stored size; SetProperty only ever lowers it.
    r.size = r.sourceEnd = v.uhVal.QuadPart;
  } else if (!(hr == S_OK && v.vt == VT_EMPTY && isDir)) {
    // A folder has no size; anything else without one cannot be written back.
    PropVariantClear(&v);
    return FAILED(hr) ? hr : S_FALSE;
  }
  PropVariantClear(&v);
  if (reader->GetItemProperty(index, sz::kpid::Attrib, &v) == S_OK && v.vt == VT_UI4) r.attributes = v.ulVal;
  PropVariantClear(&v);
  // Applied after the attribute read so a folder keeps the bit even when its stored attributes
  // lack it.
  if (isDir) r.attributes |= 0x10;
  const std::pair<PROPID, FILETIME*> times[] = {
      {sz::kpid::CTime, &r.ctime}, {sz::kpid::ATime, &r.atime}, {sz::kpid::MTime, &r.mtime}};
  for (const auto& [id, field] : times) {
    if (reader->GetItemProperty(index, id, &v) == S_OK) TakeTime(v, field);
    PropVariantClear(&v);
  }
  *record = &records.emplace(index, std::move(r)).first->second;
  return S_OK;
}

// The first change to an original item copies all its properties through RecordOf; a refused
// variant type returns S_FALSE, but that copy stays.
HRESULT ChangeList::SetProperty(ULONG index, PROPID id, const PROPVARIANT* value) {
  if (!value) return S_FALSE;
  ChangeRecord* r = nullptr;
  HRESULT hr = RecordOf(index, &r);
  if (hr != S_OK) return FAILED(hr) ? hr : S_FALSE;
  switch (id) {
    case sz::kpid::Path: {
      if (value->vt != VT_BSTR || !value->bstrVal) return S_FALSE;
      std::u16string path(value->bstrVal, SysStringLen(value->bstrVal));
      // Only one leading backslash goes, e.g. \dir\a.txt is stored as dir\a.txt.
      if (!path.empty() && path[0] == u'\\') path.erase(0, 1);
      r->name = std::move(path);
      break;
    }
    case sz::kpid::Size:
      if (value->vt == VT_UI8) r->size = value->uhVal.QuadPart;
      else if (value->vt == VT_UI4) r->size = value->ulVal;
      else return S_FALSE;
      // E.g. size 100 set to 40 gives sourceEnd 40; growing it to 150 leaves sourceEnd at 100.
      if (r->size < r->sourceEnd) r->sourceEnd = r->size;
      break;
    case sz::kpid::Attrib:
      if (value->vt != VT_UI4) return S_FALSE;
      r->attributes = value->ulVal;
      break;
    case sz::kpid::CTime:
      if (!TakeTime(*value, &r->ctime)) return S_FALSE;
      break;
    case sz::kpid::ATime:
      if (!TakeTime(*value, &r->atime)) return S_FALSE;
      break;
    case sz::kpid::MTime:
      if (!TakeTime(*value, &r->mtime)) return S_FALSE;
      break;
    default:
      break;  // names, extensions, folder flags and the rest are accepted and ignored
  }
  // Edits to items made by Add leave dirty unchanged.
  if (index < originalCount) dirty = 1;
  return S_OK;
}

ULONG ChangeList::Add() {
  // Indexes only count up, so one freed by Delete is never handed out again.
  const ULONG index = nextNewIndex++;
  // Made now: an item that is never written (an empty file, a folder) keeps these times.
  ChangeRecord r;
  GetSystemTimeAsFileTime(&r.mtime);
  r.ctime = r.atime = r.mtime;
  records[index] = std::move(r);
  return index;
}

void ChangeList::Delete(ULONG index) {
  // A new item's record is simply erased, so it never reaches the update list.
  if (index >= originalCount) {
    records.erase(index);
    return;
  }
  ChangeRecord* r = nullptr;
  // operator[] makes a default record so the kDeleted mark still keeps the item out of
  // BuildUpdateList.
  if (RecordOf(index, &r) != S_OK) r = &records[index];  // no properties: a bare mark still hides it
  r->state = ChangeRecord::kDeleted;
  dirty = 1;
}

// E.g. 5 originals with 1 and 3 deleted, plus new items 5 and 6, give the list 0, 2, 4, 5, 6.
HRESULT ChangeList::BuildUpdateList() {
  try {
    updateList.clear();
    for (ULONG i = 0; i < originalCount; ++i) {
      auto it = records.find(i);
      if (it == records.end() || it->second.state != ChangeRecord::kDeleted) updateList.push_back(i);
    }
    // The map is ordered, so this visits every record keyed at or above originalCount in ascending
    // order.
    for (auto it = records.lower_bound(originalCount); it != records.end(); ++it) updateList.push_back(it->first);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace NQV7Z
