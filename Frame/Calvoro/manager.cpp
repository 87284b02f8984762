// The drive table: mount jobs, filters, recorded drives and sources, views, and unmounting.
#include "callback.h"

#include <kept.h>
#include <ui/ui.h>
#include <bridge/bridge.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace calvoro {

std::atomic<int> UnmountBusyCounter{0};
std::atomic<int> ExitingCounter{0};
std::atomic<int> SessionEndCounter{0};
std::atomic<bool> SessionEnded{false};

namespace {

MountManager* g_manager = nullptr;
std::mutex g_managerLock;

std::u16string extension_of(const std::u16string& path) {
  std::u16string name = FileNameOf(path);
  size_t dot = name.rfind(u'.');
  return dot == std::u16string::npos ? std::u16string() : name.substr(dot);
}

// A pattern with two %s, both filled in the pattern itself: a path may hold "%s" too.
std::u16string format_two(std::u16string text, const std::u16string& first, const std::u16string& second) {
  const size_t one = text.find(u"%s");
  const size_t two = one == std::u16string::npos ? one : text.find(u"%s", one + 2);
  if (two != std::u16string::npos) text.replace(two, 2, second);
  if (one != std::u16string::npos) text.replace(one, 2, first);
  return text;
}

std::u16string root_of(WCHAR letter) { return std::u16string{letter, u':', u'\\'}; }

bool root_exists(WCHAR letter) { return GetFileAttributesW(root_of(letter).c_str()) != INVALID_FILE_ATTRIBUTES; }

void open_folder(const std::u16string& path) { ShellExecuteW(nullptr, u"open", path.c_str(), nullptr, nullptr, SW_SHOW); }

uint64_t size_of(const std::u16string& path) {
  uint64_t size = 0;
  if (QueryRemoteFileSize(path, &size)) return size;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The threads that wait for a new drive. The manager waits for them before it goes, so none
// calls into it, or into this library, afterwards.
struct DriveWaiters {
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  bool stopping = false;
};

DriveWaiters& drive_waiters() {
  static auto* w = new DriveWaiters;
  return *w;
}

// Waits until the new drive shows, then refreshes the views (its label and folder are read once
// it is there) and, when asked, opens it.
void open_drive_when_ready(WCHAR letter, std::u16string inside, bool open) {
  DriveWaiters& w = drive_waiters();
  {
    std::lock_guard g(w.lock);
    if (w.stopping) return;
    ++w.running;
  }
  std::thread([&w, letter, inside, open] {
    // False once the manager is going.
    auto pause = [&](std::chrono::milliseconds time) {
      std::unique_lock g(w.lock);
      return !w.changed.wait_for(g, time, [&] { return w.stopping; });
    };
    for (int round = 0; round < 1001 && pause(std::chrono::milliseconds(20)); ++round) {
      if (!root_exists(letter)) continue;
      if (MountManager* m = MountManager::Existing()) m->RefreshViews();
      if (open && pause(std::chrono::milliseconds(3000)) && root_exists(letter) &&
          CIniSettings().ReadInt(1, kOpenNewDisk) != 0)
        open_folder(root_of(letter) + inside);
      break;
    }
    std::lock_guard g(w.lock);
    --w.running;
    w.changed.notify_all();
  }).detach();
}

void stop_drive_waiters() {
  DriveWaiters& w = drive_waiters();
  std::unique_lock g(w.lock);
  w.stopping = true;
  w.changed.notify_all();
  w.changed.wait(g, [&] { return w.running == 0; });
}

void allow_drive_waiters() {
  DriveWaiters& w = drive_waiters();
  std::lock_guard g(w.lock);
  w.stopping = false;
}

}  // namespace

MountManager& MountManager::Instance() {
  std::lock_guard g(g_managerLock);
  if (!g_manager) g_manager = new MountManager();
  return *g_manager;
}

MountManager* MountManager::Existing() {
  std::lock_guard g(g_managerLock);
  return g_manager;
}

void MountManager::Destroy() {
  MountManager* m;
  {
    std::lock_guard g(g_managerLock);
    m = g_manager;
    g_manager = nullptr;
  }
  stop_drive_waiters();
  delete m;
  allow_drive_waiters();  // a manager made again (in one process) waits for its drives again
}

MountManager::MountManager() : worker_(std::make_unique<MountWorker>()) {
  // A drive whose file-system driver ends later shows no files from then on: say so, and let the
  // list show why in the drive's row.
  detail::set_unread_volume_listener([](WCHAR letter) {
    if (const std::string unread = detail::unread_volume_text(letter); !unread.empty())
      std::fprintf(stderr, "JextorDriver: %s\n", unread.c_str());
    if (MountManager* m = MountManager::Existing()) m->RefreshViews();
  });
}

MountManager::~MountManager() {
  detail::set_unread_volume_listener(nullptr);
  worker_->Stop();
  std::vector<NQVCore::IQVCoreInterface*> keys;
  {
    std::lock_guard g(lock_);
    for (auto& [k, d] : drives_) keys.push_back(k);
  }
  for (auto* k : keys) {
    bool skip = false;
    {
      std::lock_guard g(lock_);
      auto it = drives_.find(k);
      skip = it == drives_.end() || (it->second.callback && it->second.callback->progressVisible());
    }
    if (!skip) UnmountMedia(k, false);
    destroy_drive(k);
  }
}

NQVCore::IQVCoreInterface* MountManager::FindDrive(WCHAR letter) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<WCHAR>(letter - 32);
  std::lock_guard g(lock_);
  for (auto& [k, d] : drives_)
    if (d.driveLetter == letter) return k;
  return nullptr;
}

