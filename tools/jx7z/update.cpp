// jx7z a: a new archive through the update interfaces.
#include "jx7z.h"

#include <jxobject.h>
#include <win/names.h>
#include <win/string.h>
#include <win/time.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace jx7z {

namespace sz = sevenzip;
using sz::kit::ComPtr;

namespace {

// The names in a folder, sorted.
bool ListFolder(const std::string& native, std::vector<std::string>* names, std::string* why) {
  DIR* d = opendir(native.c_str());
  if (!d) {
    *why = native + ": " + strerror(errno);
    return false;
  }
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  closedir(d);
  // Sorted by byte value, so entries go into the archive in the same order on every run, whatever
  // order readdir returns.
  std::sort(names->begin(), names->end());
  return true;
}

// The archive being written is never one of its own sources.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};
// Set by CollectSources from the archive's device and inode, so Collect can leave the archive out
// under any path.
FileId g_archiveId;

// Adds one path and, for a folder, everything below it, depth first, with each folder before its
// contents; lstat keeps links from being followed, and any lstat or folder failure ends the whole
// collection.
bool Collect(const std::string& native, const std::u16string& name, std::vector<Source>* out, std::string* why) {
  Source s;
  if (lstat(native.c_str(), &s.st) != 0) {
    *why = native + ": " + strerror(errno);
    return false;
  }
  // Device and inode catch the archive even when it is reached by another path, such as through
  // '.'.
  if (s.st.st_dev == g_archiveId.dev && s.st.st_ino == g_archiveId.ino) return true;
  s.native = native;
  s.name = name;
  if (S_ISLNK(s.st.st_mode)) {
    fprintf(stderr, "jx7z: %s: link not stored\n", native.c_str());
    return true;
  }
  if (!S_ISREG(s.st.st_mode) && !S_ISDIR(s.st.st_mode)) return true;
  out->push_back(s);
  if (!S_ISDIR(s.st.st_mode)) return true;
  std::vector<std::string> names;
  if (!ListFolder(native, &names, why)) return false;
  for (const auto& n : names)
    if (!Collect(native + "/" + n, name + u"\\" + win::detail::native_name_to_windows(n), out, why)) return false;
  return true;
}

// Answers the handler's per-item questions from items_ by index. It keeps references to the item
// list and the options, so both must outlive it, as they do in Create, which releases it before
// returning.
class UpdateCallback final : public sz::IArchiveUpdateCallback2,
                             public sz::ICryptoGetTextPassword2,
                             public jx::ObjectBase {
 public:
  UpdateCallback(const std::vector<Source>& items, const UpdateOptions& o) : items_(items), o_(o) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&sz::IID_IArchiveUpdateCallback2, static_cast<sz::IArchiveUpdateCallback2*>(this)},
         {&sz::IID_IArchiveUpdateCallback, static_cast<sz::IArchiveUpdateCallback2*>(this)},
         {&sz::IID_IProgress, static_cast<sz::IArchiveUpdateCallback2*>(this)},
         {&sz::IID_ICryptoGetTextPassword2, static_cast<sz::ICryptoGetTextPassword2*>(this)}},
        jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }

  HRESULT SetTotal(uint64_t) override { return win::S_OK; }
  HRESULT SetCompleted(const uint64_t*) override { return win::S_OK; }
  // Every item is new data with new properties and 0xFFFFFFFF as its old index, since Create never
  // passes an existing archive to update.
  HRESULT GetUpdateItemInfo(uint32_t, int32_t* newData, int32_t* newProps, uint32_t* indexInArchive) override {
    if (newData) *newData = 1;
    if (newProps) *newProps = 1;
    if (indexInArchive) *indexInArchive = 0xFFFFFFFF;
    return win::S_OK;
  }
  HRESULT GetProperty(uint32_t index, sz::PROPID id, win::PROPVARIANT* value) override {
    if (!value || index >= items_.size()) return win::E_INVALIDARG;
    return GetSourceProperty(items_[index], id, value);
  }
  // Folders get a null stream with S_OK. Each file is opened afresh from its native path, and an
  // open failure is kept in failed with that path for the final message.
  HRESULT GetStream(uint32_t index, sz::ISequentialInStream** stream) override {
    if (!stream || index >= items_.size()) return win::E_INVALIDARG;
    *stream = nullptr;
    if (S_ISDIR(items_[index].st.st_mode)) return win::S_OK;
    sz::IInStream* in = nullptr;
    HRESULT hr = sz::kit::CreateInFileStream(SystemPath(items_[index].native).c_str(), &in);
    if (hr != win::S_OK) {
      failed = items_[index].native + ": " + ErrorText(hr);
      return hr;
    }
    *stream = in;
    return win::S_OK;
  }
  HRESULT SetOperationResult(int32_t) override { return win::S_OK; }
  // Quz splits an archive itself: NAME.part1.EXT, NAME.part2.quz, ... (see QuzPartNames).
  HRESULT GetVolumeSize(uint32_t, uint64_t* size) override {
    if (!size) return win::E_INVALIDARG;
    // When names_ is empty, the answer is S_FALSE and size is left untouched.
    if (names_.empty()) return win::S_FALSE;
    *size = o_.volumeSize;
    return win::S_OK;
  }
  HRESULT GetVolumeStream(uint32_t index, sz::ISequentialOutStream** stream) override {
    if (!stream) return win::E_INVALIDARG;
    *stream = nullptr;
    // Index 0, or an empty names_, gets S_FALSE. Other indexes get a new file named by names_,
    // checked first with HeldArchiveReason. Each created name goes into parts, so Create can
    // remove the parts on failure and WidenParts can rename them.
    if (names_.empty() || index == 0) return win::S_FALSE;
    std::string name = names_.Name(index);
    if (std::string held = HeldArchiveReason(name); !held.empty()) {
      failed = held;
      return win::E_ABORT;
    }
    sz::IOutStream* file = nullptr;
    HRESULT hr = sz::kit::CreateOutFileStream(SystemPath(name).c_str(), &file);
    if (hr != win::S_OK) {
      failed = name + ": " + ErrorText(hr);
      return hr;
    }
    parts.push_back(name);
    *stream = file;
    return win::S_OK;
  }
  void SetParts(const std::string& archive, size_t sourcePaths) { names_.Set(archive, items_, sourcePaths, o_.volumeSize); }
  bool WidenParts() { return names_.Widen(&parts, &failed); }
  HRESULT CryptoGetTextPassword2(int32_t* defined, win::BSTR* password) override {
    if (defined) *defined = o_.hasPassword ? 1 : 0;
    *password = win::SysAllocString(o_.hasPassword ? o_.password.c_str() : u"");
    return *password ? win::S_OK : win::E_OUTOFMEMORY;
  }

  // Holds the text of the latest callback failure; Create prints it in place of the bare HRESULT.
  std::string failed;
  std::vector<std::string> parts;  // volumes made so far

 private:
  QuzPartNames names_;
  const std::vector<Source>& items_;
  const UpdateOptions& o_;
};

