// The shared lists other processes read (mount points, mounted QVT files), the history of
// unmounted sources and the saved mount set.
//
// A shared list is a named mapping this process alone writes (the load gate makes it the only
// mount plug-in): a u32 count, then fixed slots of a UTF-16 text of at most 259 characters and
// its NUL. Its lock is a named mutex, so a holder that dies frees it; whoever takes an abandoned
// lock repairs the list (count clamped, slots behind it zeroed, every text NUL-terminated).
#include "callback.h"

#include <ui/ui.h>

#include <cstring>

namespace calvoro {

namespace {

// Keeps two named shared-memory lists, the history of unmounted sources and the saved mount set on
// disk. SharedList owns one mapping and its named mutex; list_add and list_remove edit it only
// inside With, so every change happens under the lock and after any repair. History entries load
// lazily from History.dat on first use, change under their own mutex, and are written back only by
// DestroyHistory. Registered views are called after each change. WriteMountSet and LoadMountSet
// store drives as fixed-size records XORed with a key, and RemountSavedSet queues them again,
// sharing one RemountBatch that reports what could not come back.
constexpr size_t kText = 260;

class SharedList {
 public:
  // size is the mapping's byte size, slot the bytes per entry, textAt the text's offset inside a
  // slot, and max the slot count; size must cover 4 + max * slot bytes.
  SharedList(const WCHAR* mapName, const WCHAR* lockName, DWORD size, size_t slot, size_t textAt, uint32_t max)
      : mapName_(mapName), lockName_(lockName), size_(size), slot_(slot), textAt_(textAt), max_(max) {}

  // Only the mutex is made here; the mapping waits until the first With, so opening at load costs
  // one named object per list.
  void Open() {
    if (!lock_) lock_ = CreateMutexW(nullptr, FALSE, lockName_);
  }
  // After Close, a later With makes a new mutex and mapping, and ensure_view clears that mapping
  // again.
  void Close() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    if (lock_) CloseHandle(lock_);
    view_ = nullptr;
    mapping_ = lock_ = nullptr;
  }
  // Runs fn on the list under its lock; false when the list cannot be had.
  bool With(const std::function<void(uint8_t*)>& fn) {
    Open();
    if (!lock_ || !ensure_view()) return false;
    // WAIT_ABANDONED still gives ownership, so the list is used after repair; any other result
    // leaves the list untouched.
    DWORD w = WaitForSingleObject(lock_, INFINITE);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return false;
    if (w == WAIT_ABANDONED) repair();
    fn(view_);
    ReleaseMutex(lock_);
    return true;
  }
  // memcpy reads the count without assuming the view is aligned for a u32.
  uint32_t count(uint8_t* v) const {
    uint32_t c;
    std::memcpy(&c, v, 4);
    return c;
  }
  void set_count(uint8_t* v, uint32_t c) const { std::memcpy(v, &c, 4); }
  uint8_t* slot(uint8_t* v, uint32_t i) const { return v + 4 + i * slot_; }
  // Copies 260 units (520 bytes) from the slot and forces the last to NUL, so a text whose
  // terminator another process overwrote still ends inside the slot.
  std::u16string text(uint8_t* v, uint32_t i) const {
    WCHAR t[kText];
    std::memcpy(t, slot(v, i) + textAt_, sizeof t);
    t[kText - 1] = 0;
    return t;
  }
  // Texts over 259 units are cut; fits keeps such texts from reaching here through list_add.
  void set_text(uint8_t* v, uint32_t i, const std::u16string& s) const {
    WCHAR t[kText] = {};
    std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), kText - 1)), t);
    std::memcpy(slot(v, i) + textAt_, t, sizeof t);
  }
  uint32_t max() const { return max_; }
  size_t slotSize() const { return slot_; }

 private:
  bool ensure_view() {
    if (view_) return true;
    // Pagefile-backed mapping by name, so other processes opening the same name see these bytes.
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size_, mapName_);
    if (!mapping_) return false;
    view_ = static_cast<uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, size_));
    if (!view_) {
      CloseHandle(mapping_);
      mapping_ = nullptr;
      return false;
    }
    // A mapping left by an earlier session (kept by a reader) is cleared once: its entries
    // name mounts that are gone.
    DWORD w = WaitForSingleObject(lock_, INFINITE);
    // Zeroing under the list's lock means a reader never sees half-cleared entries; the count
    // becomes 0 with the rest.
    std::memset(view_, 0, size_);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) ReleaseMutex(lock_);
    return true;
  }
  void repair() {
    uint32_t c = std::min(count(view_), max_);
    set_count(view_, c);
    // Slots at or past the clamped count are wiped; kept slots only get their final unit zeroed,
    // at textAt + 518 bytes.
    for (uint32_t i = 0; i < max_; ++i) {
      if (i >= c) std::memset(slot(view_, i), 0, slot_);
      else std::memset(slot(view_, i) + textAt_ + (kText - 1) * 2, 0, 2);
    }
  }

  const WCHAR* mapName_;
  const WCHAR* lockName_;
  DWORD size_;
  size_t slot_, textAt_;
  uint32_t max_;
  HANDLE lock_ = nullptr;
  HANDLE mapping_ = nullptr;
  uint8_t* view_ = nullptr;
};

