// The request record of the service loop: control operations and posted request buffers.
#include "jxkernel.h"

namespace NQVCore {

using namespace jxdriver;

namespace {
ULONG handle_field(HANDLE h) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(h)); }
HANDLE field_handle(ULONG v) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v)); }
}  // namespace

ServiceRequest::ServiceRequest(ServiceLoop* loop_, HANDLE device_, IQVVirtualMedia* media_, ULONG deviceObject)
    : loop(loop_), device(device_), media(media_) {
  if (media) media->AddRef();
  record = static_cast<MountControlRecord*>(GlobalAlloc(GMEM_ZEROINIT, kRecordSize));
  if (record) {
    record->set_answerEvent(0);
    record->set_deviceObject(deviceObject);
    record->set_fileContext(0);
  }
  doneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

ServiceRequest::~ServiceRequest() {
  if (record) {
    if (record->answerEvent()) CloseHandle(field_handle(record->answerEvent()));
    GlobalFree(record);
  }
  if (doneEvent) CloseHandle(doneEvent);
  if (media) media->Release();
}

void ServiceRequest::NewAnswerEvent() {
  if (record->answerEvent()) CloseHandle(field_handle(record->answerEvent()));
  record->set_answerEvent(handle_field(CreateEventW(nullptr, FALSE, FALSE, nullptr)));
}

HRESULT SendControl(ServiceRequest* request, DWORD inSize) {
  MountControlRecord* record = request->record;
  record->set_answerBlock(0);
  request->NewAnswerEvent();
  request->overlapped = OVERLAPPED{};
  DWORD bytes = 0;
  if (!DeviceIoControl(request->device, request->ioctlCode, record, inSize, record, kRecordSize, &bytes,
                       &request->overlapped)) {
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return HRESULT_FROM_WIN32(error);
  }
  if (WaitForSingleObject(request->doneEvent, INFINITE) == WAIT_FAILED) return HResultFromLastError();
  return S_OK;
}

bool ServiceLoop::IssuePost(ServiceRequest* request) {
  std::shared_lock guard(postLock);
  if (stopping) return false;
  request->overlapped = OVERLAPPED{};
  DWORD bytes = 0;
  MountControlRecord* record = request->record;
  if (DeviceIoControl(request->device, request->ioctlCode, record, kRecordSize, record,
                      static_cast<DWORD>(GlobalSize(record)), &bytes, &request->overlapped))
    return true;
  return GetLastError() == ERROR_IO_PENDING;
}

void ServiceLoop::BufferEnded() {
  if (postedBuffers.fetch_sub(1) == 1) {
    std::shared_lock guard(postLock);
    if (stopping && drained) SetEvent(drained);
  }
}

HRESULT PostRequestBuffer(ServiceLoop* loop, HANDLE device, ULONG deviceObject, IQVVirtualMedia* media,
                          bool answerInPlace) {
  auto* request = new (std::nothrow) ServiceRequest(loop, device, media, deviceObject);
  if (!request) return E_OUTOFMEMORY;
  if (!request->valid()) {
    delete request;
    return E_OUTOFMEMORY;
  }
  request->answerInPlace = answerInPlace;
  request->record->set_opcode(0);
  request->record->set_requestClass(RequestClassPost);
  request->record->set_answerBlock(0);
  request->NewAnswerEvent();
  loop->postedBuffers.fetch_add(1);
  if (loop->IssuePost(request)) return S_OK;
  DWORD error = loop->stopping ? ERROR_OPERATION_ABORTED : GetLastError();
  // A request that fails at once queues nothing: the buffer ends here.
  delete request;
  loop->BufferEnded();
  return HRESULT_FROM_WIN32(error);
}

void AnswerRequest(ServiceLoop* loop, ServiceRequest* request, DWORD bytes) {
  MountControlRecord* record = request->record;
  auto* driveRecord = reinterpret_cast<DriveRequestRecord*>(record);
  if (request->media) request->media->HandleRequest(driveRecord, bytes);
  SetEvent(field_handle(record->answerEvent()));
  record->set_answerBlock(0);
  request->NewAnswerEvent();
  // The record goes back as answered: its fileContext names the channel it returns to.
  if (loop->IssuePost(request)) return;
  // Not re-posted (the core stops, or the device is gone): the buffer ends here.
  delete request;
  loop->BufferEnded();
}

// A disk or CD device's handlers call only the module, never back into the driver, so they may
// run under whatever the sending driver thread holds. The archive media's may not: their
// requests stay with the workers.
BOOL AnswerInPlace(PVOID context, DWORD bytes, ULONG_PTR, LPOVERLAPPED overlapped) {
  if (!overlapped || bytes == 0) return FALSE;
  ServiceRequest* request = CONTAINING_RECORD(overlapped, ServiceRequest, overlapped);
  if (!request->answerInPlace || request->record->requestClass() != RequestClassPost) return FALSE;
  request->overlapped = OVERLAPPED{};
  AnswerRequest(static_cast<ServiceLoop*>(context), request, bytes);
  return TRUE;
}

}  // namespace NQVCore