// The archive split over NAME.001, NAME.002, ... of a fixed size; seekable, as handlers
// go back to write their start header.
class VolumeOutStream final : public sz::IOutStream, public jx::ObjectBase {
 public:
  // size must be nonzero, as Write divides by it; Create builds this stream only when volumeSize
  // is set.
  VolumeOutStream(std::string base, uint64_t size) : base_(std::move(base)), size_(size) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&sz::IID_IOutStream, static_cast<sz::IOutStream*>(this)},
                                        {&sz::IID_ISequentialOutStream, static_cast<sz::IOutStream*>(this)}},
                                       jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }

  // Splits each request at volume ends. With size_ 100, pos_ 250 and 80 bytes, 50 bytes go to
  // NAME.003 at offset 50 and 30 bytes to NAME.004 at offset 0. pwrite at an explicit offset lets
  // Seek move without file positions; EINTR is retried, and a zero-byte write counts as ENOSPC.
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    const char* p = static_cast<const char*>(data);
    uint32_t done = 0;
    while (done < size) {
      size_t v = static_cast<size_t>(pos_ / size_);
      uint64_t at = pos_ % size_;
      int fd = Volume(v);
      if (fd < 0) return win::HRESULT_FROM_WIN32(win::ErrnoToWin32(errno));
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size - done, size_ - at));
      ssize_t w = pwrite(fd, p + done, n, static_cast<off_t>(at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return win::HRESULT_FROM_WIN32(win::ErrnoToWin32(w < 0 ? errno : ENOSPC));
      done += static_cast<uint32_t>(w);
      pos_ += static_cast<uint64_t>(w);
      end_ = std::max(end_, pos_);
    }
    if (processed) *processed = done;
    return win::S_OK;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    int64_t base = origin == sz::STREAM_SEEK_SET ? 0 : origin == sz::STREAM_SEEK_CUR ? static_cast<int64_t>(pos_)
                 : origin == sz::STREAM_SEEK_END ? static_cast<int64_t>(end_) : -1;
    // Only an unknown origin leaves base negative. A target before 0 is refused and pos_ is kept;
    // seeking past end_ is allowed.
    if (base < 0 && origin > 2) return win::STG_E_INVALIDFUNCTION;
    if (base + offset < 0) return win::E_INVALIDARG;
    pos_ = static_cast<uint64_t>(base + offset);
    if (newPosition) *newPosition = pos_;
    return win::S_OK;
  }
  // Cuts each open volume to its share of size. With size_ 100 and size 250, four open volumes
  // become 100, 100, 50 and 0 bytes; volumes never opened are not created.
  HRESULT SetSize(uint64_t size) override {
    end_ = size;
    for (size_t v = 0; v < fds_.size(); ++v) {
      uint64_t start = v * size_;
      uint64_t len = size <= start ? 0 : std::min(size_, size - start);
      if (ftruncate(fds_[v], static_cast<off_t>(len)) != 0) return win::HRESULT_FROM_WIN32(win::ErrnoToWin32(errno));
    }
    return win::S_OK;
  }

  // Closes the volumes; removes them when the archive is not complete.
  bool Finish(bool keep) {
    bool ok = true;
    for (size_t v = 0; v < fds_.size(); ++v) {
      uint64_t start = v * size_;
      ok = close(fds_[v]) == 0 && ok;
      // Every volume is closed, even after a failed close. Without keep, all volumes are removed.
      // With keep, empty volumes past the first are removed: with end_ 200 and size_ 100, the
      // third volume, starting at 200, goes.
      if (!keep || (v > 0 && end_ <= start)) unlink(Name(v).c_str());
    }
    fds_.clear();
    return ok;
  }

  std::string refused;  // a volume a drive holds

 private:
  // Private, so only Release destroys the stream; volumes still open at that point are removed,
  // while after Finish fds_ is empty.
  ~VolumeOutStream() { Finish(false); }
  // One-based, with at least three digits: volume 0 is .001 and volume 1234 is .1235.
  std::string Name(size_t v) const {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%03zu", v + 1);
    return base_ + suffix;
  }
  // Opens volumes in order up to v, so a write far ahead also creates the volumes in between,
  // truncating existing files. Each is checked with HeldArchiveReason before opening; once refused
  // is set, every later new volume fails with EBUSY.
  int Volume(size_t v) {
    while (fds_.size() <= v) {
      if (refused.empty()) refused = HeldArchiveReason(Name(fds_.size()));
      if (!refused.empty()) return errno = EBUSY, -1;
      int fd = open(Name(fds_.size()).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return -1;
      fds_.push_back(fd);
    }
    return fds_[v];
  }

  std::string base_;
  uint64_t size_;
  uint64_t pos_ = 0, end_ = 0;
  std::vector<int> fds_;
};

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- Quz part names ---------------------------------------------------------------------------------
// The reader finds a part's neighbours by counting in the digits it sees, so every part number
// has the same width: estimated from the data as the format's volume naming does, widened
// afterwards (all parts renamed) should the set come out longer than the estimate.
void QuzPartNames::Set(const std::string& archive, const std::vector<Source>& items, size_t sourcePaths,
                       uint64_t volumeSize) {
  size_t slash = archive.rfind('/');
  size_t dot = archive.rfind('.');
  // An extension needs a dot after the last slash and text after that dot. a/b.zip gives a/b and
  // zip, while a.d/b and x. keep their whole name and get quz.
  bool ext = dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < archive.size();
  base_ = ext ? archive.substr(0, dot) : archive;
  ext_ = ext ? archive.substr(dot + 1) : "quz";
  double total = 0;
  for (const Source& item : items)
    if (S_ISREG(item.st.st_mode)) total += static_cast<double>(item.st.st_size);
  // For example, two items, one source path, 1000 bytes of files and volumeSize 1000 give (3*602 +
  // 1250)/1000 = 3.056, which truncates to 3, one digit.
  double estimate = (static_cast<double>(items.size() + sourcePaths) * 602 + total * 1.25) / static_cast<double>(volumeSize);
  width_ = DigitCount(static_cast<uint64_t>(estimate));
}

