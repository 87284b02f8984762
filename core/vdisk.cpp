// CVirtualDisk: a virtual hard disk or CD drive. Mounting, unmounting, changing the image, and
// the table that hands each request kind to its handler.
#include "jxkernel.h"

#include <win/message.h>

namespace NQVCore {

using namespace jxdriver;
using namespace NQVModule;

namespace {

template <class T>
win::ComPtr<T> query(IUnknown* object, REFIID iid) {
  return win::ComPtr<T>::Attach(QueryAs<T>(object, iid));
}
}  // namespace

CVirtualDisk::~CVirtualDisk() = default;

CVirtualDisk::Image::Image(IUnknown* image)
    : disk(query<IQVModuleDiskImage>(image, IID_IQVModuleDiskImage)),
      diskIo(query<IQVModuleDiskIOControl>(image, IID_IQVModuleDiskIOControl)),
      optical(query<IQVModuleImage>(image, IID_IQVModuleImage)),
      cdIo(query<IQVModuleCDIOControl>(image, IID_IQVModuleCDIOControl)) {
  image->AddRef();
  source = win::ComPtr<IUnknown>::Attach(image);
}

// The handler of each request kind a disk or CD device sends; other kinds have none.
const std::array<CVirtualDisk::Handler, CVirtualDisk::kHandlerCount> CVirtualDisk::kHandlers = [] {
  std::array<Handler, kHandlerCount> table{};
  table[ReqDiskRead] = &CVirtualDisk::DiskRead;
  table[ReqDiskWrite] = &CVirtualDisk::DiskWrite;
  table[ReqDiskIoctl] = &CVirtualDisk::DiskIoctl;
  table[ReqScsiCommand] = &CVirtualDisk::ScsiCommand;
  table[ReqCdRawRead] = &CVirtualDisk::CdRawRead;
  return table;
}();

HRESULT CVirtualDisk::HandleRequest(DriveRequestRecord* record, ULONG) {
  BYTE* answer = static_cast<BYTE*>(
      nt::TokenResolve(nt::TokenKind::UserAddress, record->answerBlock(), 0, DriveRequestAnswer::kSize));
  if (!answer) return E_INVALIDARG;  // the driver gave up on this request already
  std::shared_ptr<const Image> image;
  {
    std::lock_guard guard(imageLock_);
    image = image_;
  }
  const USHORT type = record->requestType();
  Handler handler = type < kHandlerCount ? kHandlers[type] : nullptr;
  if (image && handler) (this->*handler)(*record, *image, answer);
  else DriveRequestAnswer::set_status(answer, STATUS_INVALID_DEVICE_REQUEST);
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
  // Forced too, the lock is asked first: it lets the file system that shows the volume write
  // what it holds and end cleanly; only what it cannot get is taken away regardless.
  HRESULT hr = Control(MountOpOpenVolume, 0, 0, 0, &volume);
  if (hr != S_OK && !force) return hr;
  for (ULONG code : {FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME}) {
    if (hr != S_OK) break;
    hr = Control(MountOpVolumeControl, volume, code, 0);
    if (hr != S_OK) {
      CloseVolume(volume);
      volume = 0;
      if (!force) return hr;
    }
  }
  if (hr != S_OK) volume = 0;
  hr = Control(MountOpUnmount, volume, 0, kRecordSize);
  if (hr != S_OK) {
    if (volume) CloseVolume(volume);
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
  auto image = std::make_shared<const Image>(source);
  if (!(kind_ == MountKindDisk ? static_cast<bool>(image->disk) : static_cast<bool>(image->optical))) return E_FAIL;
  std::lock_guard guard(imageLock_);
  if (image_) return E_INVALIDARG;
  image_ = std::move(image);
  return S_OK;
}

HRESULT CVirtualDisk::DetachSource(IUnknown* source) {
  {
    std::lock_guard guard(imageLock_);
    if (!image_ || source != image_->source.get()) return E_INVALIDARG;
  }
  ULONG volume = 0;
  HRESULT hr = Control(MountOpOpenVolume, 0, 0, 0, &volume);
  if (hr != S_OK) return hr;
  hr = Control(MountOpVolumeControl, volume, FSCTL_LOCK_VOLUME, 0);
  if (hr != S_OK) {
    CloseVolume(volume);
    // The driver refuses the lock while a file of the volume is open, as for a file drive.
    return hr == E_FAIL ? HRESULT_FROM_WIN32(ERROR_BUSY) : hr;
  }
  std::shared_ptr<const Image> old;
  {
    std::lock_guard guard(imageLock_);
    old.swap(image_);
  }
  old.reset();  // the module goes here unless a request still holds it
  hr = Control(MountOpVolumeControl, volume, FSCTL_UNLOCK_VOLUME, 0);
  if (hr != S_OK) {
    CloseVolume(volume);
    return hr;
  }
  return Control(MountOpCloseVolume, volume, 0, 0);
}

}  // namespace NQVCore
