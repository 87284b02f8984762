// CVirtualDisk: a virtual hard disk or CD drive. Mounting, unmounting, changing the image, and
// the table that hands each request kind to its handler.
#include "jxkernel.h"

#include <win/message.h>

namespace NQVCore {

using namespace jxdriver;
using namespace NQVModule;

namespace {
constexpr ULONG FSCTL_LOCK_VOLUME = 0x90018;
constexpr ULONG FSCTL_UNLOCK_VOLUME = 0x9001C;
constexpr ULONG FSCTL_DISMOUNT_VOLUME = 0x90020;
}  // namespace

CVirtualDisk::~CVirtualDisk() {
  if (image_) image_->Release();
}

CVirtualDisk::Image::Image(IUnknown* image) {
  disk = QueryAs<IQVModuleDiskImage>(image, IID_IQVModuleDiskImage);
  diskIo = QueryAs<IQVModuleDiskIOControl>(image, IID_IQVModuleDiskIOControl);
  optical = QueryAs<IQVModuleImage>(image, IID_IQVModuleImage);
  cdIo = QueryAs<IQVModuleCDIOControl>(image, IID_IQVModuleCDIOControl);
}

CVirtualDisk::Image::~Image() {
  if (disk) disk->Release();
  if (diskIo) diskIo->Release();
  if (optical) optical->Release();
  if (cdIo) cdIo->Release();
}

// The handler of each request kind a disk or CD device sends.
const CVirtualDisk::Handler CVirtualDisk::kHandlers[kHandlerCount] = {
    nullptr, nullptr, nullptr,
    &CVirtualDisk::DiskRead,     // ReqDiskRead
    &CVirtualDisk::DiskWrite,    // ReqDiskWrite
    &CVirtualDisk::DiskIoctl,    // ReqDiskIoctl
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    &CVirtualDisk::ScsiCommand,  // ReqScsiCommand
    &CVirtualDisk::CdRawRead,    // ReqCdRawRead
};

HRESULT CVirtualDisk::HandleRequest(DriveRequestRecord* record, ULONG) {
  BYTE* answer = static_cast<BYTE*>(
      nt::TokenResolve(nt::TokenKind::UserAddress, record->answerBlock(), 0, DriveRequestAnswer::kSize));
  if (!answer) return E_INVALIDARG;  // the driver gave up on this request already
  IUnknown* attached;
  {
    std::lock_guard guard(imageLock_);
    attached = image_;
    if (attached) attached->AddRef();
  }
  if (!attached) {
    DriveRequestAnswer::set_status(answer, STATUS_INVALID_DEVICE_REQUEST);
    return S_OK;
  }
  {
    Image image(attached);
    const USHORT type = record->requestType();
    Handler handler = type < kHandlerCount ? kHandlers[type] : nullptr;
    if (handler) (this->*handler)(*record, image, answer);
    else DriveRequestAnswer::set_status(answer, STATUS_INVALID_DEVICE_REQUEST);
  }
  attached->Release();
  return S_OK;
}

HRESULT CVirtualDisk::Control(USHORT opcode, ULONG volume, ULONG arg2, DWORD inSize, ULONG* volumeOut) {
  ServiceRequest request(loop_, device_, this, deviceObject_);
  if (!request.valid()) return E_OUTOFMEMORY;
  MountControlRecord* r = request.Control(opcode, volume, arg2);
  HRESULT hr = SendControl(&request, inSize ? inSize : static_cast<DWORD>(GlobalSize(r)));
  if (hr != S_OK) return hr;
  if (r->result() != 0) return E_FAIL;
  if (volumeOut) *volumeOut = r->arg1();
  return S_OK;
}

void CVirtualDisk::CloseVolume(ULONG volume) { Control(MountOpCloseVolume, volume, 0, 0); }

HRESULT CVirtualDisk::Mount() {
  ServiceRequest request(loop_, device_, this, 0);
  if (!request.valid()) return E_OUTOFMEMORY;
  MountControlRecord* r = request.Control(MountOpMount, kind_);
  r->set_letter(letter_);
  r->set_readOnly(readOnly_ ? 1 : 0);
  r->set_label(0);
  HRESULT hr = SendControl(&request, kRecordSize);
  if (hr != S_OK) return hr;
  if (!r->deviceObject()) return E_FAIL;
  deviceObject_ = r->deviceObject();
  return BroadcastVolumeChange(letter_, DBT_DEVICEARRIVAL);
}

HRESULT CVirtualDisk::Unmount(LONG force) {
  ULONG volume = 0;
  if (!force) {
    HRESULT hr = Control(MountOpOpenVolume, 0, 0, 0, &volume);
    if (hr != S_OK) return hr;
    for (ULONG code : {FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME}) {
      hr = Control(MountOpVolumeControl, volume, code, 0);
      if (hr != S_OK) {
        CloseVolume(volume);
        return hr;
      }
    }
  }
  HRESULT hr = Control(MountOpUnmount, volume, 0, kRecordSize);
  if (hr != S_OK) {
    CloseVolume(volume);
    return hr;
  }
  // The driver's unmount disposes of the volume handle.
  return BroadcastVolumeChange(letter_, DBT_DEVICEREMOVECOMPLETE);
}

HRESULT CVirtualDisk::AttachSource(IUnknown* source, const WCHAR*) {
  if (!source) return E_INVALIDARG;
  {
    std::lock_guard guard(imageLock_);
    if (image_) return E_INVALIDARG;
  }
  void* probe = nullptr;
  const IID& wanted = kind_ == MountKindDisk ? IID_IQVModuleDiskImage : IID_IQVModuleImage;
  if (source->QueryInterface(wanted, &probe) != S_OK || !probe) return E_FAIL;
  static_cast<IUnknown*>(probe)->Release();
  std::lock_guard guard(imageLock_);
  if (image_) return E_INVALIDARG;
  source->AddRef();
  image_ = source;
  return S_OK;
}

HRESULT CVirtualDisk::DetachSource(IUnknown* source) {
  {
    std::lock_guard guard(imageLock_);
    if (!image_ || source != image_) return E_INVALIDARG;
  }
  ULONG volume = 0;
  HRESULT hr = Control(MountOpOpenVolume, 0, 0, 0, &volume);
  if (hr != S_OK) return hr;
  hr = Control(MountOpVolumeControl, volume, FSCTL_LOCK_VOLUME, 0);
  if (hr != S_OK) {
    CloseVolume(volume);
    return hr;
  }
  IUnknown* old;
  {
    std::lock_guard guard(imageLock_);
    old = image_;
    image_ = nullptr;
  }
  if (old) old->Release();
  hr = Control(MountOpVolumeControl, volume, FSCTL_UNLOCK_VOLUME, 0);
  if (hr != S_OK) {
    CloseVolume(volume);
    return hr;
  }
  return Control(MountOpCloseVolume, volume, 0, 0);
}

}  // namespace NQVCore