std::string QuzPartNames::Name(uint32_t index, size_t width) const {
  std::string number = std::to_string(index);
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  // With base a, ext zip and width 2, part 1 is a.part01.zip and part 3 is a.part03.quz.
  return base_ + ".part" + number + "." + (index == 1 ? ext_ : "quz");
}

// The width follows the real part count. 12 parts against an estimated width of 1 rename
// a.part1.zip to a.part01.zip and so on, each with suffix added. Entries are updated as each
// rename succeeds, so after a failure parts still names the files that exist.
bool QuzPartNames::Widen(std::vector<std::string>* parts, std::string* failed, const std::string& suffix) {
  size_t width = DigitCount(parts->size());
  if (width <= width_) return true;
  for (size_t k = 0; k < parts->size(); ++k) {
    std::string wider = Name(static_cast<uint32_t>(k + 1), width) + suffix;
    if (rename((*parts)[k].c_str(), wider.c_str()) != 0) {
      *failed = wider + ": " + strerror(errno);
      return false;
    }
    (*parts)[k] = wider;
  }
  width_ = width;
  return true;
}

size_t QuzPartNames::DigitCount(uint64_t n) {
  size_t digits = 1;
  while (n >= 10) n /= 10, ++digits;
  return digits;
}

// ---- Sources -------------------------------------------------------------------------------------------

