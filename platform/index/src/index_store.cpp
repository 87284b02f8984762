// Index files: where they live, their header and table, the temporary name and the rename.
#include <archive_index/index.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <utility>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace archive_index {

namespace {

constexpr char kMagic[8] = {'J', 'X', 'I', 'N', 'D', 'E', 'X', 0};
constexpr uint32_t kVersion = 2;
constexpr uint32_t kPartial = 1;  // the table covers the item up to its last entry only

// On disk, little-endian as the machine is.
struct Header {
  char magic[8];
  uint32_t version;
  uint32_t kind;
  uint64_t itemSize;
  uint32_t count;
  uint32_t identitySize;
  uint64_t tableOffset;
  uint32_t tableSize;
  uint32_t checksum;  // CRC-32 of the header (this field 0), the identity and the table
  uint32_t flags;
  uint32_t reserved;
};
// The fields pack with no padding, so tableOffset sits at byte 32, identitySize at 28 and checksum
// at 44. The assert pins that layout, because index files already on disk depend on it.
static_assert(sizeof(Header) == 56);

// An unset variable and an empty one both come back as "".
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Creates each prefix in turn: "/a/b" makes "/a" and then "/a/b". The search starts at 1 so a
// leading '/' never yields an empty prefix. The final stat is needed because EEXIST is also
// returned when a plain file holds the name.
bool MakeFolder(const std::string& path) {
  if (path.empty()) return false;
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string part = at == std::string::npos ? path : path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) break;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loops over short reads and retries on EINTR. End of file before n bytes (pread returns 0) counts
// as failure.
bool ReadExact(int fd, uint64_t offset, void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Loops over short writes and retries on EINTR. A zero-byte write counts as failure so the loop
// cannot spin.
bool WriteExact(int fd, uint64_t offset, const void* buffer, size_t n) {
  auto* p = static_cast<const uint8_t*>(buffer);
  while (n > 0) {
    ssize_t put = pwrite(fd, p, n, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return true;
}

uint64_t Fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  // Xor then multiply for each byte, so the same key always maps to the same 64-bit value and thus
  // the same file name.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The header is taken by value, so zeroing its checksum leaves the caller's copy alone. Blobs
// between the identity and the table are not summed here; each carries its own CRC, checked by
// ReadBlob.
uint32_t Checksum(Header h, const std::string& identity, const std::vector<uint8_t>& table) {
  h.checksum = 0;
  uint32_t crc = Crc32(0, &h, sizeof h);
  crc = Crc32(crc, identity.data(), identity.size());
  return Crc32(crc, table.data(), table.size());
}

// The file name depends on the archive's path and the item only, so the index of a changed
// archive is found, refused as stale and replaced.
std::string FileName(const Identity& id, bool secret) {
  std::string folder = IndexFolder(secret);
  // No usable folder gives an empty name, and callers treat that as "no file".
  if (folder.empty()) return {};
  char name[64];
  if (secret) {
    // Never shared: one per owner.
    static std::atomic<uint32_t> serial{0};
    // The pid plus a per-process counter gives every secret item its own name, which no later
    // process looks up.
    snprintf(name, sizeof name, "/%d-%u.jxi", static_cast<int>(getpid()), serial.fetch_add(1));
  } else {
    // Size and mtime are left out of the key, so a changed archive maps to the same name. Load
    // then refuses that file on the identity text, and the next writer replaces it.
    std::string key = id.archive + '\n' + std::to_string(id.item) + '\n' + std::to_string(static_cast<uint32_t>(id.kind));
    snprintf(name, sizeof name, "/%016llx.jxi", static_cast<unsigned long long>(Fnv(key)));
  }
  return folder + name;
}

// The temporaries of writers that were killed (NAME.jxi.XXXXXX, no longer locked) go. A live
// writer holds its lock from the start; one that lost its file between making and locking it
// makes another (Begin).
void RemoveAbandonedTemporaries(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    const size_t at = name.rfind(".jxi.");
    // Only names ending in ".jxi." plus exactly six characters match, which is the six Xs that
    // mkostemp fills in.
    if (at == std::string::npos || name.size() != at + 5 + 6) continue;
    const int fd = openat(dirfd(d), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held, named;
    // The lock is granted only when no live writer holds one. Comparing the inodes ensures the
    // unlinked name is still the file that was locked.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        fstatat(dirfd(d), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev)
      unlinkat(dirfd(d), name.c_str(), 0);
    // Closing drops the lock taken above.
    close(fd);
  }
  closedir(d);
}

// A new temporary beside the final name, locked for as long as it is written.
int MakeLockedTemporary(const std::string& final, std::string* temp) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp = final + ".XXXXXX";
    // mkostemp rewrites the Xs in place inside the string's buffer.
    const int fd = mkostemp(temp->data(), O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat held, named;
    // If a sweep unlinked the file before the lock was taken, the stat fails or the inodes differ,
    // and a fresh file is made.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && stat(temp->c_str(), &named) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev)
      return fd;
    // Removed as abandoned before it was locked (or locked by such a sweep): another one.
    close(fd);
  }
  // After 16 failed attempts, Begin falls back to an unnamed file.
  return -1;
}

}  // namespace

uint32_t Crc32(uint32_t crc, const void* data, size_t n) {
  auto* p = static_cast<const Bytef*>(data);
  while (n > 0) {
    // zlib takes a uInt length, so the input goes in pieces of at most 2^30 bytes. Chained calls
    // give the CRC of the whole concatenation.
    uInt step = n > 0x40000000 ? 0x40000000u : static_cast<uInt>(n);
    crc = static_cast<uint32_t>(crc32(crc, p, step));
    p += step;
    n -= step;
  }
  return crc;
}

std::string Identity::Text() const {
  // Size and mtime are included here, so Load's exact comparison against the stored text refuses
  // an index written for an earlier state of the archive.
  return "archive=" + archive + "\nsize=" + std::to_string(size) + "\nmtime=" + std::to_string(mtime) +
         "\nitem=" + std::to_string(item) + "\nkind=" + std::to_string(static_cast<uint32_t>(kind)) + "\n";
}

std::string IndexFolder(bool secret) {
  std::string folder;
  if (secret) {
    // Order of choice: secret items go to XDG_RUNTIME_DIR/jextor/index, else
    // /tmp/jextor-UID/index. Plain items go to QUORVEL3_INDEXPATH, else XDG_CACHE_HOME or
    // HOME/.cache, then jextor/index.
    std::string runtime = Env("XDG_RUNTIME_DIR");
    if (runtime.empty()) {
      // The index of a secret archive goes only where nobody else can look or redirect it.
      std::string own = "/tmp/jextor-" + std::to_string(getuid());
      // The mkdir result is ignored; the lstat test decides. The entry must be a real directory
      // (not a link), owned by this user, with no group or other write bit.
      mkdir(own.c_str(), 0700);
      struct stat st;
      if (lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 022))
        return {};
      runtime = own;
    } else {
      runtime += "/jextor";
    }
    folder = runtime + "/index";
  } else {
    folder = Env("QUORVEL3_INDEXPATH");
    if (folder.empty()) {
      std::string cache = Env("XDG_CACHE_HOME");
      if (cache.empty()) {
        std::string home = Env("HOME");
        if (home.empty()) return {};
        cache = home + "/.cache";
      }
      folder = cache + "/jextor/index";
    }
  }
  if (!MakeFolder(folder)) return {};
  return folder;
}

IndexStore::~IndexStore() { Reset(); }

void IndexStore::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // An unfinished temporary is unlinked, so a failed or abandoned write leaves nothing named.
  if (!temp_.empty()) unlink(temp_.c_str());
  // Decoded data of an encrypted item does not outlive its owner.
  if (secret_ && complete_ && !final_.empty()) unlink(final_.c_str());
  temp_.clear();
  final_.clear();
  complete_ = false;
  partial_ = false;
  table_.clear();
  count_ = 0;
  end_ = 0;
}

