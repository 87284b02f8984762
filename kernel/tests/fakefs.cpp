/*
 * Keeps an in-memory directory tree that stands in for an archive-drive service, answers the
 * driver's file-system requests and records what it was sent for tests to check. Each FakeNode is
 * owned by all_ and carries a 36-byte header that the driver reads through the node's token, so
 * attributes, times and size live in that header while tree links and contents live in ordinary
 * members. operator() takes the lock, logs the request type, then either calls Create, Query or
 * Rename or handles the request inline. Unless the request is a buffer post or has no answer
 * block, it writes a status and information into the answer. FsVolumeTest mounts a drive and
 * routes every worker's request into one FakeFs, and tests build the tree through AddDir and
 * AddFile.
 */
#include "fakefs.h"

#include <jxtest.h>
#include <win/string.h>

#include <algorithm>
#include <cstring>

namespace jxtest {

using namespace jxdriver;

namespace {

// Upper-cases only ASCII a to z, so plain letters compare case-insensitively while every other
// character must match exactly.
std::u16string fold(const std::u16string& s) {
  std::u16string out = s;
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return out;
}

std::vector<std::u16string> split(const std::u16string& path) {
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// A lone "*" matches every name; any other pattern, wildcard characters included, must equal the
// name after folding.
bool matches(const std::u16string& pattern, const std::u16string& name) {
  return pattern == u"*" || fold(pattern) == fold(name);
}

}  // namespace

// The header holds attributes at byte 0, the last-write time at 20 and the recorded size at 28;
// these accessors read and write it in place.
ULONG FakeNode::attributes() const { return RecordField<ULONG>(header, 0); }
void FakeNode::setAttributes(ULONG a) { SetRecordField<ULONG>(header, 0, a); }
ULONGLONG FakeNode::lastWrite() const { return RecordField<ULONGLONG>(header, 20); }
void FakeNode::setLastWrite(ULONGLONG t) { SetRecordField<ULONGLONG>(header, 20, t); }
// Copies the current data length into the header's size field; writes skip this when sizeAtClose
// is set, so the recorded size lags until a size change arrives.
void FakeNode::sync() { SetRecordField<ULONGLONG>(header, 28, data.size()); }

// The root has no parent and an empty name and is a directory; FullName and the volume-size answer
// treat it specially.
FakeFs::FakeFs() { root_ = NewNode(nullptr, u"", true); }

FakeFs::~FakeFs() {
  // Nodes are freed only here, through all_, so every token handed to the driver stays resolvable
  // until the FakeFs goes away.
  for (auto& n : all_)
    if (n->token) nt::TokenDelete(n->token);
}

// Creates a node, gives it a token over its own address covering the header, links it under parent
// when there is one and hands ownership to all_.
FakeNode* FakeFs::NewNode(FakeNode* parent, const std::u16string& name, bool dir) {
  auto n = std::make_unique<FakeNode>();
  n->name = name;
  n->parent = parent;
  // 0x10 is the bit directory() tests; files get 0x20.
  n->setAttributes(dir ? 0x10 : 0x20);
  // The header bytes at 4 and 12 get the same fixed value as the last-write time at 20; Query
  // later copies bytes 4 to 27 into each listing entry.
  SetRecordField<ULONGLONG>(n->header, 4, 132000000000000000ULL);
  SetRecordField<ULONGLONG>(n->header, 12, 132000000000000000ULL);
  n->setLastWrite(132000000000000000ULL);
  // Because header is the first member, the token's range starts at the header and NodeOf can cast
  // the resolved pointer back to the node.
  n->token = nt::TokenCreate(nt::TokenKind::UserAddress, n.get(), sizeof n->header);
  if (parent) parent->children.push_back(n.get());
  all_.push_back(std::move(n));
  return all_.back().get();
}

// Linear, case-insensitive lookup among direct children; when two names fold alike, the first in
// the list wins.
FakeNode* FakeFs::Child(FakeNode* dir, const std::u16string& name) {
  for (FakeNode* c : dir->children)
    if (fold(c->name) == fold(name)) return c;
  return nullptr;
}

// Token 0 means no node, as for the volume itself; a token that no longer resolves for 36 bytes
// also yields nullptr.
FakeNode* FakeFs::NodeOf(ULONG token) {
  if (!token) return nullptr;
  return static_cast<FakeNode*>(nt::TokenResolve(nt::TokenKind::UserAddress, token, 0, 36));
}

// Walks parents up to the root, prepending a separator before each name, so b under a gives \a\b;
// for a detached node the walk stops at its own name.
std::u16string FakeFs::FullName(FakeNode* n) {
  if (n == root_) return u"\\";
  std::u16string out;
  for (; n && n != root_; n = n->parent) out = u"\\" + n->name + out;
  return out;
}

// Detaches the node from its parent's list only; it stays owned by all_ with its token and its own
// children, and a second call does nothing because parent is then null.
void FakeFs::Remove(FakeNode* n) {
  if (!n->parent) return;
  auto& c = n->parent->children;
  c.erase(std::remove(c.begin(), c.end(), n), c.end());
  n->parent = nullptr;
}

// Creates every missing component as a directory and returns the last one; an empty path returns
// the root, and a component that already exists is reused even if it is a file.
FakeNode* FakeFs::AddDir(const std::u16string& path) {
  std::lock_guard g(lock);
  FakeNode* at = root_;
  for (auto& part : split(path)) {
    FakeNode* next = Child(at, part);
    at = next ? next : NewNode(at, part, true);
  }
  return at;
}

// The path must name at least one component; the last becomes the file and the rest are created as
// directories. AddDir is called before taking the lock because it locks the same non-recursive
// mutex itself. A second file of the same name is added beside the first, not in its place.
FakeNode* FakeFs::AddFile(const std::u16string& path, const std::string& contents) {
  auto parts = split(path);
  std::u16string last = parts.back();
  parts.pop_back();
  std::u16string dir;
  for (auto& p : parts) dir += u"\\" + p;
  FakeNode* parent = AddDir(dir);
  std::lock_guard g(lock);
  FakeNode* n = NewNode(parent, last, false);
  n->data.assign(contents.begin(), contents.end());
  // Syncing here makes the header size match the contents whatever sizeAtClose says.
  n->sync();
  return n;
}

// Returns nullptr as soon as a component is missing; an empty path returns the root.
FakeNode* FakeFs::Find(const std::u16string& path) {
  std::lock_guard g(lock);
  FakeNode* at = root_;
  for (auto& part : split(path))
    if (!at || !(at = Child(at, part))) return nullptr;
  return at;
}

// Find runs before this lock for the same reason as in AddFile; a missing path reads as the text
// <missing>, not as an empty string.
std::string FakeFs::Contents(const std::u16string& path) {
  FakeNode* n = Find(path);
  std::lock_guard g(lock);
  return n ? std::string(n->data.begin(), n->data.end()) : std::string("<missing>");
}

// A missing path and an empty directory both give 0.
size_t FakeFs::Children(const std::u16string& path) {
  FakeNode* n = Find(path);
  std::lock_guard g(lock);
  return n ? n->children.size() : 0;
}

// Runs under operator()'s lock. The high byte of the create options is the disposition and the
// rest are flags; the options are recorded first, even when the name then fails to resolve.
NTSTATUS FakeFs::Create(Request& r, ULONG* information, FakeNode** out) {
  const ULONG options = r.record.param(FileRequestParams::kCreateOptions);
  createOptions.push_back(options);
  const ULONG disposition = options >> 24;
  const ULONG token = r.record.param(FileRequestParams::kCreateName);
  const auto* text = static_cast<const char16_t*>(
      nt::TokenResolve(nt::TokenKind::UserAddress, token, 0, nt::TokenLength(nt::TokenKind::UserAddress, token)));
  if (!text) return STATUS_INVALID_PARAMETER;
  std::u16string name(text);
  // A set file context makes the name relative to that node; otherwise it is resolved from the
  // root.
  FakeNode* at = r.record.fileContext() ? NodeOf(r.record.fileContext()) : root_;
  if (!at) return STATUS_INVALID_PARAMETER;
  auto parts = split(name);
  FakeNode* node = at;
  FakeNode* parent = at;
  // parent trails node by one step so that, when the last component is missing, parent is where it
  // gets created. For \a\b with a present and b absent: i=0 finds a, i=1 sets parent to a and
  // finds nothing, and since b is last the loop stops with node null. A "." component is skipped,
  // and an empty name leaves node at the starting node.
  for (size_t i = 0; i < parts.size(); ++i) {
    parent = node;
    if (parts[i] == u".") continue;
    if (!parent->directory()) return STATUS_OBJECT_PATH_NOT_FOUND;
    node = Child(parent, parts[i]);
    if (!node) {
      // Only the last component may be missing; a missing middle component fails the whole path.
      if (i + 1 < parts.size()) return STATUS_OBJECT_PATH_NOT_FOUND;
      break;
    }
  }
  const bool wantDir = options & nt::FILE_DIRECTORY_FILE;
  if (node) {
    if (disposition == nt::FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
    if (wantDir && !node->directory()) return STATUS_NOT_A_DIRECTORY;
    if ((options & nt::FILE_NON_DIRECTORY_FILE) && node->directory()) return STATUS_FILE_IS_A_DIRECTORY;
    *information = nt::FILE_OPENED;
    // The overwrite dispositions clear the existing node's data and report it as overwritten
    // instead of opened.
    if (disposition == nt::FILE_OVERWRITE || disposition == nt::FILE_OVERWRITE_IF || disposition == nt::FILE_SUPERSEDE) {
      node->data.clear();
      node->sync();
      *information = nt::FILE_OVERWRITTEN;
    }
  } else {
    // Every other disposition creates the missing node, as a directory when the directory option
    // is set.
    if (disposition == nt::FILE_OPEN || disposition == nt::FILE_OVERWRITE) return STATUS_OBJECT_NAME_NOT_FOUND;
    node = NewNode(parent, parts.back(), wantDir);
    *information = nt::FILE_CREATED;
  }
  *out = node;
  return STATUS_SUCCESS;
}

// Fills the caller's buffer with as many matching entries as fit, starting at the child index
// given as the cookie, and returns the index to resume from. Each entry is 64 bytes plus the name,
// padded to 8: a 5-character name takes 10 bytes, so the entry takes (64+10+7)&~7 = 80 bytes.
NTSTATUS FakeFs::Query(Request& r, ULONG* cookie, ULONG* written) {
  FakeNode* dir = NodeOf(r.record.fileContext());
  const ULONG start = r.record.param(FileRequestParams::kQueryCookie);
  const bool single = r.record.param(FileRequestParams::kQuerySingle) != 0;
  const ULONG length = r.record.param(FileRequestParams::kQueryLength);
  unsigned char* buffer = r.Buffer(r.record.param(FileRequestParams::kQueryBuffer), length);
  const ULONG pt = r.record.param(FileRequestParams::kQueryPattern);
  const auto* pattern =
      static_cast<const char16_t*>(nt::TokenResolve(nt::TokenKind::UserAddress, pt, 0, nt::TokenLength(nt::TokenKind::UserAddress, pt)));
  if (!dir || !buffer || !pattern) return STATUS_INVALID_PARAMETER;
  ULONG at = 0, last = 0;
  ULONG index = start;
  bool any = false;
  for (; index < dir->children.size(); ++index) {
    FakeNode* c = dir->children[index];
    if (!matches(pattern, c->name)) continue;
    const ULONG nameBytes = static_cast<ULONG>(c->name.size() * 2);
    const ULONG size = (64 + nameBytes + 7) & ~7u;
    // The fit test uses the unpadded length, so the last entry may end inside its padding; written
    // is then clamped to length.
    if (at + 64 + nameBytes > length) break;
    // Byte 0 of each earlier entry gets the distance to the next one; the last entry keeps the 0
    // from its memset.
    if (any) SetRecordField<ULONG>(buffer, last, at - last);
    std::memset(buffer + at, 0, 64);
    // The header's fields at 4, 12 and 20 land at bytes 8, 16 and 24 of the entry.
    std::memcpy(buffer + at + 8, c->header + 4, 24);
    // With sizeAtClose the listing shows the recorded header size, otherwise the live data length;
    // both size slots get the same value.
    const ULONGLONG listed = sizeAtClose ? RecordField<ULONGLONG>(c->header, 28) : c->data.size();
    SetRecordField<ULONGLONG>(buffer, at + 40, listed);
    SetRecordField<ULONGLONG>(buffer, at + 48, listed);
    SetRecordField<ULONG>(buffer, at + 56, c->attributes());
    SetRecordField<ULONG>(buffer, at + 60, nameBytes);
    std::memcpy(buffer + at + 64, c->name.data(), nameBytes);
    last = at;
    at += size;
    any = true;
    // A single-entry query stops after one match and moves the cookie past it.
    if (single) {
      ++index;
      break;
    }
  }
  // Finding nothing on the first call reports no such file, on a later call no more files; this
  // also happens when the first match did not fit.
  if (!any) return start == 0 ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
  *cookie = index;
  *written = std::min(at, length);
  return STATUS_SUCCESS;
}

// Runs under operator()'s lock. The new name is always resolved from the root, never relative to a
// context, and every directory on the way must exist.
NTSTATUS FakeFs::Rename(Request& r, FakeNode** out) {
  FakeNode* n = NodeOf(r.record.fileContext());
  const ULONG t = r.record.param(FileRequestParams::kRenameName);
  const auto* text =
      static_cast<const char16_t*>(nt::TokenResolve(nt::TokenKind::UserAddress, t, 0, nt::TokenLength(nt::TokenKind::UserAddress, t)));
  if (!n || !text) return STATUS_INVALID_PARAMETER;
  auto parts = split(text);
  if (parts.empty()) return STATUS_OBJECT_NAME_INVALID;
  FakeNode* parent = root_;
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (!(parent = Child(parent, parts[i]))) return STATUS_OBJECT_PATH_NOT_FOUND;
  FakeNode* existing = Child(parent, parts.back());
  // Renaming onto itself skips the collision check; otherwise an existing target is detached when
  // the replace flag is set and refused when it is not.
  if (existing && existing != n) {
    if (!r.record.param(FileRequestParams::kRenameReplace)) return STATUS_OBJECT_NAME_COLLISION;
    Remove(existing);
  }
  // Remove must see the old parent, so it runs before parent is reassigned; the node goes to the
  // end of its new parent's children, which moves its place in listings even for a rename in
  // place.
  Remove(n);
  n->name = parts.back();
  n->parent = parent;
  parent->children.push_back(n);
  *out = n;
  return STATUS_SUCCESS;
}

// Handles one request under the tree's lock, so the four workers never touch the tree at once.
void FakeFs::operator()(Request& r) {
  std::lock_guard g(lock);
  const USHORT type = r.record.requestType();
  types.push_back(type);
  // A buffer post asks for one more buffer for the volume and reposts this one for the same node,
  // and gets no answer.
  if (type == ReqPostBuffer) {
    r.extraPosts.push_back(0);
    r.repostSet = true;
    r.repostContext = r.record.fileContext();
    return;
  }
  // Create and volume-size requests send the buffer back for the volume, whatever context it came
  // with.
  if (type == ReqCreate || type == ReqVolumeSize) {
    r.repostSet = true;
    r.repostContext = 0;
  }
  // Without an answer block the request is only recorded, with its repost settings kept.
  if (!r.answer) return;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG information = 0;
  // node is nullptr for requests on the volume or with a stale token; each case deals with that
  // itself.
  FakeNode* node = NodeOf(r.record.fileContext());
  switch (type) {
    case ReqCreate: {
      FakeNode* made = nullptr;
      status = Create(r, &information, &made);
      if (status == STATUS_SUCCESS) {
        SetRecordField<ULONG>(r.answer, DriveRequestAnswer::kCreateNode, made->token);
        std::u16string full = FullName(made);
        // The copy includes the terminating zero: (size+1)*2 bytes.
        std::memcpy(r.answer + DriveRequestAnswer::kCreateName, full.c_str(), (full.size() + 1) * 2);
      }
      break;
    }
    case ReqFileRead:
    case ReqFileWrite: {
      const ULONGLONG offset = RecordField<ULONGLONG>(r.record.bytes, FileRequestParams::kOffset);
      const ULONG length = r.record.param(FileRequestParams::kLength);
      unsigned char* buffer = r.Buffer(r.record.param(FileRequestParams::kBuffer), length);
      if (!node || !buffer) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      if (type == ReqFileRead) {
        // A read at or past the end succeeds with 0 bytes. Otherwise it gives min(length, size -
        // offset): 100 bytes asked at offset 90 of a 120-byte file gives 30, then capped by
        // shortReads when that is nonzero.
        if (offset >= node->data.size()) break;
        information = static_cast<ULONG>(std::min<ULONGLONG>(length, node->data.size() - offset));
        if (shortReads) information = std::min(information, shortReads);
        std::memcpy(buffer, node->data.data() + offset, information);
      } else {
        // A write ending beyond 1 << 30 bytes fails as disk full; otherwise the data grows,
        // zero-filled, to cover offset + length.
        if (offset + length > (1u << 30)) {
          status = STATUS_DISK_FULL;
          break;
        }
        if (node->data.size() < offset + length) node->data.resize(offset + length);
        std::memcpy(node->data.data() + offset, buffer, length);
        // With sizeAtClose the header size keeps its old value until a set-info size change.
        if (!sizeAtClose) node->sync();
        information = length;
      }
      break;
    }
    case ReqQueryDirectory: {
      ULONG cookie = 0, written = 0;
      status = Query(r, &cookie, &written);
      information = cookie;
      SetRecordField<ULONG>(r.answer, DriveRequestAnswer::kQueryBytes, written);
      break;
    }
    // Sums the data of nodes that have a parent, which leaves out the root and detached nodes. The
    // low 32 bits go into information and the high 32 into the answer at byte 8: a total of
    // 0x100000010 gives information 0x10 and 1 at byte 8.
    case ReqVolumeSize: {
      ULONGLONG used = 0;
      for (auto& n : all_)
        if (n->parent) used += n->data.size();
      information = static_cast<ULONG>(used);
      SetRecordField<ULONG>(r.answer, 8, static_cast<ULONG>(used >> 32));
      break;
    }
    case ReqDeleteFile:
      // The context is recorded even when it names no node.
      deleted.push_back(r.record.fileContext());
      if (node) Remove(node);
      break;
    case ReqIsDirectoryEmpty:
      // A missing node also reports not empty.
      status = node && node->children.empty() ? STATUS_SUCCESS : STATUS_DIRECTORY_NOT_EMPTY;
      break;
    case ReqSetFileInfo: {
      // Every set-info request is recorded before the node is looked at; only the fields whose
      // bits are in the mask are applied.
      SetInfo s{r.record.fileContext(), r.record.param(FileRequestParams::kSetAttributes),
                r.record.param(FileRequestParams::kSetChangeMask),
                RecordField<ULONGLONG>(r.record.bytes, FileRequestParams::kSetLastWrite),
                RecordField<ULONGLONG>(r.record.bytes, FileRequestParams::kSetSize)};
      setInfos.push_back(s);
      if (!node) break;
      if (s.mask & FileRequestParams::kChangeSize) {
        // A size change resizes the data, zero-filling any growth, and syncs the header even with
        // sizeAtClose set, which is how the recorded size catches up.
        node->data.resize(s.size);
        node->sync();
      }
      if (s.mask & FileRequestParams::kChangeLastWrite) node->setLastWrite(s.lastWrite);
      if (s.mask & FileRequestParams::kChangeAttributes) node->setAttributes(s.attributes);
      break;
    }
    case ReqRename: {
      FakeNode* moved = nullptr;
      status = Rename(r, &moved);
      if (status == STATUS_SUCCESS) {
        // A successful rename answers with the moved node's token and its new full path.
        information = moved->token;
        std::u16string full = FullName(moved);
        std::memcpy(r.answer + DriveRequestAnswer::kRenameName, full.c_str(), (full.size() + 1) * 2);
      }
      break;
    }
    case ReqReleaseNode:
      // Release requests are only recorded, as token and count.
      released.emplace_back(r.record.param(FileRequestParams::kReleaseToken),
                            r.record.param(FileRequestParams::kReleaseCount));
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
  }
  // Each answered request gets its status and information here, with 0 information when the case
  // set none.
  DriveRequestAnswer::set_status(r.answer, status);
  DriveRequestAnswer::set_information(r.answer, information);
}

// ---- Fixture -------------------------------------------------------------------------------
// A driver of its own per test, as for the driver tests.
void FsVolumeTest::SetUp() {
  // Skips when RanAlone reports true; otherwise starts the driver, opens the control device and
  // mounts an archive drive on letter_, read-only when readOnly_ is set. BeforeMount runs after
  // the device opens and before the mount.
  if (jxtest::RanAlone()) GTEST_SKIP() << "ran in a process of its own";
  ASSERT_TRUE(StartDriver());
  ASSERT_EQ(service_.Open(), 0u);
  BeforeMount();
  NTSTATUS result = 0;
  device_ = service_.Mount(MountKindArchiveDrive, letter_, readOnly_ ? 1 : 0, &result);
  ASSERT_NE(device_, 0u);
  ASSERT_EQ(result, 0);
  // Four workers answer every request through fs_, then two request buffers are posted for the
  // mounted device.
  service_.StartWorkers(4, [this](Request& r) { fs_(r); });
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(service_.Post(device_));
}

void FsVolumeTest::TearDown() {
  // The workers keep running through the unmount and AfterUnmount, so requests sent during them
  // can still be answered.
  if (device_) service_.Unmount(device_);
  AfterUnmount();
  service_.StopWorkers();
}

// Opens the path on the mounted letter with synchronous I/O added to options; access 0 means read,
// write and delete, and share defaults to 7.
HANDLE FsVolumeTest::Open(const std::u16string& path, ULONG disposition, ULONG options, NTSTATUS* status,
                          ULONG_PTR* information, nt::ACCESS_MASK access, ULONG share) {
  std::u16string full = Path(path);
  nt::UNICODE_STRING name;
  nt::RtlInitUnicodeString(&name, full.c_str());
  nt::OBJECT_ATTRIBUTES attributes;
  nt::InitializeObjectAttributes(&attributes, &name, nt::OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  nt::IO_STATUS_BLOCK iosb{};
  // Information is preset so a test can tell whether the call wrote it; it is copied out even on
  // failure, while the handle is returned only on success.
  iosb.Information = 0xdeadf00d;
  HANDLE h = nullptr;
  NTSTATUS s = nt::NtCreateFile(&h, access ? access : (FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE), &attributes,
                                &iosb, share, disposition, options | nt::FILE_SYNCHRONOUS_IO_NONALERT);
  if (status) *status = s;
  if (information) *information = iosb.Information;
  return NT_SUCCESS(s) ? h : nullptr;
}

}  // namespace jxtest