HRESULT GetSourceProperty(const Source& s, uint32_t id, win::PROPVARIANT* value) {
  // The value is initialised first, so an unhandled id returns S_OK with an empty value.
  win::PropVariantInit(value);
  bool dir = S_ISDIR(s.st.st_mode);
  switch (id) {
    case sz::kpid::Path:
      value->vt = win::VT_BSTR;
      value->bstrVal = win::SysAllocString(s.name.c_str());
      if (!value->bstrVal) {
        value->vt = win::VT_EMPTY;
        return win::E_OUTOFMEMORY;
      }
      break;
    case sz::kpid::IsDir: value->vt = win::VT_BOOL; value->boolVal = dir ? win::VARIANT_TRUE : win::VARIANT_FALSE; break;
    case sz::kpid::IsAnti: value->vt = win::VT_BOOL; value->boolVal = win::VARIANT_FALSE; break;
    case sz::kpid::Size: value->vt = win::VT_UI8; value->uhVal.QuadPart = dir ? 0 : static_cast<uint64_t>(s.st.st_size); break;
    case sz::kpid::MTime: value->vt = win::VT_FILETIME; value->filetime = win::detail::unix_time_to_file_time(s.st.st_mtim); break;
    case sz::kpid::Attrib: {
      // A folder or file bit, a read-only bit when the owner cannot write, then the low 16 mode
      // bits above. Mode 0100644 (0x81A4) gives 0x81A48020.
      uint32_t a = dir ? 0x10 : 0x20;
      if (!(s.st.st_mode & S_IWUSR)) a |= 0x1;
      a |= 0x8000 | (static_cast<uint32_t>(s.st.st_mode & 0xFFFF) << 16);  // POSIX mode in the high half
      value->vt = win::VT_UI4;
      value->ulVal = a;
      break;
    }
    case sz::kpid::PosixAttrib: value->vt = win::VT_UI4; value->ulVal = s.st.st_mode & 0xFFFF; break;
    default: break;
  }
  return win::S_OK;
}