void IndexStore::Swap(IndexStore& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(complete_, other.complete_);
  std::swap(partial_, other.partial_);
  std::swap(secret_, other.secret_);
  std::swap(final_, other.final_);
  std::swap(temp_, other.temp_);
  std::swap(identity_, other.identity_);
  std::swap(kind_, other.kind_);
  std::swap(end_, other.end_);
  std::swap(table_, other.table_);
  std::swap(count_, other.count_);
}

bool IndexStore::Load(const Identity& id, bool secret, uint64_t itemSize) {
  Reset();
  // Secret indexes are never loaded, even when a file exists.
  if (secret) return false;  // never kept from an earlier owner
  std::string path = FileName(id, false);
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string identity = id.Text();
  Header h;
  struct stat st;
  // The table must end exactly at the file's end and stay under 64 MiB. Only the partial flag may
  // be set, and the reserved field must be zero.
  bool ok = fstat(fd, &st) == 0 && ReadExact(fd, 0, &h, sizeof h) && memcmp(h.magic, kMagic, 8) == 0 &&
            h.version == kVersion && h.kind == static_cast<uint32_t>(id.kind) && h.itemSize == itemSize &&
            h.identitySize == identity.size() && h.tableOffset + h.tableSize == static_cast<uint64_t>(st.st_size) &&
            h.tableSize < (64u << 20) && (h.flags & ~kPartial) == 0 && h.reserved == 0;
  std::string stored;
  std::vector<uint8_t> table;
  if (ok) {
    stored.resize(h.identitySize);
    table.resize(h.tableSize);
    // The identity must match byte for byte, and the checksum is verified last, over the header,
    // identity and table.
    ok = ReadExact(fd, sizeof h, stored.data(), stored.size()) && stored == identity &&
         ReadExact(fd, h.tableOffset, table.data(), table.size()) && Checksum(h, identity, table) == h.checksum;
  }
  if (!ok) {
    close(fd);
    return false;
  }
  // The descriptor stays open so ReadBlob can fetch blobs later.
  fd_ = fd;
  final_ = path;
  identity_ = identity;
  kind_ = id.kind;
  table_ = std::move(table);
  count_ = h.count;
  // A loaded partial table sets partial_, so Append and Finish refuse it; extending it takes a
  // fresh Begin.
  partial_ = (h.flags & kPartial) != 0;
  complete_ = !partial_;
  return true;
}

