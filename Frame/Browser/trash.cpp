// Folder mode's delete: the user's trash as the freedesktop rules keep it. A file is named by its
// own bytes from start to end (a name that is not UTF-8 is still that file, never a look-alike),
// and it goes only into a trash that the user alone can read: the home trash on the same file
// system, else the trash at the top of the file's own file system. Folders on the way are opened
// without following links, so nobody can point a step elsewhere between a check and the move.
#include "frame.h"

#include <win/path.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace browser {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A folder of the user's own under parent (made 0700 when missing): a link, another's folder or
// one others may enter is no place for deleted files.
Fd private_folder(int parent, const char* name) {
  if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return Fd();
  Fd fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || st.st_uid != getuid()) return Fd();
  // A trash of the user's own that another program left open to others is closed again.
  if ((st.st_mode & 077) != 0 && fchmod(fd.fd, st.st_mode & 0700) != 0) return Fd();
  return fd;
}

// The folder of an absolute path, made (0700) where missing; links on the way are the user's own
// choice of where their data folder lives.
Fd made_folder(const std::string& path) {
  if (path.empty() || path[0] != '/') return Fd();
  Fd at(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t start = 1;
  while (at.fd >= 0 && start < path.size()) {
    size_t end = path.find('/', start);
    std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? path.size() : end + 1;
    if (part.empty() || part == ".") continue;
    if (mkdirat(at.fd, part.c_str(), 0700) != 0 && errno != EEXIST) return Fd();
    at = Fd(openat(at.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return at;
}

std::string env_path(const char* name) {
  const char* v = getenv(name);
  return v && *v == '/' ? std::string(v) : std::string();
}

// The freedesktop rules' escaping of a path: its bytes, each outside the plain URL characters as %XX.
std::string escaped(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) out += static_cast<char>(c);
    else out += {'%', hex[c >> 4], hex[c & 15]};
  }
  return out;
}

struct Trash {
  Fd files, info;
  std::string top;  // the folder info paths are relative to ("" for absolute paths)
};

bool open_trash(Fd folder, Trash* out) {
  if (folder.fd < 0) return false;
  Fd files = private_folder(folder.fd, "files"), info = private_folder(folder.fd, "info");
  if (files.fd < 0 || info.fd < 0) return false;
  out->files = std::move(files);
  out->info = std::move(info);
  return true;
}

bool same_device(const Fd& fd, dev_t device) {
  struct stat st;
  return fd.fd >= 0 && fstat(fd.fd, &st) == 0 && st.st_dev == device;
}

// The home trash when it can be had on the file's file system.
bool home_trash(dev_t device, Trash* out) {
  std::string data = env_path("XDG_DATA_HOME");
  if (data.empty()) {
    std::string home = env_path("HOME");
    if (home.empty()) return false;
    data = home + "/.local/share";
  }
  Fd base = made_folder(data);
  if (base.fd < 0) return false;
  Fd trash = private_folder(base.fd, "Trash");
  if (!same_device(trash, device)) return false;
  return open_trash(std::move(trash), out);
}

// The top of the file system that holds folder: the last folder upwards on the same device.
std::string top_of(std::string folder, dev_t device) {
  for (;;) {
    if (folder == "/") return folder;
    size_t slash = folder.rfind('/');
    std::string up = slash == 0 ? "/" : folder.substr(0, slash);
    struct stat st;
    if (stat(up.c_str(), &st) != 0 || st.st_dev != device) return folder;
    folder = up;
  }
}

// $top/.Trash/$uid when the administrator made a shared .Trash (sticky, no link), else $top/.Trash-$uid.
bool top_trash(const std::string& folder, dev_t device, Trash* out) {
  std::string top = top_of(folder, device);
  Fd topFd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!same_device(topFd, device)) return false;
  const std::string uid = std::to_string(getuid());
  Fd shared(openat(topFd.fd, ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  Trash found;
  if (shared.fd >= 0 && fstat(shared.fd, &st) == 0 && (st.st_mode & S_ISVTX) &&
      open_trash(private_folder(shared.fd, uid.c_str()), &found)) {
  } else if (!open_trash(private_folder(topFd.fd, (".Trash-" + uid).c_str()), &found)) {
    return false;
  }
  found.top = top == "/" ? std::string() : top;
  *out = std::move(found);
  return true;
}

std::string deletion_date() {
  time_t now = time(nullptr);
  struct tm local{};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

constexpr size_t kNameMax = 255;
const std::string kInfoSuffix = ".trashinfo";

// The name in the trash: the file's own, cut so that its record's name fits, and numbered when
// the trash holds one already.
std::string trash_name(const std::string& name, unsigned n) {
  std::string tail = n ? "." + std::to_string(n) : std::string();
  size_t room = kNameMax - kInfoSuffix.size() - tail.size();
  return (name.size() > room ? name.substr(0, room) : name) + tail;
}

}  // namespace

TrashResult MoveToTrash(const std::u16string& path, int* error) {
  *error = 0;
  std::string native;
  if (!win::detail::native_path_of(path.c_str(), &native) || native.empty() || native[0] != '/') {
    *error = ENOENT;
    return TrashResult::Failed;
  }
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  size_t slash = native.rfind('/');
  const std::string folder = slash == 0 ? "/" : native.substr(0, slash), name = native.substr(slash + 1);
  struct stat st;
  if (name.empty() || lstat(native.c_str(), &st) != 0) {
    *error = name.empty() ? EINVAL : errno;
    return TrashResult::Failed;
  }
  Trash trash;
  if (!home_trash(st.st_dev, &trash) && !top_trash(folder, st.st_dev, &trash)) return TrashResult::NoTrash;
  std::string record = native;
  if (!trash.top.empty()) record = native.substr(trash.top.size() + 1);
  const std::string text = "[Trash Info]\nPath=" + escaped(record) + "\nDeletionDate=" + deletion_date() + "\n";
  // The record is made first, exclusively: it reserves the name in files/ as well.
  for (unsigned n = 0; n < 100000; ++n) {
    const std::string chosen = trash_name(name, n);
    const std::string infoName = chosen + kInfoSuffix;
    int fd = openat(trash.info.fd, infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      *error = errno;
      return TrashResult::Failed;
    }
    bool written = write_all(fd, text);
    written = close(fd) == 0 && written;
    if (!written) {
      *error = errno ? errno : EIO;
      unlinkat(trash.info.fd, infoName.c_str(), 0);
      return TrashResult::Failed;
    }
    int moved = renameat2(AT_FDCWD, native.c_str(), trash.files.fd, chosen.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // A file system without the exclusive rename: looked at first instead.
      struct stat there;
      if (fstatat(trash.files.fd, chosen.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) errno = EEXIST;
      else moved = renameat(AT_FDCWD, native.c_str(), trash.files.fd, chosen.c_str());
    }
    if (moved == 0) return TrashResult::Trashed;
    const int why = errno;
    unlinkat(trash.info.fd, infoName.c_str(), 0);
    // A name files/ holds without a record: the next number.
    if (why == EEXIST) continue;
    *error = why;
    return TrashResult::Failed;
  }
  *error = EEXIST;
  return TrashResult::Failed;
}

bool DeletePermanently(const std::u16string& path, int* error) {
  std::string native;
  struct stat st;
  if (!win::detail::native_path_of(path.c_str(), &native) || lstat(native.c_str(), &st) != 0) {
    *error = errno ? errno : ENOENT;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(native.c_str()) == 0) return true;
    *error = errno;
    return false;
  }
  DeleteFolder(path);
  if (lstat(native.c_str(), &st) != 0 && errno == ENOENT) return true;
  // What stayed could not be removed (a folder of another's, a read-only file system).
  *error = access(native.c_str(), W_OK) != 0 ? errno : ENOTEMPTY;
  return false;
}

}  // namespace browser
