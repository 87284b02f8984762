// The fixture every driver test starts from: the driver started, a fake service with the control
// device open, helpers for devices and kernel-side IRPs.
#pragma once

#include "fakeservice.h"
#include "jxtest.h"

#include <gtest/gtest.h>

namespace jxtest {

constexpr ULONG kPoolTag = 0x774E6350;  // the driver's objects

class DriverTest : public ::testing::Test {
 protected:
  // The driver lives as long as its process (its devices, letters and mount counter): each test
  // runs with one of its own, in a process of its own.
  void SetUp() override {
    if (RanAlone()) GTEST_SKIP() << "ran in a process of its own";
    ASSERT_TRUE(StartDriver());
    ASSERT_EQ(service_.Open(), 0u);
  }

  // The DEVICE_OBJECT behind a drive or device path (referenced through a kernel file object).
  nt::PDEVICE_OBJECT DeviceOf(HANDLE h) {
    PVOID file = nullptr;
    if (!NT_SUCCESS(nt::ObReferenceObjectByHandle(h, 0, *nt::IoFileObjectType, nt::KernelMode, &file, nullptr)))
      return nullptr;
    nt::PDEVICE_OBJECT d = static_cast<nt::PFILE_OBJECT>(file)->DeviceObject;
    nt::ObDereferenceObject(file);
    return d;
  }

  // A kernel-mode IRP of one major function with no buffers: its final status.
  static NTSTATUS SendMajor(nt::PDEVICE_OBJECT device, UCHAR major, nt::PFILE_OBJECT file = nullptr) {
    nt::PIRP irp = nt::IoAllocateIrp(device->StackSize, FALSE);
    nt::KEVENT done;
    nt::KeInitializeEvent(&done, nt::NotificationEvent, FALSE);
    nt::IO_STATUS_BLOCK iosb{};
    irp->UserIosb = &iosb;
    irp->UserEvent = &done;
    irp->RequestorMode = nt::KernelMode;
    nt::PIO_STACK_LOCATION loc = nt::IoGetNextIrpStackLocation(irp);
    loc->MajorFunction = major;
    loc->FileObject = file;
    nt::IofCallDriver(device, irp);
    nt::KeWaitForSingleObject(&done, nt::Executive, nt::KernelMode, FALSE, nullptr);
    return iosb.Status;
  }

  // The target of "\??\name", empty when there is none.
  static std::u16string DosTarget(const std::u16string& name) {
    std::u16string target;
    return nt::ObQueryDosDeviceLink(name, &target) ? target : std::u16string();
  }

  FakeService service_;
};

}  // namespace jxtest
