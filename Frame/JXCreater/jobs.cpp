// The making and disc-copy jobs: each runs on a thread of its own and hands its work to
// JXKrnlUI's compress operation, whose sheet and progress window come to the GUI thread.
#include "maker.h"

#include <ui/ui.h>
#include <win/module.h>
#include <win/sync.h>
#include <win/thread.h>

#include <mutex>

namespace maker {

namespace {

std::mutex g_lock;
std::vector<HANDLE>& jobs() {
  static auto* list = new std::vector<HANDLE>;
  return *list;
}

std::u16string& krnlui_folder() {
  static std::u16string folder;
  return folder;
}

// The library's threads get OLE as they attach.
struct ThreadOle {
  ThreadOle() { kit::PluginThreadAttach(MakerTraits()); }
  ~ThreadOle() { kit::PluginThreadDetach(MakerTraits()); }
};

struct MakingArgs {
  std::shared_ptr<const ProjectSnapshot> project;
  std::u16string defaultPath;
};

DWORD making_thread(LPVOID p) {
  std::unique_ptr<MakingArgs> args(static_cast<MakingArgs*>(p));
  ThreadOle ole;
  const std::vector<ArchiveItemSourceRef>& items = args->project->items;
  if (items.empty()) return 0;
  NQVKrnlUI::IQV_QuzUI* ops = BindKrnlUI();
  if (!ops) return 0;
  // With options 0x10 and 0x100 the item array is an array of records by reference.
  ops->Compress(nullptr, reinterpret_cast<const NQVKrnlUI::PathItem*>(items.data()), static_cast<int>(items.size()),
                nullptr, NQVKrnlUI::kUIPairs | NQVKrnlUI::kUIPairRefs, 0, args->defaultPath.c_str());
  ops->Destroy();
  return 0;
}

DWORD disc_thread(LPVOID p) {
  std::unique_ptr<DiscJob> job(static_cast<DiscJob*>(p));
  ThreadOle ole;
  NQVKrnlUI::IQV_QuzUI* ops = BindKrnlUI();
  if (!ops) return 0;
  int count = static_cast<int>(job->speedFactor * 0x10000u + 1u);
  ops->Compress(nullptr, reinterpret_cast<const NQVKrnlUI::PathItem*>(job->driveRoot), count, job->destination,
                NQVKrnlUI::kUIDisc, 0, nullptr);
  ops->Destroy();
  return 0;
}

}  // namespace

std::u16string KrnlUIFolder() {
  std::lock_guard g(g_lock);
  if (!krnlui_folder().empty()) return krnlui_folder();
  WCHAR path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(kit::OwnModule(), path, MAX_PATH);
  std::u16string folder(path, n);
  size_t slash = folder.find_last_of(u'\\');
  return slash == std::u16string::npos ? std::u16string() : folder.substr(0, slash + 1);
}

void SetKrnlUIFolder(const std::u16string& folder) {
  std::lock_guard g(g_lock);
  krnlui_folder() = folder.empty() || folder.back() == u'\\' ? folder : folder + u"\\";
}

NQVKrnlUI::IQV_QuzUI* BindKrnlUI() {
  std::u16string path = KrnlUIFolder() + u"JXKrnlUI.dll";
  // Never freed: its windows may outlive any one job.
  HMODULE module = GetModuleHandleW(path.c_str());
  if (!module) module = LoadLibraryW(path.c_str());
  if (!module) return nullptr;
  auto make = reinterpret_cast<NQVKrnlUI::PFN_GetIQV_QuzCoreUI>(GetProcAddress(module, "GetIQV_QuzCoreUI"));
  return make ? make() : nullptr;
}

JobList& JobList::Instance() {
  static JobList list;
  return list;
}

void JobList::Add(HANDLE thread) {
  std::lock_guard g(g_lock);
  jobs().push_back(thread);
}

size_t JobList::Purge() {
  std::lock_guard g(g_lock);
  std::erase_if(jobs(), [](HANDLE h) {
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(h);
    return true;
  });
  return jobs().size();
}

void JobList::WaitAll() {
  for (;;) {
    HANDLE next = nullptr;
    {
      std::lock_guard g(g_lock);
      for (HANDLE h : jobs())
        if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) next = h;
    }
    if (!next) break;
    ui::WaitServing(next, INFINITE);
  }
  Purge();
}

void StartMakingJob(const ProjectModel& project) {
  JobList::Instance().Purge();
  auto* args = new MakingArgs{project.Snapshot(), project.DefaultArchivePath()};
  HANDLE thread = CreateThread(nullptr, 0, making_thread, args, 0, nullptr);
  if (!thread) {
    delete args;
    return;
  }
  JobList::Instance().Add(thread);
}

void StartDiscJob(const DiscJob& job) {
  auto* copy = new DiscJob(job);
  HANDLE thread = CreateThread(nullptr, 0, disc_thread, copy, 0, nullptr);
  if (!thread) {
    delete copy;
    return;
  }
  // The copy is a job like a making one: closing the window mid-copy would cut the image.
  JobList::Instance().Add(thread);
}

}  // namespace maker
