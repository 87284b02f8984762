// CQVCore: the driver client, its completion port and the service workers.
#include "jxkernel.h"

#include <win/file.h>
#include <win/system.h>
#include <win/thread.h>

namespace NQVCore {

using namespace jxdriver;

namespace {
constexpr ULONG_PTR kStopKey = 1;
// How long a release waits for the cancelled buffers to come back before it stops anyway.
constexpr DWORD kDrainWaitMs = 10000;
}  // namespace

CQVCore::CQVCore() { loop_.port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0); }

CQVCore::~CQVCore() {
  JoinOpenThreads();
  if (!workers_.empty()) {
    // From here the buffers that come back go to the workers, which the core outlives.
    SetCompletionPortRoutine(loop_.port, nullptr, nullptr);
    {
      std::unique_lock guard(loop_.postLock);
      loop_.drained = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      loop_.stopping = true;
    }
    // The buffers still posted come back as completions without bytes and end on the workers.
    CancelIoEx(loop_.device, nullptr);
    if (loop_.postedBuffers.load() > 0 && loop_.drained) WaitForSingleObject(loop_.drained, kDrainWaitMs);
    for (size_t i = 0; i < workers_.size(); ++i) PostQueuedCompletionStatus(loop_.port, 0, kStopKey, nullptr);
    for (HANDLE worker : workers_) {
      WaitForSingleObject(worker, INFINITE);
      CloseHandle(worker);
    }
    if (loop_.drained) CloseHandle(loop_.drained);
  }
  if (loop_.device != INVALID_HANDLE_VALUE) CloseHandle(loop_.device);
  if (loop_.port) CloseHandle(loop_.port);
}

HRESULT CQVCore::OpenDriver() {
  if (loop_.device != INVALID_HANDLE_VALUE) return E_UNEXPECTED;  // one control handle per core
  HANDLE device = CreateFileW(u"\\\\.\\JXDriver", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) return HResultFromLastError();
  if (!CreateIoCompletionPort(device, loop_.port, 0, 0)) {
    HRESULT hr = HResultFromLastError();
    CloseHandle(device);
    return hr;
  }
  loop_.device = device;
  SetCompletionPortRoutine(loop_.port, AnswerInPlace, &loop_);
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  DWORD count = 2 * (info.dwNumberOfProcessors ? info.dwNumberOfProcessors : 1);
  // Twice the workers: each sender keeps its buffer until its answer, and the raw file's
  // threads and the kernel's may all send at once.
  loop_.diskBuffers = 2 * count;
  for (DWORD i = 0; i < count; ++i) {
    auto* start = new (std::nothrow) WorkerStart{loop_.port, &loop_};
    HANDLE thread = start ? CreateThread(nullptr, 0, ServiceWorker, start, 0, nullptr) : nullptr;
    if (!thread) {
      delete start;
      break;
    }
    workers_.push_back(thread);
  }
  return workers_.empty() ? E_OUTOFMEMORY : S_OK;
}

HRESULT CQVCore::CreateInterface(IQVCoreInterface** out) {
  auto* object = new (std::nothrow) CQVCoreInterface(&loop_, loop_.device);
  if (!object) return E_OUTOFMEMORY;
  object->AddRef();
  if (!out) {
    object->Release();
    return E_POINTER;
  }
  *out = object;
  return S_OK;
}

// ==== ServiceWorker =========================================================================
DWORD ServiceWorker(LPVOID parameter) {
  auto* start = static_cast<WorkerStart*>(parameter);
  const HANDLE port = start->port;
  ServiceLoop* loop = start->loop;
  delete start;
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    // A failed I/O comes back with its OVERLAPPED too: the byte count tells what happened.
    GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
    if (!overlapped) {
      if (key == kStopKey || GetLastError() == ERROR_ABANDONED_WAIT_0 || GetLastError() == ERROR_INVALID_HANDLE)
        return 0;
      continue;
    }
    ServiceRequest* request = CONTAINING_RECORD(overlapped, ServiceRequest, overlapped);
    request->overlapped = OVERLAPPED{};
    MountControlRecord* record = request->record;

    if (record->requestClass() == RequestClassControl) {
      // Every mounted device starts with its buffers, posted before the mounting thread goes on.
      if (record->opcode() == MountOpMount && record->deviceObject()) {
        const bool disk = record->arg1() == MountKindDisk || record->arg1() == MountKindCdRom;
        for (size_t i = 0, n = disk ? loop->diskBuffers : 1; i < n; ++i)
          if (PostRequestBuffer(loop, request->device, record->deviceObject(), request->media, disk) != S_OK) break;
      }
      SetEvent(request->doneEvent);
      continue;
    }
    if (bytes > 0) {
      AnswerRequest(loop, request, bytes);
      continue;
    }
    delete request;
    loop->BufferEnded();
  }
}

}  // namespace NQVCore
