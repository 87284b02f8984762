// The mount worker: one thread running queued mount jobs one at a time, in order; and the
// plug-in's binding to JXModule (objects, error texts, cache clean-up).
#include "callback.h"

#include <ui/ui.h>

#include <QCoreApplication>

#include <chrono>

namespace calvoro {

MountWorker::MountWorker(Runner runner) : runner_(std::move(runner)) {}

MountWorker::~MountWorker() { Stop(); }

// Returns 1 when the thread is already running or was just started, and 0 only when creating the
// thread throws. Clearing stop_ lets the worker start again after a Stop, because a joined thread
// is no longer joinable.
int MountWorker::Start() {
  std::lock_guard g(lock_);
  if (thread_.joinable()) return 1;
  stop_ = false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    return 0;
  }
  return 1;
}

void MountWorker::queue(std::unique_ptr<MountJob> job) {
  {
    std::lock_guard g(lock_);
    queue_.push_back(std::move(job));
  }
  // The notify comes after the lock is released and wakes every waiter, both run and any Drain.
  cv_.notify_all();
}

// Kind 1 job. The worker owns the callback reference until the job is handed on: free_job releases
// it unless run has passed it to the manager.
int MountWorker::QueueNewDrive(const std::u16string& folder, CQVCoreCallback* callback, std::vector<std::u16string> files,
                               WCHAR letter, bool checkMounted, std::vector<std::u16string> pathsInDrive) {
  auto job = std::make_unique<MountJob>();
  job->kind = 1;
  job->files = std::move(files);
  job->folder = folder;
  job->callback = callback;
  job->driveLetter = letter;
  job->checkMounted = checkMounted;
  job->pathsInDrive = std::move(pathsInDrive);
  queue(std::move(job));
  return 1;
}

// Kind 0 job. The drive pointer is only carried; free_job does not release it.
int MountWorker::QueueAddToDrive(NQVCore::IQVCoreInterface* drive, std::vector<std::u16string> files,
                                 const std::u16string& folder) {
  auto job = std::make_unique<MountJob>();
  job->kind = 0;
  job->files = std::move(files);
  job->folder = folder;
  job->drive = drive;
  queue(std::move(job));
  return 1;
}

// Kind 2 job: run calls the function itself and never routes it through runner_ or the manager.
int MountWorker::QueueTask(std::function<void()> task) {
  auto job = std::make_unique<MountJob>();
  job->kind = 2;
  job->task = std::move(task);
  queue(std::move(job));
  return 1;
}

// Clearing the pointer makes a second call harmless and lets run keep a handed-over callback from
// being released here.
void MountWorker::free_job(MountJob& job) {
  if (job.kind == 1 && job.callback) job.callback->Release();
  job.callback = nullptr;
}

void MountWorker::run() {
  for (;;) {
    std::unique_ptr<MountJob> job;
    {
      std::unique_lock g(lock_);
      // A stop request ends the wait even when jobs are still queued; Stop frees those.
      cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;  // the stop has priority over queued jobs
      job = std::move(queue_.front());
      queue_.pop_front();
      // busy_ is set under the same lock as the pop, so Drain cannot see an empty queue while a
      // job is in hand.
      busy_ = true;
    }
    // Any exception from a job is swallowed so the thread goes on to the next job.
    try {
      if (job->kind == 2) {
        if (job->task) job->task();
      } else if (runner_) {
        runner_(*job);
      } else if (job->kind == 1) {
        CQVCoreCallback* cb = job->callback;
        job->callback = nullptr;  // the manager releases it
        MountManager::Instance().MountNewDrive(job->files, job->driveLetter, job->checkMounted, job->folder,
                                               job->pathsInDrive, cb);
      } else {
        MountManager::Instance().AddToDrive(job->files, job->folder, job->drive);
      }
    } catch (...) {
    }
    free_job(*job);
    {
      std::lock_guard g(lock_);
      busy_ = false;
    }
    // Wakes Drain, which waits for busy_ to clear.
    cv_.notify_all();
  }
}

void MountWorker::Drain() {
  std::unique_lock g(lock_);
  // The thread check keeps Drain from waiting forever when no thread is running to empty the
  // queue.
  cv_.wait(g, [&] { return (queue_.empty() && !busy_) || !thread_.joinable(); });
}

