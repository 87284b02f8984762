// CVirtualFile: an archive drive or folder mount. Mounting, sources, unmounting, and the table
// that hands each file-system request kind to its handler.
#include "jxkernel.h"

#include <win/file.h>
#include <win/message.h>
#include <win/notify.h>
#include <win/printf.h>
#include <win/string.h>
#include <win/time.h>

namespace NQVCore {

using namespace jxdriver;
using namespace NQVModule;
using FP = FileRequestParams;

namespace {

// Joins the two 32-bit halves of the system time into one 64-bit FILETIME count. AttachSource
// reads it once and gives the result to every item whose own times are missing.
ULONGLONG filetime_now() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Any variant type other than VT_FILETIME gives `otherwise`. That includes VT_EMPTY from a
// property the source left unset.
ULONGLONG property_time(const PROPVARIANT& v, ULONGLONG otherwise) {
  if (v.vt != VT_FILETIME) return otherwise;
  return (static_cast<ULONGLONG>(v.filetime.dwHighDateTime) << 32) | v.filetime.dwLowDateTime;
}

// An item's path below its mount node: '\' and '/' separate, empty, "." and ".." components
// go, so no item reaches above the mount node or restarts at the root.
std::u16string item_path_below_mount(const PROPVARIANT& v) {
  std::u16string out;
  // A non-string or null value gives an empty path, and AttachSource then leaves that item out of
  // the tree.
  if (v.vt != VT_BSTR || !v.bstrVal) return out;
  std::u16string_view p(v.bstrVal, lstrlenW(v.bstrVal));
  // Example: "\a/./b\..\c" splits into "", "a", ".", "b", "..", "c"; the empty, "." and ".." parts
  // are dropped, giving "a\b\c". The ".." is discarded rather than resolved, so "b" stays.
  while (!p.empty()) {
    size_t cut = p.find_first_of(u"\\/");
    std::u16string_view part = p.substr(0, cut);
    if (!part.empty() && part != u"." && part != u"..") {
      if (!out.empty()) out += u'\\';
      out += part;
    }
    if (cut == std::u16string_view::npos) break;
    p.remove_prefix(cut + 1);
  }
  return out;
}

// A string the driver mapped for the request: NUL-terminated within what the token covers.
const WCHAR* request_string(ULONG token) {
  // The scan covers bytes / sizeof(WCHAR) units, so an odd trailing byte is ignored. A string with
  // no NUL anywhere in the mapping gives nullptr, and so does a zero-length mapping.
  SIZE_T bytes = nt::TokenLength(nt::TokenKind::UserAddress, token);
  auto* s = static_cast<const WCHAR*>(nt::TokenResolve(nt::TokenKind::UserAddress, token, 0, bytes));
  if (!s) return nullptr;
  for (SIZE_T i = 0; i < bytes / sizeof(WCHAR); ++i)
    if (!s[i]) return s;
  return nullptr;
}

// The node's source and item, taken under the tree lock, so a data transfer runs without it.
struct ItemRef {
  // Holds the reference taken at the AddRef in Transfer. The destructor releases it on every
  // return path, including the early ones after the lock is dropped.
  IUnknown* source = nullptr;
  ULONG itemIndex = kNoItem;
  ~ItemRef() {
    if (source) source->Release();
  }
};
}  // namespace

CVirtualFile::CVirtualFile(ServiceLoop* loop, HANDLE device, ULONG kind, const WCHAR* label, LONG readOnly,
                           WCHAR letter)
    : loop_(loop), device_(device), kind_(kind), label_(label ? label : u""), readOnly_(readOnly), letter_(letter) {
  // The root node's name is a single backslash. namePtr points into that string's own buffer, so
  // it stays valid only while `name` is not reassigned.
  root_ = new VirtualNode;
  root_->name.assign(1, u'\\');  // (the literal form trips a false GCC 12 -Wrestrict)
  root_->namePtr = root_->name.c_str();
  root_->header.attributes = 0x10;
}

// Frees the node tree first, then drops the one reference AttachSource took for each entry in
// sources_.
CVirtualFile::~CVirtualFile() {
  FreeSubtree(root_);
  for (SourceEntry& e : sources_) e.source->Release();
}

// ==== Requests ============================================================================
const CVirtualFile::Handler CVirtualFile::kHandlers[kHandlerCount] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    &CVirtualFile::PostBuffer,        // ReqPostBuffer
    &CVirtualFile::ReleaseNode,       // ReqReleaseNode
    &CVirtualFile::FileRead,          // ReqFileRead
    &CVirtualFile::FileWrite,         // ReqFileWrite
    nullptr,
    &CVirtualFile::Create,            // ReqCreate
    &CVirtualFile::QueryDirectory,    // ReqQueryDirectory
    &CVirtualFile::VolumeSize,        // ReqVolumeSize
    &CVirtualFile::DeleteFile,        // ReqDeleteFile
    &CVirtualFile::IsDirectoryEmpty,  // ReqIsDirectoryEmpty
    &CVirtualFile::SetFileInfo,       // ReqSetFileInfo
    nullptr, nullptr,
    &CVirtualFile::Rename,            // ReqRename
};

