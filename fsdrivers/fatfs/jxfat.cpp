// jxfat: shows the FAT12/16/32 volume in a raw device file (or an image file) at a folder, read
// and write, as a FUSE file system: jxfat [-r] SOURCE FOLDER. It runs in the foreground until the
// folder is unmounted (or it gets SIGTERM) and writes what it holds before it ends. Files show
// as the user's who runs it.
#include "fatvolume.h"

#include <fcntl.h>
#include <fuse.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fatfs::Node;
using fatfs::Volume;

Volume* volume() { return static_cast<Volume*>(fuse_get_context()->private_data); }

int node_of(const char* path, fuse_file_info* fi, Node** n) {
  if (fi && fi->fh) {
    *n = reinterpret_cast<Node*>(fi->fh);
    return 0;
  }
  return path ? volume()->Lookup(path, n) : -ENOENT;
}

void* fat_init(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 0;
  cfg->nullpath_ok = 1;
  return fuse_get_context()->private_data;
}

// A clean unmount: everything written, then the dirty flag cleared.
void fat_destroy(void* data) {
  auto* v = static_cast<Volume*>(data);
  if (v->Sync() == 0 && v->MarkClean() == 0) v->Sync();  // the clear flag too, before the server may go
}

int fat_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  Node* n = nullptr;
  if (int e = node_of(path, fi, &n)) return e;
  volume()->Stat(n, st);
  return 0;
}

int fat_opendir(const char* path, fuse_file_info* fi) {
  Node* dir = nullptr;
  if (int e = volume()->Lookup(path, &dir)) return e;
  if (!dir->isDir()) return -ENOTDIR;
  ++dir->openCount;
  fi->fh = reinterpret_cast<uint64_t>(dir);
  return 0;
}

int fat_releasedir(const char*, fuse_file_info* fi) {
  volume()->Close(reinterpret_cast<Node*>(fi->fh));
  return volume()->Flush();
}

int fat_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  Node* dir = nullptr;
  if (int e = node_of(path, fi, &dir)) return e;
  if (int e = volume()->ReadDir(dir)) return e;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& c : dir->children) {
    struct stat st;
    volume()->Stat(c.get(), &st);
    if (fill(buf, c->name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  return 0;
}

// The kernel hands O_TRUNC to open (libfuse asks for atomic truncation): cutting the file is
// ours to do, or an overwrite keeps the old file's tail and length.
int open_node(Node* n, fuse_file_info* fi) {
  if (n->isDir()) return -EISDIR;
  const bool writes = (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC);
  if (writes && volume()->readOnly()) return -EROFS;
  if (fi->flags & O_TRUNC)
    if (int e = volume()->Truncate(n, 0)) return e;
  ++n->openCount;
  fi->fh = reinterpret_cast<uint64_t>(n);
  return 0;
}

int fat_open(const char* path, fuse_file_info* fi) {
  Node* n = nullptr;
  if (int e = volume()->Lookup(path, &n)) return e;
  return open_node(n, fi);
}

int fat_create(const char* path, mode_t mode, fuse_file_info* fi) {
  Node* n = nullptr;
  // The kernel may not know a name that differs from an existing one in case only: without
  // O_EXCL that file is opened, as a case-blind file system does.
  if (!(fi->flags & O_EXCL) && volume()->Lookup(path, &n) == 0) return open_node(n, fi);
  if (int e = volume()->Create(path, false, &n)) return e;
  if (!(mode & 0222)) volume()->SetReadOnly(n, true);
  ++n->openCount;
  fi->fh = reinterpret_cast<uint64_t>(n);
  return 0;
}

int fat_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  size_t got = 0;
  if (int e = volume()->Read(reinterpret_cast<Node*>(fi->fh), buf, size, static_cast<uint64_t>(offset), &got)) return e;
  return static_cast<int>(got);
}

int fat_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  size_t done = 0;
  auto* n = reinterpret_cast<Node*>(fi->fh);
  // Appends go at the end the volume knows, whatever the kernel thought the size was.
  const uint64_t at = (fi->flags & O_APPEND) ? n->size : static_cast<uint64_t>(offset);
  if (int e = volume()->Write(n, buf, size, at, &done)) return e;
  return static_cast<int>(done);
}

int fat_truncate(const char* path, off_t size, fuse_file_info* fi) {
  Node* n = nullptr;
  if (int e = node_of(path, fi, &n)) return e;
  return volume()->Truncate(n, static_cast<uint64_t>(size));
}

