// The object manager: object headers, the namespace, handles.
#include "win/namedobj.h"
#include "nt/internal.h"

#include <win/string.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace nt {

namespace detail {

namespace {

// Cleared just before the memory is freed; is_object checks it to reject pointers that were never
// made by create_object.
constexpr ULONG kHeaderMagic = 0x424F4A58;  // "XJOB"

// ObjectHeader sits directly in front of every object body in one allocation, so header_of and
// body_of convert by stepping one header back or forward. alignas(16) makes the header size a
// multiple of 16, which keeps the body at the allocation's 16-byte alignment.
struct alignas(16) ObjectHeader {
  ULONG magic = kHeaderMagic;
  // Starts at 1 for the creator's reference. Each directory entry, handle and lookup result adds
  // one, and the object is deleted when ObDereferenceObject brings the count to 0.
  std::atomic<LONG> refs{1};
  // Open handles, counted apart from references: the ObHandle constructor adds one and its
  // OnLastHandleClosed removes one. Reaching 0 is what removes a temporary object's name.
  std::atomic<LONG> handles{0};
  POBJECT_TYPE type = nullptr;
  // Guarded by the namespace lock.
  std::u16string name;
  // The directory holding this object's entry. It is null when the object is unnamed, has been
  // removed, or its directory is being deleted. full_name walks these links up to the root, whose
  // own parent is null.
  ObjectHeader* parent = nullptr;
  // A permanent named object keeps its name after its last handle closes; set_permanent changes
  // the flag under the namespace lock.
  bool permanent = false;
  // Set by the first drop to zero, so the type's delete routine runs once.
  std::atomic<bool> deleting{false};
};

ObjectHeader* header_of(PVOID body) { return reinterpret_cast<ObjectHeader*>(body) - 1; }
PVOID body_of(ObjectHeader* h) { return h + 1; }

// Names compare case-insensitively, so "device" finds "Device" and two names differing only in
// case collide on insert.
struct NoCaseLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    return win::CompareNoCase(a, b) < 0;
  }
};

// A directory maps leaf names to child headers; the map is read and changed only under ns_lock.
struct DirectoryBody {
  std::map<std::u16string, ObjectHeader*, NoCaseLess> entries;  // each holds a reference
};
// A symbolic link stores its absolute target path; lookup splices it in front of the rest of the
// path being resolved.
struct SymlinkBody {
  std::u16string target;
};

// Allocated once and never destroyed, so the lock stays usable by objects released during static
// destruction.
std::mutex& ns_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Headers created by create_object minus those freed, as reported by ObLiveObjectCount.
std::atomic<ULONG> g_live{0};

// Delete routine for directories. The children are unlinked under the lock, but their references
// are dropped only after it is released. Dropping a child directory's last reference runs this
// routine again, which takes the same non-recursive mutex.
void delete_directory(PVOID body) {
  auto* d = static_cast<DirectoryBody*>(body);
  std::vector<ObjectHeader*> children;
  {
    std::lock_guard g(ns_lock());
    for (auto& [name, child] : d->entries) {
      // Clearing parent makes a later remove_name on the child a no-op instead of touching this
      // dying directory.
      child->parent = nullptr;
      children.push_back(child);
    }
    d->entries.clear();
  }
  for (ObjectHeader* c : children) ObDereferenceObject(body_of(c));
  // The body was built with placement new, so only its destructor runs here; ObDereferenceObject
  // frees the memory.
  d->~DirectoryBody();
}

void delete_symlink(PVOID body) { static_cast<SymlinkBody*>(body)->~SymlinkBody(); }

void delete_user_event(PVOID body) { destroy_user_waitable(static_cast<UserWaitableBody*>(body)); }

// create_object returns zeroed memory; the map must still be constructed in place before use.
PVOID new_directory() {
  PVOID body = create_object(&g_directory_type, sizeof(DirectoryBody));
  new (body) DirectoryBody;
  return body;
}

PVOID new_symlink(std::u16string target) {
  PVOID body = create_object(&g_symlink_type, sizeof(SymlinkBody));
  new (body) SymlinkBody{std::move(target)};
  return body;
}

