// The object manager of the emulated kernel: one namespace of directories, devices and symbolic
// links ("\??" and "\DosDevices" are the same directory; "\??\Global" links back to it),
// reference counts, kernel handles.
//
// Objects carry a hidden header with their reference count and name. A named temporary object
// leaves the namespace when its last handle closes; a permanent one stays until made temporary.
// Handles are the layer's handles (CloseHandle and ZwClose both close them); a handle to a
// user-mode event referenced here gives an object KeWaitFor* accept.
#pragma once

#include <nt/ke.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nt {

struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;

// Types for ObReferenceObjectByHandle (pass *IoFileObjectType etc., or nullptr for any).
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* IoDeviceObjectType;
extern POBJECT_TYPE* IoDriverObjectType;
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* ObDirectoryObjectType;
extern POBJECT_TYPE* ObSymbolicLinkObjectType;

void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
inline void ObfReferenceObject(PVOID object) { ObReferenceObject(object); }
// The references an object holds now (a snapshot: others may take or drop theirs at once).
ULONG ObGetObjectPointerCount(PVOID object);
inline void ObfDereferenceObject(PVOID object) { ObDereferenceObject(object); }

// UserMode refuses kernel handles (STATUS_INVALID_HANDLE) and checks the access the handle was
// opened with (STATUS_ACCESS_DENIED); a type mismatch gives STATUS_OBJECT_TYPE_MISMATCH.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object, PVOID handleInformation);
// A new kernel handle to an object (the handle holds one reference).
NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG attributes, PVOID accessState, ACCESS_MASK desiredAccess,
                               POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode, PHANDLE handle);

struct OBJECT_NAME_INFORMATION {
  UNICODE_STRING Name;  // the characters follow the structure
};
using POBJECT_NAME_INFORMATION = OBJECT_NAME_INFORMATION*;
// The full namespace name ("\Device\JXDriver"; a file object: its device's name and file name;
// unnamed: empty). A buffer too small gives STATUS_INFO_LENGTH_MISMATCH with the needed size
// in returnLength.
NTSTATUS ObQueryNameString(PVOID object, POBJECT_NAME_INFORMATION info, ULONG length, PULONG returnLength);

NTSTATUS ZwClose(HANDLE handle);
NTSTATUS ZwCreateDirectoryObject(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS ZwMakeTemporaryObject(HANDLE handle);
NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
// Target of a link; STATUS_BUFFER_TOO_SMALL with returned length when it does not fit.
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE link, PUNICODE_STRING target, PULONG returnedLength);

// Layer extras for tests and the user-mode side.
// Live objects of the object manager (all types).
ULONG ObLiveObjectCount();
// The target of "\??\name" (a drive "X:" or a device link "JXDriver"); false when none.
bool ObQueryDosDeviceLink(std::u16string_view name, std::u16string* target);
// Every link name in "\??".
std::vector<std::u16string> ObListDosDeviceLinks();
// Called after a link in "\??" is made (target set) or removed (target empty), outside every lock
// of the emulation: the FUSE bridge follows drive links with it. nullptr removes the hook.
using DosDeviceLinkHook = std::function<void(const std::u16string& name, const std::u16string& target)>;
void ObSetDosDeviceLinkHook(DosDeviceLinkHook hook);

}  // namespace nt
