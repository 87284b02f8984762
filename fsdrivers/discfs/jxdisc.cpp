// jxdisc: shows a disc's file system (UDF, or ISO 9660 with Joliet and Rock Ridge) at a folder,
// read-only, as a FUSE file system: jxdisc SOURCE FOLDER. Where a disc holds both, UDF is shown,
// as the disc's own players show it. It runs in the foreground until the folder is unmounted (or
// it gets SIGTERM). A file the image damages fails alone (EIO); the rest stays readable.
#include "isovolume.h"
#include "recognise.h"
#include "udfvolume.h"

#include <fuserun.h>

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using discfs::Node;
using discfs::Volume;

// Reads the image through pread on a file descriptor it owns and closes. The size is taken once,
// when it is built.
class FileImage : public discfs::Image {
 public:
  explicit FileImage(int fd) : fd_(fd) {
    struct stat st{};
    // If fstat fails, the size is 0 and every Read fails.
    size_ = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  ~FileImage() override { close(fd_); }
  bool Read(uint64_t at, void* buffer, size_t length) override {
    // Written so that at + length cannot overflow.
    if (at > size_ || length > size_ - at) return false;
    auto* p = static_cast<char*>(buffer);
    while (length) {
      // Short reads loop on. EINTR is retried. End of file or any other error fails the whole
      // read.
      const ssize_t got = pread(fd_, p, length, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got, at += static_cast<uint64_t>(got), length -= static_cast<size_t>(got);
    }
    return true;
  }
  uint64_t Size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_ = 0;
};

struct Disc {
  std::unique_ptr<FileImage> image;
  // Declared after `image`, so it is destroyed first, while the Image it refers to still exists.
  std::unique_ptr<Volume> volume;
  uid_t uid = 0;
  gid_t gid = 0;
};

Disc* disc() { return static_cast<Disc*>(fuse_get_context()->private_data); }

// Every node belongs to the mounting user. A link's size is its target's length. Blocks are
// 512-byte units rounded up, so 1000 bytes give 2.
void stat_of(const Node* n, struct stat* st) {
  *st = {};
  st->st_mode = n->mode;
  st->st_nlink = n->links;
  st->st_ino = n->ino;
  st->st_uid = disc()->uid;
  st->st_gid = disc()->gid;
  st->st_size = static_cast<off_t>(S_ISLNK(n->mode) ? n->target.size() : n->size);
  st->st_blksize = 2048;
  st->st_blocks = static_cast<blkcnt_t>((n->size + 511) / 512);
  st->st_mtim = n->mtime;
  st->st_atim = n->atime;
  st->st_ctim = n->ctime;
}

int node_of(const char* path, fuse_file_info* fi, Node** n) {
  // Open files and folders carry their Node in fh. With nullpath_ok the path may be null, so the
  // handle is tried first.
  if (fi && fi->fh) {
    *n = reinterpret_cast<Node*>(fi->fh);
    return 0;
  }
  return path ? disc()->volume->Lookup(path, n) : -ENOENT;
}

void* disc_init(fuse_conn_info*, fuse_config* cfg) {
  // UDF numbers its files: hard links show as one file.
  cfg->use_ino = disc()->volume->Kind() == "UDF";
  cfg->nullpath_ok = 1;
  // Nothing changes under a disc: the kernel may keep what it read.
  cfg->kernel_cache = 1;
  return fuse_get_context()->private_data;
}

int disc_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  Node* n = nullptr;
  if (int e = node_of(path, fi, &n)) return e;
  stat_of(n, st);
  return 0;
}

int disc_readlink(const char* path, char* buffer, size_t size) {
  Node* n = nullptr;
  if (int e = disc()->volume->Lookup(path, &n)) return e;
  if (!S_ISLNK(n->mode)) return -EINVAL;
  // Size 0 leaves no room for the terminator. Otherwise the target is cut to size - 1 bytes and
  // ends with a NUL.
  if (size == 0) return -EINVAL;
  const size_t count = std::min(size - 1, n->target.size());
  std::memcpy(buffer, n->target.data(), count);
  buffer[count] = '\0';
  return 0;
}

int disc_opendir(const char* path, fuse_file_info* fi) {
  Node* dir = nullptr;
  if (int e = disc()->volume->Lookup(path, &dir)) return e;
  if (!dir->isDir()) return -ENOTDIR;
  if (int e = disc()->volume->Load(dir)) return e;
  fi->fh = reinterpret_cast<uint64_t>(dir);
  return 0;
}

int disc_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
                 fuse_readdir_flags) {
  Node* dir = nullptr;
  if (int e = node_of(path, fi, &dir)) return e;
  if (int e = disc()->volume->Load(dir)) return e;
  // The offset is ignored. Every entry is given in one pass at offset 0, stopping when fill
  // reports the buffer full.
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& c : dir->children) {
    struct stat st;
    stat_of(c.get(), &st);
    if (fill(buffer, c->name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  return 0;
}

int disc_open(const char* path, fuse_file_info* fi) {
  Node* n = nullptr;
  if (int e = disc()->volume->Lookup(path, &n)) return e;
  if (n->isDir()) return -EISDIR;
  // Any open for writing is refused.
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  if (int e = disc()->volume->OpenFile(n)) return e;
  fi->fh = reinterpret_cast<uint64_t>(n);
  fi->keep_cache = 1;
  return 0;
}

int disc_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (offset < 0) return -EINVAL;
  auto* n = reinterpret_cast<Node*>(fi->fh);
  // Volume::Read returns either a count or -errno, and both go back to FUSE unchanged.
  const ssize_t got = disc()->volume->Read(n, buffer, size, static_cast<uint64_t>(offset));
  return static_cast<int>(got);
}

int disc_release(const char*, fuse_file_info* fi) {
  // Pairs with the OpenFile done in disc_open.
  disc()->volume->CloseFile(reinterpret_cast<Node*>(fi->fh));
  return 0;
}

int disc_statfs(const char*, struct statvfs* st) {
  *st = {};
  st->f_bsize = st->f_frsize = 2048;
  // The image size in 2048-byte blocks, with nothing free.
  st->f_blocks = disc()->image->Size() / 2048;
  st->f_namemax = 255;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: jxdisc SOURCE FOLDER\n");
    return 2;
  }
  const std::string source = argv[1], folder = argv[2];
  const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "jxdisc: %s: %s\n", source.c_str(), std::strerror(errno));
    return 1;
  }
  Disc d;
  d.image = std::make_unique<FileImage>(fd);
  d.uid = getuid();
  d.gid = getgid();

  std::string why;
  // UDF is tried first whenever the probe finds it.
  const bool udf = discfs::HasUdf([&](uint64_t at, void* b, size_t n) { return d.image->Read(at, b, n); });
  if (udf) {
    auto v = std::make_unique<discfs::UdfVolume>(*d.image);
    why = v->Open();
    if (why.empty()) d.volume = std::move(v);
  }
  if (!d.volume) {
    auto v = std::make_unique<discfs::IsoVolume>(*d.image);
    const std::string isoWhy = v->Open();
    if (isoWhy.empty()) {
      // A bridge disc whose UDF side cannot be read still shows its ISO 9660 side.
      if (udf) std::fprintf(stderr, "jxdisc: %s: shows the ISO 9660 side: %s\n", source.c_str(), why.c_str());
      d.volume = std::move(v);
    } else if (!udf) {
      why = isoWhy;
    }
  }
  if (!d.volume) {
    std::fprintf(stderr, "jxdisc: %s: %s\n", source.c_str(), why.c_str());
    return 1;
  }

  fuse_operations ops = {};
  ops.init = disc_init;
  ops.getattr = disc_getattr;
  ops.readlink = disc_readlink;
  ops.opendir = disc_opendir;
  ops.readdir = disc_readdir;
  ops.open = disc_open;
  ops.read = disc_read;
  ops.release = disc_release;
  ops.statfs = disc_statfs;

  // &d becomes the private data that disc() reads back. It lives in main's frame across this call.
  return fuserun::Run("jxdisc", source, folder, "ro,default_permissions", ops, &d);
}
