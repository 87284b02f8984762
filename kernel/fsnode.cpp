// The node and open objects of a file-system volume, and the requests an open sends on its
// node's channel.
#include "jxdrive.h"

#include <cstring>

namespace jxdrive {

// Returns the system time as a 64-bit count of 100-nanosecond intervals, the unit
// KeQuerySystemTime reports.
ULONGLONG CurrentTime() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);  // UTC: the service and the bridge keep every time in UTC
  return static_cast<ULONGLONG>(now.QuadPart);
}

// Maps a file object to its FsOpen, or null when both contexts are not set, FsContext does not
// begin with a header carrying kFsNodeTypeCode, or FsContext2 does not answer as an open.
FsOpen* OpenOfFile(PFILE_OBJECT file) {
  if (!file || !file->FsContext || !file->FsContext2) return nullptr;
  auto* header = static_cast<FsNodeHeader*>(file->FsContext);
  // The type code tells this driver's node headers from other FsContext layouts before FsContext2
  // is treated as a KernelObject.
  if (header->common.NodeTypeCode != kFsNodeTypeCode) return nullptr;
  PVOID open = nullptr;
  // A context object that answers STATUS_NOT_IMPLEMENTED for IID_FsOpenFile yields null instead of
  // a wrong cast.
  if (!NT_SUCCESS(static_cast<KernelObject*>(file->FsContext2)->QueryInterface(IID_FsOpenFile, &open))) return nullptr;
  static_cast<KernelObject*>(open)->Release();  // the file object's reference keeps it
  return static_cast<FsOpen*>(static_cast<KernelObject*>(open));
}

// ==== FsNode ==============================================================================
FsNode::FsNode(FsVolumeDevice*, ULONG node, PKEVENT stopEvent) : serviceNode(node), channel(stopEvent) {
  // Both resources are handed to the common header below, so they must stay valid while the header
  // is reachable; the destructor deletes them.
  ExInitializeResourceLite(&mainResource);
  ExInitializeResourceLite(&pagingResource);
  header.common.NodeTypeCode = kFsNodeTypeCode;
  header.common.NodeByteSize = static_cast<CSHORT>(sizeof(FsNode));
  header.common.IsFastIoPossible = FastIoIsNotPossible;
  header.common.Resource = &mainResource;
  header.common.PagingIoResource = &pagingResource;
  // The largest signed 64-bit value, so no offset of the file ever counts as lying beyond valid
  // data.
  header.common.ValidDataLength.QuadPart = 0x7FFFFFFFFFFFFFFFLL;
  // Code that holds only FsContext reaches the owning node through this back pointer.
  header.node = this;
  FsRtlInitializeFileLock(&fileLock, nullptr, nullptr);
}

FsNode::~FsNode() {
  FsRtlUninitializeFileLock(&fileLock);
  ExDeleteResourceLite(&mainResource);
  ExDeleteResourceLite(&pagingResource);
  // The channel drains what is still queued for the node as it goes.
}

// Release deletes the node when refs_ reaches zero, so no caller may touch a node after dropping
// its last reference.
ULONG FsNode::AddRef() { return ++refs_; }

ULONG FsNode::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

