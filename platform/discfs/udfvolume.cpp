/*
 * Presents a UDF image read through libudfread as a tree of Nodes, with Open called first to
 * create the library handle and fill in the root. Folders are listed on demand, once each, and
 * every entry gets the time passed to Open because libudfread gives no times. Each file node holds
 * at most one library file handle, shared by all its opens and counted, which Read seeks and reads
 * through. The destructor closes whatever file handles remain and then the volume handle.
 */
#include "udfvolume.h"

#include <udfread/udfread.h>

#include <algorithm>
#include <cerrno>

namespace discfs {

// Walks the whole tree with an explicit stack rather than recursion. It closes every handle still
// open whatever its openCount, and it does so before udfread_close so that no file handle outlives
// the volume it came from.
UdfVolume::~UdfVolume() {
  std::vector<Node*> open = {&root};
  while (!open.empty()) {
    Node* n = open.back();
    open.pop_back();
    if (n->handle) udfread_file_close(static_cast<UDFFILE*>(n->handle));
    n->handle = nullptr;
    for (auto& c : n->children) open.push_back(c.get());
  }
  if (udf_) udfread_close(udf_);
}

std::string UdfVolume::Open(const std::string& path, const timespec& shown) {
  udf_ = udfread_init();
  if (!udf_) return "out of memory";
  if (udfread_open(udf_, path.c_str()) < 0) {
    // udf_ is set back to nullptr after closing, so the destructor does not close it a second
    // time.
    udfread_close(udf_);
    udf_ = nullptr;
    return "libudfread cannot read this UDF volume (its partition kind may be one it does not know)";
  }
  shown_ = shown;
  root.mode = S_IFDIR | 0555;
  root.links = 2;
  root.mtime = root.atime = root.ctime = shown;
  return {};
}

// Builds the path by prepending each ancestor's name until reaching the root, which has no parent.
// For node "b" under "a" under the root, this gives "/a/b"; the root alone gives "/".
std::string UdfVolume::PathOf(const Node* n) const {
  std::string path;
  for (; n && n->parent; n = n->parent) path = "/" + n->name + path;
  return path.empty() ? "/" : path;
}

int UdfVolume::Load(Node* dir) {
  // A folder whose listing failed keeps loaded false, so a later call tries again.
  if (dir->loaded) return 0;
  UDFDIR* d = udfread_opendir(udf_, PathOf(dir).c_str());
  if (!d) return -EIO;
  udfread_dirent entry;
  while (udfread_readdir(d, &entry)) {
    if (!entry.d_name) continue;
    auto n = std::make_unique<Node>();
    n->name = entry.d_name;
    // A '/' in a stored name would split it into two path components, so it is shown as '_'
    // instead.
    std::replace(n->name.begin(), n->name.end(), '/', '_');
    n->mtime = n->atime = n->ctime = shown_;
    if (entry.d_type == UDF_DT_DIR) {
      n->mode = S_IFDIR | 0555;
      n->links = 2;
    } else {
      // The file is opened only to learn its size and is closed at once; reads open it again
      // through OpenFile.
      UDFFILE* f = udfread_file_openat(d, entry.d_name);
      if (!f) continue;  // an entry libudfread cannot open is no file to show
      const int64_t size = udfread_file_size(f);
      udfread_file_close(f);
      n->size = size > 0 ? static_cast<uint64_t>(size) : 0;
    }
    dir->Add(std::move(n));
  }
  udfread_closedir(d);
  dir->loaded = true;
  return 0;
}

int UdfVolume::OpenFile(Node* file) {
  if (!file->handle) {
    file->handle = udfread_file_open(udf_, PathOf(file).c_str());
    if (!file->handle) return -EIO;
  }
  ++file->openCount;
  return 0;
}

void UdfVolume::CloseFile(Node* file) {
  // A close without a matching open leaves the count at zero and does nothing; the handle is
  // closed only when the last open goes.
  if (file->openCount && --file->openCount == 0 && file->handle) {
    udfread_file_close(static_cast<UDFFILE*>(file->handle));
    file->handle = nullptr;
  }
}

ssize_t UdfVolume::Read(Node* file, char* buffer, size_t length, uint64_t offset) {
  auto* f = static_cast<UDFFILE*>(file->handle);
  if (!f) return -EIO;
  if (offset >= file->size) return 0;
  // The read is clipped to the file's end: with size 100, offset 90 and length 50, 10 bytes are
  // read.
  length = static_cast<size_t>(std::min<uint64_t>(length, file->size - offset));
  if (udfread_file_seek(f, static_cast<int64_t>(offset), UDF_SEEK_SET) != static_cast<int64_t>(offset)) return -EIO;
  size_t done = 0;
  // A read may return fewer bytes than asked, so this loops until done. A return of zero or less
  // fails the whole read with -EIO rather than giving a short count.
  while (done < length) {
    const ssize_t got = udfread_file_read(f, buffer + done, length - done);
    if (got <= 0) return -EIO;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace discfs
