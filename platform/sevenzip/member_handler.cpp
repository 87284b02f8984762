// Members Debian's handlers list as they are stored, where the format stores them transformed;
// libarchive reads them, and such a member is listed under its real name and size and decoded by
// libarchive. The rest stays Debian's.
// - tar: sparse members of GNU's pax layouts (0.0, 0.1, 1.0), which Debian shows as their stored
//   runs: under their own name (0.0), under a GNUSparseFile.N folder (0.1), or that with the map
//   in front of the data (1.0); GNU's own sparse type Debian expands itself, libarchive alike.
//   Holes are zeros. Members are matched in order; a listing libarchive counts differently is
//   left to Debian. Solaris tar's ACL entries (type 'A'), which Debian lists as files under their
//   item's name, are not listed: libarchive reads them as part of the item.
// - ISO 9660: files compressed by zisofs (Rock Ridge's ZF entry), which Debian extracts as their
//   stored bytes. libarchive finds them (matched by path: a file it sizes differently from Debian
//   is one); their stored bytes from Debian are decoded here. A file that only starts like a
//   zisofs header has no ZF entry and stays Debian's.
#include "forwarding_handler.h"
#include "iso_bounds.h"
#include "stream_reader.h"
#include "zisofs.h"

#include <archive.h>
#include <archive_entry.h>
#include <jxguard.h>
#include <jxobject.h>
#include <win/names.h>
#include <win/string.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace sevenzip::standin {

namespace {

// A tar's header field as a number: octal, or base-256 with the high bit of its first byte set.
bool TarNumber(const uint8_t* p, size_t n, uint64_t* out) {
  *out = 0;
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return false;
    for (size_t i = 1; i < n; ++i) {
      if (*out >> 56) return false;
      *out = *out << 8 | p[i];
    }
    return true;
  }
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) *out = *out << 3 | (p[i] - '0');
  return i == n || p[i] == 0 || p[i] == ' ';
}

// What a walk of a tar's headers finds.
struct TarShape {
  bool whole = false;  // each header checks out, each member's data is there, only zeros follow
  // A pax header holds a value with a NUL byte (a binary extended attribute, as GNU tar writes
  // ACLs with --xattrs): Debian's handler stops reading that header there and says "Headers Error".
  bool nulInPax = false;
  bool otherAfterNul = false;  // such a header has a record after it that is not a name, time or attribute
};

// Whether a pax header's records are well formed; notes a value holding a NUL byte.
bool PaxRecords(const std::vector<uint8_t>& d, TarShape* shape) {
  size_t at = 0;
  bool nul = false;
  while (at < d.size()) {
    if (d[at] == 0) return std::all_of(d.begin() + at, d.end(), [](uint8_t b) { return b == 0; });
    size_t len = 0, i = at;
    for (; i < d.size() && d[i] >= '0' && d[i] <= '9' && len < d.size(); ++i) len = len * 10 + (d[i] - '0');
    if (i == at || i >= d.size() || d[i] != ' ' || len > d.size() - at || len < i - at + 3) return false;
    const size_t end = at + len;
    if (d[end - 1] != '\n') return false;
    const auto eq = std::find(d.begin() + i + 1, d.begin() + end, '=');
    if (eq == d.begin() + end) return false;
    const std::string key(d.begin() + i + 1, eq);
    if (nul && key != "path" && key != "mtime" && key != "atime" && key != "ctime" && key.rfind("SCHILY.", 0) != 0 &&
        key.rfind("LIBARCHIVE.", 0) != 0)
      shape->otherAfterNul = true;
    if (std::find(eq + 1, d.begin() + end - 1, 0) != d.begin() + end - 1) nul = shape->nulInPax = true;
    at = end;
  }
  return true;
}

