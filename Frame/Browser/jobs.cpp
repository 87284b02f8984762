// The archive jobs of the browser: each runs JXKrnlUI's operations object on a worker thread of
// its own; the operations object shows its windows on the GUI thread through the window layer.
#include "frame.h"

#include <ui/ui.h>
#include <win/module.h>

#include <cstring>

namespace browser {

using namespace NQVKrnlUI;

int RunJob(ArchiveJob& job) {
  std::vector<PathItem> paths(job.paths.size());
  for (size_t i = 0; i < job.paths.size(); ++i) {
    std::memset(paths[i], 0, sizeof(PathItem));
    size_t n = std::min<size_t>(job.paths[i].size(), MAX_PATH - 1);
    std::memcpy(paths[i], job.paths[i].data(), n * sizeof(WCHAR));
  }
  const uint32_t* indices = job.indices.empty() ? nullptr : job.indices.data();
  int n = static_cast<int>(job.indices.size());
  int m = static_cast<int>(paths.size());
  HMODULE krnlui = GetModuleHandleW(u"JXKrnlUI.dll");
  if (!krnlui) krnlui = LoadLibraryW((InstallFolder() + u"JXKrnlUI.dll").c_str());
  auto get = krnlui ? reinterpret_cast<PFN_GetIQV_QuzCoreUI>(GetProcAddress(krnlui, "GetIQV_QuzCoreUI")) : nullptr;
  IQV_QuzUI* ui = get ? get() : nullptr;
  if (!ui) return 0;
  int result = 0;
  const WCHAR* destination = job.destination.c_str();
  switch (job.operation) {
    case ArchiveJob::Extract:
      if (n > 0) result = ui->Extract(job.caller, paths.data(), indices, n, destination, job.option, nullptr);
      else result = ui->Extract(job.caller, paths.data(), nullptr, m, destination, job.option, job.defaultFolder.c_str());
      break;
    case ArchiveJob::Compress:
      ui->Compress(nullptr, paths.data(), m, nullptr, job.option, 0, nullptr);
      break;
    case ArchiveJob::Update:
      if (m > 0) ui->Update(job.caller, nullptr, 0, paths.data(), m, destination, 1);
      else if (n > 0) ui->Update(job.caller, indices, n, nullptr, 0, destination, 0);
      else ui->Update(job.caller, nullptr, 0, nullptr, 0, destination, 0);
      break;
    case ArchiveJob::Test:
      ui->Test(job.caller, paths.data(), indices, n);
      break;
    case ArchiveJob::Rename:
      ui->Rename(job.caller, indices, n, paths.data(), 2, destination);
      break;
    default:
      break;
  }
  ui->Destroy();
  return job.operation == ArchiveJob::Extract && result != 0 ? 1 : 0;
}

JobRunner::~JobRunner() { WaitAll(); }

void JobRunner::StartThread(std::function<void()> fn) {
  ++running_;
  std::thread([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
    }
    std::lock_guard g(lock_);
    --running_;
    ended_.notify_all();
  }).detach();
}

void JobRunner::Start(std::unique_ptr<ArchiveJob> job, std::function<void(int)> done) {
  std::shared_ptr<ArchiveJob> shared(std::move(job));
  StartThread([shared, done = std::move(done)] {
    int r = RunJob(*shared);
    if (done) done(r);
  });
}

int JobRunner::RunAndWait(std::unique_ptr<ArchiveJob> job) {
  int result = 0;
  bool finished = false;
  std::mutex m;
  std::condition_variable cv;
  Start(std::move(job), [&](int r) {
    std::lock_guard g(m);
    result = r;
    finished = true;
    cv.notify_all();
  });
  ui::WaitServing([&] {
    std::unique_lock g(m);
    cv.wait(g, [&] { return finished; });
  });
  return result;
}

void JobRunner::WaitAll() {
  ui::WaitServing([this] {
    std::unique_lock g(lock_);
    ended_.wait(g, [this] { return running_ == 0; });
  });
}

}  // namespace browser