int fat_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  Node* n = nullptr;
  if (int e = node_of(path, fi, &n)) return e;
  return volume()->SetTimes(n, tv ? &tv[0] : nullptr, tv ? &tv[1] : nullptr);
}

// The only permission FAT keeps: read-only (no write bit for anybody).
int fat_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  Node* n = nullptr;
  if (int e = node_of(path, fi, &n)) return e;
  if (n->isDir()) return 0;
  return volume()->SetReadOnly(n, !(mode & 0222));
}

int fat_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  Node* n = nullptr;
  if (int e = node_of(path, fi, &n)) return e;
  const bool same = (uid == static_cast<uid_t>(-1) || uid == volume()->uid) &&
                    (gid == static_cast<gid_t>(-1) || gid == volume()->gid);
  return same ? 0 : -EPERM;
}

int fat_mkdir(const char* path, mode_t) {
  Node* n = nullptr;
  return volume()->Create(path, true, &n);
}

int fat_unlink(const char* path) { return volume()->Remove(path, false); }
int fat_rmdir(const char* path) { return volume()->Remove(path, true); }

int fat_rename(const char* from, const char* to, unsigned int flags) {
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return -EINVAL;
  return volume()->Rename(from, to, flags & RENAME_NOREPLACE);
}

int fat_statfs(const char*, struct statvfs* st) {
  *st = {};
  st->f_bsize = st->f_frsize = volume()->ClusterBytes();
  st->f_blocks = volume()->Clusters();
  st->f_bfree = st->f_bavail = volume()->FreeClusters();
  st->f_namemax = 255;
  return 0;
}

// close() waits for this: the file's bytes and entry are then on the device, or the writer hears
// why not (a full or failing image file).
int fat_flush(const char*, fuse_file_info*) { return volume()->Commit(); }

int fat_fsync(const char*, int, fuse_file_info*) { return volume()->Sync(); }

int fat_release(const char*, fuse_file_info* fi) {
  volume()->Close(reinterpret_cast<Node*>(fi->fh));
  return volume()->Flush();
}

// fuse's option list treats commas and backslashes as its own.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool readOnly = false;
  int at = 1;
  if (at < argc && std::strcmp(argv[at], "-r") == 0) readOnly = true, ++at;
  if (argc - at != 2) {
    std::fprintf(stderr, "usage: jxfat [-r] SOURCE FOLDER\n");
    return 2;
  }
  const std::string source = argv[at], folder = argv[at + 1];
  Volume v;
  const std::string error = v.Open(source, readOnly);
  if (!error.empty()) {
    std::fprintf(stderr, "jxfat: %s\n", error.c_str());
    return 1;
  }
  v.uid = getuid();
  v.gid = getgid();
  if (v.foundDirty())
    std::fprintf(stderr,
                 "jxfat: %s: the volume was not cleanly unmounted, some data may be damaged: check it with "
                 "fsck.fat%s\n",
                 source.c_str(),
                 v.ClaimedClusters() ? (" (" + std::to_string(v.ClaimedClusters()) +
                                        " clusters that entries claim but the table marks free are kept unused)")
                                           .c_str()
                                     : "");

  fuse_operations ops = {};
  ops.init = fat_init;
  ops.destroy = fat_destroy;
  ops.getattr = fat_getattr;
  ops.opendir = fat_opendir;
  ops.readdir = fat_readdir;
  ops.releasedir = fat_releasedir;
  ops.open = fat_open;
  ops.create = fat_create;
  ops.read = fat_read;
  ops.write = fat_write;
  ops.truncate = fat_truncate;
  ops.utimens = fat_utimens;
  ops.chmod = fat_chmod;
  ops.chown = fat_chown;
  ops.mkdir = fat_mkdir;
  ops.unlink = fat_unlink;
  ops.rmdir = fat_rmdir;
  ops.rename = fat_rename;
  ops.statfs = fat_statfs;
  ops.flush = fat_flush;
  ops.fsync = fat_fsync;
  ops.release = fat_release;

  const std::string options = "fsname=" + escaped(source) + ",subtype=jxfat,default_permissions" +
                              (readOnly ? ",ro" : "");
  const std::string program = "jxfat";
  std::vector<std::string> args = {program, folder, "-f", "-s", "-o", options};
  std::vector<char*> argvFuse;
  for (auto& a : args) argvFuse.push_back(a.data());
  argvFuse.push_back(nullptr);
  return fuse_main(static_cast<int>(args.size()), argvFuse.data(), &ops, &v);
}