// The destructor also calls this, so it must cope with a worker that was never started.
void MountWorker::Stop() {
  {
    std::lock_guard g(lock_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    // A job waiting on a prompt is cancelled, so the join ends. On the GUI thread the wait keeps
    // serving the prompts the layer marshals there.
    Prompter().CancelWaiting();
    // Joining directly on the GUI thread would block prompts marshalled there. The join runs on a
    // helper thread while this thread pumps events in slices of about 20 ms until the join ends.
    if (ui::OnGuiThread() && QCoreApplication::instance()) {
      std::atomic<bool> ended{false};
      std::thread waiter([&] {
        thread_.join();
        ended = true;
      });
      while (!ended) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      waiter.join();
    } else {
      thread_.join();
    }
  }
  // After the join no thread reads the queue, so jobs never run can have their callbacks released
  // here.
  std::deque<std::unique_ptr<MountJob>> left;
  {
    std::lock_guard g(lock_);
    left.swap(queue_);
  }
  for (auto& job : left) free_job(*job);
}

// ---- JXModule ----------------------------------------------------------------------------------

namespace {
// Uses the module if it is already loaded, otherwise loads it from the executable's own folder;
// returns null if neither works or the export is missing.
NQVCore::PFN_QueryInterface module_entry() {
  HMODULE module = GetModuleHandleW(u"JXModule.dll");
  if (!module) {
    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    PathRemoveFileSpecW(path);
    PathAppendW(path, u"JXModule.dll");
    module = LoadLibraryW(path);
  }
  return module ? reinterpret_cast<NQVCore::PFN_QueryInterface>(GetProcAddress(module, "QueryInterface")) : nullptr;
}
}  // namespace

HRESULT CreateModuleObject(const GUID& classId, IUnknown** out) {
  *out = nullptr;
  auto entry = module_entry();
  if (!entry) return E_NOTIMPL;
  return entry(&classId, reinterpret_cast<void**>(out));
}

// Returns 1 when no error-lookup object can be had, with no box shown; otherwise 0. E_ABORT shows
// nothing.
int ShowModuleError(HRESULT code, const std::u16string& detail, const std::u16string& file) {
  if (code == E_ABORT) return 0;
  ComPtr<IUnknown> object;
  if (CreateModuleObject(NQVModule::CLSID_QVErrorLookup, object.put()) != S_OK || !object) return 1;
  ComPtr<NQVModule::IQVModuleErrorLookup> lookup;
  if (object->QueryInterface(NQVModule::IID_IQVModuleErrorLookup, lookup.put_void()) != S_OK) return 1;
  lookup->SetLanguage(GetACP());
  BSTR text = nullptr;
  BOOL warning = FALSE;
  const bool found = lookup->GetErrorText(code, &text, &warning) == S_OK && text;
  std::u16string shown = detail;
  // The order of preference is the caller's detail, then the module's text for the code, then the
  // system's text.
  if (shown.empty()) shown = found ? std::u16string(text) : SystemText(code);
  // A text of the module's own says what it is about; a general one gets the file's name.
  if (!shown.empty() && !file.empty() && detail.empty()) shown = ui::ReadableText(file) + u"\n" + shown;
  // The module's warning flag picks the icon; without a module text it stays FALSE, so the error
  // icon is used.
  if (!shown.empty()) ShowBox(shown, u"", MB_OK | (warning ? MB_ICONWARNING : MB_ICONERROR));
  if (text) SysFreeString(text);
  return 0;
}

// Returns 1 when the cache-clearing object cannot be obtained, otherwise whatever ClearCacheFiles
// returns.
int ClearModuleCacheFiles() {
  ComPtr<IUnknown> object;
  if (CreateModuleObject(NQVModule::CLSID_QVMemManager, object.put()) != S_OK || !object) return 1;
  ComPtr<NQVModule::IQVModuleCacheFileClear> clear;
  if (object->QueryInterface(NQVModule::IID_IQVModuleCacheFileClear, clear.put_void()) != S_OK) return 1;
  return clear->ClearCacheFiles();
}

}  // namespace calvoro
