// Folders, deletes, moves, copies and temporary files.
#include <win/error.h>
#include <win/file.h>
#include <win/names.h>
#include <win/security.h>
#include <win/string.h>

#include "win/file_internal.h"
#include "win/pathmap.h"
#include "win/runtime.h"
#include "win/share.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace win {

namespace {

// Sets the error and returns FALSE. GetTempFileNameW also uses it for its UINT result, where FALSE
// reads as 0.
BOOL fail_ops(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Derives the parent the same way set_last_error_for_path does: "f" gives ".", "/f" gives "/", and
// "/a/b/" gives "/a".
std::string parent_of(const std::string& native) {
  std::string p(native);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

// A descriptor for share checks on an existing file (any open mode serves F_OFD_GETLK), or -1.
int open_for_check(const std::string& native) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a peer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. A write-only retry covers files whose mode denies reading,
  // such as 0222.
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno == EACCES) fd = open(native.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  return fd;
}

// Owns one descriptor and closes it on destruction. Copying is deleted so it is never closed
// twice. release() hands it back so a caller can close it itself and check the result.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// fsync on the folder makes a rename or unlink in it durable. A failure to open or sync is
// ignored.
void sync_folder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Copies a regular file to a hidden temporary file beside the target and renames it into place,
// so the target is never seen half-written. The copy gets the source's permission bits (so its
// read-only attribute) and its access and write times.
bool copy_native(int srcFd, const struct stat& srcSt, const std::string& target, bool replace, int targetCheckFd,
                 bool writeThrough) {
  std::string folder = parent_of(target);
  // The temporary file sits in the target's own folder so the final rename stays on one file
  // system.
  std::string tmpl = folder + "/.jxcopy-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  // mkostemp rewrites the XXXXXX in place, which is why a writable, NUL-terminated copy of the
  // template is needed.
  int out = mkostemp(buf.data(), O_CLOEXEC);
  if (out < 0) {
    // The error is judged against the template path, so a missing target folder reads as
    // ERROR_PATH_NOT_FOUND.
    detail::set_last_error_for_path(errno, tmpl);
    return false;
  }
  std::string temp(buf.data());
  Fd outFd(out);
  // Every failure after this point removes the temporary file; outFd closes its descriptor on
  // return.
  auto fail_copy = [&](int err) {
    SetLastErrorFromErrno(err);
    unlink(temp.c_str());
    return false;
  };
  // An explicit offset reads the source from its start without moving the descriptor's own file
  // position.
  off_t in_off = 0;
  bool plain = false;
  std::vector<char> chunk;
  while (true) {
    ssize_t n = -1;
    if (!plain) {
      // Copies in the kernel, up to 1 GiB per call. in_off advances, and the output uses its file
      // position.
      n = copy_file_range(srcFd, &in_off, out, nullptr, 1 << 30, 0);
      // These errors mean the kernel cannot copy between this pair. The loop switches to
      // pread/write with a 1 MiB buffer and retries from in_off, which still matches the output
      // position after any bytes already copied.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        plain = true;
        chunk.resize(1 << 20);
        continue;
      }
    } else {
      n = pread(srcFd, chunk.data(), chunk.size(), in_off);
      if (n > 0) {
        for (ssize_t done = 0; done < n;) {
          ssize_t w = write(out, chunk.data() + done, static_cast<size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          // A write that stores nothing is reported as ENOSPC; partial writes continue from done.
          if (w <= 0) return fail_copy(w == 0 ? ENOSPC : errno);
          done += w;
        }
        in_off += n;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_copy(errno);
    }
    // A zero return is end of file in both paths.
    if (n == 0) break;
  }
  // Only the permission bits are copied; setuid, setgid and sticky are dropped. The times are set
  // after the last write because writing would update them again.
  if (fchmod(out, srcSt.st_mode & 0777) != 0) return fail_copy(errno);
  timespec times[2] = {srcSt.st_atim, srcSt.st_mtim};
  if (futimens(out, times) != 0) return fail_copy(errno);
  if (writeThrough && fsync(out) != 0) return fail_copy(errno);
  // close is checked because it can still report a write error.
  if (close(outFd.release()) != 0) return fail_copy(errno);
  bool ok = detail::with_delete_access({targetCheckFd}, [&] {
    int r = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), replace ? 0 : RENAME_NOREPLACE);
    // When the file system refuses RENAME_NOREPLACE with EINVAL, link fails with EEXIST on an
    // existing target. On success, the temporary name is then removed, leaving only the target.
    if (r != 0 && errno == EINVAL && !replace) {  // no RENAME_NOREPLACE here: link refuses to replace too
      r = link(temp.c_str(), target.c_str());
      if (r == 0) unlink(temp.c_str());
    }
    if (r != 0) {
      SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ErrnoToWin32(errno));
      return false;
    }
    return true;
  });
  // The error was already set inside the callback; only the temporary file remains to remove.
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // Syncing the folder makes the new directory entry durable, not just the data.
  if (writeThrough) sync_folder(folder);
  return true;
}

