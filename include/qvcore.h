// The mount service core's interfaces (JXKernel.dll): the core object, the per-mount interface,
// the callbacks the core calls on its client, the drive-letter object and the RAM-disk settings.
//
// Slot order is a contract: slots 0-2 are IUnknown's, the rest follow in declaration order.
// Each class id of the library entry is also the identifier of the interface it hands out.
#pragma once

#include <jxcom.h>

namespace NQVCore {

using namespace win;

// The export of JXKernel.dll: a class factory, not the COM method of the same name.
using PFN_QueryInterface = HRESULT (*)(const GUID* classId, void** out);

// ---- Core object -------------------------------------------------------------------------
struct IQVCoreInterface;

inline constexpr IID IID_IQVCore = MakeGuid(0xB7999AA1, 0xBDF4, 0x4698, 0x9C, 0x7B, 0xC9, 0xD0, 0x7F, 0x88, 0x39, 0x0C);
inline constexpr GUID CLSID_QVCore = IID_IQVCore;
struct IQVCore : IUnknown {
  // Opens "\\.\JXDriver" (one opener in the system) and starts the service workers.
  virtual HRESULT OpenDriver() = 0;
  virtual HRESULT CreateInterface(IQVCoreInterface** out) = 0;
};

// ---- One mount ---------------------------------------------------------------------------
inline constexpr IID IID_IQVMediaManage =
    MakeGuid(0xFC08FFEA, 0x9161, 0x4D8A, 0xAC, 0x78, 0xA2, 0x2B, 0x9B, 0x60, 0x63, 0x14);
struct IQVMediaManage : IUnknown {
  // pathInDrive: nullptr, "" and "\" are the root; "a\b\" becomes "\a\b".
  virtual HRESULT AddSource(IUnknown* source, const WCHAR* pathInDrive) = 0;
  virtual HRESULT RemoveSource(IUnknown* source) = 0;
};

inline constexpr IID IID_IQVCoreInterface =
    MakeGuid(0x2CE1EBFE, 0x7392, 0x443F, 0xB1, 0xF5, 0xEE, 0xB1, 0x18, 0x01, 0x6A, 0x4F);
struct IQVCoreInterface : IQVMediaManage {
  virtual HRESULT SetCallback(IUnknown* callback) = 0;
  // First call only: asks the callback for the mount's shape, makes the media and mounts it.
  virtual HRESULT CreateMedia() = 0;
  // force 0: the volume is locked and dismounted first; a refusal leaves the drive mounted.
  virtual HRESULT UnmountMedia(LONG force) = 0;
  // Probes the module classes on a thread of its own; the answer comes through
  // IQVCoreResultCallback::OnSourceOpened, once. The caller keeps this interface alive until then.
  virtual HRESULT OpenSourceAsync(const WCHAR* path, LONG cookie) = 0;
};

// ---- Callbacks the core calls ------------------------------------------------------------
// Device types of GetMountInfo.
constexpr LONG kDeviceOpticalImage = 2;
constexpr LONG kDeviceDiskImage = 7;
constexpr LONG kDeviceArchive = 8;

inline constexpr IID IID_IQVCoreBaseCallback =
    MakeGuid(0xB2BA1E59, 0xF5E7, 0x4181, 0xA0, 0x30, 0x5B, 0x3A, 0x9F, 0xDD, 0x90, 0xE3);
struct IQVCoreBaseCallback : IUnknown {
  // Preset: folderMount 0, deviceType 8, label nullptr, readOnly 1. A non-zero result stops the mount.
  virtual HRESULT GetMountInfo(LONG* folderMount, WCHAR* driveLetter, LONG* deviceType, BSTR* label,
                               LONG* readOnly) = 0;
};

inline constexpr IID IID_IQVCoreResultCallback =
    MakeGuid(0xBC711DAD, 0x1B5F, 0x4B7A, 0x95, 0x93, 0x62, 0x24, 0x29, 0xC3, 0x25, 0x5D);
struct IQVCoreResultCallback : IUnknown {
  // 0 accepts the archive; anything else rejects it and becomes the open's result.
  virtual HRESULT OnArchiveComment(const void* comment, ULONG bytes) = 0;
  // source is nullptr on failure; the callee takes its own reference to keep it.
  virtual HRESULT OnSourceOpened(HRESULT hr, IUnknown* coreInterface, IUnknown* source, LONG cookie) = 0;
};

// ---- Drive letters -----------------------------------------------------------------------
inline constexpr IID IID_IQVCoreUnit =
    MakeGuid(0x92C347FD, 0x04BE, 0x4409, 0xB1, 0x6E, 0x48, 0xCB, 0x57, 0x6B, 0x88, 0x41);
inline constexpr GUID CLSID_QVCoreUnit = IID_IQVCoreUnit;
struct IQVCoreUnit : IUnknown {
  // 0: a device of the driver; 1: another drive; an error HRESULT: no such drive.
  virtual HRESULT IsVirtualDrive(LONG letter) = 0;
  // Broadcasts the removal of one of the driver's drives; a foreign drive gets its answer above.
  virtual HRESULT NotifyDriveRemoved(LONG letter) = 0;
};

// ---- RAM-disk settings -------------------------------------------------------------------
inline constexpr IID IID_IQVRamDisk = MakeGuid(0xE3A6D735, 0xF39D, 0x467F, 0x90, 0xF2, 0x9B, 0xD3, 0x2C, 0xC1, 0xD0, 0x12);
inline constexpr GUID CLSID_QVRamDisk = IID_IQVRamDisk;
struct IQVRamDisk : IUnknown {
  // The two strings are new BSTRs the caller frees.
  virtual HRESULT GetRamDiskSettings(DWORD* enable, DWORD* size, BSTR* driveLetter, DWORD* writeBack,
                                     BSTR* filePath) = 0;
  // writeBack 1 or a filePath: E_INVALIDARG (no backing file is kept).
  virtual HRESULT SetRamDiskSettings(DWORD enable, DWORD size, WCHAR driveLetter, DWORD writeBack,
                                     const WCHAR* filePath) = 0;
};

}  // namespace NQVCore
