// A FAT12/16/32 volume read and written in place over a raw device file: long names in UTF-16
// with short names made as the field makes them (a "~N" tail only where the name does not fit or
// is taken), the lower-case flags of short names honoured, DOS dates and times in local time (by
// the TZ in effect, as the field keeps them), the free count kept (FSInfo on FAT32) and ENOSPC
// when full. One caller at a time (the FUSE loop runs single-threaded); errors are negative errno
// values.
//
// What a crash of the driver may leave: changed directory entries are kept in memory and written
// as whole sectors at Flush, always after the allocation table that their clusters are in, and
// before the table frees what they let go. So an entry never points at clusters the table marks
// free, and a crash loses at most what was not yet flushed. The volume's dirty flag is set at the
// first change and cleared at a clean unmount (Sync and MarkClean).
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
  // Writes the changed table sectors, then the changed directory sectors.
  int Flush();
  // Flush, and the FAT32 free count: at fsync and unmount.
  int Sync();
  // Flush, and what the device file still caches is sent to its server: when a file is closed.
  int Commit();
  // Clears the dirty flag set by this mount (a volume found dirty stays so, for fsck).
  int MarkClean();
  // The volume's dirty flag was set when it was opened (not cleanly unmounted).
  bool foundDirty() const { return foundDirty_; }
  // Clusters that entries claim while the table marks them free, kept from allocation.
  uint32_t ClaimedClusters() const { return claimedCount_; }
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
  void MarkSlots(Node* dir, uint32_t first, uint32_t count);
  int WriteFat();
  int WriteEntries();
  int FlushFreeing();
  void Forget(Node* n);
  int SetDirtyFlag(bool dirty);
  void ClaimOrphanedClusters();
  bool Usable(uint32_t c) const { return Entry(c) == 0 && (claimed_.empty() || !claimed_[c]); }
  int StoreEntry(Node* n);
  int Parent(const std::string& path, Node** dir, std::string* name);
  int AddEntry(Node* dir, const std::string& name, Node* n);
  int DropEntry(Node* n);
  void Attach(Node* dir, std::unique_ptr<Node> n);
  std::unique_ptr<Node> Detach(Node* n);
  int GrowDir(Node* dir);
  bool ShortTaken(Node* dir, const uint8_t* shortName) const;
  int WriteBack(uint64_t offset, const void* data, size_t size);
  // fdatasync of the device file; a refusal of the device as -ENOSPC or -EIO.
  int SyncDevice();
  int PutBytes(uint64_t offset, const void* data, size_t size);

  static constexpr long kFuseMagic = 0x65735546;
  int fd_ = -1;
  bool readOnly_ = false;
  bool unsent_ = false;  // written since the device file was last synced
  int served_ = -1;      // the device file is on a FUSE mount (-1: not yet asked)
  int type_ = 0;  // 12, 16 or 32
  uint32_t bytesPerSector_ = 0, clusterBytes_ = 0, fatCount_ = 0, fatBytes_ = 0;
  uint64_t fatStart_ = 0, rootStart_ = 0, dataStart_ = 0;
  uint32_t rootSlots_ = 0;  // FAT12/16: the fixed root directory's slots
  uint32_t clusters_ = 0, free_ = 0, nextFree_ = 2, endMark_ = 0;
  uint32_t infoSector_ = 0;
  std::vector<uint8_t> fat_;
  std::set<uint32_t> dirtyFat_;  // FAT sectors changed since the last flush
  bool infoDirty_ = false;
  // Directories with changed sectors (indexes into their raw slots, by sector).
  std::unordered_map<Node*, std::set<uint32_t>> dirtyDirs_;
  uint32_t stateOffset_ = 0;  // the boot sector's state byte, 0 when it has none
  uint8_t state_ = 0;
  bool foundDirty_ = false, flagged_ = false;
  std::vector<bool> claimed_;
  uint32_t claimedCount_ = 0;
  Node root_;
  std::vector<std::unique_ptr<Node>> orphans_;  // removed while open
};

// DOS dates and times (local time by the TZ in effect) from and to Unix time.
time_t DosTime(uint16_t date, uint16_t time);
void ToDos(time_t t, uint16_t* date, uint16_t* time);

}  // namespace fatfs
