// What every JXKernel object shares: interface tables, result and status mapping, broadcasts.
#include "jxkernel.h"

#include <win/message.h>
#include <win/string.h>

namespace NQVCore {

HRESULT HResultFromWin32Code(DWORD code) {
  if (static_cast<LONG>(code) <= 0) return static_cast<HRESULT>(code);
  return static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
}


NTSTATUS HResultToNtStatus(HRESULT hr) {
  switch (static_cast<ULONG>(hr)) {
    case 0x80004001u:  // E_NOTIMPL
      return STATUS_INVALID_DEVICE_REQUEST;
    case 0x8007000Eu:  // E_OUTOFMEMORY
      return STATUS_BUFFER_OVERFLOW;
    case 0x80070057u:  // E_INVALIDARG
      return STATUS_UNSUCCESSFUL;
    default:
      return static_cast<NTSTATUS>(hr);
  }
}

NTSTATUS DataResultToNtStatus(HRESULT hr) {
  // S_FALSE and other positive results would read as success with no bytes behind them.
  if (hr > 0) return kStatusIoDeviceError;
  return HResultToNtStatus(hr);
}

HRESULT BroadcastVolumeChange(WCHAR letter, WPARAM event) {
  DEV_BROADCAST_VOLUME volume{};
  volume.dbcv_size = sizeof volume;
  volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  volume.dbcv_unitmask = 1u << ((UpcaseChar(letter) - u'A') & 31);
  volume.dbcv_flags = 0;
  DWORD recipients = BSM_APPLICATIONS;
  LONG r = BroadcastSystemMessageW(BSF_NOHANG | BSF_FORCEIFHUNG | BSF_NOTIMEOUTIFNOTHUNG, &recipients,
                                   WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&volume));
  return r < 0 ? HResultFromLastError() : S_OK;
}

}  // namespace NQVCore