// Create and rename answers are larger than the common block. The block is resolved with exactly
// the size its handler writes.
size_t CVirtualFile::AnswerSize(USHORT type) {
  if (type == ReqCreate) return DriveRequestAnswer::kCreateSize;
  if (type == ReqRename) return DriveRequestAnswer::kRenameSize;
  return DriveRequestAnswer::kSize;
}

HRESULT CVirtualFile::HandleRequest(DriveRequestRecord* record, ULONG) {
  const USHORT type = record->requestType();
  Handler handler = type < kHandlerCount ? kHandlers[type] : nullptr;
  // This check comes before the answer block is resolved, because a posted buffer carries no
  // answer block to resolve.
  if (type == ReqPostBuffer) {  // the one request without an answer block
    PostBuffer(*record, nullptr);
    return S_OK;
  }
  BYTE* answer = static_cast<BYTE*>(
      nt::TokenResolve(nt::TokenKind::UserAddress, record->answerBlock(), 0, AnswerSize(type)));
  // The type is checked against kHandlerCount before indexing. A type past the table, or a null
  // slot, gets STATUS_INVALID_DEVICE_REQUEST, and the request still counts as handled (S_OK).
  if (!answer) return E_INVALIDARG;  // the driver gave up on this request already
  if (!handler) {
    SetAnswer(answer, STATUS_INVALID_DEVICE_REQUEST, 0);
    return S_OK;
  }
  // Only allocation failure is turned into an answer here; any other exception leaves this method.
  try {
    (this->*handler)(*record, answer);
  } catch (const std::bad_alloc&) {
    SetAnswer(answer, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  return S_OK;
}

void CVirtualFile::PostBuffer(DriveRequestRecord& r, BYTE*) {
  PostRequestBuffer(loop_, device_, r.deviceObject(), this);
}

// Reads and writes: the node's source and item under the lock, the transfer without it.
void CVirtualFile::Transfer(DriveRequestRecord& r, BYTE* answer, bool write) {
  // A read-only drive takes nothing that it would lose later.
  if (write && readOnly_) return SetAnswer(answer, STATUS_MEDIA_WRITE_PROTECTED, 0);
  // Length and offset come from the request record itself, so they are read before the tree lock
  // is taken.
  const ULONG length = r.param(FP::kLength);
  const ULONGLONG offset = RecordField<ULONGLONG>(r.bytes, FP::kOffset);
  ItemRef item;
  {
    std::shared_lock guard(treeLock_);
    VirtualNode* node = NodeOfToken(r.fileContext());
    if (!node) return SetAnswer(answer, STATUS_INVALID_PARAMETER, 0);
    // A node with no source or no item, such as the mount node AttachSource creates with kNoItem,
    // transfers nothing and reports success with zero bytes.
    if (!node->source || node->itemIndex == kNoItem) return SetAnswer(answer, STATUS_SUCCESS, 0);
    item.source = node->source;
    // The extra reference keeps the source alive after the shared lock is released, even if
    // DetachSource drops its own reference in the meantime.
    item.source->AddRef();
    item.itemIndex = node->itemIndex;
  }
  BYTE* buffer = RequestBuffer(r.param(FP::kBuffer), length);
  if (!buffer) return SetAnswer(answer, STATUS_INVALID_PARAMETER, 0);
  ULONG done = 0;
  // If the source lacks the read or write interface, hr stays E_FAIL and DataResultToNtStatus maps
  // it to a failure status.
  HRESULT hr = E_FAIL;
  if (write) {
    if (auto* w = QueryAs<IQVModuleWriteBuffer>(item.source, IID_IQVModuleWriteBuffer)) {
      hr = w->WriteItemData(item.itemIndex, buffer, offset, length, &done);
      w->Release();
    }
  } else if (auto* rd = QueryAs<IQVModuleReadBuf>(item.source, IID_IQVModuleReadBuf)) {
    hr = rd->ReadItemData(item.itemIndex, buffer, offset, length, &done);
    rd->Release();
  }
  NTSTATUS status = DataResultToNtStatus(hr);
  // The reported count is capped at the requested length: done 5000 with length 4096 reports 4096.
  // A failure status reports 0.
  SetAnswer(answer, status, NT_SUCCESS(status) ? (done < length ? done : length) : 0);
}

void CVirtualFile::FileRead(DriveRequestRecord& r, BYTE* answer) { Transfer(r, answer, false); }
void CVirtualFile::FileWrite(DriveRequestRecord& r, BYTE* answer) { Transfer(r, answer, true); }

void CVirtualFile::Create(DriveRequestRecord& r, BYTE* answer) {
  const WCHAR* name = request_string(r.param(FP::kCreateName));
  NTSTATUS status;
  if (!name) {
    status = STATUS_OBJECT_NAME_INVALID;
  } else if (r.fileContext() && !TokenNodeLive(r.fileContext())) {
    status = STATUS_OBJECT_PATH_NOT_FOUND;
  } else {
    status = CreateOrOpenNode(r.fileContext(), r.param(FP::kCreateOptions), name, answer);
  }
  DriveRequestAnswer::set_status(answer, status);
  // The re-posted buffer returns to the volume.
  r.set_fileContext(0);
}

void CVirtualFile::QueryDirectory(DriveRequestRecord& r, BYTE* answer) {
  // The cookie is both input and output. QueryDirectoryNodes updates it, and the answer returns it
  // as the value beside the status, with the bytes written placed in kQueryBytes.
  ULONG cookie = r.param(FP::kQueryCookie);
  ULONG bytes = 0;
  const ULONG length = r.param(FP::kQueryLength);
  BYTE* buffer = RequestBuffer(r.param(FP::kQueryBuffer), length);
  const WCHAR* pattern = request_string(r.param(FP::kQueryPattern));
  NTSTATUS status;
  // A missing buffer is accepted only when length is zero. A missing pattern is treated as "*".
  if (!buffer && length) status = STATUS_INVALID_PARAMETER;
  else
    status = QueryDirectoryNodes(r.fileContext(), r.param(FP::kQueryClass), r.param(FP::kQuerySingle) != 0,
                                 pattern ? pattern : u"*", buffer, length, &cookie, &bytes);
  SetAnswer(answer, status, cookie);
  SetRecordField<ULONG>(answer, DriveRequestAnswer::kQueryBytes, bytes);
}

void CVirtualFile::VolumeSize(DriveRequestRecord&, BYTE* answer) {
  DriveRequestAnswer::set_status(answer, STATUS_SUCCESS);
  // Reports the running total that AttachSource adds up from item sizes. The atomic load lets this
  // run without the tree lock.
  SetRecordField<ULONGLONG>(answer, DriveRequestAnswer::kVolumeUsed, totalSize_.load());
}

void CVirtualFile::DeleteFile(DriveRequestRecord& r, BYTE* answer) {
  // Delete, set-info and rename all refuse up front on a read-only drive, before touching the
  // tree.
  if (readOnly_) return SetAnswer(answer, STATUS_MEDIA_WRITE_PROTECTED, 0);
  SetAnswer(answer, DeleteNode(r.fileContext()), 0);
}

void CVirtualFile::IsDirectoryEmpty(DriveRequestRecord& r, BYTE* answer) {
  // The shared lock stays held through IsFolderEmpty, so the node cannot be freed while its
  // children are checked.
  std::shared_lock guard(treeLock_);
  VirtualNode* node = NodeOfToken(r.fileContext());
  if (!node) return SetAnswer(answer, STATUS_INVALID_PARAMETER, 0);
  SetAnswer(answer, IsFolderEmpty(node) ? STATUS_SUCCESS : STATUS_DIRECTORY_NOT_EMPTY, 0);
}

void CVirtualFile::SetFileInfo(DriveRequestRecord& r, BYTE* answer) {
  if (readOnly_) return SetAnswer(answer, STATUS_MEDIA_WRITE_PROTECTED, 0);
  SetAnswer(answer, SetNodeInfo(r.fileContext(), r), 0);
}

void CVirtualFile::Rename(DriveRequestRecord& r, BYTE* answer) {
  if (readOnly_) return SetAnswer(answer, STATUS_MEDIA_WRITE_PROTECTED, 0);
  const WCHAR* name = request_string(r.param(FP::kRenameName));
  if (!name) return SetAnswer(answer, STATUS_OBJECT_NAME_INVALID, 0);
  DriveRequestAnswer::set_status(answer, RenameNode(r.fileContext(), name, r.param(FP::kRenameReplace) != 0, answer));
}

void CVirtualFile::ReleaseNode(DriveRequestRecord& r, BYTE* answer) {
  std::shared_lock guard(treeLock_);  // a source going frees its nodes under the exclusive lock
  SetAnswer(answer, TakeBack(r.param(FP::kReleaseToken), r.param(FP::kReleaseCount)), 0);
}

bool CVirtualFile::TokenNodeLive(ULONG token) { return NodeOfToken(token) != nullptr; }

// ==== Mounting ============================================================================
HRESULT CVirtualFile::Send(ServiceRequest& request, DWORD inSize) {
  // When script_ is set, it answers the record in place of the driver, and the size argument goes
  // unused.
  return script_ ? script_(*request.record) : SendControl(&request, inSize);
}

HRESULT CVirtualFile::Control(USHORT opcode, ULONG arg1, ULONG arg2, DWORD inSize) {
  ServiceRequest request(loop_, device_, this, deviceObject_);
  if (!request.valid()) return E_OUTOFMEMORY;
  MountControlRecord* r = request.Control(opcode, arg1, arg2);
  // An inSize of zero means the whole allocated record, as GlobalSize measures it. A call that
  // succeeds but carries a non-zero result in the record becomes E_FAIL.
  HRESULT hr = Send(request, inSize ? inSize : static_cast<DWORD>(GlobalSize(r)));
  if (hr != S_OK) return hr;
  return r->result() != 0 ? E_FAIL : S_OK;
}

HRESULT CVirtualFile::Mount() {
  ServiceRequest request(loop_, device_, this, 0);
  if (!request.valid()) return E_OUTOFMEMORY;
  // The driver copies the label while it mounts; the token lives for the call only.
  ULONG label = nt::TokenCreate(nt::TokenKind::UserAddress, label_.data(), (label_.size() + 1) * sizeof(WCHAR));
  MountControlRecord* r = request.Control(MountOpMount, kind_);
  r->set_letter(letter_);
  r->set_readOnly(readOnly_ ? 1 : 0);
  // If TokenCreate returned 0, the mount is still sent, with a zero label token.
  r->set_label(label);
  HRESULT hr = Send(request, kRecordSize);
  // The label token is deleted whether or not the mount succeeded.
  if (label) nt::TokenDelete(label);
  if (hr != S_OK) return hr;
  if (!r->deviceObject()) return E_FAIL;
  deviceObject_ = r->deviceObject();
  // Only the archive-drive kind announces arrival; a folder mount returns S_OK without
  // broadcasting.
  return kind_ == MountKindArchiveDrive ? BroadcastVolumeChange(letter_, DBT_DEVICEARRIVAL) : S_OK;
}

// A program looking at the drive (the free space, a name's attributes) holds a handle for the
// moment of each question; under load that moment can be long. Such a handle is no open file:
// the lock is asked again for a while before the drive counts as busy.
HRESULT CVirtualFile::LockVolume() {
  // Only E_FAIL, the driver's refusal, is retried: up to 40 more tries 25 ms apart, roughly one
  // second plus the calls. Any other error returns at once.
  HRESULT hr = VolumeControl(FSCTL_LOCK_VOLUME);
  for (int again = 0; hr == E_FAIL && again < 40; ++again) {
    Sleep(25);
    hr = VolumeControl(FSCTL_LOCK_VOLUME);
  }
  return hr;
}

HRESULT CVirtualFile::Unmount(LONG force) {
  // A forced unmount skips the lock and dismount and goes straight to MountOpUnmount. A normal one
  // unlocks again on every failure, so the volume is not left locked.
  if (!force) {
    HRESULT hr = LockVolume();
    if (hr != S_OK) return hr;
    hr = VolumeControl(FSCTL_DISMOUNT_VOLUME);
    if (hr != S_OK) {
      VolumeControl(FSCTL_UNLOCK_VOLUME);
      return hr;
    }
  }
  HRESULT hr = Control(MountOpUnmount, 0, 0, kRecordSize);
  if (hr != S_OK) {
    if (!force) VolumeControl(FSCTL_UNLOCK_VOLUME);
    return hr;
  }
  return kind_ == MountKindArchiveDrive ? BroadcastVolumeChange(letter_, DBT_DEVICEREMOVECOMPLETE) : S_OK;
}

HRESULT CVirtualFile::SendMountPoint(USHORT opcode, const std::u16string& path) {
  // Splits at the last backslash: "\a\b" gives folder "\a" and entry "b"; "\b" gives folder "\"
  // and entry "b". A path with no backslash is refused with E_FAIL.
  size_t cut = path.rfind(u'\\');
  if (cut == std::u16string::npos) return E_FAIL;
  std::u16string folder = cut == 0 ? std::u16string(u"\\") : path.substr(0, cut);
  std::u16string entry = path.substr(cut + 1);
  ULONG folderToken =
      nt::TokenCreate(nt::TokenKind::UserAddress, folder.data(), (folder.size() + 1) * sizeof(WCHAR));
  ULONG entryToken = nt::TokenCreate(nt::TokenKind::UserAddress, entry.data(), (entry.size() + 1) * sizeof(WCHAR));
  // Both tokens must exist before the request is sent. Each token that was created is deleted
  // after the call whatever the result.
  HRESULT hr = folderToken && entryToken ? Control(opcode, folderToken, entryToken) : E_OUTOFMEMORY;
  if (folderToken) nt::TokenDelete(folderToken);
  if (entryToken) nt::TokenDelete(entryToken);
  return hr;
}

void CVirtualFile::NotifyShellOfPath(const std::u16string& path) {
  WCHAR text[MAX_PATH + 4];
  // Builds the drive path from the letter and the path, e.g. 'X' and "\m" give "X:\m". A truncated
  // print may leave no terminator, so the last slot is zeroed.
  _snwprintf(text, MAX_PATH + 4, u"%c:%s", static_cast<int>(letter_), path.c_str());
  text[MAX_PATH + 3] = 0;
  DWORD attributes = GetFileAttributesW(text);
  // The notification follows what exists now. A missing path reports an attribute change, a folder
  // reports remove then make, and a file reports delete then create, so the shell re-reads the
  // entry.
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    SHChangeNotify(SHCNE_ATTRIBUTES, SHCNF_PATHW | SHCNF_FLUSHNOWAIT, text, nullptr);
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    SHChangeNotify(SHCNE_RMDIR, SHCNF_PATHW | SHCNF_FLUSH, text, nullptr);
    SHChangeNotify(SHCNE_MKDIR, SHCNF_PATHW | SHCNF_FLUSH, text, nullptr);
  } else {
    SHChangeNotify(SHCNE_DELETE, SHCNF_PATHW | SHCNF_FLUSH, text, nullptr);
    SHChangeNotify(SHCNE_CREATE, SHCNF_PATHW | SHCNF_FLUSH, text, nullptr);
  }
}

HRESULT CVirtualFile::AttachSource(IUnknown* source, const WCHAR* mountPath) {
  if (!source || !mountPath) return E_INVALIDARG;
  const std::u16string path = mountPath;
  VirtualNode* mount;
  ULONG count = 0;
  IQVModuleReadFile* read = nullptr;
  {
    // First phase, under the exclusive lock: find or create the mount node and record the source
    // with its own reference. An existing node is refused for folder mounts and for paths not
    // starting with '\'.
    std::unique_lock guard(treeLock_);
    mount = FindPath(nullptr, path);
    if (mount) {
      // A folder mount needs a new mount point.
      if (kind_ == MountKindFolder || path.empty() || path[0] != u'\\') return E_FAIL;
    } else {
      mount = CreatePath(nullptr, source, kNoItem, path, 0x10, 0, 0, 0, 0);
    }
    source->AddRef();
    sources_.push_back({source, path});
    mount->SetSource(source);
  }
  // One timestamp is taken for the whole attach, so every item missing a time gets the same value.
  const ULONGLONG now = filetime_now();
  read = QueryAs<IQVModuleReadFile>(source, IID_IQVModuleReadFile);
  if (!read) return E_NOINTERFACE;
  // The item count is fetched without the tree lock. A non-S_OK success code such as S_FALSE
  // becomes E_FAIL.
  HRESULT hr = read->GetItemCount(&count);
  if (hr != S_OK) {
    read->Release();
    return FAILED(hr) ? hr : E_FAIL;
  }
  {
    std::unique_lock guard(treeLock_);
    for (ULONG i = 0; i < count; ++i) {
      PROPVARIANT v[7] = {};
      // Seven properties are read for each item. By position, v[0] is the path, v[1] the
      // attributes, v[2] a flag that adds bit 0x10, v[3] the size, and v[4]–v[6] three times.
      const PROPID ids[7] = {3, 9, 6, 7, 10, 11, 12};
      for (int k = 0; k < 7; ++k) read->GetItemProperty(i, ids[k], &v[k]);
      std::u16string itemPath = item_path_below_mount(v[0]);
      ULONG attributes = v[1].vt == VT_UI4 ? v[1].ulVal : 0;
      if ((v[2].vt == VT_BOOL && v[2].boolVal) || (v[2].vt == VT_UI4 && v[2].ulVal)) attributes |= 0x10;
      // The size is accepted as either a 64-bit or a 32-bit unsigned value; any other type counts
      // as 0.
      ULONGLONG size = v[3].vt == VT_UI8 ? v[3].uhVal.QuadPart : v[3].vt == VT_UI4 ? v[3].ulVal : 0;
      if (!itemPath.empty()) {  // an item left without a name has no place in the tree
        // Each item is placed below the mount node with the mount's source and its index i. The
        // times are passed in the order v[5], v[4], v[6].
        CreatePath(mount, mount->source, i, itemPath, attributes, size, property_time(v[5], now),
                   property_time(v[4], now), property_time(v[6], now));
        totalSize_ += size;
      }
      // Clearing every variant frees the strings the source allocated, including those of skipped
      // items.
      for (auto& p : v) PropVariantClear(&p);
    }
  }
  read->Release();
  // For folder mounts, the driver gets the mount point only after the tree is filled, and the
  // shell is then told the path changed.
  if (kind_ == MountKindFolder) {
    hr = SendMountPoint(MountOpAddMountPoint, path);
    if (hr != S_OK) return hr;
    NotifyShellOfPath(path);
  }
  return S_OK;
}

HRESULT CVirtualFile::DetachSource(IUnknown* source) {
  // The volume is locked before anything else and unlocked on every later exit, so no open file
  // sees its nodes vanish.
  HRESULT hr = LockVolume();
  // The driver refuses the lock while a file of the volume is open.
  if (hr == E_FAIL) return HRESULT_FROM_WIN32(ERROR_BUSY);
  if (hr != S_OK) return hr;
  std::u16string mountPath;
  {
    std::shared_lock guard(treeLock_);
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const SourceEntry& e) { return e.source == source; });
    if (it == sources_.end()) {
      // The tree lock is released before the driver call, so the unlock does not run while holding
      // treeLock_.
      guard.unlock();
      VolumeControl(FSCTL_UNLOCK_VOLUME);
      return E_FAIL;
    }
    mountPath = it->mountPath;
  }
  if (kind_ == MountKindFolder) {
    hr = SendMountPoint(MountOpRemoveMountPoint, mountPath);
    if (hr != S_OK) {
      VolumeControl(FSCTL_UNLOCK_VOLUME);
      return hr;
    }
    NotifyShellOfPath(mountPath);
  }
  {
    std::unique_lock guard(treeLock_);
    RemoveSourceNodes(source);
    // The entry is searched for again because the iterator from the earlier shared section may no
    // longer be valid.
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const SourceEntry& e) { return e.source == source; });
    if (it != sources_.end()) {
      it->source->Release();
      sources_.erase(it);
    }
  }
  return VolumeControl(FSCTL_UNLOCK_VOLUME);
}

}  // namespace NQVCore