SharedList& mount_points() {
  // 4 + 200 * 520 = 104004 bytes, which fits inside the 0x20000-byte mapping; each slot is a bare
  // 520-byte text.
  static SharedList* l = new SharedList(u"{2BBED632-A496-44b6-B4D3-000000000000}_JextorFileMap",
                                        u"{71B6C20B-A15D-4da4-93B8-000000000000}_JextorEvent", 0x20000, 520, 0, 200);
  return *l;
}

SharedList& qvt_names() {
  // 4 + 16 * 524 = 8388 bytes exactly; each slot is a 4-byte letter, then the 520-byte text.
  static SharedList* l = new SharedList(u"{5D22F38B-F2D4-42a1-956B-64B51C085FAA}__QVT_NAME",
                                        u"{5D22F38B-F2D4-42a1-956B-64B51C085FAA}__QVT_EVENT", 8388, 524, 4, 16);
  return *l;
}

std::u16string mount_point_text(WCHAR letter, const std::u16string& folder) {
  // A drive letter gives "E:" + folder, e.g. 'E' and "\\dir" give "E:\\dir"; a backslash letter
  // gives "\\" + folder.
  return letter == u'\\' ? u"\\" + folder : std::u16string{letter, u':'} + folder;
}

// A path longer than a slot names another file once cut: it is left out, with a message.
bool fits(const std::u16string& text) {
  // 259 units is the longest text with room for its NUL in a 260-unit slot.
  if (text.size() < kText) return true;
  ShowBox(Format(u"%s is too long to be listed.", text), u"Jextor Driver", MB_OK | MB_ICONWARNING);
  return false;
}

int list_add(SharedList& l, const std::u16string& text, uint32_t letter) {
  if (!fits(text)) return 0;
  int added = 0;
  l.With([&](uint8_t* v) {
    uint32_t c = l.count(v);
    // A full list or a text already present leaves the list unchanged and returns 0.
    if (c >= l.max()) return;
    for (uint32_t i = 0; i < c; ++i)
      if (l.text(v, i) == text) return;
    // The new slot is filled before the count grows, so a reader under the lock never counts a
    // slot that is half written.
    std::memset(l.slot(v, c), 0, l.slotSize());
    // Slot size 524 marks the QVT-name list, the only one whose slots begin with the letter;
    // mount-point slots get none.
    if (l.slotSize() == 524) std::memcpy(l.slot(v, c), &letter, 4);
    l.set_text(v, c, text);
    l.set_count(v, c + 1);
    added = 1;
  });
  return added;
}