// Inserts under the namespace lock.
NTSTATUS insert_locked(ObjectHeader* parent, std::u16string leaf, ObjectHeader* h) {
  // The caller must already hold ns_lock and pass a directory as parent. On a collision nothing
  // changes. On success the entry takes its own reference, so the caller keeps whatever reference
  // it had.
  auto* dir = static_cast<DirectoryBody*>(body_of(parent));
  // The lookup uses NoCaseLess, so "FOO" collides with an existing "Foo".
  if (dir->entries.count(leaf)) return STATUS_OBJECT_NAME_COLLISION;
  h->refs.fetch_add(1);
  h->name = leaf;
  h->parent = parent;
  dir->entries.emplace(std::move(leaf), h);
  return STATUS_SUCCESS;
}

ObjectHeader* root() {
  static ObjectHeader* r = [] {
    ObjectHeader* root = header_of(new_directory());
    std::lock_guard g(ns_lock());
    for (const char16_t* name : {u"Device", u"Driver", u"FileSystem", u"??"})
      insert_locked(root, name, header_of(new_directory()));
    insert_locked(root, u"DosDevices", header_of(new_symlink(u"\\??")));
    auto* dos = static_cast<DirectoryBody*>(body_of(root))->entries.at(u"??");
    insert_locked(dos, u"Global", header_of(new_symlink(u"\\??")));
    // The built-in objects belong to the namespace alone.
    for (auto* dir : {root, dos})
      for (auto& [n, child] : static_cast<DirectoryBody*>(body_of(dir))->entries) child->refs.fetch_sub(1);
    // The root itself keeps its creation reference, so it is never deleted.
    return root;
  }();
  return r;
}

// Only empty names are rejected here; a leaf cannot contain a backslash because insert_named
// splits at the last one.
bool valid_component(std::u16string_view c) { return !c.empty(); }

}  // namespace

// Each type names its delete routine, which ObDereferenceObject calls when the count reaches zero.
// Device and driver objects have none, so only their memory is freed.
OBJECT_TYPE g_file_type{"File", delete_file_object};
OBJECT_TYPE g_device_type{"Device", nullptr};
OBJECT_TYPE g_driver_type{"Driver", nullptr};
OBJECT_TYPE g_event_type{"Event", delete_user_event};
OBJECT_TYPE g_directory_type{"Directory", delete_directory};
OBJECT_TYPE g_symlink_type{"SymbolicLink", delete_symlink};

// Allocates header and body together with 16-byte alignment and zeroes the body. The caller owns
// the single reference and must construct any non-trivial body type in place, as new_directory
// does.
PVOID create_object(POBJECT_TYPE type, size_t bodySize) {
  void* mem = ::operator new(sizeof(ObjectHeader) + bodySize, std::align_val_t(16));
  auto* h = new (mem) ObjectHeader;
  h->type = type;
  std::memset(body_of(h), 0, bodySize);
  g_live.fetch_add(1);
  return body_of(h);
}

