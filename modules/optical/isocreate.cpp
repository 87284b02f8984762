/*
 * Turns the host's flat list of compress-job items into a folder tree and feeds it to a CSession,
 * which writes the ISO image. BuildPathTree splits each item's backslash path into components and
 * merges equal components into shared nodes. AddChildren then walks the tree depth first, reads
 * each item's attributes, times and size from the host, and adds folders and files under their
 * parent handles. BuildIsoImage sets the volume label, reports the summed file sizes as the total,
 * writes the image with ReportSectors as progress, and reports the outcome through SetError.
 */
#include "isocreate.h"

#include <win/error.h>
#include <win/file.h>

#include <cstring>
#include <unordered_map>

namespace NISO {

namespace {

// One path component. index is the host item whose path ends here, or -1 for a folder that appears
// only inside longer paths. children keeps first-seen order, and byName points into children so a
// component is found again.
struct PathNode {
  int32_t index = -1;
  std::u16string name;
  std::vector<std::unique_ptr<PathNode>> children;
  std::unordered_map<std::u16string, PathNode*> byName;  // exact names, with case
};

// Owns a PROPVARIANT for one property read and clears it on every exit; copying is deleted so the
// value is cleared only once.
struct PropertyValue {
  PROPVARIANT v;
  PropertyValue() { PropVariantInit(&v); }
  ~PropertyValue() { PropVariantClear(&v); }
  PropertyValue(const PropertyValue&) = delete;
  PropertyValue& operator=(const PropertyValue&) = delete;
};

enum : PROPID { kPropPath = 3, kPropSize = 7, kPropAttrib = 9, kPropCTime = 10, kPropATime = 11, kPropMTime = 12 };

// Returns S_FALSE when the host has no compress-file callback; every caller treats anything but
// S_OK as the end of the build.
HRESULT GetProperty(IUnknown* host, uint32_t index, PROPID id, PropertyValue& out) {
  IQVArchiveCompressFileCallback* files = nullptr;
  if (QueryAs(host, IID_IQVArchiveCompressFileCallback, &files) != S_OK) return S_FALSE;
  HRESULT hr = files->GetItemProperty(index, id, &out.v);
  files->Release();
  return hr;
}

// Signed types are reinterpreted, not sign-extended: a VT_I4 of -1 becomes 0xFFFFFFFF. Empty or
// other types give 0, so a missing property reads as no attributes or a size of zero.
uint64_t AsNumber(const PROPVARIANT& v) {
  switch (v.vt) {
    case VT_UI4: return v.ulVal;
    case VT_UI8: return v.uhVal.QuadPart;
    case VT_I4: return static_cast<uint32_t>(v.lVal);
    case VT_I8: return static_cast<uint64_t>(v.hVal.QuadPart);
    case VT_UI2: return v.uiVal;
    default: return 0;
  }
}

FILETIME AsFileTime(const PROPVARIANT& v) { return v.vt == VT_FILETIME ? v.filetime : FILETIME{}; }

// Example: items "a\b.txt" (0) then "a" (1). Item 0 creates "a" with index -1 and "b.txt" with
// index 0. Item 1 finds "a" and, since it is the last component, sets its index to 1, so the
// folder gets that item's properties.
HRESULT BuildPathTree(IUnknown* host, PathNode& root) {
  IQVArchiveCompressFileCallback* files = nullptr;
  if (QueryAs(host, IID_IQVArchiveCompressFileCallback, &files) != S_OK) return S_FALSE;
  ULONG count = 0;
  HRESULT hr = files->GetItemCount(&count);
  files->Release();
  if (hr != S_OK) return hr;
  for (ULONG i = 0; i < count; ++i) {
    PropertyValue path;
    hr = GetProperty(host, i, kPropPath, path);
    if (hr != S_OK) return hr;
    std::u16string text = path.v.vt == VT_BSTR && path.v.bstrVal ? std::u16string(path.v.bstrVal) : std::u16string();
    // Only one trailing backslash is dropped, so "dir\" names "dir".
    if (!text.empty() && text.back() == u'\\') text.pop_back();
    PathNode* at = &root;
    size_t start = 0;
    // The <= lets the loop reach the component after the last separator; an empty path runs once
    // on an empty part, which is skipped.
    while (start <= text.size()) {
      size_t end = text.find(u'\\', start);
      if (end == std::u16string::npos) end = text.size();
      std::u16string part = text.substr(start, end - start);
      bool last = end == text.size();
      if (part.size() > kMaxPathComponent) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
      if (part.empty()) {  // "a\\b" or an empty path names nothing: no nameless records
        start = end + 1;
        continue;
      }
      auto known = at->byName.find(part);
      PathNode* found = known == at->byName.end() ? nullptr : known->second;
      if (!found) {
        auto node = std::make_unique<PathNode>();
        node->name = part;
        node->index = last ? static_cast<int32_t>(i) : -1;
        found = node.get();
        at->byName.emplace(part, found);
        at->children.push_back(std::move(node));
      } else if (last) {
        found->index = static_cast<int32_t>(i);
      }
      at = found;
      start = end + 1;
    }
  }
  return S_OK;
}

// Recurses once per folder level; total accumulates file sizes across the whole tree, not just
// this folder.
HRESULT AddChildren(IUnknown* host, I_Image& image, IsoHandle parent, const PathNode& dir, ULONGLONG& total) {
  for (const auto& node : dir.children) {
    // For a -1 node the cast value is never used: such a node exists only because a longer path
    // runs through it, so it has children and takes the folder branch.
    uint32_t index = static_cast<uint32_t>(node->index);
    IsoItemRecord item;
    memset(&item, 0, sizeof item);
    PropertyValue attrib, ctime, atime, mtime;
    HRESULT hr;
    // A folder named only inside longer paths is no item of the host: it has no properties.
    if (node->index >= 0) {
      if ((hr = GetProperty(host, index, kPropAttrib, attrib)) != S_OK) return hr;
      if ((hr = GetProperty(host, index, kPropCTime, ctime)) != S_OK) return hr;
      if ((hr = GetProperty(host, index, kPropATime, atime)) != S_OK) return hr;
      if ((hr = GetProperty(host, index, kPropMTime, mtime)) != S_OK) return hr;
    }
    item.attributes = static_cast<uint32_t>(AsNumber(attrib.v));
    // A node with entries below it is a folder whatever its attributes say.
    item.directory = ((item.attributes & FILE_ATTRIBUTE_DIRECTORY) || !node->children.empty()) ? 1 : 0;
    FILETIME times[3] = {AsFileTime(ctime.v), AsFileTime(atime.v), AsFileTime(mtime.v)};
    memcpy(&item.creationTime, &times[0], sizeof(FILETIME));  // packed record: copied as bytes
    memcpy(&item.lastAccessTime, &times[1], sizeof(FILETIME));
    memcpy(&item.lastWriteTime, &times[2], sizeof(FILETIME));
    // The memset above leaves the record zero after the name, which ends the name for
    // FromRecordName.
    memcpy(reinterpret_cast<uint8_t*>(&item) + offsetof(IsoItemRecord, name), node->name.data(),
           node->name.size() * sizeof(WCHAR));
    if (item.directory) {
      IsoHandle handle = image.AddFolder(parent, &item);
      if (!handle) return E_OUTOFMEMORY;
      if ((hr = AddChildren(host, image, handle, *node, total)) != S_OK) return hr;
    } else {
      PropertyValue size;
      if ((hr = GetProperty(host, index, kPropSize, size)) != S_OK) return hr;
      uint64_t bytes = AsNumber(size.v);
      // Files of 2 GiB or more stop the build with S_FALSE, because item.size holds 32 bits.
      if (bytes >= (1ull << 31)) return S_FALSE;
      total += bytes;
      item.size = static_cast<uint32_t>(bytes);
      item.itemIndex = index;
      if (!image.AddFile(parent, &item)) return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

// Progress for the writer: the sector count becomes bytes (10 sectors give 20480) to compare with
// the byte total set before writing. It returns 0 to stop the writer when the host rejects the
// value; a host without the callback never stops it.
int ReportSectors(void* context, uint32_t sectors, uint32_t) {
  IQVArchiveBaseCallback* base = nullptr;
  if (QueryAs(static_cast<IUnknown*>(context), IID_IQVArchiveBaseCallback, &base) != S_OK) return 1;
  ULONGLONG bytes = static_cast<ULONGLONG>(sectors) * 2048;
  HRESULT hr = base->SetCompleted(&bytes);
  base->Release();
  return hr == S_OK ? 1 : 0;
}

}  // namespace

HRESULT BuildIsoImage(IUnknown* host, const std::u16string& target, DWORD disposition, ULONGLONG* itemTotal) {
  try {
    PathNode root;
    // The tree is built before the session exists, so a bad path or failing host call stops before
    // the target is opened.
    HRESULT hr = BuildPathTree(host, root);
    if (hr != S_OK) return hr;
    CSession session(host, disposition);

    // The host may fill up to 16 characters; the 17th slot keeps the label terminated.
    WCHAR label[17] = {};
    IQVArchiveCreateISOCallback* iso = nullptr;
    if (QueryAs(host, IID_IQVArchiveCreateISOCallback, &iso) == S_OK) {
      hr = iso->GetVolumeLabel(label, 16);
      iso->Release();
      if (hr != S_OK) return hr;
      label[16] = 0;
    }
    session.SetVolumeLabel(label[0] ? label : u"ISO");

    ULONGLONG total = 0;
    hr = AddChildren(host, session, RootHandle, root, total);
    // itemTotal is set even when AddChildren failed and then holds the sizes counted before the
    // failure.
    if (itemTotal) *itemTotal = total;
    if (hr != S_OK) return hr;

    IQVArchiveBaseCallback* base = nullptr;
    // Without the base callback no total can be reported, and the image is not written.
    if (QueryAs(host, IID_IQVArchiveBaseCallback, &base) != S_OK) return S_FALSE;
    hr = base->SetTotal(total);
    base->Release();
    if (hr != S_OK) return hr;

    hr = session.WriteImage(ReportSectors, target.c_str(), host);
    base = nullptr;
    // Any write failure reaches the caller as E_FAIL; the writer's own code reaches the host only
    // through SetError, and on success the host's answer to SetError is returned.
    if (QueryAs(host, IID_IQVArchiveBaseCallback, &base) != S_OK) return hr == S_OK ? S_OK : E_FAIL;
    HRESULT reported = base->SetError(hr);
    base->Release();
    return hr == S_OK ? reported : E_FAIL;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace NISO