// Any of the three ids returns the node itself with a reference added, which the caller must
// Release; any other id leaves *out null.
NTSTATUS FsNode::QueryInterface(const ObjectId& id, PVOID* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (id == IID_KernelObject || id == IID_FsNodeObject || id == IID_FsNode) {
    AddRef();
    *out = static_cast<KernelObject*>(this);
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_IMPLEMENTED;
}

// ==== FsOpen ==============================================================================
FsOpen::FsOpen(FsVolumeDevice* v, FsNode* n) : node(n), volume(v) {
  // The open keeps its node and volume alive; the destructor drops both references.
  node->AddRef();
  volume->AddRef();
  // Each new open stamps the node's last-access time.
  node->lastAccessTime = CurrentTime();
}

FsOpen::~FsOpen() {
  // The node goes before the volume, so the volume still exists while the node is released.
  FsVolumeDevice* v = volume;
  node->Release();
  v->Release();
}

ULONG FsOpen::AddRef() { return ++refs_; }

ULONG FsOpen::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

NTSTATUS FsOpen::QueryInterface(const ObjectId& id, PVOID* out) {
  if (!out) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (id == IID_KernelObject || id == IID_FsOpenFile || id == IID_FsOpenRequests) {
    AddRef();
    *out = static_cast<KernelObject*>(this);
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_IMPLEMENTED;
}

// Both section hooks do nothing.
void FsOpen::AcquireForSection() {}
void FsOpen::ReleaseForSection() {}

// Sends one read or write on the node's channel with the offset split into 32-bit halves, the
// length and the mapped buffer; *bytes gets the count the service answered. Example: offset
// 0x100000200 arrives as offsetLow 0x200, offsetHigh 1.
NTSTATUS FsOpen::Transfer(USHORT type, PVOID buffer, ULONG offsetLow, ULONG offsetHigh, ULONG length, ULONG* bytes) {
  *bytes = 0;
  return SendRequest(
      node->channel, type, node->serviceNode, DriveRequestAnswer::kSize,
      [&](ChannelRequest& request, DriveRequestRecord* r) {
        r->set_param(FileRequestParams::kOffset, offsetLow);
        // The high half goes in the four bytes after the low half.
        r->set_param(FileRequestParams::kOffset + 4, offsetHigh);
        r->set_param(FileRequestParams::kLength, length);
        r->set_param(FileRequestParams::kBuffer, request.Map(buffer, length));
      },
      [&](const void* answer, NTSTATUS s) -> NTSTATUS {
        ULONG answered = DriveRequestAnswer::information(answer);
        // An answer claiming more bytes than the buffer holds is refused and *bytes stays 0.
        if (answered > length) return STATUS_UNEXPECTED_IO_ERROR;
        *bytes = answered;
        return s;
      });
}

NTSTATUS FsOpen::ReadFile(PVOID buffer, ULONG offsetLow, ULONG offsetHigh, ULONG length, ULONG* bytes) {
  return Transfer(ReqFileRead, buffer, offsetLow, offsetHigh, length, bytes);
}

NTSTATUS FsOpen::WriteFile(PVOID buffer, ULONG offsetLow, ULONG offsetHigh, ULONG length, ULONG* bytes) {
  return Transfer(ReqFileWrite, buffer, offsetLow, offsetHigh, length, bytes);
}

namespace {

// A NUL-terminated copy in nonpaged memory the service can be shown; freed by the caller.
WCHAR* terminated_copy(const KString& s) {
  // Room for one character more than the string; null on allocation failure, which callers turn
  // into STATUS_INSUFFICIENT_RESOURCES.
  auto* copy = static_cast<WCHAR*>(AllocateBlock((s.size() + 1) * sizeof(WCHAR)));
  if (copy) std::memcpy(copy, s.c_str(), s.size() * sizeof(WCHAR));
  return copy;
}

// Passes its block to FreeBlock when the scope ends, so each return path, the failed-allocation
// one included, gives the copy back.
struct BlockGuard {
  PVOID p;
  ~BlockGuard() { FreeBlock(p); }
};

// A name the service answered: NUL-terminated within its 260 characters, else refused. An empty
// one stands for a name too long for the field: the caller takes the name it asked for.
bool answered_name(const void* answer, size_t offset, KString* out) {
  // The name field starts offset bytes into the answer.
  const auto* chars = reinterpret_cast<const WCHAR*>(static_cast<const unsigned char*>(answer) + offset);
  size_t n = 0;
  while (n < DriveRequestAnswer::kNameChars && chars[n]) ++n;
  // No terminator within kNameChars characters: the field is refused rather than read past its
  // end.
  if (n == DriveRequestAnswer::kNameChars) return false;
  if (n == 0) {
    out->clear();
    return true;
  }
  // An allocation failure in assign becomes a false return, so no exception leaves this function.
  try {
    out->assign(chars, n);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

// Listing resumes from resumeCookie, which each answer's information field replaces; the
// end-of-listing statuses reset it so the next call starts from the first entry.
NTSTATUS FsOpen::QueryDirectory(ULONG infoClass, const KString& search, ULONG flags, PVOID buffer, ULONG length,
                                ULONG* bytes) {
  *bytes = 0;
  WCHAR* text = terminated_copy(search);
  BlockGuard g{text};
  if (!text) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS s = SendRequest(
      node->channel, ReqQueryDirectory, node->serviceNode, DriveRequestAnswer::kSize,
      [&](ChannelRequest& request, DriveRequestRecord* r) {
        r->set_param(FileRequestParams::kQueryCookie, resumeCookie);
        r->set_param(FileRequestParams::kQueryClass, infoClass);
        // Only the single-entry bit of flags reaches the service.
        r->set_param(FileRequestParams::kQuerySingle, flags & SL_RETURN_SINGLE_ENTRY);
        r->set_param(FileRequestParams::kQueryPattern,
                     request.Map(text, static_cast<ULONG>((search.size() + 1) * sizeof(WCHAR))));
        r->set_param(FileRequestParams::kQueryLength, length);
        r->set_param(FileRequestParams::kQueryBuffer, request.Map(buffer, length));
      },
      [&](const void* answer, NTSTATUS s) -> NTSTATUS {
        ULONG written = RecordField<ULONG>(answer, DriveRequestAnswer::kQueryBytes);
        // A count past the buffer is refused before the cookie moves, so a bad answer leaves the
        // resume position as it was.
        if (written > length) return STATUS_UNEXPECTED_IO_ERROR;
        resumeCookie = DriveRequestAnswer::information(answer);
        *bytes = written;
        return s;
      });
  if (s == STATUS_NO_MORE_FILES || s == STATUS_NO_SUCH_FILE) resumeCookie = 0;  // the next query starts again
  return s;
}

// The answer's information field must name a non-zero node that resolves as a user-address
// VirtualNodeHeader, and its name field must pass answered_name; otherwise the rename fails with
// STATUS_UNEXPECTED_IO_ERROR.
NTSTATUS FsOpen::Rename(const KString& newName, BOOLEAN replace, ULONG* answeredNode, KString* answeredName) {
  WCHAR* text = terminated_copy(newName);
  BlockGuard g{text};
  if (!text) return STATUS_INSUFFICIENT_RESOURCES;
  return SendRequest(
      node->channel, ReqRename, node->serviceNode, DriveRequestAnswer::kRenameSize,
      [&](ChannelRequest& request, DriveRequestRecord* r) {
        r->set_param(FileRequestParams::kRenameName,
                     request.Map(text, static_cast<ULONG>((newName.size() + 1) * sizeof(WCHAR))));
        // The service sees replace as exactly 0 or 1.
        r->set_param(FileRequestParams::kRenameReplace, replace ? 1 : 0);
      },
      [&](const void* answer, NTSTATUS s) -> NTSTATUS {
        *answeredNode = DriveRequestAnswer::information(answer);
        if (!*answeredNode || !TokenResolve(TokenKind::UserAddress, *answeredNode, 0, sizeof(VirtualNodeHeader)) ||
            !answered_name(answer, DriveRequestAnswer::kRenameName, answeredName))
          return STATUS_UNEXPECTED_IO_ERROR;
        return s;
      });
}

NTSTATUS FsOpen::IsDirectoryEmpty() {
  // No answer space is requested: the service's status alone says whether the directory is empty.
  return SendRequest(node->channel, ReqIsDirectoryEmpty, node->serviceNode, [](ChannelRequest&, DriveRequestRecord*) {});
}

// Gives other files the same bounded name check.
bool ReadAnsweredName(const void* answer, size_t offset, KString* out) { return answered_name(answer, offset, out); }

}  // namespace jxdrive
