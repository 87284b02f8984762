// A FAT12/16/32 volume read and written in place over a raw device file: long names in UTF-16
// with short names made as the field makes them (a "~N" tail only where the name does not fit or
// is taken), the lower-case flags of short names honoured, DOS dates and times in UTC, the free
// count kept (FSInfo on FAT32) and ENOSPC when full. One caller at a time (the FUSE loop runs
// single-threaded); errors are negative errno values.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace fatfs {

struct Node {
  std::string name;  // UTF-8 long name (or the short name shown as it reads)
  uint8_t shortName[11] = {};
  uint8_t attr = 0;
  uint8_t lowerCase = 0;  // NT reserved byte: 0x08 base, 0x10 extension in lower case
  uint32_t first = 0;     // first cluster, 0 when none
  uint32_t size = 0;
  uint8_t createTenths = 0;
  uint16_t createTime = 0, createDate = 0, accessDate = 0, writeTime = 0, writeDate = 0;
  Node* parent = nullptr;
  // Slots in the parent directory: the first (long-name slots first) and the short entry.
  uint32_t slotFirst = 0, slotShort = 0;
  // Directories: their entries, once read; their raw slots as on disk.
  bool loaded = false;
  std::vector<std::unique_ptr<Node>> children;
  std::unordered_map<std::string, Node*> byKey;  // by folded name
  std::vector<uint8_t> raw;
  // The cluster chain, once read.
  bool chainRead = false;
  std::vector<uint32_t> chain;
  int openCount = 0;
  bool removed = false;  // unlinked while open: its clusters go when it is closed
  bool isDir() const { return attr & 0x10; }
};

class Volume {
 public:
  // Opens the volume in the raw file; an error text when it is no FAT volume or cannot be read.
  std::string Open(const std::string& path, bool readOnly);
  ~Volume();

  int Lookup(const std::string& path, Node** out);
  void Stat(const Node* n, struct stat* st) const;
  int ReadDir(Node* dir);
  int Read(Node* n, char* buf, size_t size, uint64_t offset, size_t* got);
  int Write(Node* n, const char* buf, size_t size, uint64_t offset, size_t* done);
  int Truncate(Node* n, uint64_t size);
  int Create(const std::string& path, bool dir, Node** out);
  int Remove(const std::string& path, bool dir);
  int Rename(const std::string& from, const std::string& to, bool noReplace);
  int SetTimes(Node* n, const timespec* access, const timespec* modify);
  int SetReadOnly(Node* n, bool readOnly);
  void Close(Node* n);
  int Flush();
  uint64_t ClusterBytes() const { return clusterBytes_; }
  uint32_t Clusters() const { return clusters_; }
  uint32_t FreeClusters() const { return free_; }
  bool readOnly() const { return readOnly_; }

  uid_t uid = 0;
  gid_t gid = 0;
  mode_t umask = 022;

 private:
  uint32_t Entry(uint32_t c) const;
  void SetEntry(uint32_t c, uint32_t v);
  bool IsEnd(uint32_t v) const { return v >= endMark_; }
  int ReadChain(Node* n);
  int Allocate(Node* n, uint32_t count);
  void FreeFrom(Node* n, size_t keep);
  void FreeChain(uint32_t first);
  uint64_t ClusterOffset(uint32_t c) const { return dataStart_ + uint64_t(c - 2) * clusterBytes_; }
  int IoRun(Node* n, char* buf, size_t size, uint64_t offset, bool write);
  int ZeroRange(Node* n, uint64_t from, uint64_t to);
  uint64_t SlotOffset(Node* dir, uint32_t slot);
  int WriteSlots(Node* dir, uint32_t first, uint32_t count);
  int StoreEntry(Node* n);
  int Parent(const std::string& path, Node** dir, std::string* name);
  int AddEntry(Node* dir, const std::string& name, Node* n);
  int DropEntry(Node* n);
  void Attach(Node* dir, std::unique_ptr<Node> n);
  std::unique_ptr<Node> Detach(Node* n);
  int GrowDir(Node* dir);
  bool ShortTaken(Node* dir, const uint8_t* shortName) const;
  int WriteBack(uint64_t offset, const void* data, size_t size);

  int fd_ = -1;
  bool readOnly_ = false;
  int type_ = 0;  // 12, 16 or 32
  uint32_t bytesPerSector_ = 0, clusterBytes_ = 0, fatCount_ = 0, fatBytes_ = 0;
  uint64_t fatStart_ = 0, rootStart_ = 0, dataStart_ = 0;
  uint32_t rootSlots_ = 0;  // FAT12/16: the fixed root directory's slots
  uint32_t clusters_ = 0, free_ = 0, nextFree_ = 2, endMark_ = 0;
  uint32_t infoSector_ = 0;
  std::vector<uint8_t> fat_;
  std::set<uint32_t> dirtyFat_;  // FAT sectors changed since the last flush
  bool infoDirty_ = false;
  Node root_;
  std::vector<std::unique_ptr<Node>> orphans_;  // removed while open
};

// DOS dates and times (UTC) from and to Unix time.
time_t DosTime(uint16_t date, uint16_t time);
void ToDos(time_t t, uint16_t* date, uint16_t* time);

}  // namespace fatfs
