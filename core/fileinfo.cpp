// Changes of an archive drive's nodes: ReqDeleteFile, ReqSetFileInfo and ReqRename.
#include "jxkernel.h"

namespace NQVCore {

using namespace jxdriver;
using namespace NQVModule;
using FP = FileRequestParams;

namespace {
constexpr ULONG kChangeCreation = 0x4;
constexpr ULONG kChangeLastAccess = 0x8;
constexpr size_t kSetCreation = 28;    // u64
constexpr size_t kSetLastAccess = 36;  // u64

void set_filetime(PROPVARIANT& v, ULONGLONG t) {
  v.vt = VT_FILETIME;
  v.filetime.dwLowDateTime = static_cast<DWORD>(t);
  v.filetime.dwHighDateTime = static_cast<DWORD>(t >> 32);
}
}  // namespace

// Marks the node deleted and takes its item out of the source; the node stays for the driver.
void CVirtualFile::DeleteItemAtSource(VirtualNode* node) {
  node->flags |= VirtualNode::kDeleted;
  if (node->itemIndex == kNoItem) return;
  if (auto* write = QueryAs<IQVModuleWriteBuffer>(node->source, IID_IQVModuleWriteBuffer)) {
    write->DeleteItem(node->itemIndex);
    write->Release();
  }
}

NTSTATUS CVirtualFile::DeleteNode(ULONG token) {
  std::unique_lock guard(treeLock_);
  VirtualNode* node = NodeOfToken(token);
  if (node && node->source && node != root_ && !node->isDot()) DeleteItemAtSource(node);
  return STATUS_SUCCESS;
}

NTSTATUS CVirtualFile::SetNodeInfo(ULONG token, const DriveRequestRecord& r) {
  std::unique_lock guard(treeLock_);
  VirtualNode* node = NodeOfToken(token);
  if (!node || !node->source) return STATUS_SUCCESS;
  const ULONG mask = r.param(FP::kSetChangeMask);
  const ULONG attributes = r.param(FP::kSetAttributes);
  const auto creation = RecordField<ULONGLONG>(r.bytes, kSetCreation);
  const auto lastAccess = RecordField<ULONGLONG>(r.bytes, kSetLastAccess);
  const auto lastWrite = RecordField<ULONGLONG>(r.bytes, FP::kSetLastWrite);
  const auto size = RecordField<ULONGLONG>(r.bytes, FP::kSetSize);
  // With a mask each field whose bit is set counts, 0 included (a truncation to 0); without one
  // only non-zero fields do.
  auto counts = [&](ULONG bit, ULONGLONG value) { return mask ? (mask & bit) != 0 : value != 0; };
  auto* write = node->itemIndex != kNoItem ? QueryAs<IQVModuleWriteBuffer>(node->source, IID_IQVModuleWriteBuffer)
                                           : nullptr;
  PROPVARIANT v{};
  if (counts(FP::kChangeAttributes, attributes)) {
    node->header.attributes = attributes;
    v.vt = VT_UI4;
    v.ulVal = attributes;
    if (write) write->SetItemProperty(node->itemIndex, 9, &v);
  }
  // The header is packed: its fields are set by value, never through a pointer.
  const struct {
    ULONG bit;
    ULONGLONG value;
    PROPID id;
  } times[] = {{kChangeCreation, creation, 10}, {kChangeLastAccess, lastAccess, 11}, {FP::kChangeLastWrite, lastWrite, 12}};
  for (const auto& t : times) {
    if (!counts(t.bit, t.value)) continue;
    if (t.id == 10) node->header.creationTime = t.value;
    else if (t.id == 11) node->header.lastAccessTime = t.value;
    else node->header.lastWriteTime = t.value;
    set_filetime(v, t.value);
    if (write) write->SetItemProperty(node->itemIndex, t.id, &v);
  }
  if (counts(FP::kChangeSize, size)) {
    node->header.size = size;
    v.vt = VT_UI8;
    v.uhVal.QuadPart = size;
    if (write) write->SetItemProperty(node->itemIndex, 7, &v);
  }
  if (write) write->Release();
  return STATUS_SUCCESS;
}

NTSTATUS CVirtualFile::RenameNode(ULONG token, std::u16string newFullPath, bool replaceIfExists, BYTE* answer) {
  std::unique_lock guard(treeLock_);
  VirtualNode* node = NodeOfToken(token);
  if (!node || node == root_ || node->isDot() || !node->live()) return STATUS_ACCESS_DENIED;
  if (newFullPath.size() > 1 && newFullPath.back() == u'\\') newFullPath.pop_back();
  if (newFullPath.size() > kMaxFullPath) return STATUS_OBJECT_NAME_INVALID;
  size_t cut = newFullPath.rfind(u'\\');
  if (cut == std::u16string::npos || cut + 1 == newFullPath.size()) return STATUS_OBJECT_NAME_INVALID;
  const std::u16string newName = newFullPath.substr(cut + 1);
  if (newName == u"." || newName == u"..") return STATUS_OBJECT_NAME_INVALID;
  VirtualNode* folder = cut == 0 ? root_ : FindPath(nullptr, std::u16string_view(newFullPath).substr(0, cut));
  // A missing folder is a missing path, not a name that exists.
  if (!folder || !folder->live()) return STATUS_OBJECT_PATH_NOT_FOUND;
  if (!folder->isFolder()) return STATUS_OBJECT_PATH_NOT_FOUND;
  // A folder moved into itself would leave the tree.
  for (VirtualNode* f = folder; f; f = f->parent)
    if (f == node) return STATUS_INVALID_PARAMETER;
  VirtualNode* target = FindChild(folder, newName);
  if (target && target != node) {
    if (!replaceIfExists || (target->header.attributes & 0x11)) return STATUS_OBJECT_NAME_COLLISION;
  }
  if (node->source != folder->source) return STATUS_ACCESS_DENIED;  // nothing moves between sources
  // A replaced target goes from the source as a delete does: one path, one item.
  if (target && target != node) DeleteItemAtSource(target);
  UnlinkChild(node);
  node->name = newName;
  node->namePtr = node->name.c_str();
  node->itemName.clear();  // the name given now is the item's
  LinkChild(folder, node);
  SetItemPaths(node);
  const std::u16string path = BuildFullPath(node);
  ULONG answered = HandOut(node);
  DriveRequestAnswer::set_information(answer, answered);
  // As for a create: a name longer than the answer's field goes as none.
  if (path.size() <= kMaxAnsweredPath)
    std::memcpy(answer + DriveRequestAnswer::kRenameName, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  else
    SetRecordField<WCHAR>(answer, DriveRequestAnswer::kRenameName, 0);
  return STATUS_SUCCESS;
}

}  // namespace NQVCore