// Checks that an existing target may be replaced: not a folder, not read-only.
bool replaceable(const struct stat& st) {
  // Checks the followed target: a folder or a read-only file cannot be replaced.
  if (S_ISDIR(st.st_mode) || detail::is_read_only_stat(st)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

bool append_pending_rename(LPCWSTR existing, LPCWSTR target) {
  // Records "existing<TAB>target<NEWLINE>" with the Windows paths as given, unmapped. A null
  // target leaves the field after the tab empty.
  std::string line = Utf16ToUtf8(existing) + "\t" + (target ? Utf16ToUtf8(target) : std::string()) + "\n";
  std::string path = detail::layer_config_dir() + "/pending-renames";
  // Created with mode 0600, so the request list is readable only by its owner.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // One write per line: O_APPEND keeps lines of concurrent writers whole.
  ssize_t w = write(fd, line.data(), line.size());
  // errno is saved before close can overwrite it.
  int err = errno;
  close(fd);
  // A short write is reported as ENOSPC.
  if (w != static_cast<ssize_t>(line.size())) {
    SetLastErrorFromErrno(w < 0 ? err : ENOSPC);
    return false;
  }
  return true;
}

// Folders made inside the user's config folder are the user's alone, as a profile folder's
// inherited access makes them on Windows: settings there must not be readable by others.
mode_t new_folder_mode(const std::string& native) {
  std::string config = detail::xdg_config_home();
  while (config.size() > 1 && config.back() == '/') config.pop_back();
  // A '/' must follow the prefix, so "/home/u/.configx" is not inside "/home/u/.config", and the
  // config folder itself gets 0777. mkdir still applies the umask to either mode.
  bool inside = native.size() > config.size() && native.compare(0, config.size(), config) == 0 &&
                native[config.size()] == '/';
  return inside ? 0700 : 0777;
}

}  // namespace

// ==== Folders =========================================================================
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES /*security*/) {
  std::string native;
  if (!detail::map_path(pathName, &native, true)) return FALSE;
  if (mkdir(native.c_str(), new_folder_mode(native)) != 0) {
    // ENOTDIR means a component of the path is a file, which Windows also reports as a missing
    // path.
    if (errno == EEXIST) return fail_ops(ERROR_ALREADY_EXISTS);
    if (errno == ENOENT || errno == ENOTDIR) return fail_ops(ERROR_PATH_NOT_FOUND);
    return fail_ops(ErrnoToWin32(errno));
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
  std::string native;
  if (!detail::map_path(pathName, &native, true)) return FALSE;
  struct stat st;
  // lstat makes a symbolic link to a folder count as a non-folder, so it fails with
  // ERROR_DIRECTORY instead of being removed.
  if (lstat(native.c_str(), &st) != 0) {
    detail::set_last_error_for_path(errno, native);
    return FALSE;
  }
  if (!S_ISDIR(st.st_mode)) return fail_ops(ERROR_DIRECTORY);
  // If this open fails, the descriptor is -1 and rmdir is still attempted.
  Fd check(open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return detail::with_delete_access({check.get()}, [&] {
    if (rmdir(native.c_str()) == 0) return true;
    // POSIX allows either ENOTEMPTY or EEXIST for a folder that is not empty.
    if (errno == ENOTEMPTY || errno == EEXIST)
      SetLastError(ERROR_DIR_NOT_EMPTY);
    else
      detail::set_last_error_for_path(errno, native);
    return false;
  });
}

int SHCreateDirectoryExW(HWND /*window*/, LPCWSTR path, const SECURITY_ATTRIBUTES* /*security*/) {
  // Returns the error code itself and also sets it as the last error.
  auto result = [](DWORD code) {
    SetLastError(code);
    return static_cast<int>(code);
  };
  if (!path) return result(ERROR_BAD_PATHNAME);
  std::u16string p(path);
  // Only absolute paths are accepted: a drive form such as "C:\" or a UNC form starting with two
  // separators.
  bool drive = p.size() >= 3 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/');
  bool unc = p.size() >= 2 && (p[0] == u'\\' || p[0] == u'/') && (p[1] == u'\\' || p[1] == u'/');
  if (!drive && !unc) return result(ERROR_BAD_PATHNAME);
  while (p.size() > 3 && (p.back() == u'\\' || p.back() == u'/')) p.pop_back();
  // No 260-character limit: Linux takes paths of up to 4,095 bytes.
  if (Utf16ToUtf8(p).size() > detail::kMaxNativePath) return result(ERROR_FILENAME_EXCED_RANGE);

  std::string native;
  if (detail::win_to_unix_path(p, &native, true)) {
    struct stat st;
    // A path that already exists is reported as ERROR_ALREADY_EXISTS for a folder and
    // ERROR_FILE_EXISTS for a file, and nothing is created.
    if (stat(native.c_str(), &st) == 0) return result(S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
  }
  // Each level through the mapper, so existing levels are found whatever their case.
  size_t pos = drive ? 3 : 2;
  while (pos <= p.size()) {
    size_t next = p.find_first_of(u"\\/", pos);
    if (next == std::u16string::npos) next = p.size();
    if (next > pos) {
      std::u16string level = p.substr(0, next);
      if (!detail::win_to_unix_path(level, &native, true)) return result(GetLastError());
      struct stat st;
      if (stat(native.c_str(), &st) == 0) {
        // A file in the middle of the path is reported as a missing path; a file at the end is
        // reported as an existing file.
        if (!S_ISDIR(st.st_mode)) return result(next == p.size() ? ERROR_FILE_EXISTS : ERROR_PATH_NOT_FOUND);
      } else if (mkdir(native.c_str(), new_folder_mode(native)) != 0 && errno != EEXIST) {
        return result(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
      }
    }
    pos = next + 1;
  }
  return result(ERROR_SUCCESS);
}

// ==== Delete, move, copy ===============================================================
BOOL DeleteFileW(LPCWSTR fileName) {
  std::string native;
  if (!detail::map_path(fileName, &native, true)) return FALSE;
  struct stat lst, st;
  // lstat, so the link itself is examined and a dangling link can still be deleted.
  if (lstat(native.c_str(), &lst) != 0) {
    detail::set_last_error_for_path(errno, native);
    return FALSE;
  }
  // A symbolic link goes itself; anything else is judged by what it is.
  bool link = S_ISLNK(lst.st_mode);
  // st is filled only for a non-link and is read only under !link.
  if (!link) st = lst;
  // Folders, read-only files and files already pending deletion are refused.
  if (!link && (S_ISDIR(st.st_mode) || detail::is_read_only_stat(st) || detail::is_delete_pending(st.st_dev, st.st_ino)))
    return fail_ops(ERROR_ACCESS_DENIED);
  // A link gets no check descriptor: opening it would open its target.
  Fd check(link ? -1 : open_for_check(native));
  return detail::with_delete_access({check.get()}, [&] {
    if (unlink(native.c_str()) == 0) return true;
    detail::set_last_error_for_path(errno, native);
    return false;
  });
}

BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
  // MOVEFILE_COPY_ALLOWED lets a file move across file systems by copy and delete.
  return MoveFileExW(existingFileName, newFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  if (!existingFileName || !*existingFileName) return fail_ops(ERROR_INVALID_PARAMETER);
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    // Nothing reboots here: the request is recorded, as Windows records it for the next start.
    if (flags & MOVEFILE_COPY_ALLOWED) return fail_ops(ERROR_INVALID_PARAMETER);
    // A delayed move needs an administrator and is only appended to the pending-renames list.
    if (!IsUserAnAdmin()) return fail_ops(ERROR_ACCESS_DENIED);
    return append_pending_rename(existingFileName, newFileName) ? TRUE : FALSE;
  }
  if (!newFileName || !*newFileName) return fail_ops(ERROR_INVALID_PARAMETER);
  std::string src, dst;
  if (!detail::map_path(existingFileName, &src, true) || !detail::map_path(newFileName, &dst, true)) return FALSE;
  struct stat sst, dstSt;
  if (lstat(src.c_str(), &sst) != 0) {
    detail::set_last_error_for_path(errno, src);
    return FALSE;
  }
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  bool targetExists = lstat(dst.c_str(), &dstSt) == 0;
  // The same native path means the mapper matched the new name to the existing file regardless of
  // case. The last component, as typed, is joined to the native parent: "readme.txt" to
  // "README.TXT" renames, while an identical name returns TRUE without changes.
  if (targetExists && dst == src) {
    // The same file (the mapper found it whatever the case): a rename to another case.
    std::u16string_view w(newFileName);
    size_t sep = w.find_last_of(u"\\/");
    std::string newName = Utf16ToUtf8(sep == std::u16string_view::npos ? w : w.substr(sep + 1));
    dst = parent_of(dst) + "/" + newName;
    if (dst == src) return TRUE;
    targetExists = false;
  }
  if (targetExists) {
    if (!replace) return fail_ops(ERROR_ALREADY_EXISTS);
    // An existing target may be replaced by a file, never by a folder.
    if (S_ISDIR(sst.st_mode)) return fail_ops(ERROR_ACCESS_DENIED);
    struct stat followed;
    // A link as the target is replaced itself; anything else is judged by the file it leads to.
    if (!S_ISLNK(dstSt.st_mode) && stat(dst.c_str(), &followed) == 0 && !replaceable(followed)) return FALSE;
  }
  Fd srcCheck(S_ISLNK(sst.st_mode) ? -1 : open_for_check(src));
  Fd dstCheck(targetExists && !S_ISLNK(dstSt.st_mode) ? open_for_check(dst) : -1);
  bool crossDevice = false;
  bool ok = detail::with_delete_access({srcCheck.get(), dstCheck.get()}, [&] {
    int r = renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), replace ? 0 : RENAME_NOREPLACE);
    // On EINVAL, RENAME_NOREPLACE is not supported here. The target is checked by hand and a plain
    // rename is used instead.
    if (r != 0 && errno == EINVAL && !replace) {
      struct stat again;
      if (lstat(dst.c_str(), &again) == 0) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
      }
      r = rename(src.c_str(), dst.c_str());
    }
    if (r == 0) return true;
    if (errno == EXDEV) {
      crossDevice = true;
      return false;
    }
    // With replace set, EEXIST or ENOTEMPTY means the target is a folder that is not empty, which
    // is reported as ERROR_ACCESS_DENIED.
    if (errno == EEXIST || errno == ENOTEMPTY)
      SetLastError(replace ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS);
    else if (errno == ENOENT)
      SetLastError(ERROR_PATH_NOT_FOUND);  // the source was there: the target's folder is not
    else
      SetLastErrorFromErrno(errno);
    return false;
  });
  if (ok) {
    if (flags & MOVEFILE_WRITE_THROUGH) sync_folder(parent_of(dst));
    return TRUE;
  }
  if (!crossDevice) return FALSE;
  // Another file system: files may be copied and deleted; folders cannot move there.
  if (!(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(sst.st_mode)) return fail_ops(ERROR_NOT_SAME_DEVICE);
  Fd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    detail::set_last_error_for_path(errno, src);
    return FALSE;
  }
  // The copy already holds the source's mode and times, so deleting the source completes the move.
  if (!copy_native(in.get(), sst, dst, replace, dstCheck.get(), (flags & MOVEFILE_WRITE_THROUGH) != 0)) return FALSE;
  bool removed = detail::with_delete_access({in.get()}, [&] {
    if (unlink(src.c_str()) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
  });
  if (!removed) {
    // The unlink error is saved before the cleanup can change it.
    DWORD err = GetLastError();
    unlink(dst.c_str());  // a move leaves one file, never two
    return fail_ops(err);
  }
  return TRUE;
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
  std::string src, dst;
  if (!detail::map_path(existingFileName, &src, true) || !detail::map_path(newFileName, &dst, true)) return FALSE;
  struct stat sst;
  // stat follows links, so a link's target is what gets copied.
  if (stat(src.c_str(), &sst) != 0) {
    detail::set_last_error_for_path(errno, src);
    return FALSE;
  }
  if (S_ISDIR(sst.st_mode)) return fail_ops(ERROR_ACCESS_DENIED);
  Fd in(open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) {
    detail::set_last_error_for_path(errno, src);
    return FALSE;
  }
  // The source is held open for reading, sharing read and delete, for the whole copy.
  if (!detail::acquire_share_access(in.get(), FILE_GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE)) return FALSE;
  // The file type is checked only after the open and the share check.
  if (!S_ISREG(sst.st_mode)) return fail_ops(ERROR_ACCESS_DENIED);
  struct stat dstSt;
  int dstCheck = -1;
  if (stat(dst.c_str(), &dstSt) == 0) {
    if (failIfExists) return fail_ops(ERROR_FILE_EXISTS);
    // A target that is the same inode as the source (a hard link, or the same file under another
    // case) cannot be overwritten by its own copy.
    if (dstSt.st_dev == sst.st_dev && dstSt.st_ino == sst.st_ino) return fail_ops(ERROR_SHARING_VIOLATION);
    if (!replaceable(dstSt)) return FALSE;
    // The descriptor may be -1; dstHolder closes it either way.
    dstCheck = open_for_check(dst);
  }
  Fd dstHolder(dstCheck);
  // Replacement is allowed exactly when failIfExists is false. There is no write-through sync.
  return copy_native(in.get(), sst, dst, !failIfExists, dstHolder.get(), false) ? TRUE : FALSE;
}

// ==== Temporary files ====================================================================
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  const char* env = getenv("TMPDIR");
  // TMPDIR is used only when it is absolute; otherwise "/tmp" is used.
  std::string native = env && *env == '/' ? env : "/tmp";
  std::u16string w = detail::unix_to_win_path(native);
  if (w.empty() || w.back() != u'\\') w += u'\\';
  DWORD needed = static_cast<DWORD>(w.size() + 1);
  // A short buffer gets the size needed, counting the terminator; on success the length without it
  // is returned. A 7-character path asks for 8.
  if (!buffer || bufferLength < needed) return needed;
  std::copy(w.begin(), w.end(), buffer);
  buffer[w.size()] = 0;
  return static_cast<DWORD>(w.size());
}

UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName) {
  if (!pathName || !tempFileName) return fail_ops(ERROR_INVALID_PARAMETER);
  std::u16string base(pathName);
  if (!base.empty() && base.back() != u'\\' && base.back() != u'/') base += u'\\';
  if (prefixString) {
    std::u16string_view prefix(prefixString);
    // At most three characters of the prefix are used.
    base += prefix.substr(0, 3);
  }
  auto name_for = [&](UINT n) {
    char hex[8];
    // %04X of a 16-bit value always gives four digits: 0x2A becomes "002A". So every candidate
    // name has the same length.
    snprintf(hex, sizeof hex, "%04X", n & 0xFFFF);
    std::u16string s = base;
    for (const char* c = hex; *c; ++c) s += static_cast<WCHAR>(*c);
    return s + u".tmp";
  };
  auto store = [&](const std::u16string& s) {
    std::copy(s.begin(), s.end(), tempFileName);
    tempFileName[s.size()] = 0;
  };
  // Since all names are equally long, checking name_for(0) covers every candidate.
  if (name_for(0).size() >= MAX_PATH) return fail_ops(ERROR_BUFFER_OVERFLOW);
  unique &= 0xFFFF;
  // A caller-given number is masked (0x12345 becomes 0x2345) and its name is returned without
  // creating a file.
  if (unique) {
    store(name_for(unique));
    return unique;
  }
  // A time-based start (mixed with the process id, as programs start together), then the next
  // numbers until a new file can be created.
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  UINT start = static_cast<UINT>((std::chrono::duration_cast<std::chrono::milliseconds>(now).count() ^
                                  (static_cast<UINT>(getpid()) * 40503u)) &
                                 0xFFFF);
  // Zero is skipped because candidates run from 1 to 0xFFFF.
  if (start == 0) start = 1;
  UINT n = start;
  do {
    std::u16string name = name_for(n);
    // CREATE_NEW fails on an existing name instead of truncating it.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      store(name);
      return n;
    }
    DWORD err = GetLastError();
    // A missing folder ends the search with ERROR_DIRECTORY.
    if (err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND) return fail_ops(ERROR_DIRECTORY);
    // Taken names go on; a folder that refuses new files ends the search.
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      // ERROR_ACCESS_DENIED on a name that lstat can see counts as a taken name; any other failure
      // ends the search.
      std::string native;
      struct stat st;
      if (!(err == ERROR_ACCESS_DENIED && detail::map_path(name.c_str(), &native, true) &&
            lstat(native.c_str(), &st) == 0))
        return fail_ops(err);
    }
    // Cycles through 1 to 0xFFFF: 5 becomes 6 and 0xFFFF becomes 1, so each number is tried once
    // before the loop returns to start.
    n = n % 0xFFFF + 1;
  } while (n != start);
  return fail_ops(ERROR_FILE_EXISTS);
}

}  // namespace win
