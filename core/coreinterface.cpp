// CQVCoreInterface: one mount as the client sees it.
#include "jxkernel.h"

#include <win/thread.h>

#include <mutex>
#include <vector>

namespace NQVCore {

using namespace jxdriver;

namespace {
// Every open thread the core has started and not yet joined.
struct OpenThread {
  HANDLE handle;
  DWORD id;
  const CQVCoreInterface* owner;
};
std::mutex g_openThreadsLock;
// A session's end may release the last interface from an exit handler that runs after this
// library's statics are gone: the flag (trivially destroyed, so still readable) says so.
bool g_openThreadsAlive = false;
struct OpenThreadList : std::vector<OpenThread> {
  OpenThreadList() { g_openThreadsAlive = true; }
  ~OpenThreadList() { g_openThreadsAlive = false; }
} g_openThreads;

void KeepOpenThread(HANDLE thread, DWORD id, const CQVCoreInterface* owner) {
  std::lock_guard g(g_openThreadsLock);
  // Threads that have ended are let go here, so the list stays short.
  std::erase_if(g_openThreads, [](const OpenThread& t) {
    if (WaitForSingleObject(t.handle, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(t.handle);
    return true;
  });
  g_openThreads.push_back({thread, id, owner});
}

void JoinOpenThreadsOf(const CQVCoreInterface* owner) {
  if (!g_openThreadsAlive) return;
  std::vector<HANDLE> joined;
  {
    std::lock_guard g(g_openThreadsLock);
    DWORD self = GetCurrentThreadId();
    std::erase_if(g_openThreads, [&](const OpenThread& t) {
      // A thread cannot wait for itself; the core's own release joins it later.
      if (t.id == self || (owner && t.owner != owner)) return false;
      joined.push_back(t.handle);
      return true;
    });
  }
  for (HANDLE thread : joined) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}
}  // namespace

void JoinOpenThreads() { JoinOpenThreadsOf(nullptr); }

CQVCoreInterface::~CQVCoreInterface() {
  // Each of this interface's open threads holds a reference until its last step: they have
  // all finished their work by now, and are only waited for to the end.
  JoinOpenThreadsOf(this);
  if (media_) media_->Release();
  if (callback_) callback_->Release();
}

std::u16string NormalizePathInDrive(const WCHAR* path) {
  std::u16string p = path ? path : u"";
  if (p.empty() || p[0] != u'\\') p.insert(p.begin(), u'\\');
  if (p.size() > 1 && p.back() == u'\\') p.pop_back();
  return p;
}

HRESULT CQVCoreInterface::AddSource(IUnknown* source, const WCHAR* pathInDrive) {
  if (!callback_) return E_POINTER;
  void* probe = nullptr;
  // The client's callback must be a whole one, though neither interface is used here.
  for (const IID* iid : {&IID_IQVCoreBaseCallback, &IID_IQVCoreResultCallback}) {
    HRESULT hr = callback_->QueryInterface(*iid, &probe);
    if (hr != S_OK) return FAILED(hr) ? hr : E_NOINTERFACE;
    static_cast<IUnknown*>(probe)->Release();
  }
  if (!media_) return E_UNEXPECTED;
  std::u16string path = NormalizePathInDrive(pathInDrive);
  return media_->AttachSource(source, path.c_str());
}

HRESULT CQVCoreInterface::RemoveSource(IUnknown* source) { return media_ ? media_->DetachSource(source) : S_OK; }

HRESULT CQVCoreInterface::SetCallback(IUnknown* callback) {
  if (callback) callback->AddRef();
  if (callback_) callback_->Release();
  callback_ = callback;
  return S_OK;
}

HRESULT CQVCoreInterface::CreateMedia() {
  if (media_) return S_OK;
  auto* base = QueryAs<IQVCoreBaseCallback>(callback_, IID_IQVCoreBaseCallback);
  if (!base) return callback_ ? E_NOINTERFACE : E_POINTER;
  LONG folder = 0, deviceType = kDeviceArchive, readOnly = 1;
  WCHAR letter = 0;
  BSTR label = nullptr;
  HRESULT hr = base->GetMountInfo(&folder, &letter, &deviceType, &label, &readOnly);
  base->Release();
  if (hr != S_OK || (folder == 1 && deviceType != kDeviceArchive)) {
    if (label) SysFreeString(label);
    return hr != S_OK ? hr : E_INVALIDARG;
  }
  switch (deviceType) {
    case kDeviceOpticalImage:
    case kDeviceDiskImage: {
      ULONG kind = deviceType == kDeviceDiskImage ? MountKindDisk : MountKindCdRom;
      auto* disk = new (std::nothrow) CVirtualDisk(loop_, device_, kind, letter, readOnly);
      if (!disk) break;
      disk->AddRef();
      media_ = disk;
      break;
    }
    case kDeviceArchive: {
      ULONG kind = folder == 1 ? MountKindFolder : MountKindArchiveDrive;
      CVirtualFile* file = nullptr;
      try {
        file = new CVirtualFile(loop_, device_, kind, label, readOnly, letter);
      } catch (const std::bad_alloc&) {
        file = nullptr;
      }
      if (!file) break;
      file->AddRef();
      media_ = file;
      break;
    }
    default:
      if (label) SysFreeString(label);
      return E_INVALIDARG;
  }
  if (label) SysFreeString(label);  // the media keeps its own copy
  if (!media_) return E_OUTOFMEMORY;
  // The media stays even when the mount fails.
  return media_->Mount();
}

HRESULT CQVCoreInterface::UnmountMedia(LONG force) { return media_ ? media_->Unmount(force) : S_OK; }

namespace {
struct OpenSourceJob {
  CQVCoreInterface* coreInterface;  // a reference, released as the thread's last step
  std::u16string path;
  LONG cookie;
};

DWORD open_source_thread(LPVOID parameter) {
  auto* job = static_cast<OpenSourceJob*>(parameter);
  auto* result = QueryAs<IQVCoreResultCallback>(job->coreInterface->callback(), IID_IQVCoreResultCallback);
  IUnknown* source = nullptr;
  HRESULT hr = jx::Guarded([&] { return ProbeSource(job->path.c_str(), &source, job->coreInterface); },
                           E_OUTOFMEMORY, E_OUTOFMEMORY);
  if (result) {
    result->OnSourceOpened(hr, static_cast<IQVCoreInterface*>(job->coreInterface), source, job->cookie);
    result->Release();
  }
  if (source) source->Release();
  CQVCoreInterface* coreInterface = job->coreInterface;
  delete job;
  coreInterface->Release();
  return 0;
}
}  // namespace

HRESULT CQVCoreInterface::OpenSourceAsync(const WCHAR* path, LONG cookie) {
  auto* job = new (std::nothrow) OpenSourceJob{this, path ? path : u"", cookie};
  if (!job) return E_OUTOFMEMORY;
  AddRef();
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, open_source_thread, job, 0, &id);
  if (!thread) {
    HRESULT hr = HResultFromLastError();
    delete job;
    Release();
    return hr;
  }
  // Joined before the core goes, so no open ends while the process unloads its libraries.
  KeepOpenThread(thread, id, this);
  return S_OK;
}

}  // namespace NQVCore
