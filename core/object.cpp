// What every JXKernel object shares: interface tables, result and status mapping, broadcasts.
#include "jxkernel.h"

#include <win/message.h>
#include <win/string.h>

#include "qverror.h"

namespace NQVCore {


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
  const ULONG code = static_cast<ULONG>(hr);
  // The module's own codes: damaged data is a data error, anything else a device error.
  if ((code & 0xFFFF0000u) == 0xE0030000u) {
    switch (code) {
      case static_cast<ULONG>(NQVModule::ERR_VMDK_FILE_DAMAGED):
      case static_cast<ULONG>(NQVModule::ERR_VDI_FILE_DAMAGED):
      case static_cast<ULONG>(NQVModule::ERR_VHD_FILE_DAMAGED):
      case static_cast<ULONG>(NQVModule::ERR_QUZ_HEADER_INVALID):
      case static_cast<ULONG>(NQVModule::ERR_QUZ_FILEINFO_INVLAID):
      case static_cast<ULONG>(NQVModule::ERR_QUZ_CHUNK_TOO_BIG):
        return STATUS_DATA_ERROR;
      default:
        return kStatusIoDeviceError;
    }
  }
  // Win32 codes keep their meaning through the NTWIN32 facility.
  if ((code & 0xFFFF0000u) == 0x80070000u && hr != E_OUTOFMEMORY && hr != E_INVALIDARG) {
    switch (code & 0xFFFFu) {
      case ERROR_INVALID_DATA:
      case ERROR_CRC:
        return STATUS_DATA_ERROR;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return STATUS_DISK_FULL;
      default:
        return static_cast<NTSTATUS>(0xC0070000u | (code & 0xFFFFu));
    }
  }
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
