// Create, cleanup and close on a file-system volume: names, nodes, opens and share access.
#include "jxdrive.h"

#include <cstring>

namespace jxdrive {

bool ReadAnsweredName(const void* answer, size_t offset, KString* out);

namespace {

constexpr size_t kMaxCreateNameBytes = 65534;  // a UNICODE_STRING's Length

bool invalid_char(WCHAR c) {
  switch (c) {
    case u'"': case u'*': case u'<': case u'>': case u'/': case u'?': case u':': case u'|':
      return true;
    default:
      return false;
  }
}

bool all_periods(const WCHAR* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i)
    if (p[i] != u'.') return false;
  return true;
}

// Components are read from the end: a character of the invalid set, a component of periods
// only after a '\', or a relative name starting with two or more periods is invalid. A single
// period as the whole first component of a relative name passes.
bool valid_name(const WCHAR* name, size_t n) {
  size_t end = n;
  while (true) {
    size_t start = end;
    while (start > 0 && name[start - 1] != u'\\') --start;
    for (size_t i = start; i < end; ++i)
      if (invalid_char(name[i])) return false;
    if (start == 0) {
      if (end - start >= 2 && all_periods(name, end)) return false;
      return true;
    }
    if (all_periods(name + start, end - start)) return false;
    end = start - 1;
  }
}

// Options of a create.
struct CreateArgs {
  ULONG options;
  ULONG disposition;
  bool targetDirectory;
  ACCESS_MASK access;
  ULONG share;
};

}  // namespace

