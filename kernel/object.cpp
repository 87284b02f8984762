// The device-object framework: pool objects, lock helpers, the base of every device object.
#include "jxdrive.h"

#include <cstring>
#include <new>

namespace jxdrive {

namespace {

// Guards a device's state against its teardown while a dispatcher or the control device looks
// it up: the extension's reference and the record token go away under it.
// Every request looks its device up, from many threads at once: lookups share the lock.
EX_SPIN_LOCK g_deviceLock = 0;

// Exclusive holder of g_deviceLock for the scope's life; Finish and Teardown take it to change a
// device's state, so no lookup runs in the middle of the change.
struct SpinGuard {
  KIRQL irql;
  SpinGuard() { irql = ExAcquireSpinLockExclusive(&g_deviceLock); }
  ~SpinGuard() { ExReleaseSpinLockExclusive(&g_deviceLock, irql); }
};
// Shared holder of the same lock, used by lookups; many lookups can hold it together, but never
// alongside a SpinGuard.
struct SharedSpinGuard {
  KIRQL irql;
  SharedSpinGuard() { irql = ExAcquireSpinLockShared(&g_deviceLock); }
  ~SharedSpinGuard() { ExReleaseSpinLockShared(&g_deviceLock, irql); }
};

}  // namespace

// ==== Pool ================================================================================
void* PoolObject::operator new(size_t bytes) noexcept { return AllocateBlock(bytes); }
// Goes to FreeBlock, which ignores a null pointer.
void PoolObject::operator delete(void* p) noexcept { FreeBlock(p); }

// Blocks come from nonpaged pool and are zero-filled, so a PoolObject starts with every field
// zero; on failure this returns null, and the noexcept operator new passes that null to the caller
// instead of throwing.
PVOID AllocateBlock(SIZE_T bytes) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, bytes, kPoolTag);
  if (p) std::memset(p, 0, bytes);
  return p;
}

void FreeBlock(PVOID p) {
  if (p) ExFreePoolWithTag(p, 0);
}

// ==== Locks ===============================================================================
void AcquireExclusive(PERESOURCE r) {
  // The critical region keeps normal kernel APCs from suspending the thread while it owns the
  // resource; each Acquire must be paired with ReleaseResource, which leaves the region only after
  // the release.
  KeEnterCriticalRegion();
  ExAcquireResourceExclusiveLite(r, TRUE);
}
void AcquireShared(PERESOURCE r) {
  KeEnterCriticalRegion();
  ExAcquireResourceSharedLite(r, TRUE);
}
void ReleaseResource(PERESOURCE r) {
  ExReleaseResourceLite(r);
  KeLeaveCriticalRegion();
}

// Returns the status it stored so a dispatcher can end with `return CompleteIrp(...)`; once
// IoCompleteRequest runs, the IRP belongs to the I/O manager and must not be touched.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information, CCHAR boost) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, boost);
  return status;
}