bool CollectSources(const std::string& archive, const std::vector<std::string>& sources, std::vector<Source>* items,
                    std::string* why, bool keepRelative) {
  struct stat archiveSt;
  // stat follows links, so the archive is recognised even when it is named through one.
  if (stat(archive.c_str(), &archiveSt) == 0) g_archiveId = {archiveSt.st_dev, archiveSt.st_ino};
  for (const auto& s : sources) {
    std::string trimmed = s;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    std::string base = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (base == "." || base == ".." || trimmed == "/") {
      // A folder named by "." or "..": its contents, as if each were named.
      std::vector<std::string> names;
      if (!ListFolder(trimmed, &names, why)) return false;
      for (const auto& n : names)
        if (!Collect(trimmed + "/" + n, win::detail::native_name_to_windows(n), items, why)) return false;
      continue;
    }
    std::string name = base;
    // A relative source without .. keeps its folders in the name, so ./a/./b/ is stored as a/b.
    // Absolute sources and sources with .. use only the last part, so ../x/y is stored as y.
    if (keepRelative && trimmed[0] != '/') {
      std::string joined;
      bool up = false;
      size_t at = 0;
      while (at <= trimmed.size()) {
        size_t end = trimmed.find('/', at);
        if (end == std::string::npos) end = trimmed.size();
        std::string part = trimmed.substr(at, end - at);
        if (part == "..") up = true;
        if (!part.empty() && part != ".") joined += (joined.empty() ? "" : "/") + part;
        at = end + 1;
      }
      if (!up && !joined.empty()) name = joined;
    }
    if (!Collect(trimmed, win::detail::path_to_windows(win::Utf8ToUtf16(name), u'/'), items, why)) return false;
  }
  return true;
}