NQVCore::IQVCoreInterface* MountManager::FindFolderSource(WCHAR letter, const std::u16string& folder, IUnknown** source) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<WCHAR>(letter - 32);
  std::u16string want = folder;
  if (!want.empty() && want[0] == u'\\') want.erase(0, 1);
  std::lock_guard g(lock_);
  for (auto& [k, d] : drives_) {
    if (d.driveLetter != letter || !d.callback || !d.callback->folderMount()) continue;
    for (auto& s : d.sources) {
      std::u16string p = s.pathInDrive;
      if (!p.empty() && p[0] == u'\\') p.erase(0, 1);
      if (p == want) {
        if (source) *source = s.source.get();
        return k;
      }
    }
  }
  return nullptr;
}

WCHAR MountManager::ReserveLetter(WCHAR wanted) {
  if (wanted >= u'a' && wanted <= u'z') wanted = static_cast<WCHAR>(wanted - 32);
  std::lock_guard g(lock_);
  auto taken = [&](WCHAR l) {
    if (std::find(reserved_.begin(), reserved_.end(), l) != reserved_.end()) return true;
    for (auto& [k, d] : drives_)
      if (d.driveLetter == l) return true;
    return false;
  };
  WCHAR letter = 0;
  if (wanted >= u'A' && wanted <= u'Z' && !taken(wanted) && !root_exists(wanted)) letter = wanted;
  if (!letter) {
    DWORD used = GetLogicalDrives();
    for (WCHAR l = u'Z'; l >= u'B' && !letter; --l)
      if (!(used & (1u << (l - u'A'))) && !taken(l)) letter = l;
  }
  if (letter) reserved_.push_back(letter);
  return letter;
}

void MountManager::ReleaseLetter(WCHAR letter) {
  std::lock_guard g(lock_);
  auto it = std::find(reserved_.begin(), reserved_.end(), letter);
  if (it != reserved_.end()) reserved_.erase(it);
}

bool MountManager::HasDrive(NQVCore::IQVCoreInterface* key) {
  std::lock_guard g(lock_);
  return drives_.count(key) != 0;
}

int MountManager::SourceCount(NQVCore::IQVCoreInterface* key) {
  std::lock_guard g(lock_);
  auto it = drives_.find(key);
  return it == drives_.end() ? 0 : static_cast<int>(it->second.sources.size());
}

bool MountManager::IsFolderMount(NQVCore::IQVCoreInterface* key) {
  std::lock_guard g(lock_);
  auto it = drives_.find(key);
  return it != drives_.end() && it->second.callback && it->second.callback->folderMount();
}

int MountManager::DriveCount() {
  std::lock_guard g(lock_);
  return static_cast<int>(drives_.size());
}

int MountManager::ViewCount() {
  std::lock_guard v(viewsLock_);
  return static_cast<int>(views_.size());
}

// ---- Filters ------------------------------------------------------------------------------------

bool FilterSourcesInOwnDrives(const std::vector<std::u16string>& files,
                              const std::vector<std::pair<WCHAR, std::u16string>>& folderMounts,
                              const std::function<bool(WCHAR)>& isOwnDrive) {
  for (const auto& f : files) {
    if (f.empty()) continue;  // a memory-only blank disk
    if (f.size() >= 2 && f[1] == u':' && isOwnDrive(f[0])) return false;
    if (f.size() < 2 || f[1] != u':') continue;
    WCHAR host = ToUpper(std::u16string_view(&f[0], 1))[0];
    std::u16string folder = f.substr(2);
    for (const auto& [letter, inDrive] : folderMounts) {
      if (letter != host || inDrive.empty()) continue;
      // Whole components: \a\b.zip is inside \a, \ab\c.zip is not.
      if (folder.size() > inDrive.size() && folder[inDrive.size()] == u'\\' &&
          folder.compare(0, inDrive.size(), inDrive) == 0)
        return false;
      if (folder == inDrive) return false;
    }
  }
  return true;
}

bool IsSystemFolderTarget(WCHAR letter, const std::u16string& folder) {
  std::u16string f = folder;
  if (!f.empty() && f[0] == u'\\') f.erase(0, 1);
  std::u16string first = f.substr(0, f.find(u'\\'));
  WCHAR l = ToUpper(std::u16string_view(&letter, 1))[0];
  WCHAR system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  if (system[0] && l == ToUpper(std::u16string_view(system, 1))[0] && EqualNoCase(first, u"WINDOWS")) return true;
  // The drive of "/": its root and the system's own folders.
  WCHAR rootDrive[MAX_PATH] = {};
  if (GetFullPathNameW(u"/", MAX_PATH, rootDrive, nullptr) && l == ToUpper(std::u16string_view(rootDrive, 1))[0]) {
    static const WCHAR* const kSystem[] = {u"bin", u"boot", u"dev", u"etc", u"lib", u"lib32", u"lib64",
                                           u"proc", u"sbin", u"sys", u"usr", u"var"};
    if (first.empty()) return true;
    for (const WCHAR* s : kSystem)
      if (EqualNoCase(first, s)) return true;
  }
  return false;
}