// ---- Create -------------------------------------------------------------------------------
NTSTATUS FsVolumeDevice::Create(PIRP irp) {
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = loc->FileObject;
  CreateArgs a;
  a.options = loc->Parameters.Create.Options & 0x00FFFFFF;
  a.disposition = loc->Parameters.Create.Options >> 24;
  a.targetDirectory = (loc->Flags & SL_OPEN_TARGET_DIRECTORY) != 0;
  a.access = loc->Parameters.Create.SecurityContext ? loc->Parameters.Create.SecurityContext->DesiredAccess : 0;
  a.share = loc->Parameters.Create.ShareAccess;
  PFILE_OBJECT relatedFile = file->RelatedFileObject;

  AcquireShared(&volumeLock_);
  NTSTATUS s = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  FsOpen* open = nullptr;
  KString fullName;
  // An open that fails after the service answered it: a node nobody opened after all leaves the
  // tables as a last close would.
  auto abandon = [&] {
    FsNode* node = open->node;
    information = 0;
    open->Release();
    open = nullptr;
    AcquireExclusive(&node->mainResource);
    const bool unused = node->openCount == 0;
    ReleaseResource(&node->mainResource);
    if (unused) DropNode(node);
  };
  do {
    const WCHAR* text = file->FileName.Buffer;
    size_t n = text ? file->FileName.Length / sizeof(WCHAR) : 0;
    // 1. The volume itself.
    if (n == 0 && !relatedFile) {
      if (a.options & FILE_DIRECTORY_FILE) s = STATUS_NOT_A_DIRECTORY;
      else if (a.targetDirectory) s = STATUS_INVALID_PARAMETER;
      else {
        file->Flags |= FO_NO_INTERMEDIATE_BUFFERING;
        file->FsContext = file->FsContext2 = nullptr;
        ++volumeOpenCount_;
        information = FILE_OPENED;
      }
      break;
    }
    // 2-6.
    if (relatedFile) {
      if (n && text[0] == u'\\') {
        s = STATUS_OBJECT_NAME_INVALID;
        break;
      }
      file->Vpb = relatedFile->Vpb;
    }
    if ((a.options & FILE_NON_DIRECTORY_FILE) && (a.options & FILE_DIRECTORY_FILE)) {
      s = STATUS_INVALID_PARAMETER;
      break;
    }
    if (a.options & FILE_OPEN_BY_FILE_ID) {
      s = STATUS_NOT_IMPLEMENTED;
      break;
    }
    if (irp->AssociatedIrp.SystemBuffer) {
      s = STATUS_EAS_NOT_SUPPORTED;
      break;
    }
    if (FsRtlDoesNameContainWildCards(&file->FileName) || !valid_name(text, n)) {
      s = STATUS_OBJECT_NAME_INVALID;
      break;
    }
    // 7. Normalisation.
    size_t first = 0;
    if (n > 1 && text[0] == u'\\' && text[1] == u'\\') {
      first = 1;
      if (n > 2 && text[2] == u'\\') {
        s = STATUS_OBJECT_NAME_INVALID;
        break;
      }
    }
    KString name;
    try {
      name.assign(text + first, n - first);
    } catch (...) {
      s = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    if (name == u"\\") {
      if (a.options & FILE_NON_DIRECTORY_FILE) s = STATUS_FILE_IS_A_DIRECTORY;
      else if (a.targetDirectory) s = STATUS_INVALID_PARAMETER;
      if (s != STATUS_SUCCESS) break;
    }
    if (name.size() > 1 && name.back() == u'\\') name.pop_back();
    if (a.targetDirectory) {
      size_t slash = name.rfind(u'\\');
      if (slash == KString::npos) {
        s = STATUS_OBJECT_NAME_INVALID;
        break;
      }
      name.resize(slash == 0 ? 1 : slash);
    }
    if (name.size() * sizeof(WCHAR) > kMaxCreateNameBytes) {
      s = STATUS_OBJECT_NAME_INVALID;
      break;
    }
    // 8.
    if (volumeFlags_ & kVolumeDismounted) {
      s = STATUS_VOLUME_DISMOUNTED;
      break;
    }
    if (volumeFlags_ & kVolumeLocked) {
      s = STATUS_ACCESS_DENIED;
      break;
    }
    // 9. The full name.
    FsOpen* related = relatedFile ? OpenOfFile(relatedFile) : nullptr;
    if (relatedFile && related && related->volume != this) related = nullptr;
    try {
      if (related) {
        fullName = related->node->name;
        // An empty name reopens the related node itself.
        if (!name.empty() && fullName != u"\\") fullName += u'\\';
        fullName += name;
      } else {
        fullName = name;
      }
    } catch (...) {
      s = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    if (fullName.size() * sizeof(WCHAR) > kMaxCreateNameBytes) {
      s = STATUS_OBJECT_NAME_INVALID;
      break;
    }
    // 10. An open node answers without the service.
    FsNode* existing = nullptr;
    AcquireShared(&tableLock_);
    auto it = openNames_.find(fullName);
    if (it != openNames_.end()) {
      existing = it->second;
      existing->AddRef();
    }
    ReleaseResource(&tableLock_);
    if (existing) {
      if (a.disposition == FILE_CREATE) {
        s = STATUS_OBJECT_NAME_COLLISION;
        information = FILE_EXISTS;
      } else {
        s = OpenExisting(file, fullName, existing, a.options, &open);
        information = FILE_OPENED;
      }
      existing->Release();
      if (!NT_SUCCESS(s)) break;
    } else {
      s = CreateNode(file, related, name, loc->Parameters.Create.Options, a.access, a.share, &open, &information);
      if (!NT_SUCCESS(s)) {
        information = 0;
        break;
      }
      AcquireExclusive(&tableLock_);
      try {
        auto [pos, added] = openNames_.emplace(fullName, open->node);
        if (added) open->node->openNames.push_back(fullName);
        else if (pos->second != open->node) {
          // Another node under this name that is being closed: the answered node takes it.
          pos->second = open->node;
          open->node->openNames.push_back(fullName);
        }
      } catch (...) {
      }
      ReleaseResource(&tableLock_);
      // The kernel never reads a file of size 0, so an empty file whose item the archive says is
      // damaged shows it at an open for reading or nowhere.
      FsNode* node = open->node;
      if ((a.access & FILE_READ_DATA) && !node->directory() && node->size == 0) {
        UCHAR probe = 0;
        ULONG got = 0;
        const NTSTATUS read = open->ReadFile(&probe, 0, 0, 1, &got);
        if (!NT_SUCCESS(read) && read != STATUS_END_OF_FILE) {
          s = read;
          abandon();
          break;
        }
      }
    }
    // 11. Share access and the file object.
    FsNode* node = open->node;
    AcquireExclusive(&node->mainResource);
    if (node->changeFlags & NodeDeletePending) {
      s = STATUS_DELETE_PENDING;
    } else if (node->handleCount == 0) {
      IoSetShareAccess(a.access, a.share, file, &node->shareAccess);
    } else {
      s = IoCheckShareAccess(a.access, a.share, file, &node->shareAccess, TRUE);
    }
    if (NT_SUCCESS(s)) {
      file->PrivateCacheMap = nullptr;
      file->FsContext = &node->header;
      file->FsContext2 = static_cast<KernelObject*>(open);
      file->SectionObjectPointer = &node->sections;
      ++node->openCount;
      ++node->handleCount;
    }
    ReleaseResource(&node->mainResource);
    if (!NT_SUCCESS(s)) {
      abandon();
      break;
    }
    // 12.
    if (information == FILE_CREATED)
      ReportChange(fullName, (a.options & FILE_DIRECTORY_FILE) ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME,
                   FILE_ACTION_ADDED, open);
  } while (false);
  ReleaseResource(&volumeLock_);
  return CompleteIrp(irp, s, NT_SUCCESS(s) || s == STATUS_OBJECT_NAME_COLLISION ? information : 0);
}

NTSTATUS FsVolumeDevice::OpenExisting(PFILE_OBJECT, const KString&, FsNode* node, ULONG options, FsOpen** open) {
  *open = nullptr;
  // The service is not asked, so the kind of node is checked here.
  if ((options & FILE_DIRECTORY_FILE) && !node->directory()) return STATUS_NOT_A_DIRECTORY;
  if ((options & FILE_NON_DIRECTORY_FILE) && node->directory()) return STATUS_FILE_IS_A_DIRECTORY;
  auto* o = new FsOpen(this, node);
  if (!o) return STATUS_INSUFFICIENT_RESOURCES;
  o->AddRef();
  *open = o;
  return STATUS_SUCCESS;
}

NTSTATUS FsVolumeDevice::CreateNode(PFILE_OBJECT file, FsOpen* related, const KString& name, ULONG options,
                                    ACCESS_MASK, ULONG, FsOpen** open, ULONG_PTR* information) {
  *open = nullptr;
  if (!information) return STATUS_INVALID_PARAMETER;
  auto* text = static_cast<WCHAR*>(AllocateBlock((name.size() + 1) * sizeof(WCHAR)));
  if (!text) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(text, name.c_str(), name.size() * sizeof(WCHAR));
  FsNode* node = nullptr;
  ULONG answeredInformation = 0, address = 0;
  const VirtualNodeHeader* nodeHeader = nullptr;
  KString answeredName;
  NTSTATUS s = SendRequest(
      channel_, ReqCreate, related ? related->node->serviceNode : 0, DriveRequestAnswer::kCreateSize,
      [&](ChannelRequest& request, DriveRequestRecord* r) {
        r->set_param(FileRequestParams::kCreateOptions, options);
        r->set_param(FileRequestParams::kCreateName,
                     request.Map(text, static_cast<ULONG>((name.size() + 1) * sizeof(WCHAR))));
      },
      [&](const void* answer, NTSTATUS s) -> NTSTATUS {
        answeredInformation = DriveRequestAnswer::information(answer);
        address = RecordField<ULONG>(answer, DriveRequestAnswer::kCreateNode);
        // A node address is a token of the service's memory: a stale one is refused, never read.
        nodeHeader = static_cast<const VirtualNodeHeader*>(
            address ? TokenResolve(TokenKind::UserAddress, address, 0, sizeof(VirtualNodeHeader)) : nullptr);
        if (!nodeHeader || !ReadAnsweredName(answer, DriveRequestAnswer::kCreateName, &answeredName))
          return STATUS_UNEXPECTED_IO_ERROR;
        if (answeredName.empty() && !FullNameOf(related, name, &answeredName)) return STATUS_INSUFFICIENT_RESOURCES;
        return s;
      });
  if (NT_SUCCESS(s)) {
    AcquireExclusive(&tableLock_);
    auto it = nodes_.find(address);
    if (it != nodes_.end()) {
      node = it->second;
      CountAnswer(address);
    } else {
      node = new FsNode(this, address, stopEvent_);
      if (node) {
        node->AddRef();  // the table's
        try {
          node->name = std::move(answeredName);
          node->keyAnswers.push_back(1);
          node->tableKeys.push_back(address);
          nodes_.emplace(address, node);
          node->attributes = nodeHeader->attributes();
          node->creationTime = nodeHeader->creationTime();
          node->lastAccessTime = nodeHeader->lastAccessTime();
          node->lastWriteTime = nodeHeader->lastWriteTime();
          node->size = nodeHeader->size();
          if (tornDown_) node->channel.Close();
        } catch (...) {
          nodes_.erase(address);
          node->Release();
          node = nullptr;
        }
      }
    }
    if (node) node->AddRef();  // ours until the open holds it
    ReleaseResource(&tableLock_);
    if (!node) {
      s = STATUS_INSUFFICIENT_RESOURCES;
      ReleaseToken(channel_, 0, address, 1);
    }
  }
  FreeBlock(text);
  if (!NT_SUCCESS(s)) return s;
  auto* o = new FsOpen(this, node);
  node->Release();
  if (!o) return STATUS_INSUFFICIENT_RESOURCES;
  o->AddRef();
  // The node's own channel gets a buffer: the service answers ReqPostBuffer by posting one.
  {
    PIRP post = channel_.Take();
    if (!post) {
      o->Release();
      return STATUS_UNSUCCESSFUL;
    }
    auto* record = static_cast<DriveRequestRecord*>(post->AssociatedIrp.SystemBuffer);
    record->set_requestType(ReqPostBuffer);
    record->set_fileContext(node->serviceNode);
    CompleteIrp(post, STATUS_SUCCESS, kRecordSize);
  }
  const auto* again = static_cast<const VirtualNodeHeader*>(
      TokenResolve(TokenKind::UserAddress, node->serviceNode, 0, sizeof(VirtualNodeHeader)));
  const ULONG attributes = again ? again->attributes() : node->attributes;
  if (!(attributes & 0x10) && !(options & FILE_NO_INTERMEDIATE_BUFFERING)) file->Flags |= FO_CACHE_SUPPORTED;
  *information = answeredInformation;
  *open = o;
  return STATUS_SUCCESS;
}

// ---- Cleanup and close --------------------------------------------------------------------
NTSTATUS FsVolumeDevice::Cleanup(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  FsOpen* open = OpenOfFile(file);
  if (!open) return CompleteIrp(irp, STATUS_SUCCESS, 0);
  FsNode* node = open->node;
  // Pending notifications of this handle end with it, not at some later change.
  FsRtlNotifyCleanup(notifySync_, &notifyList_, open);
  AcquireExclusive(&node->mainResource);
  if (node->handleCount) --node->handleCount;
  if (node->sections.DataSectionObject) {
    IO_STATUS_BLOCK iosb;
    CcFlushCache(&node->sections, nullptr, 0, &iosb);
    CcPurgeCacheSection(&node->sections, nullptr, 0, FALSE);
    CcUninitializeCacheMap(file, nullptr, nullptr);
  }
  // Each handle's share access goes with it, so a later open is checked against the ones left.
  IoRemoveShareAccess(file, &node->shareAccess);
  // A file written through this handle gets a new last-write time, unless the handle set one.
  if ((file->Flags & FO_FILE_MODIFIED) && !open->lastWriteSet) {
    node->lastWriteTime = CurrentTime();
    node->changeFlags |= NodeLastWriteTimeSet;
  }
  file->Flags |= FO_CLEANUP_COMPLETE;
  ReleaseResource(&node->mainResource);
  return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS FsVolumeDevice::Close(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  AcquireExclusive(&volumeLock_);
  if (file && !file->FsContext && !file->FileName.Length && !file->FsContext2) {
    if (volumeOpenCount_) --volumeOpenCount_;
    ReleaseResource(&volumeLock_);
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
  }
  FsOpen* open = OpenOfFile(file);
  if (!open) {
    ReleaseResource(&volumeLock_);
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
  }
  FsNode* node = open->node;
  ReleaseToken(node->channel, node->serviceNode, open->resumeCookie, 1);  // the listing's place
  open->resumeCookie = 0;
  AcquireExclusive(&node->mainResource);
  if (node->openCount) --node->openCount;
  const bool last = node->openCount == 0;
  if (last) file->FsContext = nullptr;
  ReleaseResource(&node->mainResource);
  if (last) FinalClose(open);
  file->FsContext2 = nullptr;
  ReleaseResource(&volumeLock_);
  open->Release();  // the file object's
  return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

void FsVolumeDevice::FinalClose(FsOpen* open) {
  FsNode* node = open->node;
  const ULONG flags = node->changeFlags;
  if (flags & NodeDeletePending) {
    SendRequest(node->channel, ReqDeleteFile, node->serviceNode, [](ChannelRequest&, DriveRequestRecord*) {});
  } else if (flags & (NodeSizeChanged | NodeLastWriteTimeSet | NodeAttributesSet)) {
    ULONG mask = 0;
    if (flags & NodeSizeChanged) mask |= FileRequestParams::kChangeSize;
    if (flags & NodeLastWriteTimeSet) mask |= FileRequestParams::kChangeLastWrite;
    if (flags & NodeAttributesSet) mask |= FileRequestParams::kChangeAttributes;
    SendNodeChanges(node, mask);
  }
  node->changeFlags = 0;
  DropNode(node);
}

void FsVolumeDevice::DropNode(FsNode* node) {
  // The tokens go back first, while the node still takes the buffers the service posts for it:
  // each request's buffer returns to it only after the answer.
  KArray<std::pair<ULONG, ULONG>> answered;
  AcquireExclusive(&tableLock_);
  try {
    for (size_t i = 0; i < node->tableKeys.size() && i < node->keyAnswers.size(); ++i)
      if (node->keyAnswers[i]) answered.emplace_back(node->tableKeys[i], node->keyAnswers[i]);
  } catch (...) {
    answered.clear();  // kept by the service: never handed out twice, only not reclaimed
  }
  for (ULONG& n : node->keyAnswers) n = 0;
  ReleaseResource(&tableLock_);
  for (auto [token, count] : answered) ReleaseToken(node->channel, node->serviceNode, token, count);
  AcquireExclusive(&tableLock_);
  bool held = false;
  for (ULONG key : node->tableKeys) {
    auto it = nodes_.find(key);
    if (it != nodes_.end() && it->second == node) {
      nodes_.erase(it);
      held = true;
    }
  }
  node->tableKeys.clear();
  node->keyAnswers.clear();
  for (const KString& name : node->openNames) {
    auto it = openNames_.find(name);
    if (it != openNames_.end() && it->second == node) openNames_.erase(it);
  }
  node->openNames.clear();
  ReleaseResource(&tableLock_);
  if (held) node->Release();
}

bool FsVolumeDevice::CountAnswer(ULONG token) {
  auto it = nodes_.find(token);
  if (it == nodes_.end()) return false;
  FsNode* node = it->second;
  for (size_t i = 0; i < node->tableKeys.size() && i < node->keyAnswers.size(); ++i)
    if (node->tableKeys[i] == token) {
      ++node->keyAnswers[i];
      return true;
    }
  return false;
}

void FsVolumeDevice::ReleaseToken(RequestChannel& channel, ULONG owner, ULONG token, ULONG count) {
  if (!token || !count) return;
  // Nothing to do when it fails: the service is going, and its tokens with it.
  SendRequest(channel, ReqReleaseNode, owner, [&](ChannelRequest&, DriveRequestRecord* r) {
    r->set_param(FileRequestParams::kReleaseToken, token);
    r->set_param(FileRequestParams::kReleaseCount, count);
  });
}

// The full name a create asked for; the service answers none when the name is longer than its
// answer holds.
bool FsVolumeDevice::FullNameOf(FsOpen* related, const KString& name, KString* out) {
  try {
    if (!related) {
      *out = name;
      return true;
    }
    *out = related->node->name;
    if (!name.empty() && *out != u"\\") *out += u'\\';
    *out += name;
  } catch (...) {
    return false;
  }
  return true;
}

// ---- Rename bookkeeping -------------------------------------------------------------------
// Open nodes below a renamed folder move with it: their names would otherwise still answer
// creates under the old folder name without asking the service. Called under the table lock.
void FsVolumeDevice::RekeyOpenChildren(const KString& from, const KString& to) {
  if (from.empty() || from == u"\\") return;
  const size_t n = from.size();
  auto below = [&](const KString& name) {
    return name.size() > n && name[n] == u'\\' && name.compare(0, n, from) == 0;
  };
  KArray<std::pair<KString, FsNode*>> moved;
  for (auto it = openNames_.begin(); it != openNames_.end();) {
    if (!below(it->first)) {
      ++it;
      continue;
    }
    moved.emplace_back(to + it->first.substr(n), it->second);
    FsNode* child = it->second;
    for (KString& name : child->openNames)
      if (name == it->first) name = moved.back().first;
    it = openNames_.erase(it);
  }
  for (auto& [name, child] : moved) {
    if (below(child->name)) child->name = to + child->name.substr(n);
    openNames_[name] = child;
  }
}

NTSTATUS FsVolumeDevice::RenameNode(FsOpen* open, const KString& target, BOOLEAN replace) {
  if (replace) {
    AcquireShared(&tableLock_);
    auto it = openNames_.find(target);
    const bool busy = it != openNames_.end() && it->second != open->node;
    ReleaseResource(&tableLock_);
    if (busy) return STATUS_ACCESS_DENIED;
  }
  ULONG answeredNode = 0;
  KString answeredName;
  NTSTATUS s = open->Rename(target, replace, &answeredNode, &answeredName);
  if (!NT_SUCCESS(s)) return s;
  if (answeredName.empty()) {  // longer than the answer holds: the name asked for
    try {
      answeredName = target;
    } catch (...) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  FsNode* node = open->node;
  bool uncounted = false;  // the answer's token routes to no node: given back at once
  AcquireExclusive(&tableLock_);
  try {
    RekeyOpenChildren(node->name, answeredName);
    for (const KString& name : node->openNames) {
      auto it = openNames_.find(name);
      if (it != openNames_.end() && it->second == node) openNames_.erase(it);
    }
    node->openNames.clear();
    node->name = answeredName;
    openNames_[answeredName] = node;
    node->openNames.push_back(answeredName);
    // Requests name the answered node from now on; buffers the service posts for either node
    // still reach this one.
    node->serviceNode = answeredNode;
    if (!CountAnswer(answeredNode)) {
      if (!node->tableKeys.empty() && !nodes_.count(answeredNode)) {
        node->keyAnswers.push_back(0);
        node->tableKeys.push_back(answeredNode);
        nodes_.emplace(answeredNode, node);
        node->keyAnswers.back() = 1;
      } else {
        uncounted = true;
      }
    }
  } catch (...) {
    s = STATUS_INSUFFICIENT_RESOURCES;
    uncounted = true;
    if (node->keyAnswers.size() > node->tableKeys.size()) node->keyAnswers.pop_back();  // kept as pairs
  }
  ReleaseResource(&tableLock_);
  if (uncounted) ReleaseToken(node->channel, node->serviceNode, answeredNode, 1);
  return s;
}

}  // namespace jxdrive
