// Opening and creating nodes of an archive drive: ReqCreate.
#include "jxkernel.h"

#include <win/string.h>
#include <win/time.h>

namespace NQVCore {

using namespace jxdriver;
using namespace NQVModule;

namespace {
constexpr ULONG FILE_DIRECTORY_FILE = 0x1;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x40;
// Values written to the answer's information field.
constexpr ULONG FILE_OPENED = 1, FILE_CREATED = 2, FILE_EXISTS = 4;
// Create dispositions, taken from the top eight bits of the create options.
constexpr ULONG kOpen = 1, kCreate = 2, kOpenIf = 3, kOverwrite = 4, kOverwriteIf = 5;

// The result of SetItemProperty is dropped.
void set_property(IQVModuleWriteBuffer* write, ULONG index, PROPID id, const PROPVARIANT& v) {
  write->SetItemProperty(index, id, &v);
}
}  // namespace

// The first attempt runs under the shared lock; only when it reports that the tree must change
// does a second attempt run under the exclusive lock, and it repeats every check because the tree
// may change between the two locks.
NTSTATUS CVirtualFile::CreateOrOpenNode(ULONG start, ULONG createOptions, std::u16string name, BYTE* answer) {
  NTSTATUS status = STATUS_SUCCESS;
  {
    // Opens of what exists, the most frequent create, share the tree.
    std::shared_lock guard(treeLock_);
    if (CreateOrOpenLocked(start, createOptions, name, answer, false, &status)) return status;
  }
  std::unique_lock guard(treeLock_);
  CreateOrOpenLocked(start, createOptions, name, answer, true, &status);
  return status;
}

// Returns false only when mayChange is false and the request would need to change the tree
// (truncating a file or adding an item); every other outcome, success or error, is put in *status
// and returns true.
bool CVirtualFile::CreateOrOpenLocked(ULONG startToken, ULONG createOptions, const std::u16string& fullName,
                                      BYTE* answer, bool mayChange, NTSTATUS* status) {
  // createOptions 0x03000001 gives disposition 3 (open-if) with the directory flag set.
  const ULONG disposition = createOptions >> 24;
  const bool wantDirectory = createOptions & FILE_DIRECTORY_FILE;
  const bool wantFile = createOptions & FILE_NON_DIRECTORY_FILE;
  // A start token of 0 means the name is resolved from the root; a nonzero token that maps to no
  // node fails as path not found.
  VirtualNode* start = startToken ? NodeOfToken(startToken) : nullptr;
  if (startToken && !start) {
    *status = STATUS_OBJECT_PATH_NOT_FOUND;
    return true;
  }
  std::u16string name = fullName;
  // A trailing backslash is dropped, so "\a\b\" becomes "\a\b", but a lone "\" without a start
  // node stays and names the root; with a start node a lone "\" becomes empty, naming the start
  // node itself.
  if (name.size() > 1 && name.back() == u'\\' && !(name == u"\\" && !start)) name.pop_back();
  else if (name.size() == 1 && name == u"\\" && start) name.clear();

  VirtualNode* folder;
  std::u16string entry;
  VirtualNode* node;
  size_t cut = name.rfind(u'\\');
  if (name == u"\\" && !start) {
    folder = nullptr;
    node = root_;
  } else {
    if (cut == std::u16string::npos) {
      // A name without a backslash is an entry of the start node, or of the root when there is
      // none.
      folder = start ? start : root_;
      entry = name;
    } else {
      entry = name.substr(cut + 1);
      // With no start node, "\x" looks up x in the root; otherwise the part before the last
      // backslash goes to FindPath, e.g. "a\b\c" gives folder FindPath(start, "a\b") and entry
      // "c".
      folder = cut == 0 && !start ? root_ : FindPath(start, std::u16string_view(name).substr(0, cut));
    }
    // An empty entry names the folder itself; a missing folder leaves node null.
    node = folder && !entry.empty() ? FindChild(folder, entry) : (folder && entry.empty() ? folder : nullptr);
  }

  VirtualNode* answered = nullptr;
  ULONG information = 0;
  if (node) {
    // Create on an existing name fails and reports FILE_EXISTS.
    if (disposition == kCreate) {
      *status = STATUS_OBJECT_NAME_COLLISION;
      DriveRequestAnswer::set_information(answer, FILE_EXISTS);
      return true;
    }
    if (node->isFolder()) {
      // Folders can only be opened, never overwritten or superseded.
      if (disposition != kOpen && disposition != kOpenIf) {
        *status = STATUS_OBJECT_NAME_COLLISION;
        return true;
      }
      if (wantFile) {
        *status = STATUS_FILE_IS_A_DIRECTORY;
        return true;
      }
    } else if (wantDirectory) {
      *status = STATUS_NOT_A_DIRECTORY;
      return true;
    }
    if (disposition == kOverwrite || disposition == kOverwriteIf) {
      if (readOnly_) {
        *status = STATUS_MEDIA_WRITE_PROTECTED;
        return true;
      }
      // Truncating a non-empty file changes the tree, so the shared attempt stops here; an empty
      // file needs no change and is answered under the shared lock.
      if (node->header.size != 0) {
        if (!mayChange) return false;
        node->header.size = 0;
        // The source forgets the old bytes too, so they do not return after a remount.
        if (node->itemIndex != kNoItem && node->source) {
          if (auto* write = QueryAs<IQVModuleWriteBuffer>(node->source, IID_IQVModuleWriteBuffer)) {
            PROPVARIANT v{};
            v.vt = VT_UI8;
            v.uhVal.QuadPart = 0;
            set_property(write, node->itemIndex, 7, v);
            write->Release();
          }
        }
      }
    }
    answered = node;
    information = FILE_OPENED;
  } else {
    if (!folder) {
      *status = STATUS_OBJECT_PATH_NOT_FOUND;
      return true;
    }
    // A missing name is created only by create, open-if and overwrite-if.
    if (disposition != kCreate && disposition != kOpenIf && disposition != kOverwriteIf) {
      *status = STATUS_OBJECT_NAME_NOT_FOUND;
      return true;
    }
    // A new entry needs a writable drive and a folder backed by a source, because the item is
    // added to that source.
    if (readOnly_ || !folder->source) {
      *status = STATUS_MEDIA_WRITE_PROTECTED;
      return true;
    }
    if (!folder->isFolder()) {
      *status = STATUS_INVALID_PARAMETER;
      return true;
    }
    // The new full path (folder path, a backslash, the entry) must fit kMaxFullPath; this is
    // checked before AddItem, so a name that is too long adds no item to the source.
    if (BuildFullPath(folder).size() + 1 + entry.size() > kMaxFullPath) {
      *status = STATUS_OBJECT_NAME_INVALID;
      return true;
    }
    // Every check that needs no change has passed; the add itself waits for the exclusive lock.
    if (!mayChange) return false;
    auto* write = QueryAs<IQVModuleWriteBuffer>(folder->source, IID_IQVModuleWriteBuffer);
    if (!write) {
      *status = STATUS_MEDIA_WRITE_PROTECTED;
      return true;
    }
    ULONG index = kNoItem;
    HRESULT hr = write->AddItem(&index);
    if (hr != S_OK) {
      write->Release();
      *status = FAILED(hr) ? HResultToNtStatus(hr) : STATUS_UNSUCCESSFUL;
      return true;
    }
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // The FILETIME as one 64-bit count, passed to CreatePath for the new node's times.
    const ULONGLONG now = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // Attribute 0x10 (FILE_ATTRIBUTE_DIRECTORY) for a folder, 0x80 (FILE_ATTRIBUTE_NORMAL) for a
    // file.
    node = CreatePath(folder, folder->source, index, entry, wantDirectory ? 0x10 : 0x80, 0, 0, now, now);
    PROPVARIANT v{};
    v.vt = VT_BSTR;
    // If SysAllocString fails the path property is skipped; PropVariantClear frees the string
    // either way and leaves v empty for reuse.
    v.bstrVal = SysAllocString(ItemPathOf(node).c_str());
    if (v.bstrVal) set_property(write, index, 3, v);
    PropVariantClear(&v);
    v.vt = VT_FILETIME;
    v.filetime = ft;
    set_property(write, index, 10, v);
    if (wantDirectory) {
      v.vt = VT_UI4;
      v.ulVal = 0x10;
      set_property(write, index, 9, v);
    }
    write->Release();
    answered = node;
    information = FILE_CREATED;
  }
  // This length check covers opens of existing nodes too, not only new ones.
  const std::u16string path = BuildFullPath(answered);
  if (path.size() > kMaxFullPath) {
    *status = STATUS_OBJECT_NAME_INVALID;
    return true;
  }
  // The token names the node in the driver's later requests; 0 means none could be issued.
  ULONG token = HandOut(answered);
  if (!token) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return true;
  }
  DriveRequestAnswer::set_information(answer, information);
  SetRecordField<ULONG>(answer, DriveRequestAnswer::kCreateNode, token);
  // The answer's name field holds 259 characters and the NUL; a longer name goes as none and the
  // driver keeps the one it asked for.
  if (path.size() <= kMaxAnsweredPath)
    std::memcpy(answer + DriveRequestAnswer::kCreateName, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  else
    SetRecordField<WCHAR>(answer, DriveRequestAnswer::kCreateName, 0);
  *status = STATUS_SUCCESS;
  return true;
}

}  // namespace NQVCore