bool MountManager::filter_sources(const std::vector<std::u16string>& files) {
  std::vector<std::pair<WCHAR, std::u16string>> folderMounts;
  {
    std::lock_guard g(lock_);
    for (auto& [k, d] : drives_)
      if (d.callback && d.callback->folderMount())
        for (auto& s : d.sources) folderMounts.emplace_back(d.driveLetter, s.pathInDrive);
  }
  if (FilterSourcesInOwnDrives(files, folderMounts, [](WCHAR l) { return CoreUnitIsVirtualDrive(l) == 0; })) return true;
  ShowBox(Text(u"BZB", u"There is some archvies fromJextor DriverDrive or Jextor Driver filtered directory, This is not permitted!"),
          u"", MB_OK | MB_ICONWARNING);
  return false;
}

int MountManager::SkipMountedFiles(std::vector<std::u16string>& files) {
  std::vector<std::u16string> open;
  int taken = 0;
  {
    std::lock_guard g(lock_);
    for (size_t i = files.size(); i-- > 0;) {
      std::u16string ext = extension_of(files[i]);
      if (EqualNoCase(ext, u".vhd") || EqualNoCase(ext, u".vdi") || EqualNoCase(ext, u".vmdk")) continue;
      bool found = false;
      for (auto& [k, d] : drives_)
        for (auto& s : d.sources)
          if (SameSource(s.path, files[i])) {
            open.push_back(root_of(d.driveLetter));
            found = true;
          }
      if (found) {
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
        ++taken;
      }
    }
  }
  for (auto& r : open) open_folder(r);
  return taken;
}

// ---- Jobs ------------------------------------------------------------------------------------------

