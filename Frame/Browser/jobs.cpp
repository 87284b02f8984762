// The archive jobs of the browser: each runs JXKrnlUI's operations object on a worker thread of
// its own; the operations object shows its windows on the GUI thread through the window layer.
#include "frame.h"

#include <ui/ui.h>
#include <win/module.h>

#include <cstring>
#include <utility>

namespace browser {

using namespace NQVKrnlUI;

namespace {

// The operations object takes paths in fields of MAX_PATH characters: a longer one would name
// another file, so the job is refused with the path's own name as a person reads it: a host
// path natively, an item's path inside the archive with '/' (the text; empty when none is).
std::u16string long_path_refusal(const ArchiveJob& job) {
  for (const std::u16string& path : job.paths)
    if (path.size() > MAX_PATH - 1)
      return Text(u"PathTooLong", u"The path is too long (more than 259 characters):") + u"\n" + ui::ReadableItemPath(path);
  return {};
}

}  // namespace

ArchiveTurns& ArchiveTurns::Get() {
  static ArchiveTurns turns;
  return turns;
}

uint64_t ArchiveTurns::Take(bool changes) {
  std::lock_guard g(lock_);
  taken_.emplace(next_, changes);
  return next_++;
}

void ArchiveTurns::Wait(uint64_t turn) {
  std::unique_lock g(lock_);
  left_.wait(g, [&] {
    const bool changes = taken_.at(turn);
    for (const auto& [earlier, earlierChanges] : taken_) {
      if (earlier >= turn) break;
      if (changes || earlierChanges) return false;
    }
    return true;
  });
}

void ArchiveTurns::Leave(uint64_t turn) {
  std::lock_guard g(lock_);
  taken_.erase(turn);
  left_.notify_all();
}

int RunJob(ArchiveJob& job) {
  // A change of an archive would find it in use by a job before it (a drop while a view is
  // extracted, or an edit going back), and a job after a change would read another archive
  // than the one it was started on.
  ArchiveTurns& turns = ArchiveTurns::Get();
  // A turn serves one run: a job run again takes a new one.
  const uint64_t turn = job.turn ? std::exchange(job.turn, 0) : turns.Take(job.Changes());
  const std::u16string refusal = long_path_refusal(job);
  if (!refusal.empty()) {
    // Said without keeping the jobs after it waiting for the answer.
    turns.Leave(turn);
    job.outcome = kJobNotRun;
    MessageBoxW(nullptr, refusal.c_str(), u"", MB_OK | MB_ICONWARNING);
    return 0;
  }
  struct Leave {
    ArchiveTurns& turns;
    uint64_t turn;
    ~Leave() { turns.Leave(turn); }
  } leave{turns, turn};
  turns.Wait(turn);
  const bool changes = job.Changes();
  if (changes && job.listed.known && !(StampOf(job.destination) == job.listed)) {
    job.outcome = kJobStale;
    if (job.stale) job.stale();
    return 0;
  }
  if (changes && job.beforeChange) job.beforeChange();
  std::vector<PathItem> paths(job.paths.size());
  for (size_t i = 0; i < job.paths.size(); ++i) {
    std::memset(paths[i], 0, sizeof(PathItem));
    std::memcpy(paths[i], job.paths[i].data(), job.paths[i].size() * sizeof(WCHAR));
  }
  const uint32_t* indices = job.indices.empty() ? nullptr : job.indices.data();
  int n = static_cast<int>(job.indices.size());
  int m = static_cast<int>(paths.size());
  HMODULE krnlui = GetModuleHandleW(u"JXKrnlUI.dll");
  if (!krnlui) krnlui = LoadLibraryW((InstallFolder() + u"JXKrnlUI.dll").c_str());
  auto get = krnlui ? reinterpret_cast<PFN_GetIQV_QuzCoreUI>(GetProcAddress(krnlui, "GetIQV_QuzCoreUI")) : nullptr;
  IQV_QuzUI* ui = get ? get() : nullptr;
  if (!ui) {
    job.outcome = kJobNotRun;
    return 0;
  }
  int result = 0;
  const WCHAR* destination = job.destination.c_str();
  IQV_UICallBack* caller = job.caller.get();
  switch (job.operation) {
    case ArchiveJob::Extract:
      if (n > 0) result = ui->Extract(caller, paths.data(), indices, n, destination, job.option, nullptr);
      else result = ui->Extract(caller, paths.data(), nullptr, m, destination, job.option, job.defaultFolder.c_str());
      break;
    case ArchiveJob::Compress:
      result = ui->Compress(nullptr, paths.data(), m, nullptr, job.option, 0, nullptr);
      break;
    case ArchiveJob::Update:
      if (m > 0) result = ui->Update(caller, nullptr, 0, paths.data(), m, destination, 1);
      else if (n > 0) result = ui->Update(caller, indices, n, nullptr, 0, destination, 0);
      else result = ui->Update(caller, nullptr, 0, nullptr, 0, destination, 0);
      break;
    case ArchiveJob::Test:
      result = ui->Test(caller, paths.data(), indices, n);
      break;
    case ArchiveJob::Rename:
      result = ui->Rename(caller, indices, n, paths.data(), 2, destination);
      break;
    default:
      break;
  }
  ui->Destroy();
  job.outcome = result;
  return job.operation == ArchiveJob::Extract && result != 0 ? 1 : 0;
}

JobRunner::~JobRunner() {
  StopWatching();
  WaitAll();
}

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
  // The job's place is taken here, on the thread that starts it, not when its thread runs.
  if (!job->turn) job->turn = ArchiveTurns::Get().Take(job->Changes());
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

void JobRunner::WaitIdle() {
  ui::WaitServing([this] {
    std::unique_lock g(lock_);
    ++pokes_;
    fresh_ = 0;
    poke_.notify_all();
    ended_.wait(g, [&] { return running_ == idle_ && fresh_ == idle_; });
  });
}

unsigned JobRunner::Pokes() {
  std::lock_guard g(lock_);
  return pokes_;
}

bool JobRunner::WaitForChange(unsigned lookedAt, std::chrono::milliseconds interval) {
  std::unique_lock g(lock_);
  if (stopped_) return false;
  // A poke that came while the watcher looked: look again at once.
  if (lookedAt != pokes_) return true;
  ++idle_;
  ++fresh_;
  ended_.notify_all();
  poke_.wait_for(g, interval, [&] { return stopped_ || pokes_ != lookedAt; });
  --idle_;
  if (pokes_ == lookedAt) --fresh_;
  return !stopped_;
}

void JobRunner::StopWatching() {
  std::lock_guard g(lock_);
  stopped_ = true;
  poke_.notify_all();
}

void JobRunner::WaitAll() {
  ui::WaitServing([this] {
    std::unique_lock g(lock_);
    ended_.wait(g, [this] { return running_ == 0; });
  });
}

}  // namespace browser
