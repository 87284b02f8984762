// CQVBExtractInteface: creating folders and files below the destination. Every name is opened
// relative to its parent folder's descriptor with O_NOFOLLOW, so no item reaches outside the
// destination through "..", an absolute name or a link. A file is written under a temporary
// name in its folder and renamed over its final name only after it decoded cleanly, so a
// damaged item, a cancel or a full disk never costs the file it was to replace.
#include "extract_callback.h"

#include <win/string.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "quzformat.h"

namespace sfx {

using namespace NQuzSfx;
using win::E_ABORT;
using win::E_INVALIDARG;
using win::E_OUTOFMEMORY;
using win::HRESULT;
using win::S_OK;

namespace {

// When this bit is set in the attributes, their upper 16 bits hold a Unix mode.
constexpr uint32_t kAttribUnixExtension = 0x8000;
// The Unix epoch expressed as a FILETIME count of 100 ns units.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

int64_t filetime_100ns(const win::FILETIME& ft) {
  // Joins the high and low 32-bit halves into a single count.
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

struct timespec to_timespec(const win::FILETIME& ft) {
  int64_t t = filetime_100ns(ft) - kUnixEpochIn100ns;
  int64_t sec = t / 10000000, rem = t % 10000000;
  // This turns truncation into floor division. For example, t = -1 gives sec 0 and rem -1, which
  // becomes sec -1 and rem 9999999, or 999999900 ns.
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  return {static_cast<time_t>(sec), static_cast<long>(rem * 100)};
}

// Only the first %s is replaced. A pattern without one is returned unchanged.
std::string format(const char* pattern, const std::string& arg) {
  std::string out = pattern;
  size_t p = out.find("%s");
  if (p != std::string::npos) out.replace(p, 2, arg);
  return out;
}

// Shared by every instance in the process. Together with the pid, it makes each attempt's
// temporary name differ.
std::atomic<unsigned> g_tempCounter{0};

}  // namespace

CQVBExtractInteface::CQVBExtractInteface(FrontEnd* ui, Progress* progress, const Texts& t, int destFd,
                                         std::string destPath, const std::vector<ItemProps>* items, bool yesToAll)
    : ui_(ui), progress_(progress), t_(t), destFd_(destFd), destPath_(std::move(destPath)), items_(items) {
  // With -o, existing files are replaced without asking. Otherwise the mode starts at kAsk.
  if (yesToAll) mode_ = kYesToAll;
  // umask cannot be read without setting it, so it is set to 0 and put back at once. The saved
  // value masks the item modes later.
  umask_ = ::umask(0);
  ::umask(umask_);
  // One trailing slash is dropped, so outPath_ joins with a single '/'.
  if (!destPath_.empty() && destPath_.back() == '/') destPath_.pop_back();
}

CQVBExtractInteface::~CQVBExtractInteface() { Abandon(); }

HRESULT CQVBExtractInteface::QueryInterface(win::REFIID riid, void** out) {
  // Answers for the three callback interfaces the reader uses.
  return jx::QueryInterfaceFromTable(
      this, riid, out,
      {jx::InterfaceRow{&IID_ISfxArchiveBaseCallback, static_cast<ISfxArchiveBaseCallback*>(this)},
       jx::InterfaceRow{&IID_ISfxArchiveExtractCallback, static_cast<ISfxArchiveExtractCallback*>(this)},
       jx::InterfaceRow{&IID_ISfxArchivePasswordCallback, static_cast<ISfxArchivePasswordCallback*>(this)}});
}

HRESULT CQVBExtractInteface::SetTotal(uint64_t total) {
  // This becomes the denominator of the dialog's progress bar.
  progress_->total = total;
  return S_OK;
}

void CQVBExtractInteface::Fail(const std::string& reason) {
  // The item's path goes into the message. itemError_ records that at least one item failed, while
  // extraction goes on.
  ui_->Log(format(t_.extractError, outPath_) + reason);
  itemError_ = true;
}

void CQVBExtractInteface::CloseOutput() {
  // Closes both descriptors but removes nothing; deleting the temporary file is Abandon's job.
  if (fileFd_ >= 0) ::close(fileFd_);
  fileFd_ = -1;
  if (parentFd_ >= 0) ::close(parentFd_);
  parentFd_ = -1;
  output_ = Output::kNone;
}

void CQVBExtractInteface::Abandon() {
  // The temporary file is deleted only while it is still open. Once SetOperationResult has closed
  // it, fileFd_ is -1 and nothing is removed.
  if (output_ == Output::kFile && fileFd_ >= 0) unlinkat(parentFd_, tempName_.c_str(), 0);
  CloseOutput();
}

// Opens (creating where missing) the first count components below the destination.
bool CQVBExtractInteface::OpenParents(const std::vector<std::string>& parts, size_t count, int* fd, std::string* why) {
  // A duplicate is used, so closing cur inside the loop never closes destFd_.
  int cur = ::dup(destFd_);
  if (cur < 0) {
    *why = strerror(errno);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    // O_DIRECTORY together with O_NOFOLLOW refuses a link or a file at this name.
    int next = openat(cur, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST covers a folder created by someone else between the open and the mkdir. The mode is
      // reduced by the umask.
      if (mkdirat(cur, name, 0777) != 0 && errno != EEXIST) {
        *why = strerror(errno);
        ::close(cur);
        return false;
      }
      next = openat(cur, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // ELOOP or ENOTDIR: a link or a file stands where a folder is needed.
      *why = strerror(errno);
      ::close(cur);
      return false;
    }
    ::close(cur);
    cur = next;
  }
  *fd = cur;
  return true;
}

HRESULT CQVBExtractInteface::PrepareItem(uint32_t index, int32_t askMode) {
  // Whatever an earlier item left open is discarded first.
  Abandon();
  if (ui_->Cancelled()) return E_ABORT;
  askMode_ = askMode;
  // For a nonzero askMode nothing is opened: output_ stays kNone, so WriteData drops the data and
  // SetOperationResult returns at once.
  if (askMode != 0) return 0;
  if (!items_ || index >= items_->size()) return E_INVALIDARG;
  const ItemProps& item = (*items_)[index];
  std::string shown = win::Utf16ToUtf8(item.path);
  // The slashes are changed only for the path shown to the user. The components that are actually
  // opened come from item.path.
  for (char& c : shown)
    if (c == '\\') c = '/';
  outPath_ = destPath_ + "/" + shown;
  ui_->Log(std::string(t_.extracting) + "  " + shown);
  mtime_ = item.mtime;
  attributes_ = item.attributes;
  remaining_ = item.size;
  writeErrno_ = 0;

  std::string why;
  std::vector<std::string> parts = quz::SafeComponents(item.path, &why);
  // An empty list means the name was refused. The item is counted as done so that the bar can
  // still reach 100.
  if (parts.empty()) {
    Fail(why);
    progress_->completed += item.size;
    return 1;
  }
  if (item.isDir) {
    // For a folder item the whole chain is opened and kept in parentFd_, so its mode and time can
    // be set in SetOperationResult.
    if (!OpenParents(parts, parts.size(), &parentFd_, &why)) {
      Fail(why);
      return 1;
    }
    output_ = Output::kFolder;
    return 0;
  }
  int parent = -1;
  // Opens every component except the last, which is the file's own name.
  if (!OpenParents(parts, parts.size() - 1, &parent, &why)) {
    Fail(why);
    progress_->completed += item.size;
    return 1;
  }
  finalName_ = parts.back();
  struct stat st;
  // With AT_SYMLINK_NOFOLLOW, a link at the final name counts as an existing entry. The later
  // rename replaces the link itself, not its target.
  if (fstatat(parent, finalName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(parent);
      Fail(strerror(EISDIR));
      progress_->completed += item.size;
      return 1;
    }
    bool skip = mode_ == kNoToAll;
    // kAsk, kYes and kNo ask again for every existing file. Only the two to-all answers stick for
    // the rest of the run.
    if (mode_ != kYesToAll && mode_ != kNoToAll) {
      ReplaceInfo info;
      info.path = outPath_;
      info.timeText = TimeText(st.st_mtim.tv_sec, t_);
      info.sizeText = SizeText(static_cast<uint64_t>(st.st_size), t_);
      switch (ui_->AskReplace(info)) {
        case ReplaceAnswer::Yes: mode_ = kYes; break;
        case ReplaceAnswer::YesToAll: mode_ = kYesToAll; break;
        case ReplaceAnswer::No:
          mode_ = kNo;
          skip = true;
          break;
        case ReplaceAnswer::NoToAll:
          mode_ = kNoToAll;
          skip = true;
          break;
      }
    }
    if (skip) {
      ::close(parent);
      progress_->completed += item.size;
      return 1;
    }
  }
  // A temporary name in the same folder, created exclusively (never an existing file or link).
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%d.%u.jxsfx", static_cast<int>(getpid()), g_tempCounter.fetch_add(1));
    std::string temp = "." + finalName_.substr(0, 200) + suffix;
    int fd = openat(parent, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fileFd_ = fd;
      tempName_ = temp;
      break;
    }
    if (errno != EEXIST) break;
  }
  // errno comes from the last failed openat, so after 100 collisions it is EEXIST.
  if (fileFd_ < 0) {
    Fail(strerror(errno));
    ::close(parent);
    progress_->completed += item.size;
    return 1;
  }
  // The folder stays open for the rename on success and for the unlink on failure.
  parentFd_ = parent;
  output_ = Output::kFile;
  return 0;
}

HRESULT CQVBExtractInteface::WriteData(const void* data, uint32_t size, uint32_t* written) {
  if (written) *written = 0;
  if (ui_->Cancelled()) {
    Abandon();
    return E_ABORT;
  }
  // After a write error, and for folders or skipped items, the data is counted but not written.
  if (output_ == Output::kFile && writeErrno_ == 0) {
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
      // Partial writes loop until the whole chunk is written.
      ssize_t n = ::write(fileFd_, p, left);
      if (n < 0) {
        if (errno == EINTR) {
          if (ui_->Cancelled()) {
            Abandon();
            return E_ABORT;
          }
          continue;
        }
        // The rest of the item is taken and dropped; SetOperationResult reports it.
        writeErrno_ = errno;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The full size is always reported as taken, so the reader goes on to the end of the item.
  if (written) *written = size;
  progress_->completed += size;
  // The clamp keeps remaining_ from wrapping when more data arrives than the item declared.
  remaining_ -= std::min<uint64_t>(remaining_, size);
  return S_OK;
}

HRESULT CQVBExtractInteface::SetOperationResult(int32_t result) {
  if (output_ == Output::kNone) return S_OK;
  // The mode comes from the upper 16 bits, limited to permission bits and masked. For example,
  // 0x81A48000 gives 0644, which stays 0644 under umask 022.
  const mode_t mode = (attributes_ >> 16) & 0777 & ~umask_;
  const bool hasMode = (attributes_ & kAttribUnixExtension) != 0;
  // UTIME_OMIT leaves the access time unchanged; only the modification time is taken from the
  // item.
  struct timespec times[2] = {{0, UTIME_OMIT}, to_timespec(mtime_)};
  if (output_ == Output::kFolder) {
    // Contents come before their folder, so a read-only mode no longer stands in the way.
    if (result == quz::kResultOk) {
      // For folders, chmod and futimens failures are not reported.
      if (hasMode) fchmod(parentFd_, mode);
      futimens(parentFd_, times);
    }
    CloseOutput();
    return S_OK;
  }
  // The part of the item that never arrived is counted now, so the progress stays consistent.
  progress_->completed += remaining_;
  remaining_ = 0;
  std::string reason;
  if (result == quz::kResultOk && writeErrno_ == 0) {
    if (hasMode && fchmod(fileFd_, mode) != 0) writeErrno_ = errno;
    if (writeErrno_ == 0 && futimens(fileFd_, times) != 0) writeErrno_ = errno;
    if (writeErrno_ == 0 && ::close(fileFd_) != 0) writeErrno_ = errno;  // a full disk may show only here
    fileFd_ = -1;
    // rename replaces the final name atomically within the folder, so the old file remains until
    // the new one is complete.
    if (writeErrno_ == 0 && renameat(parentFd_, tempName_.c_str(), parentFd_, finalName_.c_str()) != 0)
      writeErrno_ = errno;
    if (writeErrno_ == 0) {
      CloseOutput();
      return S_OK;
    }
  }
  // The reason is chosen in this order: a write error, then a missing volume, then a CRC error if
  // a password was asked for, and otherwise a data error.
  if (writeErrno_ != 0) reason = strerror(writeErrno_);
  else if (result == kResultUnavailable) reason = t_.missingVolume;
  else if (passwordAsked_) reason = t_.crcError;
  else reason = t_.dataError;
  if (fileFd_ >= 0) ::close(fileFd_);
  fileFd_ = -1;
  // On every failure path the temporary file is removed.
  unlinkat(parentFd_, tempName_.c_str(), 0);
  CloseOutput();
  Fail(reason);
  // The call returns S_OK even on failure, so extraction moves on to the next item; Fail has
  // already recorded the error.
  return S_OK;
}

HRESULT CQVBExtractInteface::GetPassword(win::BSTR* password) {
  if (!password) return E_INVALIDARG;
  *password = nullptr;
  passwordAsked_ = true;
  // The user is asked only once. Later items reuse the stored password.
  if (!hasPassword_) {
    std::u16string entered;
    // A refusal or an empty password returns E_ABORT, and nothing is stored, so a later call would
    // ask again.
    if (!ui_->AskPassword(&entered) || entered.empty()) return E_ABORT;
    password_ = std::move(entered);
    hasPassword_ = true;
  }
  *password = win::SysAllocStringLen(password_.data(), static_cast<win::UINT>(password_.size()));
  return *password ? S_OK : E_OUTOFMEMORY;
}

}  // namespace sfx