int list_remove(SharedList& l, const std::u16string& text) {
  int removed = 0;
  l.With([&](uint8_t* v) {
    uint32_t c = l.count(v);
    for (uint32_t i = 0; i < c; ++i) {
      if (l.text(v, i) != text) continue;
      // The last entry moves into the freed slot, so order is not kept; only the first matching
      // text goes.
      if (i != c - 1) std::memcpy(l.slot(v, i), l.slot(v, c - 1), l.slotSize());
      std::memset(l.slot(v, c - 1), 0, l.slotSize());
      l.set_count(v, c - 1);
      removed = 1;
      return;
    }
  });
  return removed;
}

}  // namespace

void OpenSharedLists() {
  mount_points().Open();
  qvt_names().Open();
}

void CloseSharedLists() {
  mount_points().Close();
  qvt_names().Close();
}

int MountPointListAdd(WCHAR letter, const std::u16string& folder) {
  return list_add(mount_points(), mount_point_text(letter, folder), 0);
}
int MountPointListRemove(WCHAR letter, const std::u16string& folder) {
  return list_remove(mount_points(), mount_point_text(letter, folder));
}
int QvtNameListAdd(WCHAR letter, const std::u16string& path) { return list_add(qvt_names(), path, letter); }
int QvtNameListRemove(const std::u16string& path) { return list_remove(qvt_names(), path); }

// ---- History -----------------------------------------------------------------------------------

namespace {

struct History {
  std::mutex lock;
  std::vector<std::u16string> entries;
};
std::mutex g_historyLock;
History* g_history = nullptr;

std::u16string settings_file(const WCHAR* name) {
  WCHAR folder[MAX_PATH];
  GetSettingsFolder(folder);
  return std::u16string(folder) + name;
}

// The whole file, read within its size; false when it cannot be read.
bool read_file(const std::u16string& path, std::vector<uint8_t>* data, DWORD share) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  // Files of 64 MiB or more are refused, so the size always fits the DWORD passed to ReadFile.
  bool ok = GetFileSizeEx(f, &size) && size.QuadPart >= 0 && size.QuadPart < (64ll << 20);
  if (ok) {
    data->resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    ok = data->empty() || (ReadFile(f, data->data(), static_cast<DWORD>(data->size()), &got, nullptr) && got == data->size());
  }
  CloseHandle(f);
  return ok;
}

bool write_file(const std::u16string& path, const std::vector<uint8_t>& data) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  bool ok = data.empty() || (WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &put, nullptr) && put == data.size());
  CloseHandle(f);
  return ok;
}

History& history() {
  std::lock_guard g(g_historyLock);
  if (!g_history) {
    g_history = new History;
    std::vector<uint8_t> data;
    // Share mode 0 opens History.dat only while no other handle has it open.
    if (read_file(settings_file(u"History.dat"), &data, 0)) {
      size_t units = data.size() / 2;
      std::u16string cur;
      for (size_t i = 0; i < units; ++i) {
        // Entries are little-endian UTF-16 units, each ended by a NUL; an odd trailing byte is
        // ignored.
        WCHAR c = static_cast<WCHAR>(data[2 * i] | (data[2 * i + 1] << 8));
        if (c) {
          cur += c;
          continue;
        }
        // An empty entry, e.g. a double NUL, ends the load; text after the last NUL is dropped.
        if (cur.empty()) break;
        g_history->entries.push_back(cur);
        cur.clear();
      }
    }
  }
  return *g_history;
}

struct HistoryViews {
  std::mutex lock;
  int next = 1;
  // Ids count up from 1 and are never reused, so unregistering a stale id is harmless.
  std::map<int, std::function<void()>> changed;
};
HistoryViews& history_views() {
  static HistoryViews* v = new HistoryViews;
  return *v;
}

// Called with no history lock held: a view may read the entries at once.
void history_changed() {
  // Callbacks are copied and run outside the views' lock, so one may register or unregister a view
  // without deadlock.
  std::vector<std::function<void()>> calls;
  {
    HistoryViews& v = history_views();
    std::lock_guard g(v.lock);
    for (auto& [id, fn] : v.changed) calls.push_back(fn);
  }
  for (auto& fn : calls) fn();
}

}  // namespace