// ==== DeviceObjectBase ====================================================================
NTSTATUS DeviceObjectBase::Dispatch(PIRP irp) { return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0); }
// The base has no lower device, so every attempt to set one is refused.
NTSTATUS DeviceObjectBase::SetLowerDevice(PDEVICE_OBJECT) { return STATUS_INVALID_PARAMETER; }
// These fast I/O defaults all answer FALSE, which makes the I/O manager fall back to building an
// IRP and calling Dispatch.
BOOLEAN DeviceObjectBase::FastIoCheckIfPossible(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, BOOLEAN,
                                                PIO_STATUS_BLOCK, PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::FastIoRead(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID, PIO_STATUS_BLOCK,
                                     PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::FastIoWrite(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID, PIO_STATUS_BLOCK,
                                      PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::FastIoQueryBasicInfo(PFILE_OBJECT, BOOLEAN, FILE_BASIC_INFORMATION*, PIO_STATUS_BLOCK,
                                               PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::FastIoQueryStandardInfo(PFILE_OBJECT, BOOLEAN, FILE_STANDARD_INFORMATION*,
                                                  PIO_STATUS_BLOCK, PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::FastIoLock(PFILE_OBJECT, PLARGE_INTEGER, PLARGE_INTEGER, PVOID, ULONG, BOOLEAN, BOOLEAN,
                                     PIO_STATUS_BLOCK, PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::FastIoUnlockSingle(PFILE_OBJECT, PLARGE_INTEGER, PLARGE_INTEGER, PVOID, ULONG,
                                             PIO_STATUS_BLOCK, PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::FastIoUnlockAll(PFILE_OBJECT, PVOID, PIO_STATUS_BLOCK, PDEVICE_OBJECT) { return FALSE; }
BOOLEAN DeviceObjectBase::FastIoUnlockAllByKey(PFILE_OBJECT, PVOID, ULONG, PIO_STATUS_BLOCK, PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::FastIoDeviceControl(PFILE_OBJECT, BOOLEAN, PVOID, ULONG, PVOID, ULONG, ULONG,
                                              PIO_STATUS_BLOCK, PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::FastIoQueryNetworkOpenInfo(PFILE_OBJECT, BOOLEAN, FILE_NETWORK_OPEN_INFORMATION*,
                                                     PIO_STATUS_BLOCK, PDEVICE_OBJECT) {
  return FALSE;
}
// The base takes no part in the cache and mapped-writer locking callbacks.
NTSTATUS DeviceObjectBase::AcquireForModWrite(PFILE_OBJECT, PLARGE_INTEGER, ERESOURCE**, PDEVICE_OBJECT) {
  return STATUS_NOT_IMPLEMENTED;
}
BOOLEAN DeviceObjectBase::MdlRead(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PMDL*, PIO_STATUS_BLOCK,
                                  PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::MdlReadComplete(PFILE_OBJECT, PMDL, PDEVICE_OBJECT) { return FALSE; }
BOOLEAN DeviceObjectBase::PrepareMdlWrite(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PMDL*, PIO_STATUS_BLOCK,
                                          PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::MdlWriteComplete(PFILE_OBJECT, PLARGE_INTEGER, PMDL, PDEVICE_OBJECT) { return FALSE; }
BOOLEAN DeviceObjectBase::FastIoReadCompressed(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PVOID, PMDL*,
                                               PIO_STATUS_BLOCK, COMPRESSED_DATA_INFO*, ULONG, PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::FastIoWriteCompressed(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PVOID, PMDL*,
                                                PIO_STATUS_BLOCK, COMPRESSED_DATA_INFO*, ULONG, PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::MdlReadCompleteCompressed(PFILE_OBJECT, PMDL, PDEVICE_OBJECT) { return FALSE; }
BOOLEAN DeviceObjectBase::MdlWriteCompleteCompressed(PFILE_OBJECT, PLARGE_INTEGER, PMDL, PDEVICE_OBJECT) {
  return FALSE;
}
BOOLEAN DeviceObjectBase::FastIoQueryOpen(PIRP, FILE_NETWORK_OPEN_INFORMATION*, PDEVICE_OBJECT) { return FALSE; }
NTSTATUS DeviceObjectBase::ReleaseForModWrite(PFILE_OBJECT, ERESOURCE*, PDEVICE_OBJECT) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS DeviceObjectBase::AcquireForCcFlush(PFILE_OBJECT, PDEVICE_OBJECT) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS DeviceObjectBase::ReleaseForCcFlush(PFILE_OBJECT, PDEVICE_OBJECT) { return STATUS_NOT_IMPLEMENTED; }

// With a null name the device is created unnamed; the extension gets its signature and the Created
// state, so lookups reject it until Finish marks it Running.
NTSTATUS DeviceObjectBase::Create(PDRIVER_OBJECT driver, PCWSTR name, DEVICE_TYPE type, ULONG characteristics,
                                  BOOLEAN exclusive) {
  UNICODE_STRING us;
  if (name) RtlInitUnicodeString(&us, name);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS s =
      IoCreateDevice(driver, sizeof(DeviceExtension), name ? &us : nullptr, type, characteristics, exclusive, &device);
  if (!NT_SUCCESS(s)) return s;
  auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
  ext->signature = kExtensionSignature;
  ext->state = DeviceCreated;
  PVOID object = nullptr;
  // The extension keeps this object's KernelObject interface, which Teardown later takes back and
  // releases.
  QueryInterface(IID_KernelObject, &object);
  ext->object = static_cast<KernelObject*>(object);
  device_ = device;
  // The token lets a 32-bit value stand for this DEVICE_OBJECT; ReferenceDeviceByToken resolves
  // it, and Teardown deletes it.
  token_ = TokenCreate(TokenKind::KernelObject, device, sizeof(DEVICE_OBJECT));
  return STATUS_SUCCESS;
}

// The state becomes Running before DO_DEVICE_INITIALIZING is cleared, so any open the I/O manager
// lets through finds the device already accepted by lookups.
void DeviceObjectBase::Finish() {
  auto* ext = static_cast<DeviceExtension*>(device_->DeviceExtension);
  {
    SpinGuard g;
    ext->state = DeviceRunning;
  }
  device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

// This is a two-call name query: the sizing call must fail with STATUS_INFO_LENGTH_MISMATCH and
// report a length at least the size of the header. A success on an empty buffer means the device
// has no name, which becomes STATUS_OBJECT_NAME_INVALID.
NTSTATUS DeviceObjectBase::Link(PCWSTR linkName) {
  ULONG needed = 0;
  NTSTATUS s = ObQueryNameString(device_, nullptr, 0, &needed);
  if (s != STATUS_INFO_LENGTH_MISMATCH || needed < sizeof(OBJECT_NAME_INFORMATION))
    return NT_SUCCESS(s) ? STATUS_OBJECT_NAME_INVALID : s;
  auto* info = static_cast<POBJECT_NAME_INFORMATION>(ExAllocatePool(PagedPool, needed));
  if (!info) return STATUS_INSUFFICIENT_RESOURCES;
  s = ObQueryNameString(device_, info, needed, &needed);
  if (NT_SUCCESS(s)) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkName);
    s = IoCreateSymbolicLink(&link, &info->Name);
    if (NT_SUCCESS(s)) {
      // Copying the name may fail to allocate; the new link is then deleted, so no link is left
      // that Teardown would not know to remove.
      try {
        link_ = linkName;
      } catch (...) {
        IoDeleteSymbolicLink(&link);
        s = STATUS_INSUFFICIENT_RESOURCES;
      }
    }
  }
  ExFreePoolWithTag(info, 0);
  return s;
}

// Under the exclusive lock, the device is marked Deleted, its object and token are taken, and
// device_ is cleared, so a second call returns at once. The link, the device and the object are
// let go only after the lock is dropped.
void DeviceObjectBase::Teardown() {
  PDEVICE_OBJECT device;
  KernelObject* object;
  {
    SpinGuard g;
    device = device_;
    if (!device) return;
    auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
    // A device that never ran (its mount failed after creation) goes the same way.
    if (ext->state != DeviceRunning && ext->state != DeviceCreated) return;
    ext->state = DeviceDeleted;
    object = ext->object;
    ext->object = nullptr;
    // token_ is swapped to 0 so the token is deleted once, and ReferenceDeviceByToken can no
    // longer resolve it.
    TokenDelete(token_.exchange(0));
    // The DEVICE_OBJECT may go with its last file object before this object goes.
    device_ = nullptr;
  }
  if (!link_.empty()) {
    UNICODE_STRING link = View(link_);
    IoDeleteSymbolicLink(&link);
    link_ = KString();
  }
  IoDeleteDevice(device);
  // The KernelObject reference taken at Create is released last, after the device is deleted.
  if (object) object->Release();
}

// Safe after an explicit Teardown because device_ is already null by then.
DeviceObjectBase::~DeviceObjectBase() {
  Teardown();
  link_ = KString();
}

// ==== Lookups =============================================================================
namespace {

// The caller must hold g_deviceLock. This returns null for a foreign extension, any state other
// than Running, or a missing object; otherwise it returns the IID_DeviceObject interface of the
// extension's object.
DeviceObjectBase* reference_locked(PDEVICE_OBJECT device) {
  auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
  if (!ext || ext->signature != kExtensionSignature || ext->state != DeviceRunning || !ext->object) return nullptr;
  PVOID out = nullptr;
  if (!NT_SUCCESS(ext->object->QueryInterface(IID_DeviceObject, &out))) return nullptr;
  return static_cast<DeviceObjectBase*>(out);
}

}  // namespace

// The shared lock keeps Teardown from clearing ext->object between the checks and QueryInterface.
DeviceObjectBase* ReferenceDeviceObject(PDEVICE_OBJECT device) {
  SharedSpinGuard g;
  return reference_locked(device);
}

// *object is cleared first, so every failure leaves it null. The token must resolve to a
// DEVICE_OBJECT-sized record whose header reads as a device of this driver; the control device's
// DriverObject serves as the reference.
PDEVICE_OBJECT ReferenceDeviceByToken(ULONG token, DeviceObjectBase** object) {
  *object = nullptr;
  if (!token) return nullptr;
  SharedSpinGuard g;
  auto* device = static_cast<PDEVICE_OBJECT>(TokenResolve(TokenKind::KernelObject, token, 0, sizeof(DEVICE_OBJECT)));
  // Only this driver's devices: a volume handle token never passes for a device.
  if (!device || device->Type != IO_TYPE_DEVICE || device->Size < sizeof(DEVICE_OBJECT)) return nullptr;
  ControlDevice* control = TheControlDevice();
  if (!control || !control->device() || device->DriverObject != control->device()->DriverObject) return nullptr;
  *object = reference_locked(device);
  if (!*object) return nullptr;
  // The extra reference keeps the DEVICE_OBJECT alive after the lock is released; the caller must
  // dereference it.
  ObReferenceObject(device);
  return device;
}

}  // namespace jxdrive