int MountManager::MountNewDrive(std::vector<std::u16string> files, WCHAR letter, bool check, std::u16string folder,
                                const std::vector<std::u16string>& pathsInDrive, CQVCoreCallback* callback) {
  ComPtr<CQVCoreCallback> cb = ComPtr<CQVCoreCallback>::Attach(callback);
  if (!filter_sources(files)) return 0;
  if (!files.empty() && check && SkipMountedFiles(files) > 0 && files.empty()) return 1;
  NQVCore::IQVCore* core = Core();
  NQVCore::IQVCoreInterface* ci = nullptr;
  if (!core || core->CreateInterface(&ci) != S_OK || !ci) {
    ShowBox(u"QueryInterface NQVCore::IID_IQVCoreInterface failed", u"", MB_OK);
    return 0;
  }
  ComPtr<NQVCore::IQVCoreInterface> held = ComPtr<NQVCore::IQVCoreInterface>::Attach(ci);
  for (auto& p : pathsInDrive) cb->appendPending(p);
  bool existing = false;
  if (letter == kAskLetter) {
    DriveChoice choice;
    choice.folder = folder;
    if (!Prompter().ChooseDrive(&choice)) return 0;
    if (NQVCore::IQVCoreInterface* key = FindDrive(choice.letter)) return AddToDrive(files, choice.folder, key);
    letter = choice.letter;
    folder = choice.folder;
    existing = choice.existingFolder;
  }
  if ((cb->folderMount() || existing) && IsSystemFolderTarget(letter, folder)) {
    ShowBox(Text(u"FilterPrmpt1", u"The destination path can not be the Windows system sensitive path."), u"",
            MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
    return 0;
  }
  ci->SetCallback(static_cast<NQVCore::IQVCoreBaseCallback*>(cb.get()));
  cb->setLetter(letter);
  // The interface's reference passes to the request: the drive keeps it, or the failed open drops it.
  cb->StartOpening(held.detach(), files, folder);
  return 1;
}

int MountManager::AddToDrive(std::vector<std::u16string> files, std::u16string folder, NQVCore::IQVCoreInterface* key) {
  CQVCoreCallback* cb = nullptr;
  WCHAR letter = 0;
  {
    std::lock_guard g(lock_);
    auto it = drives_.find(key);
    if (!key || it == drives_.end()) return 0;
    cb = it->second.callback;
    letter = it->second.driveLetter;
    cb->AddRef();
    key->AddRef();
  }
  ComPtr<CQVCoreCallback> hold = ComPtr<CQVCoreCallback>::Attach(cb);
  ComPtr<NQVCore::IQVCoreInterface> ci = ComPtr<NQVCore::IQVCoreInterface>::Attach(key);
  if (!filter_sources(files)) return 0;
  if (cb->folderMount()) {
    if (folder.empty()) {
      std::u16string chosen;
      if (!Prompter().ChooseFolder(root_of(letter), &chosen)) return 0;
      folder = chosen.size() > 3 ? chosen.substr(3) : std::u16string();
    }
    if (IsSystemFolderTarget(letter, folder)) {
      ShowBox(Text(u"FilterPrmpt1", u"The destination path can not be the Windows system sensitive path."), u"",
              MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
      return 0;
    }
  }
  if (SkipMountedFiles(files) > 0 && files.empty()) return 1;
  cb->setJoined();
  ci->AddRef();  // the open holds its own until it ends
  cb->StartOpening(ci.get(), files, folder);
  return 1;
}

// ---- Recording -----------------------------------------------------------------------------------

int MountManager::AddDrive(NQVCore::IQVCoreInterface* ci, CQVCoreCallback* callback, WCHAR letter) {
  bool open = !callback->HasOption(u"noopendisk") && !callback->folderMount();
  {
    std::lock_guard g(lock_);
    MountedDrive d;
    ci->AddRef();
    d.coreInterface = ComPtr<NQVCore::IQVCoreInterface>::Attach(ci);
    callback->AddRef();
    d.callback = callback;
    d.driveLetter = letter;
    drives_.emplace(ci, std::move(d));
    // In the table, the letter is taken by the drive itself.
    if (!callback->folderMount()) {
      auto it = std::find(reserved_.begin(), reserved_.end(), letter);
      if (it != reserved_.end()) reserved_.erase(it);
    }
  }
  // Also with -noopendisk: the list's row gets the drive's label and folder once it shows.
  if (!callback->folderMount()) open_drive_when_ready(letter, std::u16string(), open);
  return 1;
}

int MountManager::AddSource(NQVCore::IQVCoreInterface* key, IUnknown* source, const std::u16string& pathInDrive,
                            const std::u16string& path) {
  if (path.empty()) {
    RefreshViews();
    return 1;
  }
  uint64_t size = size_of(path);
  WCHAR letter = 0;
  bool folderMount = false;
  {
    std::lock_guard g(lock_);
    auto it = drives_.find(key);
    if (it == drives_.end()) return 1;
    MountedSource s;
    source->AddRef();
    s.source = ComPtr<IUnknown>::Attach(source);
    s.path = path;
    s.pathInDrive = pathInDrive;
    s.size = size;
    it->second.sources.push_back(std::move(s));
    letter = it->second.driveLetter;
    folderMount = it->second.callback && it->second.callback->folderMount();
  }
  if (folderMount) MountPointListAdd(letter, pathInDrive);
  if (HasQvtExtension(path)) QvtNameListAdd(letter, path);
  RefreshViews();
  return 1;
}

void MountManager::NoteMadeFolder(const std::u16string& path) {
  std::lock_guard g(lock_);
  madeFolders_.insert(path);
}

void MountManager::destroy_source(MountedSource& s, WCHAR letter, bool folderMount) {
  if (!s.path.empty()) {
    HistoryAdd(s.path);
    if (folderMount) MountPointListRemove(letter, s.pathInDrive);
    if (folderMount) {
      // A folder made for the mount goes with it, when nothing else was put there.
      std::lock_guard g(lock_);
      auto made = madeFolders_.find(root_of(letter) + (s.pathInDrive.empty() || s.pathInDrive[0] != u'\\'
                                                           ? s.pathInDrive
                                                           : s.pathInDrive.substr(1)));
      if (made != madeFolders_.end()) {
        RemoveDirectoryW(made->c_str());
        madeFolders_.erase(made);
      }
    }
    if (HasQvtExtension(s.path)) QvtNameListRemove(s.path);
  }
  s.source.reset();
}

void MountManager::destroy_drive(NQVCore::IQVCoreInterface* key) {
  MountedDrive d;
  {
    std::lock_guard g(lock_);
    auto it = drives_.find(key);
    if (it == drives_.end()) return;
    d = std::move(it->second);
    drives_.erase(it);
  }
  bool folderMount = d.callback && d.callback->folderMount();
  for (auto& s : d.sources) destroy_source(s, d.driveLetter, folderMount);
  d.sources.clear();
  d.coreInterface.reset();
  if (d.callback) d.callback->Release();
}

// ---- Views ------------------------------------------------------------------------------------------

std::vector<ViewRow> MountManager::Rows() {
  std::vector<ViewRow> rows;
  std::lock_guard g(lock_);
  for (auto& [k, d] : drives_) {
    ViewRow r;
    r.key = k;
    r.letter = d.driveLetter;
    r.isDrive = true;
    r.text = d.driveLetter == u'\\' ? std::u16string(u"\\\\") : root_of(d.driveLetter);
    bool folderMount = d.callback && d.callback->folderMount();
    r.unmounted = d.unmounted;
    r.folderMount = folderMount;
    rows.push_back(r);
    for (auto& s : d.sources) {
      ViewRow sr;
      sr.key = k;
      sr.letter = d.driveLetter;
      sr.text = folderMount ? s.pathInDrive : s.pathInDrive + u"\\" + FileNameOf(s.path);
      sr.folder = s.path.substr(0, s.path.size() - FileNameOf(s.path).size());
      sr.size = folderMount ? 0 : s.size;
      sr.source = s.source.get();
      sr.path = s.path;
      sr.inDrive = s.pathInDrive;
      sr.folderMount = folderMount;
      rows.push_back(sr);
    }
  }
  return rows;
}

int MountManager::RefreshViews() {
  std::vector<ViewRow> rows;
  {
    std::lock_guard g(lock_);
    rows = Rows();
  }
  // Posted after the table's lock is left: a view's thread never waits on the table. The views'
  // own lock is held while posting, so a view closing meanwhile (a frame made for one command
  // line and released at once) waits in its unregistering instead of going under the post.
  std::lock_guard v(viewsLock_);
  for (DriveView* view : views_) view->Post(rows);
  return rows.empty() ? 0 : 1;
}

int MountManager::RegisterView(DriveView* view) {
  bool first;
  {
    std::lock_guard v(viewsLock_);
    first = views_.empty();
    views_.push_back(view);
  }
  if (first) {
    std::vector<SavedDrive> saved;
    if (LoadMountSet(&saved) > 0) {
      RemountSavedSet(saved);
      return 1;
    }
  }
  RefreshViews();
  return 1;
}

int MountManager::UnregisterView(DriveView* view) {
  std::lock_guard v(viewsLock_);
  auto it = std::find(views_.begin(), views_.end(), view);
  if (it == views_.end()) return 0;
  views_.erase(it);
  return 1;
}

int MountManager::SaveMountSet() {
  std::vector<SavedDrive> drives;
  {
    std::lock_guard g(lock_);
    for (auto& [k, d] : drives_) {
      SavedDrive s;
      s.folderMount = d.callback && d.callback->folderMount() ? 1 : 0;
      s.letter = d.driveLetter;
      if (d.callback) {
        s.blankSize = d.callback->blankSize();
        s.readOnly = d.callback->readOnly();
        s.formatCode = d.callback->formatCode();
        s.partition = d.callback->partition();
      }
      for (auto& src : d.sources) s.sources.emplace_back(src.path, src.pathInDrive);
      drives.push_back(std::move(s));
    }
  }
  // What did not come back at this start is kept for the next one, unless it is mounted by now.
  {
    std::lock_guard g(lock_);
    for (const SavedDrive& k : kept_) {
      SavedDrive left = k;
      std::erase_if(left.sources, [&](const auto& s) { return HasSource(s.first); });
      if (!left.sources.empty()) drives.push_back(std::move(left));
    }
  }
  return WriteMountSet(drives);
}

bool MountManager::HasSource(const std::u16string& path) {
  std::lock_guard g(lock_);
  for (auto& [k, d] : drives_)
    for (auto& s : d.sources)
      if (SameSource(s.path, path)) return true;
  return false;
}

void MountManager::KeepSavedRecords(const std::vector<SavedDrive>& records) {
  std::vector<SavedDrive> all;
  {
    std::lock_guard g(lock_);
    kept_.insert(kept_.end(), records.begin(), records.end());
    all = kept_;
  }
  WriteMountSet(all);
}

void MountManager::ForgetMountSet() {
  std::vector<SavedDrive> kept;
  {
    std::lock_guard g(lock_);
    kept = kept_;
  }
  if (kept.empty()) DeleteMountSet();
  else WriteMountSet(kept);
}

// ---- Unmounting ------------------------------------------------------------------------------------

int MountManager::UnmountMedia(NQVCore::IQVCoreInterface* key, bool forced) {
  ComPtr<NQVCore::IQVCoreInterface> ci;
  CQVCoreCallback* cb = nullptr;
  {
    std::lock_guard g(lock_);
    auto it = drives_.find(key);
    if (it == drives_.end()) return 1;
    ci = it->second.coreInterface;
    cb = it->second.callback;
    if (cb) cb->AddRef();
  }
  ComPtr<CQVCoreCallback> hold = ComPtr<CQVCoreCallback>::Attach(cb);
  if (cb && cb->progressVisible()) {
    if (!forced) return 3;
    cb->CancelProgress();
  }
  if (ci->UnmountMedia(forced ? 1 : 0) != S_OK) return 1;
  std::lock_guard g(lock_);
  auto it = drives_.find(key);
  if (it != drives_.end()) it->second.unmounted = true;
  return 2;
}

int MountManager::RemoveSource(IUnknown* source, NQVCore::IQVCoreInterface* key) {
  if (RemoveSourceKind(source, key) != 0) return 1;
  RefreshViews();
  return 0;
}

int MountManager::RemoveSourceKind(IUnknown* source, NQVCore::IQVCoreInterface* key) {
  ComPtr<NQVCore::IQVCoreInterface> ci;
  ComPtr<IUnknown> object;
  CQVCoreCallback* cb = nullptr;
  std::u16string path, inDrive;
  {
    std::lock_guard g(lock_);
    auto it = drives_.find(key);
    if (it == drives_.end()) return kSourceKept;
    auto s = std::find_if(it->second.sources.begin(), it->second.sources.end(),
                          [&](const MountedSource& m) { return m.source.get() == source; });
    if (s == it->second.sources.end() || s->busy) return kSourceKept;
    s->busy = true;
    ci = it->second.coreInterface;
    object = s->source;
    path = s->path;
    inDrive = s->pathInDrive;
    cb = it->second.callback;
    if (cb) cb->AddRef();
  }
  ComPtr<CQVCoreCallback> hold = ComPtr<CQVCoreCallback>::Attach(cb);
  enum { kKept, kRemoved, kFailed } result = kRemoved;
  HRESULT hr = S_OK;
  bool changesKept = false;  // a refused removal or a failed save: the drive keeps the source
  WritebackOutcome saved;
  ComPtr<NQVModule::IQVModuleNotify> notify;
  if (object->QueryInterface(NQVModule::IID_IQVModuleNotify, notify.put_void()) == S_OK && notify &&
      notify->QueryClose() == E_ABORT) {
    result = kKept;
  } else {
    hr = ci->RemoveSource(object.get());
    result = hr == S_OK ? kRemoved : kFailed;
    // Changes the person wants saved stay in the drive: no forced unmount may take them along.
    changesKept = result == kFailed && cb && cb->SaveWanted(object.get());
    // A source the drive still shows keeps its changes: writing them back now would lose every later one.
    ComPtr<NQVModule::IQVModuleQuzWriteback> wb;
    if (result == kRemoved && cb &&
        object->QueryInterface(NQVModule::IID_IQVModuleQuzWriteback, wb.put_void()) == S_OK && wb) {
      cb->HandOverWriteback(object.get());
      if (wb->StartWriteback() == S_OK) {
        // The drive goes only once its changes are safe: a failed save puts the source back,
        // unless the session ended meanwhile (the drive is gone, the changes kept if they can be).
        saved = cb->WaitWriteback(object.get());
        if (saved.kind != 0 && !SessionEnded.load()) {
          HRESULT back = ci->AddSource(object.get(), inDrive.c_str());
          changesKept = back == S_OK;
          if (changesKept) result = kKept;
        }
      } else {
        cb->TakeBackWriteback(object.get());  // nothing to write back
      }
    }
  }
  {
    std::lock_guard g(lock_);
    auto it = drives_.find(key);
    if (it != drives_.end()) {
      auto s = std::find_if(it->second.sources.begin(), it->second.sources.end(),
                            [&](const MountedSource& m) { return m.source.get() == source; });
      if (s != it->second.sources.end()) {
        s->busy = false;
        if (result == kRemoved) {
          MountedSource gone = std::move(*s);
          it->second.sources.erase(s);
          WCHAR letter = it->second.driveLetter;
          bool fm = cb && cb->folderMount();
          destroy_source(gone, letter, fm);
        }
      }
    }
  }
  report_save(path, saved, changesKept);
  if (result == kRemoved) return kSourceRemoved;
  if (result == kKept) return kSourceKept;
  // A lock refused for a file open in the drive says so; other failures bring the system's text.
  std::u16string why = hr == HRESULT_FROM_WIN32(ERROR_BUSY)
                           ? Text(u"RmvBusy", u"A file of the drive is open. Close it, then unmap the drive again.")
                           : SystemText(hr);
  ShowBox(Format(Text(u"RmvFail", u"Remove %s failed"), ui::ReadableText(path)) + u"! \n" + why, Text(u"Prmpt", u"Prompt"),
          MB_OK | MB_ICONINFORMATION);
  return changesKept ? kSourceKeptRefused : kSourceFailed;
}

// The end of a write-back, told once the drive is as it leaves it.
void MountManager::report_save(const std::u16string& path, const WritebackOutcome& saved, bool changesKept) {
  if (!saved.reported) return;
  const std::u16string name = FileNameOf(path);
  if (saved.kind != 0 && saved.error == ERROR_CANCELLED) {
    // Cancelled on the progress window: nothing was written, and the changes wait in the drive.
    std::u16string text = Format(Text(u"SaveCancelledFmt", u"The save of %s was cancelled: the archive is unchanged."), name);
    if (changesKept)
      text += u"\n" + Text(u"SaveCancelKept", u"The drive stays mapped with every modification: unmap it again to save them.");
    ShowBox(text, u"Jextor Driver", MB_OK | MB_ICONWARNING);
  } else if (saved.kind != 0) {
    std::u16string text = Format(Text(u"SaveFailedFmt", u"Save %s modification failed."), name) + u"\n" +
                          SystemText(saved.error ? HRESULT_FROM_WIN32(saved.error) : E_FAIL);
    if (changesKept)
      text += u"\n" + Text(u"SaveKept", u"The drive stays mapped with every modification: unmap it again once the cause is mended.");
    else if (!saved.keptForLater.empty())
      text += u"\n" + Format(Text(u"SaveKeptForLater", u"The modifications are kept in %s: the next start offers to put them in place."),
                             ui::ReadableText(saved.keptForLater));
    else if (SessionEndCounter.load() != 0)
      text += u"\n" + Text(u"SaveLost", u"The modifications could not be kept either: they are lost.");
    ShowBox(text, u"Jextor Driver", MB_OK | MB_ICONERROR);
  } else if (!saved.keptAs.empty()) {
    ShowBox(format_two(Text(u"SavedAsFmt", u"The modification of %s was saved as %s: the archive itself could not be replaced."),
                       ui::ReadableText(path), ui::ReadableText(saved.keptAs)),
            u"Jextor Driver", MB_OK | MB_ICONWARNING);
  }
}

int MountManager::RemoveAllSources(NQVCore::IQVCoreInterface* key) {
  std::vector<IUnknown*> sources;
  {
    std::lock_guard g(lock_);
    auto it = drives_.find(key);
    if (it == drives_.end()) return 1;
    for (auto& s : it->second.sources) sources.push_back(s.source.get());
  }
  bool kept = false, failed = false;
  for (IUnknown* s : sources) {
    int kind = RemoveSourceKind(s, key);
    if (kind == kSourceKept || kind == kSourceKeptRefused) kept = true;
    if (kind == kSourceFailed || kind == kSourceKeptRefused) failed = true;
  }
  if (kept && failed) return 4;
  if (failed) return 3;
  return kept ? 2 : 1;
}

int MountManager::UnmountDrive(NQVCore::IQVCoreInterface* key) {
  int result = unmount_drive(key);
  // Gone or not, its sources may have changed: every list shows the table as it is now.
  RefreshViews();
  return result;
}

int MountManager::unmount_drive(NQVCore::IQVCoreInterface* key) {
  BusyScope busy(UnmountBusyCounter);
  WCHAR letter = 0;
  {
    std::lock_guard g(lock_);
    auto it = drives_.find(key);
    if (it == drives_.end()) return 1;
    letter = it->second.driveLetter;
  }
  // A source kept (also one whose changes a refused removal kept) keeps the drive.
  const int removed = RemoveAllSources(key);
  if (removed == 2 || removed == 4) return 1;
  {
    // The end of the session took the drive away while its save ran: nothing is left to unmap.
    std::lock_guard g(lock_);
    if (drives_.find(key) == drives_.end()) return 0;
  }
  int media = UnmountMedia(key, false);
  // A progress window of work that is just ending (its last report still on its way) refuses
  // only once it has had a moment to end.
  for (int wait = 0; media == 3 && wait < 40; ++wait) {
    ui::WaitServing([] { Sleep(50); });
    media = UnmountMedia(key, false);
  }
  switch (media) {
    case 3:
      ShowBox(Format(Text(u"FmtNU", u"%C: cannot be unmapped!"), std::u16string(1, letter)), u"", MB_OK | MB_ICONERROR);
      return 1;
    case 2: destroy_drive(key); return 0;
    default: {
      std::u16string q = Format(Text(u"UnmntFailedMsg",
                                     u"Files or disk maybe occupied by other process,please close it first.\n Would you like to unmap %C: forcibly?"),
                                std::u16string(1, letter));
      if (ShowBox(q, Text(u"Prmpt", u"Prompt"), MB_YESNO) == IDYES && UnmountMedia(key, true) == 2) {
        destroy_drive(key);
        return 0;
      }
      return 1;
    }
  }
}

int MountManager::UnmountLetter(WCHAR letter) {
  NQVCore::IQVCoreInterface* key = FindDrive(letter);
  return key ? UnmountDrive(key) : 1;
}

int MountManager::RemoveSourceAtFolder(WCHAR letter, const std::u16string& folder) {
  // Every folder mount of a host drive is a drive of its own: the folder names which.
  IUnknown* found = nullptr;
  NQVCore::IQVCoreInterface* key = FindFolderSource(letter, folder, &found);
  if (!key || !found || RemoveSource(found, key) != 0) return 1;
  RefreshViews();
  return 0;
}

int MountManager::RemoveFirstSource(WCHAR letter) {
  NQVCore::IQVCoreInterface* key = FindDrive(letter);
  IUnknown* first = nullptr;
  {
    std::lock_guard g(lock_);
    auto it = drives_.find(key);
    if (!key || it == drives_.end() || it->second.sources.empty()) return 0;
    first = it->second.sources.front().source.get();
  }
  if (RemoveSource(first, key) != 0) return 0;
  RefreshViews();
  return 1;
}

int MountManager::UnmountAll(bool forced) {
  std::vector<NQVCore::IQVCoreInterface*> keys;
  {
    std::lock_guard g(lock_);
    for (auto& [k, d] : drives_) keys.push_back(k);
  }
  for (auto* k : keys) {
    if (forced) {
      if (UnmountMedia(k, true) != 2) {
        ComPtr<NQVCore::IQVCoreInterface> ci;
        {
          std::lock_guard g(lock_);
          auto it = drives_.find(k);
          if (it != drives_.end()) ci = it->second.coreInterface;
        }
        if (ci) ci->UnmountMedia(1);
      }
      destroy_drive(k);
    } else if (UnmountDrive(k) != 0 && ExitingCounter.load() != 0) {
      break;
    }
  }
  RefreshViews();
  return DriveCount() == 0 ? 1 : 0;
}

// ---- The end of the session ----------------------------------------------------------------------

int MountManager::EndSession() {
  if (SessionEndCounter.load() != 0) return 0;
  BusyScope ending(SessionEndCounter);
  SessionEnded = true;
  // The drives come back at the next start only where the person chose that for every exit.
  if (CIniSettings().ReadInt(2, kHowToNonUnmount) == 0) SaveMountSet();
  std::vector<NQVCore::IQVCoreInterface*> keys;
  {
    std::lock_guard g(lock_);
    for (auto& [k, d] : drives_) keys.push_back(k);
  }
  for (auto* k : keys) {
    // A save under way (an unmount's) finishes first: cancelled, its changes would be lost.
    const std::set<IUnknown*> saved = finish_running_saves(k);
    // The medium goes first: nothing writes to the drive while its changes are saved, and no
    // open file can refuse the removal.
    if (UnmountMedia(k, true) != 2) {
      ComPtr<NQVCore::IQVCoreInterface> ci;
      {
        std::lock_guard g(lock_);
        auto it = drives_.find(k);
        if (it != drives_.end()) ci = it->second.coreInterface;
      }
      if (ci) ci->UnmountMedia(1);
    }
    save_sources(k, saved);
    destroy_drive(k);
  }
  RefreshViews();
  return DriveCount() == 0 ? 1 : 0;
}

void MountManager::OfferKeptSaves() {
  for (const jxkept::KeptSave& save : jxkept::ListKept()) {
    const std::u16string archive = ui::ReadableText(save.archive);
    std::u16string why = save.why;
    if (!why.empty() && why.back() != u'.') why += u'.';  // jxmount keeps the reason without its stop
    std::u16string text = Format(Text(u"KeptOfferFmt", u"The modifications of %s could not be saved"), archive) + u" (" +
                          save.when + u"): " + why + u"\n" +
                          Text(u"KeptOfferAsk", u"They were kept. Put them in place now?\nYes: replace the archive with them. "
                                                u"No: discard them. Cancel: keep them for a later start.");
    const int answer = ShowBox(text, u"Jextor Driver", MB_YESNOCANCEL | MB_ICONQUESTION);
    if (answer == IDNO) {
      jxkept::Discard(save);
    } else if (answer == IDYES) {
      std::u16string beside;
      DWORD error = 0;
      // Said after the move, which takes the record: beside an archive that changed since, or
      // one that could not be replaced (mapped, read-only).
      const bool changedSince = !jxkept::ArchiveUnchanged(save);
      // A drive that shows the archive already reads the old one: the changes go beside it.
      if (!jxkept::PutInPlace(save, !HasSource(save.archive), &beside, &error)) {
        ShowBox(Format(Text(u"KeptPlaceFailedFmt", u"The modifications of %s could not be put in place."), archive) + u"\n" +
                    SystemText(HRESULT_FROM_WIN32(error)) + u"\n" +
                    Text(u"KeptStay", u"They stay kept for a later start."),
                u"Jextor Driver", MB_OK | MB_ICONERROR);
      } else if (!beside.empty()) {
        ShowBox(changedSince ? format_two(Text(u"KeptBesideFmt", u"%s changed since its modifications were kept: they were saved beside it as %s."),
                                          archive, ui::ReadableText(beside))
                             : format_two(Text(u"KeptBesideHeldFmt", u"%s could not be replaced: its modifications were saved beside it as %s."),
                                          archive, ui::ReadableText(beside)),
                u"Jextor Driver", MB_OK | MB_ICONWARNING);
      }
    } else if (dynamic_cast<ConsolePrompter*>(&Prompter())) {
      std::fprintf(stderr, "JextorDriver: nobody to ask: the modifications of %s stay kept in %s for a later start\n",
                   Utf16ToUtf8(archive).c_str(), Utf16ToUtf8(ui::ReadableText(save.kept)).c_str());
      std::fflush(stderr);
    }
  }
}

std::set<IUnknown*> MountManager::finish_running_saves(NQVCore::IQVCoreInterface* key) {
  std::map<IUnknown*, std::u16string> busy;
  CQVCoreCallback* cb = nullptr;
  {
    std::lock_guard g(lock_);
    auto it = drives_.find(key);
    if (it == drives_.end()) return {};
    for (auto& s : it->second.sources)
      if (s.busy) busy[s.source.get()] = s.path;
    cb = it->second.callback;
    if (cb) cb->AddRef();
  }
  ComPtr<CQVCoreCallback> hold = ComPtr<CQVCoreCallback>::Attach(cb);
  return cb ? cb->FinishRunningWritebacks(busy) : std::set<IUnknown*>();
}

void MountManager::save_sources(NQVCore::IQVCoreInterface* key, const std::set<IUnknown*>& saved) {
  std::vector<std::pair<ComPtr<IUnknown>, std::u16string>> sources;
  CQVCoreCallback* cb = nullptr;
  {
    std::lock_guard g(lock_);
    auto it = drives_.find(key);
    if (it == drives_.end()) return;
    // A source whose own save just finished is not saved twice.
    for (auto& s : it->second.sources)
      if (!saved.count(s.source.get())) sources.emplace_back(s.source, s.path);
    cb = it->second.callback;
    if (cb) cb->AddRef();
  }
  ComPtr<CQVCoreCallback> hold = ComPtr<CQVCoreCallback>::Attach(cb);
  if (!cb) return;
  for (auto& [object, path] : sources) {
    if (!object) continue;
    // The module's own question, answered by the session's end: save what changed.
    ComPtr<NQVModule::IQVModuleNotify> notify;
    if (object->QueryInterface(NQVModule::IID_IQVModuleNotify, notify.put_void()) == S_OK && notify) notify->QueryClose();
    ComPtr<NQVModule::IQVModuleQuzWriteback> wb;
    if (object->QueryInterface(NQVModule::IID_IQVModuleQuzWriteback, wb.put_void()) != S_OK || !wb) continue;
    cb->HandOverWriteback(object.get());
    // No drive is left to hold the changes of a save that fails: they are kept for the next start.
    cb->KeepWhenSaveFails(object.get(), path);
    if (wb->StartWriteback() != S_OK) {
      cb->TakeBackWriteback(object.get());  // nothing changed
      continue;
    }
    // A plain wait: the display may be gone, and nothing of the save needs a window.
    report_save(path, cb->WaitWriteback(object.get(), false), false);
  }
}

}  // namespace calvoro