int HistoryRegisterView(std::function<void()> changed) {
  HistoryViews& v = history_views();
  std::lock_guard g(v.lock);
  int id = v.next++;
  v.changed[id] = std::move(changed);
  return id;
}

void HistoryUnregisterView(int id) {
  HistoryViews& v = history_views();
  std::lock_guard g(v.lock);
  v.changed.erase(id);
}

void HistoryAdd(const std::u16string& path) {
  History& h = history();
  {
    std::lock_guard g(h.lock);
    // The list is capped at 21: with 21 entries one is dropped before the insert; with 20 none is,
    // making 21.
    auto it = std::find_if(h.entries.begin(), h.entries.end(), [&](const std::u16string& e) { return e == path; });
    if (it != h.entries.end()) h.entries.erase(it);
    else if (h.entries.size() > 20) h.entries.pop_back();
    h.entries.insert(h.entries.begin(), path);
  }
  history_changed();
}

std::vector<std::u16string> HistoryEntries() {
  History& h = history();
  std::lock_guard g(h.lock);
  return h.entries;
}

void HistoryRemoveAt(size_t index) {
  History& h = history();
  {
    std::lock_guard g(h.lock);
    // An index past the end changes nothing and calls no view.
    if (index >= h.entries.size()) return;
    h.entries.erase(h.entries.begin() + static_cast<std::ptrdiff_t>(index));
  }
  history_changed();
}

void HistoryClear() {
  History& h = history();
  {
    std::lock_guard g(h.lock);
    h.entries.clear();
  }
  history_changed();
}