// Walks a tar's headers without trusting any; a member needs no end blocks after it.
TarShape WalkTar(IInStream* stream) {
  TarShape shape;
  uint64_t size = 0;
  if (stream->Seek(0, STREAM_SEEK_END, &size) != win::S_OK) return shape;
  uint8_t h[512];
  auto read = [&](uint64_t at, uint8_t* into, size_t n) {
    if (stream->Seek(static_cast<int64_t>(at), STREAM_SEEK_SET, nullptr) != win::S_OK) return false;
    size_t done = 0;
    while (done < n) {
      uint32_t got = 0;
      if (stream->Read(into + done, static_cast<uint32_t>(n - done), &got) != win::S_OK || got == 0) return false;
      done += got;
    }
    return true;
  };
  uint64_t at = 0;
  while (at < size) {
    if (size - at < 512 || !read(at, h, sizeof h)) return shape;
    if (std::all_of(h, h + 512, [](uint8_t b) { return b == 0; })) {
      at += 512;
      continue;  // an end block, or zeros after the last member
    }
    uint64_t sum = 0, stored = 0, data = 0;
    for (int i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : h[i];
    if (!TarNumber(h + 148, 8, &stored) || stored != sum || !TarNumber(h + 124, 12, &data)) return shape;
    bool extended = h[156] == 'S' && h[482];
    const bool pax = h[156] == 'x' || h[156] == 'g';
    at += 512;
    while (extended) {  // GNU's sparse map goes on in blocks of its own
      if (size - at < 512 || !read(at, h, sizeof h)) return shape;
      extended = h[504];
      at += 512;
    }
    const uint64_t padded = (data + 511) / 512 * 512;
    if (padded < data || padded > size - at) return shape;
    if (pax) {
      if (data > (1u << 20)) return shape;
      std::vector<uint8_t> records(static_cast<size_t>(data));
      if (!read(at, records.data(), records.size()) || !PaxRecords(records, &shape)) return shape;
    }
    at += padded;
  }
  shape.whole = at == size;
  return shape;
}

// Debian's extraction of one item, its stored bytes going to a zisofs decoder.
class StoredBytes final : public IArchiveExtractCallback, public ISequentialOutStream, public jx::ObjectBase {
 public:
  explicit StoredBytes(zisofs::Decoder* decoder) : decoder_(decoder) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&IID_IArchiveExtractCallback, static_cast<IArchiveExtractCallback*>(this)},
                                        {&IID_IProgress, static_cast<IArchiveExtractCallback*>(this)},
                                        {&IID_ISequentialOutStream, static_cast<ISequentialOutStream*>(this)}},
                                       jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetTotal(uint64_t) override { return win::S_OK; }
  HRESULT SetCompleted(const uint64_t*) override { return win::S_OK; }
  HRESULT GetStream(uint32_t, ISequentialOutStream** stream, int32_t mode) override {
    *stream = nullptr;
    if (mode != extract::kExtract) return win::S_OK;
    AddRef();
    *stream = static_cast<ISequentialOutStream*>(this);
    return win::S_OK;
  }
  HRESULT PrepareOperation(int32_t) override { return win::S_OK; }
  HRESULT SetOperationResult(int32_t result) override {
    result_ = result;
    return win::S_OK;
  }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = size;
    // A damaged stream is told at the end; the stop of the caller's stream ends it at once.
    if (!decoder_->Feed(static_cast<const uint8_t*>(data), size) && decoder_->stop() != win::S_OK) {
      if (processed) *processed = 0;
      return decoder_->stop();
    }
    return win::S_OK;
  }
  int32_t result() const { return result_; }

 private:
  zisofs::Decoder* decoder_;
  int32_t result_ = extract::kOK;
};

enum class Members { Tar, Iso };