// Drops one reference only when it is not the last, so it never runs a delete routine; the
// compare-exchange retries when another thread changes the count. With refs 3 it leaves 2 and
// returns true. With refs 1 it changes nothing and returns false, leaving the final drop to
// ObDereferenceObject.
bool dereference_unless_last(PVOID body) {
  auto& refs = header_of(body)->refs;
  LONG n = refs.load();
  while (n > 1)
    if (refs.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

// Null is rejected; any other pointer is judged by the magic word stored just before it.
bool is_object(PVOID body) { return body && header_of(body)->magic == kHeaderMagic; }
POBJECT_TYPE type_of(PVOID body) { return header_of(body)->type; }

// Names must be absolute and are split at the last backslash. "\Device\Foo" gives cut 7, leaf
// "Foo" and parent path "\Device", while "\Foo" gives cut 0 and the root as parent. A trailing
// backslash leaves an empty leaf and fails with STATUS_OBJECT_NAME_INVALID.
NTSTATUS insert_named(PVOID body, std::u16string_view fullName) {
  if (fullName.empty() || fullName[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  size_t cut = fullName.rfind(u'\\');
  std::u16string leaf(fullName.substr(cut + 1));
  if (!valid_component(leaf)) return STATUS_OBJECT_NAME_INVALID;
  PVOID parent = nullptr;
  if (cut == 0) {
    parent = body_of(root());
    // In both branches the parent is held by a reference, so it cannot be deleted before the
    // insert; the reference is dropped after it.
    ObReferenceObject(parent);
  } else {
    std::u16string rest;
    // Links in the parent path are followed, including at its last component.
    NTSTATUS s = lookup(fullName.substr(0, cut), true, &parent, &rest);
    // A missing piece here is a parent directory, so NAME_NOT_FOUND is reported as PATH_NOT_FOUND.
    if (!NT_SUCCESS(s)) return s == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_OBJECT_PATH_NOT_FOUND : s;
    // A non-empty rest means the path reached a device and went on below it, where no object can
    // be named.
    if (type_of(parent) != &g_directory_type || !rest.empty()) {
      ObDereferenceObject(parent);
      return STATUS_OBJECT_PATH_NOT_FOUND;
    }
  }
  NTSTATUS s;
  {
    std::lock_guard g(ns_lock());
    s = insert_locked(header_of(parent), std::move(leaf), header_of(body));
  }
  ObDereferenceObject(parent);
  return s;
}

// Unlinks the object from its directory and drops that entry's reference outside the lock, because
// the drop may delete the object and its delete routine can take ns_lock. An object with no
// parent, or whose name now maps to a different header, is left alone.
void remove_name(PVOID body) {
  ObjectHeader* h = header_of(body);
  {
    std::lock_guard g(ns_lock());
    if (!h->parent) return;
    auto* dir = static_cast<DirectoryBody*>(body_of(h->parent));
    auto it = dir->entries.find(h->name);
    if (it == dir->entries.end() || it->second != h) return;
    dir->entries.erase(it);
    h->parent = nullptr;
  }
  ObDereferenceObject(body);
}

// Resolves an absolute path from the root and returns the object with a new reference that the
// caller must drop. A symbolic link is spliced in and the walk restarts from the root when it is
// met mid-path, or as the last component when followLast is true. After 32 restarts the lookup
// gives up. When the walk reaches a device, the unparsed tail goes to remaining and the device is
// returned.
NTSTATUS lookup(std::u16string_view pathIn, bool followLast, PVOID* body, std::u16string* remaining) {
  *body = nullptr;
  remaining->clear();
  std::u16string path(pathIn);
  ObjectHeader* top = root();
  for (int depth = 0; depth < 32; ++depth) {
    if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    // The lock is released at the end of each pass, so a restart sees the namespace afresh.
    std::unique_lock g(ns_lock());
    ObjectHeader* cur = top;
    size_t pos = 1;  // start of the next component
    bool reparsed = false;
    // A path of "\" alone never enters the loop and returns the root.
    while (pos < path.size()) {
      // In "\Device\Disk\a\b", cur is Disk when pos points at "a", so remaining becomes "\a\b".
      if (cur->type == &g_device_type) {
        *remaining = path.substr(pos - 1);  // "\dir\file" below the device
        break;
      }
      // A non-directory in the middle, such as an unfollowed link or an event, cannot hold
      // children.
      if (cur->type != &g_directory_type) return STATUS_OBJECT_PATH_NOT_FOUND;
      size_t end = path.find(u'\\', pos);
      if (end == std::u16string::npos) end = path.size();
      std::u16string comp = path.substr(pos, end - pos);
      // A doubled backslash, as in "\Device\\X", gives an empty component.
      if (comp.empty()) return STATUS_OBJECT_NAME_INVALID;
      auto* dir = static_cast<DirectoryBody*>(body_of(cur));
      auto it = dir->entries.find(comp);
      // A missing last component is NAME_NOT_FOUND; a missing one before it is PATH_NOT_FOUND.
      if (it == dir->entries.end())
        return end >= path.size() ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
      ObjectHeader* next = it->second;
      if (next->type == &g_symlink_type && (end < path.size() || followLast)) {
        path = static_cast<SymlinkBody*>(body_of(next))->target + path.substr(end);
        reparsed = true;
        break;
      }
      cur = next;
      pos = end + 1;
      // A trailing backslash after a device leaves pos at the end, so the loop stops there;
      // remaining holds "\" to record that separator.
      if (end == path.size() - 1 && cur->type == &g_device_type) *remaining = u"\\";  // "\Device\X\"
    }
    if (reparsed) continue;
    // The reference is taken while the lock is still held, so the object cannot be removed and
    // deleted in between.
    cur->refs.fetch_add(1);
    *body = body_of(cur);
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_PATH_NOT_FOUND;  // a loop of links
}

// Builds the name by prepending each level up to the root, under the lock that guards name and
// parent: an object X in \Device gives "\Device\X". An unnamed or removed object gives an empty
// string.
std::u16string full_name(PVOID body) {
  std::lock_guard g(ns_lock());
  std::u16string name;
  for (ObjectHeader* h = header_of(body); h->parent; h = h->parent) name = u"\\" + h->name + name;
  return name;
}

// Only turning permanent off can remove the name at once, and only when no handle is open;
// otherwise the last handle's close removes it.
void set_permanent(PVOID body, bool permanent) {
  ObjectHeader* h = header_of(body);
  bool was;
  {
    std::lock_guard g(ns_lock());
    was = h->permanent;
    h->permanent = permanent;
  }
  // A temporary object with no handle left leaves the namespace.
  if (was && !permanent && h->handles.load() == 0) remove_name(body);
}

// ---- Handles ---------------------------------------------------------------------------
namespace {

// Handle-table entry for object-manager objects. It holds one reference, taken by make_handle and
// released by its destructor, together with the granted access and whether it is a kernel handle.
class ObHandle final : public win::detail::KernelObject {
 public:
  ObHandle(PVOID body, ACCESS_MASK access, bool kernel) : body_(body), access_(access), kernel_(kernel) {
    header_of(body)->handles.fetch_add(1);
  }
  ~ObHandle() override { ObDereferenceObject(body_); }
  win::detail::ObjectKind Kind() const override {
    // File objects report as devices, which is how is_device_handle routes a handle to the IRP
    // paths.
    return type_of(body_) == &g_file_type ? win::detail::ObjectKind::Device : win::detail::ObjectKind::Other;
  }
  // For file objects the cleanup request is sent before the handle count falls. When this was the
  // last handle, a named object that is not permanent leaves the namespace.
  void OnLastHandleClosed() override {
    ObjectHeader* h = header_of(body_);
    if (h->type == &g_file_type) send_cleanup(static_cast<PFILE_OBJECT>(body_));
    if (h->handles.fetch_sub(1) == 1) {
      bool temporary;
      {
        std::lock_guard g(ns_lock());
        temporary = !h->permanent && h->parent;
      }
      if (temporary) remove_name(body_);
    }
  }
  PVOID body() const { return body_; }
  ACCESS_MASK access() const { return access_; }
  bool kernel() const { return kernel_; }

 private:
  PVOID body_;
  ACCESS_MASK access_;
  bool kernel_;
};

}  // namespace

// The reference taken here belongs to the ObHandle. The caller keeps its own reference and drops
// it when done, as the Zw functions do. The result is whatever alloc_handle returns, null when no
// handle was made.
HANDLE make_handle(PVOID body, ACCESS_MASK access, bool kernel) {
  ObReferenceObject(body);
  return win::detail::alloc_handle(std::make_shared<ObHandle>(body, access, kernel));
}

// Returns the object with a new reference that the caller must drop, or null when the handle is
// unknown or is not an ObHandle. kernel and access may be null when not needed.
PVOID reference_handle(HANDLE handle, bool* kernel, ACCESS_MASK* access) {
  auto object = win::detail::lookup_handle(handle);
  auto* h = dynamic_cast<ObHandle*>(object.get());
  if (!h) return nullptr;
  if (kernel) *kernel = h->kernel();
  if (access) *access = h->access();
  ObReferenceObject(h->body());
  return h->body();
}

}  // namespace detail

using detail::header_of;

namespace {
POBJECT_TYPE g_file_type_ptr = &detail::g_file_type;
POBJECT_TYPE g_device_type_ptr = &detail::g_device_type;
POBJECT_TYPE g_driver_type_ptr = &detail::g_driver_type;
POBJECT_TYPE g_event_type_ptr = &detail::g_event_type;
POBJECT_TYPE g_directory_type_ptr = &detail::g_directory_type;
POBJECT_TYPE g_symlink_type_ptr = &detail::g_symlink_type;
}  // namespace

// Exported as pointers to the type pointers, so callers compare against *IoFileObjectType.
POBJECT_TYPE* IoFileObjectType = &g_file_type_ptr;
POBJECT_TYPE* IoDeviceObjectType = &g_device_type_ptr;
POBJECT_TYPE* IoDriverObjectType = &g_driver_type_ptr;
POBJECT_TYPE* ExEventObjectType = &g_event_type_ptr;
POBJECT_TYPE* ObDirectoryObjectType = &g_directory_type_ptr;
POBJECT_TYPE* ObSymbolicLinkObjectType = &g_symlink_type_ptr;

// ==== References ========================================================================
void ObReferenceObject(PVOID object) {
  // The fourth bug-check argument tells the call site apart: 0 here, 1 and 2 in
  // ObDereferenceObject, 3 in ObGetObjectPointerCount.
  if (!detail::is_object(object)) KeBugCheckEx(0x18, 0, reinterpret_cast<ULONG_PTR>(object), 0, 0);
  header_of(object)->refs.fetch_add(1);
}

void ObDereferenceObject(PVOID object) {
  if (!detail::is_object(object)) KeBugCheckEx(0x18, 0, reinterpret_cast<ULONG_PTR>(object), 1, 0);
  auto* h = header_of(object);
  // left is the count after this drop; it falls below zero only when references were dropped more
  // often than taken.
  LONG left = h->refs.fetch_sub(1) - 1;
  if (left > 0) return;
  if (left < 0) KeBugCheckEx(0x18, 0, reinterpret_cast<ULONG_PTR>(object), 2, 0);
  // A driver may take and drop references while the object's close runs: only the first drop
  // to zero deletes it.
  if (h->deleting.exchange(true)) return;
  // The delete routine runs with the header still valid, so it may reference and dereference the
  // object; its own drops to zero find deleting set and return.
  if (h->type->Delete) h->type->Delete(object);
  // The delete routine may have revived it (a file object whose close is still on its way).
  if (h->refs.load() != 0) return;
  // From here the memory is released: the header is destroyed and the block freed with the
  // alignment it was allocated with.
  h->magic = 0;
  h->~ObjectHeader();
  ::operator delete(h, std::align_val_t(16));
  detail::g_live.fetch_sub(1);
}

// Reports references, not handles.
ULONG ObGetObjectPointerCount(PVOID object) {
  if (!detail::is_object(object)) KeBugCheckEx(0x18, 0, reinterpret_cast<ULONG_PTR>(object), 3, 0);
  return static_cast<ULONG>(header_of(object)->refs.load());
}

ULONG ObLiveObjectCount() { return detail::g_live.load(); }

// A handle made by make_handle resolves to its object with a new reference. Any other handle must
// be a user synchronization object, which is wrapped in a new event-type object. Either way the
// caller owns one reference in *object and drops it with ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object, PVOID) {
  if (!object) return STATUS_INVALID_PARAMETER;
  *object = nullptr;
  bool kernel = false;
  ACCESS_MASK granted = 0;
  if (PVOID body = detail::reference_handle(handle, &kernel, &granted)) {
    NTSTATUS s = STATUS_SUCCESS;
    // The checks run in order, so a kernel handle used from user mode reports INVALID_HANDLE even
    // when its type is also wrong. Access is checked only for user mode and only on the low 24
    // bits, the specific and standard rights: granted 0x1 with desired 0x3 leaves 0x2 missing and
    // is denied.
    if (accessMode == UserMode && kernel) s = STATUS_INVALID_HANDLE;
    else if (objectType && detail::type_of(body) != objectType) s = STATUS_OBJECT_TYPE_MISMATCH;
    else if (accessMode == UserMode && (desiredAccess & ~granted & 0x00FFFFFF)) s = STATUS_ACCESS_DENIED;
    // Each failure drops the reference that reference_handle took.
    if (!NT_SUCCESS(s)) {
      ObDereferenceObject(body);
      return s;
    }
    *object = body;
    return STATUS_SUCCESS;
  }
  auto user = std::dynamic_pointer_cast<win::detail::SyncObject>(win::detail::lookup_handle(handle));
  if (!user) return STATUS_INVALID_HANDLE;
  // A null type skips this check; otherwise only the event type is accepted, and only for an
  // object that is an event.
  if (objectType && !(objectType == &detail::g_event_type && user->Kind() == win::detail::ObjectKind::Event))
    return STATUS_OBJECT_TYPE_MISMATCH;
  if (accessMode == UserMode && (desiredAccess & ~user->access() & 0x00FFFFFF)) return STATUS_ACCESS_DENIED;
  // The wrapper starts with one reference, which becomes the caller's; its delete routine releases
  // the user object through destroy_user_waitable.
  auto* body = static_cast<detail::UserWaitableBody*>(detail::create_object(&detail::g_event_type,
                                                                           sizeof(detail::UserWaitableBody)));
  detail::init_user_waitable(body, std::move(user));
  *object = body;
  return STATUS_SUCCESS;
}

NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG attributes, PVOID, ACCESS_MASK desiredAccess,
                               POBJECT_TYPE objectType, KPROCESSOR_MODE, PHANDLE handle) {
  // The mode argument is not consulted; the handle is a kernel handle only when OBJ_KERNEL_HANDLE
  // is set in attributes.
  if (!object || !handle) return STATUS_INVALID_PARAMETER;
  if (objectType && detail::type_of(object) != objectType) return STATUS_OBJECT_TYPE_MISMATCH;
  HANDLE h = detail::make_handle(object, desiredAccess, (attributes & OBJ_KERNEL_HANDLE) != 0);
  if (!h) {
    ObDereferenceObject(object);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *handle = h;
  return STATUS_SUCCESS;
}

// A file object's name is its device's full name followed by the file's own name; other objects
// use their namespace name, empty when unnamed. The string is written just after the
// OBJECT_NAME_INFORMATION header with a terminator. "\Device\X" is 9 characters or 18 bytes, so
// needed is the header size plus 20. returnLength is set before the size check, so a call with
// null info learns the size.
NTSTATUS ObQueryNameString(PVOID object, POBJECT_NAME_INFORMATION info, ULONG length, PULONG returnLength) {
  if (!detail::is_object(object)) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  if (detail::type_of(object) == &detail::g_file_type) {
    auto* file = static_cast<PFILE_OBJECT>(object);
    if (file->DeviceObject) name = detail::full_name(file->DeviceObject);
    if (file->FileName.Buffer) name.append(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
  } else {
    name = detail::full_name(object);
  }
  size_t bytes = name.size() * sizeof(WCHAR);
  // 0xFFFC bytes plus the 2-byte terminator is 0xFFFE, the most that MaximumLength, a USHORT, can
  // hold as a whole character count.
  if (bytes > 0xFFFC) return STATUS_INVALID_PARAMETER;
  ULONG needed = static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION) + bytes + sizeof(WCHAR));
  if (returnLength) *returnLength = needed;
  if (!info || length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  auto* chars = reinterpret_cast<WCHAR*>(info + 1);
  std::memcpy(chars, name.data(), bytes);
  chars[name.size()] = 0;
  info->Name.Buffer = chars;
  info->Name.Length = static_cast<USHORT>(bytes);
  info->Name.MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  return STATUS_SUCCESS;
}

// ==== Handles and directories ===========================================================
namespace {

// Length counts bytes, so it is halved to get characters. Missing attributes, name or buffer give
// an empty name.
std::u16string name_of(POBJECT_ATTRIBUTES attributes) {
  if (!attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer) return {};
  return std::u16string(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(WCHAR));
}

}  // namespace

// Any failure of CloseHandle is reported as STATUS_INVALID_HANDLE.
NTSTATUS ZwClose(HANDLE handle) { return win::CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

// An empty name makes an unnamed directory. After the handle is made the creation reference is
// dropped, leaving the handle's reference and, for a named directory, the entry's reference.
NTSTATUS ZwCreateDirectoryObject(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  std::u16string name = name_of(attributes);
  PVOID dir = detail::new_directory();
  if (!name.empty()) {
    NTSTATUS s = detail::insert_named(dir, name);
    if (!NT_SUCCESS(s)) {
      ObDereferenceObject(dir);
      return s;
    }
    // attributes is non-null here, because name_of returned a name.
    if (attributes->Attributes & OBJ_PERMANENT) detail::set_permanent(dir, true);
  }
  HANDLE h = detail::make_handle(dir, access, attributes && (attributes->Attributes & OBJ_KERNEL_HANDLE));
  ObDereferenceObject(dir);
  if (!h) {
    detail::remove_name(dir);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *handle = h;
  return STATUS_SUCCESS;
}

// The handle used here counts among the object's handles, so clearing the flag removes the name
// only when the last handle closes.
NTSTATUS ZwMakeTemporaryObject(HANDLE handle) {
  PVOID body = detail::reference_handle(handle, nullptr, nullptr);
  if (!body) return STATUS_INVALID_HANDLE;
  detail::set_permanent(body, false);
  ObDereferenceObject(body);
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  PVOID body;
  std::u16string rest;
  // followLast is false, so a link that is the last component is returned itself, not its target.
  NTSTATUS s = detail::lookup(name_of(attributes), false, &body, &rest);
  if (!NT_SUCCESS(s)) return s;
  if (detail::type_of(body) != &detail::g_symlink_type || !rest.empty()) {
    ObDereferenceObject(body);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  HANDLE h = detail::make_handle(body, access, attributes->Attributes & OBJ_KERNEL_HANDLE);
  ObDereferenceObject(body);
  if (!h) return STATUS_INSUFFICIENT_RESOURCES;
  *handle = h;
  return STATUS_SUCCESS;
}

// Copies the target without a terminator and reports its size in bytes. When target is null or its
// MaximumLength is too small, returnedLength still carries the needed size and
// STATUS_BUFFER_TOO_SMALL is returned.
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE link, PUNICODE_STRING target, PULONG returnedLength) {
  PVOID body = detail::reference_handle(link, nullptr, nullptr);
  if (!body) return STATUS_INVALID_HANDLE;
  NTSTATUS s = STATUS_SUCCESS;
  if (detail::type_of(body) != &detail::g_symlink_type) {
    s = STATUS_OBJECT_TYPE_MISMATCH;
  } else {
    std::u16string t;
    {
      std::lock_guard g(detail::ns_lock());
      // The target is read under the namespace lock and copied out, so the copy to the caller runs
      // unlocked.
      t = static_cast<detail::SymlinkBody*>(body)->target;
    }
    ULONG bytes = static_cast<ULONG>(t.size() * sizeof(WCHAR));
    if (returnedLength) *returnedLength = bytes;
    if (!target || bytes > target->MaximumLength) {
      s = STATUS_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(target->Buffer, t.data(), bytes);
      target->Length = static_cast<USHORT>(bytes);
    }
  }
  ObDereferenceObject(body);
  return s;
}

// ==== Symbolic links =====================================================================
namespace {

std::mutex& hook_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
DosDeviceLinkHook& link_hook() {
  static auto* h = new DosDeviceLinkHook;
  return *h;
}

// The link's name when it sits in "\??" (checked after the fact, so every spelling counts).
bool dos_link_name(PVOID link, std::u16string* name) {
  std::u16string full = detail::full_name(link);
  if (full.size() <= 4 || full.compare(0, 4, u"\\??\\") != 0) return false;
  *name = full.substr(4);
  return name->find(u'\\') == std::u16string::npos;
}

// The hook is copied under its lock and called outside it, so it may replace itself through
// ObSetDosDeviceLinkHook without deadlock.
void tell_link(const std::u16string& name, const std::u16string& target) {
  DosDeviceLinkHook hook;
  {
    std::lock_guard g(hook_lock());
    hook = link_hook();
  }
  if (hook) hook(name, target);
}

}  // namespace

void ObSetDosDeviceLinkHook(DosDeviceLinkHook hook) {
  std::lock_guard g(hook_lock());
  link_hook() = std::move(hook);
}

// The target must be absolute and is stored as given, with no check that it exists. A created link
// is made permanent, so it outlives any handle and stays until IoDeleteSymbolicLink. The creation
// reference is then dropped, which frees the link if the insert failed.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName) {
  if (!linkName || !deviceName || !linkName->Buffer || !deviceName->Buffer) return STATUS_INVALID_PARAMETER;
  std::u16string link(linkName->Buffer, linkName->Length / sizeof(WCHAR));
  std::u16string target(deviceName->Buffer, deviceName->Length / sizeof(WCHAR));
  if (target.empty() || target[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  PVOID body = detail::new_symlink(target);
  NTSTATUS s = detail::insert_named(body, link);
  std::u16string dosName;
  bool dos = NT_SUCCESS(s) && dos_link_name(body, &dosName);
  if (NT_SUCCESS(s)) detail::set_permanent(body, true);
  ObDereferenceObject(body);
  if (dos) tell_link(dosName, target);
  return s;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName) {
  if (!linkName || !linkName->Buffer) return STATUS_INVALID_PARAMETER;
  PVOID body;
  std::u16string rest;
  NTSTATUS s = detail::lookup(std::u16string_view(linkName->Buffer, linkName->Length / sizeof(WCHAR)), false, &body,
                              &rest);
  if (!NT_SUCCESS(s)) return s;
  if (detail::type_of(body) != &detail::g_symlink_type || !rest.empty()) {
    ObDereferenceObject(body);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  std::u16string dosName;
  bool dos = dos_link_name(body, &dosName);
  detail::remove_name(body);
  ObDereferenceObject(body);
  if (dos) tell_link(dosName, u"");
  return STATUS_SUCCESS;
}

bool ObQueryDosDeviceLink(std::u16string_view name, std::u16string* target) {
  if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return false;
  // root() is called before ns_lock is taken, because its first call locks it.
  detail::ObjectHeader* top = detail::root();
  std::lock_guard g(detail::ns_lock());
  auto* dos = static_cast<detail::DirectoryBody*>(detail::body_of(top));
  auto dosIt = dos->entries.find(u"??");
  if (dosIt == dos->entries.end()) return false;
  auto* dir = static_cast<detail::DirectoryBody*>(detail::body_of(dosIt->second));
  auto it = dir->entries.find(std::u16string(name));
  if (it == dir->entries.end() || it->second->type != &detail::g_symlink_type) return false;
  *target = static_cast<detail::SymlinkBody*>(detail::body_of(it->second))->target;
  return true;
}

std::vector<std::u16string> ObListDosDeviceLinks() {
  std::vector<std::u16string> out;
  detail::ObjectHeader* top = detail::root();
  std::lock_guard g(detail::ns_lock());
  auto* rootDir = static_cast<detail::DirectoryBody*>(detail::body_of(top));
  auto dosIt = rootDir->entries.find(u"??");
  if (dosIt == rootDir->entries.end()) return out;
  for (auto& [name, h] : static_cast<detail::DirectoryBody*>(detail::body_of(dosIt->second))->entries)
    if (h->type == &detail::g_symlink_type && name != u"Global") out.push_back(name);
  return out;
}

}  // namespace nt
