// Driver entry, the one dispatcher of every IRP and the fast I/O forwarders.
#include "jxdrive.h"

#include <cstring>
#include <tuple>

namespace jxdrive {

namespace {

std::atomic<ControlDevice*> g_control{nullptr};


NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  const bool closing = major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP;
  NTSTATUS s;
  if (ext && ext->signature == kExtensionSignature && __atomic_load_n(&ext->state, __ATOMIC_ACQUIRE) == DeviceDeleted) {
    // A volume's file still open at the teardown frees its open and node at its close; a host
    // file opened through a folder filter ends its open on the host below.
    if (closing && (FsVolumeDevice::DispatchOrphan(irp, &s) || FolderFilterDevice::DispatchRetired(device, irp, &s)))
      return s;
    return CompleteIrp(irp, closing ? STATUS_SUCCESS : STATUS_VOLUME_DISMOUNTED, 0);
  }
  DeviceObjectBase* object = ReferenceDeviceObject(device);
  if (!object) {
    // Torn down since the look above.
    if (closing && FolderFilterDevice::DispatchRetired(device, irp, &s)) return s;
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  s = object->Dispatch(irp);
  object->Release();
  return s;
}

// ---- Fast I/O forwarders ------------------------------------------------------------------
// Each finds the device's object as the dispatcher does and calls its slot of the same name;
// the DEVICE_OBJECT is the last argument of every one.
template <auto Member>
struct Forwarder;
template <class R, class... A, R (DeviceObjectBase::*Member)(A...)>
struct Forwarder<Member> {
  static R Call(A... args) {
    PDEVICE_OBJECT device = std::get<sizeof...(A) - 1>(std::forward_as_tuple(args...));
    DeviceObjectBase* object = device ? ReferenceDeviceObject(device) : nullptr;
    if (!object) return R{};
    R r = (object->*Member)(args...);
    object->Release();
    return r;
  }
};

// The section entries get only a file object: files of this driver's volumes lead to their
// open-file object, whose section slots do nothing; any other file is left alone.
void section_entry(PFILE_OBJECT file) {
  if (!file || !file->FsContext || !file->FsContext2) return;
  auto* header = static_cast<FSRTL_COMMON_FCB_HEADER*>(file->FsContext);
  if (header->NodeTypeCode != kFsNodeTypeCode) return;
  PVOID open = nullptr;
  if (NT_SUCCESS(static_cast<KernelObject*>(file->FsContext2)->QueryInterface(IID_FsOpenFile, &open)))
    static_cast<KernelObject*>(open)->Release();
}
void acquire_for_section(PFILE_OBJECT file) { section_entry(file); }
void release_for_section(PFILE_OBJECT file) { section_entry(file); }

PFAST_IO_DISPATCH build_fast_io() {
  auto* t = static_cast<PFAST_IO_DISPATCH>(ExAllocatePool(NonPagedPool, sizeof(FAST_IO_DISPATCH)));
  if (!t) return nullptr;
  std::memset(t, 0, sizeof *t);
  using B = DeviceObjectBase;
  t->SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH);
  t->FastIoCheckIfPossible = Forwarder<&B::FastIoCheckIfPossible>::Call;
  t->FastIoRead = Forwarder<&B::FastIoRead>::Call;
  t->FastIoWrite = Forwarder<&B::FastIoWrite>::Call;
  t->FastIoQueryBasicInfo = Forwarder<&B::FastIoQueryBasicInfo>::Call;
  t->FastIoQueryStandardInfo = Forwarder<&B::FastIoQueryStandardInfo>::Call;
  t->FastIoLock = Forwarder<&B::FastIoLock>::Call;
  t->FastIoUnlockSingle = Forwarder<&B::FastIoUnlockSingle>::Call;
  t->FastIoUnlockAll = Forwarder<&B::FastIoUnlockAll>::Call;
  t->FastIoUnlockAllByKey = Forwarder<&B::FastIoUnlockAllByKey>::Call;
  t->FastIoDeviceControl = Forwarder<&B::FastIoDeviceControl>::Call;
  t->AcquireFileForNtCreateSection = acquire_for_section;
  t->ReleaseFileForNtCreateSection = release_for_section;
  t->FastIoDetachDevice = nullptr;
  t->FastIoQueryNetworkOpenInfo = Forwarder<&B::FastIoQueryNetworkOpenInfo>::Call;
  t->AcquireForModWrite = Forwarder<&B::AcquireForModWrite>::Call;
  t->MdlRead = Forwarder<&B::MdlRead>::Call;
  t->MdlReadComplete = Forwarder<&B::MdlReadComplete>::Call;
  t->PrepareMdlWrite = Forwarder<&B::PrepareMdlWrite>::Call;
  t->MdlWriteComplete = Forwarder<&B::MdlWriteComplete>::Call;
  t->FastIoReadCompressed = Forwarder<&B::FastIoReadCompressed>::Call;
  t->FastIoWriteCompressed = Forwarder<&B::FastIoWriteCompressed>::Call;
  t->MdlReadCompleteCompressed = Forwarder<&B::MdlReadCompleteCompressed>::Call;
  t->MdlWriteCompleteCompressed = Forwarder<&B::MdlWriteCompleteCompressed>::Call;
  t->FastIoQueryOpen = Forwarder<&B::FastIoQueryOpen>::Call;
  t->ReleaseForModWrite = Forwarder<&B::ReleaseForModWrite>::Call;
  t->AcquireForCcFlush = Forwarder<&B::AcquireForCcFlush>::Call;
  t->ReleaseForCcFlush = Forwarder<&B::ReleaseForCcFlush>::Call;
  return t;
}

}  // namespace

ControlDevice* TheControlDevice() { return g_control.load(); }

bool FromControlDevice(PIRP irp) {
  ControlDevice* control = g_control.load();
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  return control && file && control->device() && file->DeviceObject == control->device();
}

}  // namespace jxdrive

using namespace jxdrive;

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& fn : driver->MajorFunction) fn = dispatch;
  auto* control = new ControlDevice(driver);
  if (!control) return STATUS_INSUFFICIENT_RESOURCES;
  control->AddRef();
  driver->FastIoDispatch = build_fast_io();
  if (!driver->FastIoDispatch) {
    control->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  g_control = control;
  NTSTATUS s = control->Create(driver, u"\\Device\\JXDriver", FILE_DEVICE_UNKNOWN, 0, FALSE);
  if (NT_SUCCESS(s)) s = control->Link(u"\\??\\JXDriver");
  if (!NT_SUCCESS(s)) {
    g_control = nullptr;
    control->Teardown();
    control->Release();
    ExFreePool(driver->FastIoDispatch);
    driver->FastIoDispatch = nullptr;
    return s;
  }
  control->Finish();
  return STATUS_SUCCESS;
}
