// CQVCoreUnit: whether a drive letter is one of the driver's devices, and the removal broadcast.
#include "jxkernel.h"

#include <win/message.h>
#include <win/path.h>
#include <win/string.h>

namespace NQVCore {

namespace {
// The name prefix of every archive drive, disk and CD device of the driver.
constexpr char16_t kDevicePrefix[] = u"\\Device\\Jextor\\VirtualDisk";
}  // namespace

HRESULT CQVCoreUnit::IsVirtualDrive(LONG letter) {
  const WCHAR name[3] = {static_cast<WCHAR>(letter), u':', 0};
  WCHAR target[100] = {};
  if (!QueryDosDeviceW(name, target, 100)) return HResultFromLastError();
  const size_t prefix = sizeof kDevicePrefix / sizeof(WCHAR) - 1;
  std::u16string_view first(target);
  if (first.size() < prefix) return S_FALSE;
  for (size_t i = 0; i < prefix; ++i)
    if (UpcaseChar(first[i]) != UpcaseChar(kDevicePrefix[i])) return S_FALSE;
  return S_OK;
}

HRESULT CQVCoreUnit::NotifyDriveRemoved(LONG letter) {
  HRESULT hr = IsVirtualDrive(letter);
  if (hr != S_OK) return hr;
  return BroadcastVolumeChange(static_cast<WCHAR>(letter), DBT_DEVICEREMOVECOMPLETE);
}

}  // namespace NQVCore