bool IndexStore::Begin(const Identity& id, bool secret) {
  Reset();
  secret_ = secret;
  identity_ = id.Text();
  kind_ = id.kind;
  final_ = FileName(id, secret);
  if (!final_.empty()) {
    // Temporaries of killed writers are swept from the folder of the final name.
    RemoveAbandonedTemporaries(final_.substr(0, final_.rfind('/')));
    fd_ = MakeLockedTemporary(final_, &temp_);
    if (fd_ >= 0) fchmod(fd_, 0600);
  }
  // Without a named temporary, an unnamed O_TMPFILE file is used instead. final_ is cleared, so
  // Finish skips the rename and the index lasts only while fd_ is open.
  if (fd_ < 0) {
    temp_.clear();
    final_.clear();
    std::string tmp = Env("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    fd_ = ::open(tmp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
  }
  // A zeroed header has no magic, so Load refuses the file until Finish writes the real header.
  Header h{};
  // Blobs begin right after the header and the identity text.
  end_ = sizeof h + identity_.size();
  if (!WriteExact(fd_, 0, &h, sizeof h) || !WriteExact(fd_, sizeof h, identity_.data(), identity_.size())) {
    Reset();
    return false;
  }
  return true;
}

bool IndexStore::Append(const void* blob, uint32_t size, uint64_t* offset, uint32_t* crc) {
  // Once Finish has run, complete_ or partial_ is set, and further blobs are refused.
  if (fd_ < 0 || complete_ || partial_) return false;
  if (!WriteExact(fd_, end_, blob, size)) return false;
  *offset = end_;
  *crc = Crc32(0, blob, size);
  // The caller stores the offset and CRC it gets back; ReadBlob checks that same CRC.
  end_ += size;
  return true;
}

bool IndexStore::ReadBlob(uint64_t offset, uint32_t size, uint32_t crc, std::vector<uint8_t>* out) {
  if (fd_ < 0) return false;
  out->resize(size);
  return ReadExact(fd_, offset, out->data(), size) && Crc32(0, out->data(), size) == crc;
}

bool IndexStore::Finish(const std::vector<uint8_t>& table, uint32_t count, uint64_t itemSize, bool partial) {
  if (fd_ < 0 || complete_ || partial_) return false;
  Header h{};
  memcpy(h.magic, kMagic, 8);
  h.version = kVersion;
  h.kind = static_cast<uint32_t>(kind_);
  h.itemSize = itemSize;
  h.count = count;
  h.identitySize = static_cast<uint32_t>(identity_.size());
  h.tableOffset = end_;
  h.tableSize = static_cast<uint32_t>(table.size());
  h.flags = partial ? kPartial : 0;
  h.checksum = Checksum(h, identity_, table);
  // The table is written first and the header last, and the rename follows both. The final name
  // therefore appears only with a complete, summed file.
  if (!WriteExact(fd_, end_, table.data(), table.size()) || !WriteExact(fd_, 0, &h, sizeof h)) return false;
  if (!temp_.empty()) {
    // On failure temp_ is kept, so Reset still unlinks the temporary.
    if (rename(temp_.c_str(), final_.c_str()) != 0) return false;
    temp_.clear();
  }
  table_ = table;
  count_ = count;
  partial_ = partial;
  complete_ = !partial;
  return true;
}

}  // namespace archive_index
