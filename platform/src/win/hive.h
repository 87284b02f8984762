// The registry's store: a tree of keys kept in one text file per hive, and the file helpers it
// shares with the INI functions (whole-file replacement under a folder lock).
//
// Consistency across processes: readers take no lock; every writer holds an exclusive flock on
// the hive's folder for its read-modify-write cycle and replaces the file by rename, so a reader
// always sees one complete version. Each process keeps the parsed tree with the file it was read
// from held open (its inode number cannot be reused then), and re-reads the file whenever the
// path names another inode or the file's size or times changed.
#pragma once

#include <win/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace win::detail {

// ---- File helpers ---------------------------------------------------------------------------

// Exclusive flock on a folder (released by the destructor). error() is 0 when held.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  DWORD error() const { return error_; }

 private:
  int fd_ = -1;
  DWORD error_ = 0;
};

// Replaces (or creates) path with data: a temp file in the same folder, written and synced,
// then renamed over it; an existing file's permissions are kept. Nothing changes on failure.
// When keepFd is given it receives an open descriptor of the new file. Returns 0 or a Win32 error.
DWORD replace_file_atomically(const std::string& path, std::string_view data, int* keepFd = nullptr);

// Reads a whole file; returns 0 or a Win32 error (ERROR_FILE_NOT_FOUND when missing).
DWORD read_whole_file(const std::string& path, std::string* data, int* keepFd = nullptr, struct stat* st = nullptr);

// The folder part of a native path ("." when there is none).
std::string folder_of(const std::string& path);

// ---- Tree --------------------------------------------------------------------------------------

struct RegValue {
  std::u16string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct RegKey {
  std::u16string name;
  uint64_t id = 0;  // unique within the hive for ever: a handle to a deleted key never finds a new one
  std::vector<RegValue> values;                  // creation order
  std::vector<std::unique_ptr<RegKey>> subkeys;  // sorted by CompareNoCase of the names

  RegKey* FindSub(std::u16string_view name) const;
  // Inserts in sorted position; the name must not exist yet.
  RegKey* AddSub(std::u16string name, uint64_t id);
  bool RemoveSub(std::u16string_view name);
  RegValue* FindValue(std::u16string_view name);
  const RegValue* FindValue(std::u16string_view name) const;
};

struct HiveTree {
  RegKey root;
  uint64_t nextId = 2;

  RegKey* Find(const std::vector<std::u16string>& path) const;
  // Creates the missing levels; *created tells whether the last one was new.
  RegKey* Create(const std::vector<std::u16string>& path, bool* created);
};

// Text form of a hive (see hive.cpp); parse_hive returns false for a damaged text.
std::string serialize_hive(const HiveTree& tree);
bool parse_hive(std::string_view text, HiveTree* tree);

// ---- A hive file ---------------------------------------------------------------------------------

class Hive {
 public:
  // makeDefault fills the tree used while the file does not exist.
  Hive(std::string path, std::function<void(HiveTree&)> makeDefault);
  ~Hive();

  // Runs fn on the current tree; returns fn's result, or the error that kept the tree from
  // being read (ERROR_REGISTRY_CORRUPT for a damaged file).
  DWORD Read(const std::function<DWORD(const HiveTree&)>& fn);
  // Runs fn under the hive's lock; when it returns 0 and sets *changed, the file is rewritten.
  // fn must check before it changes anything: a failing fn leaves the tree as it found it.
  DWORD Write(const std::function<DWORD(HiveTree&, bool* changed)>& fn);

  const std::string& path() const { return path_; }

 private:
  DWORD refresh_locked();
  void set_missing_locked();

  std::mutex lock_;
  std::string path_;
  std::function<void(HiveTree&)> makeDefault_;
  enum class State { Unread, Missing, Loaded, Corrupt } state_ = State::Unread;
  HiveTree tree_;
  int fd_ = -1;  // the file the tree was read from
  struct stat st_ {};
};

}  // namespace win::detail

namespace win::detail {
// The machine hive itself, for the service manager (it writes service records as the system,
// after checking the caller's rights on its own handles).
Hive& machine_hive();
}  // namespace win::detail