void DestroyHistory() {
  History* h;
  {
    std::lock_guard g(g_historyLock);
    // The pointer is detached under the lock, so a later history() call starts a new load from the
    // file written here.
    h = g_history;
    g_history = nullptr;
  }
  if (!h) return;
  std::vector<uint8_t> data;
  // Written in the encoding history() reads: UTF-16LE units, a NUL after each entry.
  for (auto& e : h->entries) {
    for (WCHAR c : e) {
      data.push_back(static_cast<uint8_t>(c & 0xFF));
      data.push_back(static_cast<uint8_t>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
  }
  write_file(settings_file(u"History.dat"), data);
  delete h;
}

// ---- Saved mount set -------------------------------------------------------------------------------

namespace {
// Written twice as the file header; LoadMountSet takes the key from the second copy and requires
// the first to match.
constexpr uint32_t kScramble = 0x4A584D53;
// A record is a 28-byte head, 1040 bytes per source (two 520-byte texts) and 4 trailing zero
// bytes.
constexpr size_t kRecordHead = 28, kSourceBytes = 1040;

void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); }
uint32_t get32(const std::vector<uint8_t>& in, size_t at) {
  uint32_t v;
  std::memcpy(&v, &in[at], 4);
  return v;
}
void put_text(std::vector<uint8_t>& out, size_t at, const std::u16string& s) {
  // Units past 259 are dropped; the caller's zeroed buffer supplies the NUL.
  for (size_t i = 0; i < s.size() && i < kText - 1; ++i) {
    out[at + 2 * i] = static_cast<uint8_t>(s[i] & 0xFF);
    out[at + 2 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
  }
}
std::u16string get_text(const std::vector<uint8_t>& in, size_t at) {
  std::u16string s;
  // Stops at the first NUL or after 259 units, the same bound put_text writes.
  for (size_t i = 0; i < kText - 1; ++i) {
    WCHAR c = static_cast<WCHAR>(in[at + 2 * i] | (in[at + 2 * i + 1] << 8));
    if (!c) break;
    s += c;
  }
  return s;
}
}  // namespace

int WriteMountSet(const std::vector<SavedDrive>& drives) {
  std::vector<uint8_t> out(8);
  put32(out, 0, kScramble);
  put32(out, 4, kScramble);
  int written = 0;
  for (const SavedDrive& d : drives) {
    std::vector<std::pair<std::u16string, std::u16string>> sources;
    for (auto& s : d.sources)
      if (fits(s.first) && fits(s.second)) sources.push_back(s);
    // A drive none of whose sources fits is not saved: with no source its record would read as a blank disk.
    if (sources.empty() && !d.sources.empty()) continue;
    size_t at = out.size();
    size_t n = sources.size();
    // Zero-filled, e.g. two sources give 28 + 2 * 1040 + 4 = 2112 bytes.
    out.resize(at + kRecordHead + n * kSourceBytes + 4, 0);
    put32(out, at + 0, static_cast<uint32_t>(d.folderMount));
    // Letter in the low 16 bits and source count in the high 16, so a record holds at most 65535
    // sources when read back.
    uint32_t letterAndCount = static_cast<uint32_t>(d.letter) | (static_cast<uint32_t>(n) << 16);
    put32(out, at + 4, letterAndCount);
    put32(out, at + 8, static_cast<uint32_t>(d.blankSize));
    put32(out, at + 12, static_cast<uint32_t>(d.blankSize >> 32));
    put32(out, at + 16, static_cast<uint32_t>(d.readOnly));
    put32(out, at + 20, static_cast<uint32_t>(d.formatCode));
    // A drive with no sources at all is kept with n = 0, a 32-byte record.
    put32(out, at + 24, static_cast<uint32_t>(d.partition));
    for (size_t i = 0; i < n; ++i) {
      put_text(out, at + kRecordHead + i * kSourceBytes, sources[i].first);
      put_text(out, at + kRecordHead + i * kSourceBytes + 520, sources[i].second);
    }
    // Only this record is XORed, starting at its own offset; the 8-byte header stays plain, and
    // records are multiples of 4 bytes, so the words line up.
    for (size_t k = at; k + 4 <= out.size(); k += 4) put32(out, k, get32(out, k) ^ kScramble);
    ++written;
  }
  // A new file each time: a longer set written before must not leave records behind.
  if (!write_file(settings_file(u"UnmountedInfo.dat"), out)) return 0;
  return written;
}

void DeleteMountSet() { DeleteFileW(settings_file(u"UnmountedInfo.dat").c_str()); }

int LoadMountSet(std::vector<SavedDrive>* list) {
  std::u16string path = settings_file(u"UnmountedInfo.dat");
  std::vector<uint8_t> data;
  // No file means no set and no message.
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
  bool read = read_file(path, &data, FILE_SHARE_READ);
  // The file is deleted whether or not it was read, so a damaged set is reported once, not at
  // every start.
  DeleteFileW(path.c_str());
  // A set that cannot be read whole is said: the drives would otherwise stay away without a word.
  auto damaged = [&](int count) {
    ShowBox(Format(Text(u"BadMountSet", u"The drives kept at the last exit could not be read: %s is damaged."),
                   ui::NativePathText(path)),
            Text(u"QVTitle", u"Jextor Driver"), MB_OK | MB_ICONWARNING);
    return count;
  };
  // Only a header, as WriteMountSet makes for an empty list, is an empty set.
  if (read && data.size() == 8 && get32(data, 0) == get32(data, 4)) return 0;  // an empty set
  // Anything else up to 32 bytes cannot hold the header and one 32-byte record.
  if (!read || data.size() <= 32) return damaged(0);
  uint32_t k = get32(data, 4);
  if (get32(data, 0) != k) return damaged(0);
  // Decodes everything after the header with the key, undoing each record's XOR in one pass.
  for (size_t at = 8; at + 4 <= data.size(); at += 4) put32(data, at, get32(data, at) ^ k);
  int count = 0;
  size_t at = 8;
  while (at + kRecordHead + 4 <= data.size()) {
    uint32_t lc = get32(data, at + 4);
    size_t n = lc >> 16;
    size_t length = kRecordHead + n * kSourceBytes + 4;
    // A record whose stated source count runs past the end stops the loop; the drives read so far
    // are still returned.
    if (at + length > data.size()) break;
    SavedDrive d;
    d.folderMount = static_cast<int32_t>(get32(data, at));
    d.letter = static_cast<WCHAR>(lc & 0xFFFF);
    d.blankSize = get32(data, at + 8) | (static_cast<uint64_t>(get32(data, at + 12)) << 32);
    d.readOnly = static_cast<int32_t>(get32(data, at + 16));
    d.formatCode = static_cast<int32_t>(get32(data, at + 20));
    d.partition = static_cast<int32_t>(get32(data, at + 24));
    for (size_t i = 0; i < n; ++i)
      d.sources.emplace_back(get_text(data, at + kRecordHead + i * kSourceBytes),
                             get_text(data, at + kRecordHead + i * kSourceBytes + 520));
    list->push_back(std::move(d));
    ++count;
    at += length;
  }
  // Leftover bytes mean a cut or damaged file: the message is shown, but the earlier drives are
  // kept.
  return at == data.size() ? count : damaged(count);
}

// One pending completion per saved drive.
RemountBatch::RemountBatch(std::vector<SavedDrive> drives) : drives_(std::move(drives)), outstanding_(drives_.size()) {}

void RemountBatch::RecordDone() {
  {
    std::lock_guard g(lock_);
    // Only the call that brings the count to zero goes on; calls after that return at once.
    if (outstanding_ == 0 || --outstanding_ != 0) return;
  }
  MountManager* m = MountManager::Existing();
  if (!m) return;  // ended before the set was back: its file was read, the drives go with the program
  std::vector<SavedDrive> kept;
  std::u16string names;
  for (const SavedDrive& d : drives_) {
    SavedDrive left = d;
    // Sources with an empty path, or already held by the manager, count as back; blank drives with
    // no source are never kept.
    std::erase_if(left.sources, [&](const auto& s) { return s.first.empty() || m->HasSource(s.first); });
    if (left.sources.empty()) continue;
    for (auto& s : left.sources) names += u"\n" + ui::NativePathText(s.first);
    kept.push_back(std::move(left));
  }
  if (kept.empty()) return;
  // What is left is handed to the manager and named in one message.
  m->KeepSavedRecords(kept);
  ShowBox(Text(u"RemountKept", u"These files could not be mapped again; they are kept for the next start:") + names,
          u"Jextor Driver", MB_OK | MB_ICONWARNING);
}

int RemountSavedSet(const std::vector<SavedDrive>& drives) {
  MountManager& m = MountManager::Instance();
  // One batch is shared by every drive's callback, so the report comes once, after the last drive
  // finishes.
  auto batch = std::make_shared<RemountBatch>(drives);
  for (const SavedDrive& d : drives) {
    CallbackParams p;
    p.folderMount = d.folderMount;
    p.blankSize = d.blankSize;
    p.noWriteBack = d.readOnly;
    p.formatCode = d.formatCode;
    p.partition = d.partition;
    std::vector<std::u16string> files, inDrive;
    for (auto& s : d.sources) {
      files.push_back(s.first);
      inDrive.push_back(s.second);
    }
    CQVCoreCallback* cb = NewCoreCallback(p);
    cb->setBatch(batch);
    // A folder mount goes back on its folder: the first source's place on the host drive.
    std::u16string folder = d.folderMount && !inDrive.empty() ? inDrive.front() : std::u16string();
    // A drive without sources is queued as a blank drive, with an empty folder and one empty file
    // name.
    if (files.empty()) m.worker().QueueNewDrive(u"", cb, {u""}, d.letter, true);
    else m.worker().QueueNewDrive(folder, cb, files, d.letter, false, inDrive);
  }
  // Always 1: it returns once the drives are queued, before any mount finishes.
  return 1;
}

}  // namespace calvoro