template <Members kKind>
class MemberHandler final : public ForwardingHandler {
 public:
  HRESULT Open(IInStream* stream, const uint64_t* maxCheck, IArchiveOpenCallback* callback) override {
    Reset();
    HRESULT hr = inner_->Open(stream, maxCheck, callback);
    if (hr != win::S_OK || !stream) return hr;
    stream_ = Ref(stream);
    if (kKind == Members::Tar) ForgiveMissingEnd();
    if (kKind == Members::Tar) paxNul_ = ArchiveFlags(inner_.get()) & arc_error::HeadersError && PaxNulOnly(stream);
    HRESULT stop = win::S_OK;
    jx::Guarded([&]() -> HRESULT {
      if (kKind == Members::Tar) HideAncillary();
      if (kKind == Members::Iso && !iso::ContinuationsBounded(stream, callback, &stop)) {
        if (stop == win::S_OK) state_.errorFlags |= arc_error::HeadersError;
        return win::S_OK;
      }
      FindMembers(callback, &stop);
      return win::S_OK;
    });
    if (stop != win::S_OK) {
      Close();
      return stop;
    }
    return hr;
  }

  HRESULT GetArchiveProperty(PROPID id, PROPVARIANT* value) override {
    HRESULT hr = win::S_OK;
    if (value && state_.GetArchiveProperty(inner_.get(), id, value, &hr)) return hr;
    return inner_->GetArchiveProperty(id, value);
  }

  HRESULT Close() override {
    Reset();
    return inner_->Close();
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    // Item numbers differ from the inner handler's: nothing may reach it by number.
    if (out && Hiding() && memcmp(&iid, &IID_IInArchiveGetStream, sizeof(GUID)) == 0) {
      *out = nullptr;
      return win::E_NOINTERFACE;
    }
    return ForwardingHandler::QueryInterface(iid, out);
  }

  HRESULT GetNumberOfItems(uint32_t* count) override {
    if (!Hiding()) return inner_->GetNumberOfItems(count);
    if (!count) return win::E_POINTER;
    *count = static_cast<uint32_t>(shown_.size());
    return win::S_OK;
  }

  HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) override {
    if (Hiding()) {
      if (index >= shown_.size()) return win::E_INVALIDARG;
      index = shown_[index];
    }
    auto name = renamed_.find(index);
    if (value && id == kpid::Path && name != renamed_.end()) return PathValue(name->second, value);
    auto it = members_.find(index);
    if (!value || it == members_.end()) return inner_->GetProperty(index, id, value);
    if (id == kpid::Path) return PathValue(it->second.path, value);
    if (!it->second.link.empty()) return LinkItemProperty(inner_.get(), index, id, it->second.link, value);
    if (it->second.folder && (id == kpid::IsDir || id == kpid::Attrib)) {
      win::PropVariantInit(value);
      if (id == kpid::IsDir) {
        value->vt = win::VT_BOOL;
        value->boolVal = win::VARIANT_TRUE;
      } else {
        value->vt = win::VT_UI4;
        value->ulVal = 0x10;  // FILE_ATTRIBUTE_DIRECTORY
      }
      return win::S_OK;
    }
    if (id == kpid::Size) {
      win::PropVariantInit(value);
      value->vt = win::VT_UI8;
      value->uhVal.QuadPart = it->second.size;
      return win::S_OK;
    }
    return inner_->GetProperty(index, id, value);
  }

  HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) override {
    if ((members_.empty() && !Hiding()) || !cb) return inner_->Extract(indices, count, testMode, cb);
    return jx::Guarded([&]() -> HRESULT {
      uint32_t items = 0;
      HRESULT hr = GetNumberOfItems(&items);
      if (hr != win::S_OK) return hr;
      std::vector<uint32_t> all;
      hr = ExpandIndices(items, &indices, &count, &all);
      if (hr != win::S_OK) return hr;
      std::vector<uint32_t> plain;  // the inner handler's numbers
      std::vector<std::pair<uint32_t, uint32_t>> own;  // the inner handler's number and the caller's
      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t inner = Hiding() ? shown_[indices[k]] : indices[k];
        if (members_.count(inner))
          own.emplace_back(inner, indices[k]);
        else
          plain.push_back(inner);
      }
      if (!plain.empty() && Hiding()) {
        auto* mapped = jx::NewObject<IndexMapExtract>(cb, toOuter_);
        mapped->passTotal = true;
        hr = inner_->Extract(plain.data(), static_cast<uint32_t>(plain.size()), testMode, mapped);
        mapped->Release();
        if (hr != win::S_OK) return hr;
      } else if (!plain.empty()) {
        hr = inner_->Extract(plain.data(), static_cast<uint32_t>(plain.size()), testMode, cb);
        if (hr != win::S_OK) return hr;
      }
      for (auto [inner, outer] : own) {
        hr = ExtractMember(inner, outer, testMode, cb);
        if (hr != win::S_OK) return hr;
      }
      return win::S_OK;
    });
  }

 private:
  struct Member {
    int entry;  // libarchive's entry number
    std::u16string path;
    uint64_t size;
    std::string link = {};  // a symbolic link's target: the member is a link shown as tar stores one
    bool folder = false;    // a folder Debian lists as an empty file
  };

  ~MemberHandler() override { CloseReader(); }

  static HRESULT PathValue(const std::u16string& path, PROPVARIANT* value) {
    win::PropVariantInit(value);
    value->vt = win::VT_BSTR;
    value->bstrVal = win::SysAllocStringLen(path.data(), static_cast<uint32_t>(path.size()));
    return value->bstrVal ? win::S_OK : win::E_OUTOFMEMORY;
  }

  void Reset() {
    CloseReader();
    state_.Clear();
    members_.clear();
    renamed_.clear();
    paxNul_ = false;
    shown_.clear();
    toOuter_.clear();
    stream_.reset();
  }

  bool Hiding() const { return !toOuter_.empty(); }

  // Solaris tar keeps an item's ACL in an entry of type 'A' in front of the item, under its name.
  // Debian lists that entry as a file of its own, which puts a file where a folder belongs and
  // writes the ACL as a file's bytes; libarchive reads it as part of the item: it is not listed.
  void HideAncillary() {
    uint32_t items = 0;
    if (inner_->GetNumberOfItems(&items) != win::S_OK) return;
    std::vector<int> toOuter(items, -1);
    std::vector<uint32_t> shown;
    for (uint32_t i = 0; i < items; ++i) {
      PROPVARIANT v;
      win::PropVariantInit(&v);
      std::u16string kind;  // the entry's type comes first: "A POSIX ASCII"
      if (inner_->GetProperty(i, kpid::Characts, &v) == win::S_OK && v.vt == win::VT_BSTR && v.bstrVal)
        kind.assign(v.bstrVal, win::SysStringLen(v.bstrVal));
      win::PropVariantClear(&v);
      if (kind == u"A" || kind.rfind(u"A ", 0) == 0) continue;
      toOuter[i] = static_cast<int>(shown.size());
      shown.push_back(i);
    }
    if (shown.size() == items) return;
    shown_ = std::move(shown);
    toOuter_ = std::move(toOuter);
  }

  static bool PaxNulOnly(IInStream* stream) {
    const TarShape shape = WalkTar(stream);
    return shape.whole && shape.nulInPax && !shape.otherAfterNul;
  }

  // A tar without its end blocks, cut after a whole member, is read whole: no damage.
  void ForgiveMissingEnd() {
    const uint32_t flags = ArchiveFlags(inner_.get());
    if ((flags & arc_error::UnexpectedEnd) && WalkTar(stream_.get()).whole)
      state_.innerErrorsCleared |= arc_error::UnexpectedEnd;
  }

  void CloseReader() {
    if (reader_) archive_read_free(reader_);
    reader_ = nullptr;
    entry_ = -1;
  }

  bool OpenReader() {
    CloseReader();
    reader_ = OpenStreamReader(stream_.get(), &source_,
                               kKind == Members::Tar ? archive_read_support_format_tar : archive_read_support_format_iso9660);
    return reader_ != nullptr;
  }

  // Walks the headers with libarchive; the members it reads otherwise become the stand-in's.
  // The walk has a budget of entries: an image with far more than Debian lists is damaged.
  void FindMembers(IArchiveOpenCallback* progress, HRESULT* stop) {
    uint32_t items = 0;
    if (inner_->GetNumberOfItems(&items) != win::S_OK || !OpenReader()) return;
    const uint64_t budget = 2 * static_cast<uint64_t>(items) + 1024;
    std::vector<Member> entries;
    std::vector<bool> transformed, regular, folder;
    std::map<std::string, size_t> linked;  // an ISO's files by libarchive's path, for its links
    struct archive_entry* e = nullptr;
    for (int n = 0;; ++n) {
      int r = archive_read_next_header(reader_, &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        // A tar header libarchive refuses (a sparse map that cannot be read, ...) is damage that
        // Debian's handler passes over, writing the member as stored.
        if (kKind == Members::Tar && n > 0) state_.errorFlags |= arc_error::HeadersError;
        CloseReader();
        return;
      }
      if (static_cast<uint64_t>(n) >= budget) {
        // A tar counted differently is Debian's anyway.
        if (kKind == Members::Iso) state_.errorFlags |= arc_error::HeadersError;
        CloseReader();
        return;
      }
      if (progress && n % 256 == 255) {
        uint64_t files = static_cast<uint64_t>(n);
        HRESULT hr = progress->SetCompleted(&files, nullptr);
        if (hr != win::S_OK) {
          *stop = hr;
          CloseReader();
          return;
        }
      }
      entries.push_back(Member{n, EntryPath(e), static_cast<uint64_t>(archive_entry_size(e))});
      // A hard link libarchive lists with size 0, its bytes with the member it names. In an ISO
      // Debian lists the link with the stored bytes they share: it is transformed as they are.
      const char* link = archive_entry_hardlink(e);
      bool own = archive_entry_filetype(e) == AE_IFREG && !link &&
                 (kKind != Members::Tar || archive_entry_sparse_count(e) > 0);
      if (kKind == Members::Iso && link) {
        auto target = linked.find(link);
        if (target != linked.end()) {
          entries.back().size = entries[target->second].size;
          own = transformed[target->second];
        }
      }
      if (kKind == Members::Iso && !link) {
        const char* name = archive_entry_pathname(e);
        if (name) linked.emplace(name, entries.size() - 1);
      }
      // A Rock Ridge symbolic link, which Debian lists from Joliet's side as an empty file.
      const char* symlink = kKind == Members::Iso && archive_entry_filetype(e) == AE_IFLNK ? archive_entry_symlink(e) : nullptr;
      if (symlink && *symlink) {
        entries.back().link = symlink;
        entries.back().size = entries.back().link.size();
        own = true;
      }
      transformed.push_back(own);
      regular.push_back(archive_entry_filetype(e) == AE_IFREG && !link);
      folder.push_back(archive_entry_filetype(e) == AE_IFDIR);
    }
    CloseReader();
    std::map<uint32_t, Member> found;
    if (kKind == Members::Tar) {
      // Counted alike, the two listings are the same members in the same order.
      if (entries.size() != (Hiding() ? shown_.size() : items)) return;
      // A pax header Debian stopped reading at a NUL byte is sound when libarchive reads the same
      // members: the name it lost is libarchive's, the rest are attributes and times it keeps anyway.
      if (paxNul_) state_.ForgiveInner(arc_error::HeadersError);
      for (uint32_t k = 0; k < entries.size(); ++k) {
        const uint32_t i = Hiding() ? shown_[k] : k;
        if (paxNul_ && !entries[k].path.empty() && ListedPath(i) != entries[k].path) renamed_[i] = entries[k].path;
        if (transformed[k]) {
          found[i] = entries[k];
        } else if (regular[k] && ListedSize(i) != entries[k].size) {
          // Sized otherwise by the two readers and not decodable here (a sparse map libarchive
          // cannot read): Debian's bytes are not the member's.
          state_.errorFlags |= arc_error::HeadersError;
        }
        // GNU's headers keep access and change times where POSIX keeps a name's prefix: Debian
        // reads them as folders in front of the name.
        const std::u16string listed = ListedPath(i), real = entries[k].path;
        if (!real.empty() && listed.size() > real.size() + 1 && listed.compare(listed.size() - real.size(), real.size(), real) == 0 &&
            listed[listed.size() - real.size() - 1] == u'\\')
          renamed_[i] = real;
      }
    } else {
      std::map<std::u16string, size_t> byPath;
      for (size_t k = 0; k < entries.size(); ++k)
        if (transformed[k]) byPath.emplace(entries[k].path, k);
      for (uint32_t i = 0; i < items && !byPath.empty(); ++i) {
        auto it = byPath.find(ListedPath(i));
        if (it == byPath.end()) continue;
        if (ListedSize(i) != entries[it->second].size) found[i] = entries[it->second];
        byPath.erase(it);
      }
      PlaceRelocated(entries, folder, items, &found);
    }
    members_ = std::move(found);
  }

  // Rock Ridge moves folders nested too deep for ISO 9660 into a relocation folder and leaves an
  // entry in their place; Debian lists them there and the entry as an empty file. Each moved
  // item goes back under the folder libarchive reads in the entry's place, the entry becomes
  // that folder, and the relocation folder the root.
  void PlaceRelocated(const std::vector<Member>& entries, const std::vector<bool>& folder, uint32_t items,
                      std::map<uint32_t, Member>* found) {
    std::map<std::u16string, size_t> read;  // libarchive's paths
    for (size_t k = 0; k < entries.size(); ++k) read.emplace(entries[k].path, k);
    std::map<std::u16string, uint32_t> placeholders;  // by name: Debian's empty file where libarchive has a folder
    std::vector<std::pair<uint32_t, std::u16string>> moved;
    for (uint32_t i = 0; i < items; ++i) {
      const std::u16string path = ListedPath(i);
      auto it = read.find(path);
      if (it != read.end()) {
        if (folder[it->second] && !ListedBool(i, kpid::IsDir)) {
          placeholders.emplace(path.substr(path.rfind(u'\\') + 1), i);
          Member dir = entries[it->second];
          dir.size = 0;
          dir.folder = true;
          (*found)[i] = dir;
        }
        continue;
      }
      const std::u16string top = path.substr(0, path.find(u'\\'));
      if ((top == u"rr_moved" || top == u".rr_moved") && read.find(top) == read.end()) moved.emplace_back(i, path);
    }
    for (auto& [i, path] : moved) {
      if (path.find(u'\\') == std::u16string::npos) {
        renamed_[i] = u".";
        continue;
      }
      const size_t from = path.find(u'\\') + 1, to = path.find(u'\\', from);
      auto place = placeholders.find(path.substr(from, to == std::u16string::npos ? std::u16string::npos : to - from));
      if (place == placeholders.end()) continue;
      renamed_[i] = (*found)[place->second].path + (to == std::u16string::npos ? u"" : path.substr(to));
    }
  }

  bool ListedBool(uint32_t index, PROPID id) { return BoolProp(inner_.get(), index, id); }

  std::u16string ListedPath(uint32_t index) { return PathProp(inner_.get(), index); }

  uint64_t ListedSize(uint32_t index) { return NumberProp(inner_.get(), index, kpid::Size); }

  // 'index' is the inner handler's number of the item, 'outer' the caller's.
  HRESULT ExtractMember(uint32_t index, uint32_t outer, int32_t testMode, IArchiveExtractCallback* cb) {
    int32_t ask = testMode ? extract::kTest : extract::kExtract;
    win::ComPtr<ISequentialOutStream> out;
    HRESULT hr = cb->GetStream(outer, out.put(), ask);
    if (hr != win::S_OK) return hr;
    if (!out && ask == extract::kExtract) ask = extract::kSkip;
    hr = cb->PrepareOperation(ask);
    if (hr != win::S_OK) return hr;
    int32_t result = extract::kOK;
    if (ask != extract::kSkip) result = Decode(index, members_[index], out.get(), &hr);
    if (hr != win::S_OK) return hr;
    out.reset();
    return cb->SetOperationResult(result);
  }

  // A zisofs file: Debian's stored bytes, decoded here (libarchive's decoder ends a file at its
  // first block of zeros).
  int32_t DecodeZisofs(uint32_t index, const Member& item, ISequentialOutStream* out, HRESULT* stop) {
    zisofs::Decoder decoder(item.size, out);
    auto* cb = jx::NewObject<StoredBytes>(std::nothrow, &decoder);
    if (!cb) return *stop = win::E_OUTOFMEMORY, extract::kDataError;
    HRESULT hr = inner_->Extract(&index, 1, 0, cb);
    const int32_t stored = cb->result();
    cb->Release();
    if (decoder.stop() != win::S_OK) return *stop = decoder.stop(), extract::kDataError;
    if (hr != win::S_OK) return *stop = hr, extract::kDataError;
    if (stored != extract::kOK) return stored;
    return decoder.Complete() ? extract::kOK : extract::kDataError;
  }

  static HRESULT WriteAll(ISequentialOutStream* out, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      uint32_t done = 0;
      HRESULT w = out->Write(p, static_cast<uint32_t>(size), &done);
      if (w != win::S_OK || done == 0) return w != win::S_OK ? w : win::E_FAIL;
      p += done;
      size -= done;
    }
    return win::S_OK;
  }

  int32_t Decode(uint32_t index, const Member& item, ISequentialOutStream* out, HRESULT* stop) {
    *stop = win::S_OK;
    if (item.folder) return extract::kOK;
    if (!item.link.empty()) {
      *stop = out ? WriteAll(out, item.link.data(), item.link.size()) : win::S_OK;
      return *stop == win::S_OK ? extract::kOK : extract::kDataError;
    }
    if (kKind == Members::Iso) return DecodeZisofs(index, item, out, stop);
    if (!reader_ || entry_ >= item.entry) {
      if (!OpenReader()) return extract::kDataError;
    }
    struct archive_entry* e = nullptr;
    while (entry_ < item.entry) {
      int r = archive_read_next_header(reader_, &e);
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        CloseReader();
        return extract::kDataError;
      }
      ++entry_;
    }
    std::vector<uint8_t> buffer(1u << 16);
    uint64_t written = 0;
    bool ended = false;
    for (;;) {
      la_ssize_t n = ended ? 0 : archive_read_data(reader_, buffer.data(), buffer.size());
      ended = n == 0;
      if (kKind == Members::Tar && n == 0 && written < item.size) {
        // libarchive ends with the last run: a hole at the end is the member's zeros too.
        memset(buffer.data(), 0, buffer.size());
        n = static_cast<la_ssize_t>(std::min<uint64_t>(buffer.size(), item.size - written));
      }
      if (n == 0) break;
      if (n < 0) {
        CloseReader();
        return extract::kDataError;
      }
      written += static_cast<uint64_t>(n);
      if (out) {
        *stop = WriteAll(out, buffer.data(), static_cast<size_t>(n));
        if (*stop != win::S_OK) return extract::kDataError;
      }
    }
    return written == item.size ? extract::kOK : extract::kDataError;
  }

  win::ComPtr<IInStream> stream_;
  StreamSource source_;
  struct archive* reader_ = nullptr;
  int entry_ = -1;
  std::map<uint32_t, Member> members_;  // by item index
  std::map<uint32_t, std::u16string> renamed_;  // item index -> its name as libarchive reads it
  // When Debian lists entries that are no items: the caller's item number -> Debian's, and back
  // (-1 for a hidden entry). Empty when the numbers are the same.
  std::vector<uint32_t> shown_;
  std::vector<int> toOuter_;
  ArcErrorState state_;
  bool paxNul_ = false;  // Debian said "Headers Error" only for a NUL byte in a pax value
};

}  // namespace

HRESULT CreateTarHandler(int, const GUID& clsid, const GUID& iid, void** out) {
  return CreateForwarding<MemberHandler<Members::Tar>>(clsid, iid, out);
}

HRESULT CreateIsoHandler(int, const GUID& clsid, const GUID& iid, void** out) {
  return CreateForwarding<MemberHandler<Members::Iso>>(clsid, iid, out);
}

}  // namespace sevenzip::standin