int Create(const sz::kit::Codecs& codecs, const std::string& archive, const std::vector<std::string>& sources,
           const UpdateOptions& o) {
  int format = codecs.FindFormatForUpdate(win::Utf8ToUtf16(o.type));
  if (format < 0) return Fatal("format " + o.type + " cannot be created");
  // A drive that writes the archive back at its unmap would undo what is written here.
  if (std::string held = HeldArchiveReason(archive); !o.volumeSize && !held.empty()) return Fatal(held);
  std::vector<Source> items;
  std::string why;
  if (!CollectSources(archive, sources, &items, &why)) return Fatal(why);

  ComPtr<sz::IOutArchive> out;
  HRESULT hr = codecs.CreateOutArchive(format, out.put());
  if (hr != win::S_OK || !out) return Fatal("cannot create a " + o.type + " handler: " + ErrorText(hr));

  // Each option becomes a named value: all digits give a 32-bit number, other text a string, and
  // an empty value stays empty. The names stay alive in names while pnames points into them, and
  // every value is cleared after the call.
  if (!o.methods.empty()) {
    ComPtr<sz::ISetProperties> set;
    if (out->QueryInterface(sz::IID_ISetProperties, set.put_void()) != win::S_OK || !set)
      return Fatal("format " + o.type + " takes no options");
    std::vector<std::u16string> names;
    std::vector<win::PROPVARIANT> values(o.methods.size());
    for (size_t i = 0; i < o.methods.size(); ++i) {
      names.push_back(win::Utf8ToUtf16(o.methods[i].first));
      win::PropVariantInit(&values[i]);
      const std::string& v = o.methods[i].second;
      if (AllDigits(v)) {
        values[i].vt = win::VT_UI4;
        values[i].ulVal = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 10));
      } else if (!v.empty()) {
        values[i].vt = win::VT_BSTR;
        values[i].bstrVal = win::SysAllocString(win::Utf8ToUtf16(v).c_str());
      }
    }
    std::vector<const char16_t*> pnames;
    for (const auto& n : names) pnames.push_back(n.c_str());
    hr = set->SetProperties(pnames.data(), values.data(), static_cast<uint32_t>(values.size()));
    for (auto& v : values) win::PropVariantClear(&v);
    if (hr != win::S_OK) return Fatal("bad option for " + o.type + ": " + ErrorText(hr));
  }

  // Create holds the one reference from NewObject and releases it once, after copying failed.
  auto* cb = jx::NewObject<UpdateCallback>(items, o);
  bool ok = false;
  // There are three ways out: Quz splits through the callback's volume streams with no main
  // stream, other formats split through VolumeOutStream, and an unsplit archive goes to a
  // temporary file.
  if (o.volumeSize && win::EqualsNoCase(win::Utf8ToUtf16(o.type).c_str(), u"quz")) {
    cb->SetParts(archive, sources.size());
    hr = out->UpdateItems(nullptr, static_cast<uint32_t>(items.size()), cb);
    // Widening runs only after a successful update; on any failure, every part made so far is
    // removed.
    ok = hr == win::S_OK && cb->WidenParts();
    if (!ok)
      for (const auto& part : cb->parts) unlink(part.c_str());
  } else if (o.volumeSize) {
    auto* vol = jx::NewObject<VolumeOutStream>(archive, o.volumeSize);
    hr = out->UpdateItems(vol, static_cast<uint32_t>(items.size()), cb);
    // Volumes are kept only on success; the reason for a held volume is reported when no callback
    // set another.
    ok = vol->Finish(hr == win::S_OK) && hr == win::S_OK;
    if (cb->failed.empty()) cb->failed = vol->refused;
    vol->Release();
  } else {
    // Written under a temporary name and renamed when complete.
    std::string temp = archive + ".jx7z-partial";
    sz::IOutStream* file = nullptr;
    hr = sz::kit::CreateOutFileStream(SystemPath(temp).c_str(), &file);
    if (hr != win::S_OK) {
      cb->Release();
      return Fatal(archive + ": " + ErrorText(hr));
    }
    hr = out->UpdateItems(file, static_cast<uint32_t>(items.size()), cb);
    file->Release();
    // A drive may have mapped the archive while this one was written.
    if (hr == win::S_OK && cb->failed.empty()) cb->failed = HeldArchiveReason(archive);
    // rename replaces an existing archive in one step, so the archive name never shows a
    // half-written file.
    ok = hr == win::S_OK && cb->failed.empty() && rename(temp.c_str(), archive.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
  }
  // failed is copied out before Release, which may free the callback.
  std::string failed = cb->failed;
  cb->Release();
  // A specific message comes first, then the HRESULT, then the bare failure of a rename or finish.
  if (!failed.empty()) return Fatal(failed);
  if (hr != win::S_OK) return Fatal(archive + ": " + ErrorText(hr));
  if (!ok) return Fatal(archive + ": cannot write the archive");
  return kExitOk;
}

}  // namespace jx7z
