// Loading drivers: the service manager's start of a kernel or file-system driver loads its image
// into this process and calls its DriverEntry.
#include "nt/internal.h"

#include <nt/hostvol.h>

#include <win/module.h>
#include <win/service.h>
#include <win/string.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace nt {

namespace detail {

namespace {

struct DriverBody {
  DRIVER_OBJECT driver;
  DRIVER_EXTENSION extension;
  WCHAR name[160];
};

struct Loaded {
  HMODULE module;
  PDRIVER_OBJECT driver;
};

std::mutex& loader_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<std::u16string, Loaded>& loaded() {
  static auto* m = new std::map<std::u16string, Loaded>;
  return *m;
}

NTSTATUS invalid_request(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// ImagePath as the service manager stores it to a path the module loader takes.
std::u16string image_file(std::u16string path) {
  if (path.rfind(u"\\??\\", 0) == 0) return path.substr(4);
  if (path.size() >= 12 && win::EqualsNoCase(std::u16string_view(path).substr(0, 12), u"\\SystemRoot\\"))
    return u"C:\\Windows\\" + path.substr(12);
  if (path.size() >= 2 && path[1] == u':') return path;
  if (!path.empty() && path[0] != u'\\') return u"C:\\Windows\\" + path;  // "System32\drivers\x.sys"
  return path;
}

DWORD start_driver(const std::u16string& serviceName, const std::u16string& imagePath) {
  std::u16string key = win::ToUpper(serviceName);
  std::lock_guard g(loader_lock());
  if (loaded().count(key)) return ERROR_SERVICE_ALREADY_RUNNING;
  // A driver may open the host's volumes from its entry on.
  IoMountHostVolumes();
  std::u16string file = image_file(imagePath);
  HMODULE module = win::LoadLibraryW(file.c_str());
  if (!module) return win::GetLastError();
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(win::GetProcAddress(module, "DriverEntry"));
  if (!entry) {
    win::FreeLibrary(module);
    return ERROR_BAD_EXE_FORMAT;
  }
  auto* body = static_cast<DriverBody*>(create_object(&g_driver_type, sizeof(DriverBody)));
  PDRIVER_OBJECT driver = &body->driver;
  std::u16string name = u"\\Driver\\" + serviceName;
  if (name.size() >= std::size(body->name)) name.resize(std::size(body->name) - 1);
  std::memcpy(body->name, name.data(), name.size() * sizeof(WCHAR));
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverExtension = &body->extension;
  body->extension.DriverObject = driver;
  driver->DriverName.Buffer = body->name;
  driver->DriverName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  driver->DriverName.MaximumLength = static_cast<USHORT>(sizeof(body->name));
  driver->DriverInit = entry;
  for (auto& fn : driver->MajorFunction) fn = invalid_request;
  NTSTATUS s = insert_named(driver, name);
  if (!NT_SUCCESS(s)) {
    ObDereferenceObject(driver);
    win::FreeLibrary(module);
    return win::RtlNtStatusToDosError(s);
  }
  std::u16string registry = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName;
  UNICODE_STRING registryPath;
  RtlInitUnicodeString(&registryPath, registry.c_str());
  s = entry(driver, &registryPath);
  if (!NT_SUCCESS(s)) {
    remove_name(driver);
    if (!driver->DeviceObject) {
      ObDereferenceObject(driver);
      win::FreeLibrary(module);
    }  // else devices of a failed entry still point into the image: keep both
    return win::RtlNtStatusToDosError(s);
  }
  loaded()[key] = {module, driver};
  return 0;
}

DWORD stop_driver(const std::u16string& serviceName) {
  std::lock_guard g(loader_lock());
  auto it = loaded().find(win::ToUpper(serviceName));
  if (it == loaded().end()) return ERROR_SERVICE_NOT_ACTIVE;
  PDRIVER_OBJECT driver = it->second.driver;
  if (!driver->DriverUnload) return ERROR_INVALID_SERVICE_CONTROL;  // stays until the process ends
  driver->DriverUnload(driver);
  remove_name(driver);
  if (!driver->DeviceObject) {
    ObDereferenceObject(driver);
    win::FreeLibrary(it->second.module);
  }
  loaded().erase(it);
  return 0;
}

// The service manager starts drivers through the emulation from the moment the layer is loaded.
const bool g_hooks_installed = [] {
  win::detail::set_driver_service_hooks(start_driver, stop_driver);
  return true;
}();

}  // namespace

}  // namespace detail

}  // namespace nt
