// RAR and RAR5: Debian's handler lists the archive (properties, volume sets through the open
// callback); libarchive decodes the data, which Debian's build cannot. Each listed item is
// matched to libarchive's entry of the same path, in order. Data is checked against the CRC
// that the listing gives. What libarchive cannot decode (encrypted data) is reported for that
// item as an unsupported method; a damaged item fails with a data or CRC error and the next
// item starts from a fresh reader. Headers are read by both at open: where libarchive finds a
// damaged header or an early end, Debian's listing may simply stop, so the archive reports it.
#include "forwarding_handler.h"
#include "rar5_view.h"
#include "volume_recorder.h"

#include <archive.h>
#include <archive_entry.h>
#include <jxguard.h>
#include <win/names.h>
#include <win/string.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sevenzip::standin {

namespace {


// One volume as libarchive reads it: its view with only the header records libarchive reads whole.
struct VolumeSource {
  rar5_view::View* stream;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1u << 16);
};

la_ssize_t ReadVolume(struct archive*, void* data, const void** out) {
  auto* v = static_cast<VolumeSource*>(data);
  uint32_t got = 0;
  if (v->stream->Read(v->buffer.data(), static_cast<uint32_t>(v->buffer.size()), &got) != win::S_OK) return -1;
  *out = v->buffer.data();
  return got;
}

la_int64_t SeekVolume(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* v = static_cast<VolumeSource*>(data);
  uint32_t origin = whence == SEEK_SET ? STREAM_SEEK_SET : whence == SEEK_CUR ? STREAM_SEEK_CUR : STREAM_SEEK_END;
  uint64_t pos = 0;
  if (v->stream->Seek(offset, origin, &pos) != win::S_OK) return ARCHIVE_FATAL;
  return static_cast<la_int64_t>(pos);
}

la_int64_t SkipVolume(struct archive* a, void* data, la_int64_t request) {
  auto* v = static_cast<VolumeSource*>(data);
  uint64_t before = 0, after = 0;
  if (v->stream->Seek(0, STREAM_SEEK_CUR, &before) != win::S_OK) return 0;
  if (v->stream->Seek(request, STREAM_SEEK_CUR, &after) != win::S_OK) return 0;
  return static_cast<la_int64_t>(after - before);
}

int SwitchVolume(struct archive*, void*, void* next) {
  auto* v = static_cast<VolumeSource*>(next);
  return v && v->stream->Seek(0, STREAM_SEEK_SET, nullptr) == win::S_OK ? ARCHIVE_OK : ARCHIVE_FATAL;
}

std::u16string NormalPath(std::u16string p) {
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  while (!p.empty() && p.back() == u'\\') p.pop_back();
  return p;
}

std::u16string WideToUtf16(const wchar_t* w) {
  std::u16string s;
  for (; *w; ++w) {
    uint32_t c = static_cast<uint32_t>(*w);
    if (c > 0xFFFF) {
      c -= 0x10000;
      s.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      s.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      s.push_back(static_cast<char16_t>(c));
    }
  }
  return s;
}

std::u16string EntryPath(struct archive_entry* e) {
  // Named as the listing names them: Windows-forbidden characters mapped.
  if (const wchar_t* w = archive_entry_pathname_w(e)) return NormalPath(win::detail::path_to_windows(WideToUtf16(w), u'/'));
  if (const char* u = archive_entry_pathname_utf8(e))
    return NormalPath(win::detail::path_to_windows(win::Utf8ToUtf16(u), u'/'));
  return {};
}

class RarHandler final : public ForwardingHandler {
 public:
  HRESULT Open(IInStream* stream, const uint64_t* maxCheck, IArchiveOpenCallback* callback) override {
    CloseReader();
    volumes_.clear();
    views_.clear();
    map_.clear();
    mapped_ = false;
    walked_ = false;
    state_.Clear();
    entryPaths_.clear();
    if (!stream) return win::E_INVALIDARG;
    volumes_.push_back(Ref(stream));
    auto* recorder = jx::NewObject<VolumeRecorder>(std::nothrow, callback, &volumes_);
    if (!recorder) return win::E_OUTOFMEMORY;
    HRESULT hr = inner_->Open(stream, maxCheck, recorder);
    recorder->Release();
    if (hr != win::S_OK) {
      volumes_.clear();
      return hr;
    }
    // Walking a solid archive's headers decodes all of it: that waits for an extraction.
    PROPVARIANT solid;
    win::PropVariantInit(&solid);
    bool isSolid = inner_->GetArchiveProperty(kpid::Solid, &solid) == win::S_OK && solid.vt == win::VT_BOOL &&
                   solid.boolVal != 0;
    win::PropVariantClear(&solid);
    if (!isSolid) WalkHeaders();
    uint32_t items = 0;
    if (walked_ && state_.errorFlags == 0 && inner_->GetNumberOfItems(&items) == win::S_OK &&
        items == entryPaths_.size() && rar5_view::EndsWithBareEndHeader(stream))
      state_.innerErrorsCleared |= arc_error::HeadersError;
    return hr;
  }

  HRESULT GetArchiveProperty(PROPID id, PROPVARIANT* value) override {
    if (!value) return win::E_INVALIDARG;
    HRESULT hr;
    if (state_.GetArchiveProperty(inner_.get(), id, value, &hr)) return hr;
    return inner_->GetArchiveProperty(id, value);
  }

  HRESULT Close() override {
    CloseReader();
    state_.Clear();
    entryPaths_.clear();
    walked_ = false;
    volumes_.clear();
    views_.clear();
    map_.clear();
    mapped_ = false;
    return inner_->Close();
  }

  // A link whose target the listing keeps in its SymLink property alone (RAR 5: no data, the
  // attributes of the system that made it) is shown as RAR 4 and tar store links: a file holding
  // its target, with a link's Unix mode.
  HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) override {
    if (!value || (id != kpid::Size && id != kpid::PackSize && id != kpid::Attrib && id != kpid::PosixAttrib &&
                   id != kpid::CRC && id != kpid::Checksum))
      return inner_->GetProperty(index, id, value);
    return jx::Guarded([&]() -> HRESULT {
      std::string target;
      if (!PropertyLink(index, &target)) return inner_->GetProperty(index, id, value);
      return LinkItemProperty(inner_.get(), index, id, target, value);
    });
  }

  HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) override {
    if (!cb) return win::E_INVALIDARG;
    return jx::Guarded([&] { return ExtractItems(indices, count, testMode, cb); });
  }

 private:
  // A symbolic link listed without data, its target in the SymLink property (as UTF-8).
  bool PropertyLink(uint32_t index, std::string* target) {
    bool hasSize = false;
    if (ItemBool(index, kpid::IsDir) || ItemNumber(index, kpid::Size, &hasSize) != 0 || !hasSize) return false;
    PROPVARIANT v;
    win::PropVariantInit(&v);
    if (inner_->GetProperty(index, kpid::SymLink, &v) == win::S_OK && v.vt == win::VT_BSTR && v.bstrVal)
      *target = win::Utf16ToUtf8(v.bstrVal);
    win::PropVariantClear(&v);
    return !target->empty();
  }

  // A RAR 5 link: no data, its target in the header's link record as the listing gives it
  // (Windows links and junctions too, which libarchive lists without a target).
  bool ListedLink(uint32_t index, std::string* target) {
    bool hasPacked = false;
    if (ItemBool(index, kpid::IsDir) || ItemNumber(index, kpid::PackSize, &hasPacked) != 0 || !hasPacked) return false;
    PROPVARIANT v;
    win::PropVariantInit(&v);
    if (inner_->GetProperty(index, kpid::SymLink, &v) == win::S_OK && v.vt == win::VT_BSTR && v.bstrVal)
      *target = win::Utf16ToUtf8(v.bstrVal);
    win::PropVariantClear(&v);
    return !target->empty();
  }

  ~RarHandler() override { CloseReader(); }

  void CloseReader() {
    if (reader_) archive_read_free(reader_);
    reader_ = nullptr;
    sources_.clear();
    entry_ = -1;
  }

  // A fresh libarchive reader over the recorded volumes, before its first entry.
  bool OpenReader() {
    CloseReader();
    if (volumes_.empty()) return false;
    reader_ = archive_read_new();
    if (!reader_) return false;
    archive_read_support_format_rar(reader_);
    archive_read_support_format_rar5(reader_);
    for (size_t i = views_.size(); i < volumes_.size(); ++i)
      views_.push_back(std::make_unique<rar5_view::View>(volumes_[i].get()));
    for (auto& v : views_) {
      v->Seek(0, STREAM_SEEK_SET, nullptr);
      sources_.push_back(std::make_unique<VolumeSource>(VolumeSource{v.get()}));
    }
    archive_read_set_read_callback(reader_, ReadVolume);
    archive_read_set_seek_callback(reader_, SeekVolume);
    archive_read_set_skip_callback(reader_, SkipVolume);
    archive_read_set_switch_callback(reader_, SwitchVolume);
    archive_read_set_callback_data(reader_, sources_[0].get());
    for (size_t i = 1; i < sources_.size(); ++i)
      archive_read_append_callback_data(reader_, sources_[i].get());
    if (archive_read_open1(reader_) != ARCHIVE_OK) {
      CloseReader();
      return false;
    }
    return true;
  }

  // Moves to libarchive's entry 'target'; false when it cannot be reached.
  bool SeekEntry(int target, struct archive_entry** e) {
    if (!reader_ || entry_ >= target) {
      if (!OpenReader()) return false;
    }
    while (entry_ < target) {
      int r = archive_read_next_header(reader_, e);
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        CloseReader();
        return false;
      }
      ++entry_;
    }
    return true;
  }

  // Reads every header with libarchive: the entries for BuildMap, and the damage it finds.
  void WalkHeaders() {
    walked_ = true;
    state_.Clear();
    entryPaths_.clear();
    if (!OpenReader()) {
      // Volumes that libarchive cannot start on (encrypted headers among them) are Debian's alone.
      return;
    }
    struct archive_entry* e = nullptr;
    for (;;) {
      int r = archive_read_next_header(reader_, &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        const char* why = archive_error_string(reader_);
        std::string text = why ? why : "";
        // What libarchive cannot do (encryption, newer features) is no damage.
        if (text.find("ncrypt") != std::string::npos || text.find("nsupported") != std::string::npos ||
            text.find("assword") != std::string::npos)
          break;
        bool cut = text.find("runcat") != std::string::npos || text.find("nexpected end") != std::string::npos ||
                   text.find("remature") != std::string::npos;
        state_.errorFlags |= cut ? arc_error::UnexpectedEnd : arc_error::HeadersError;
        break;
      }
      entryPaths_.push_back(EntryPath(e));
    }
    CloseReader();
  }

  // Item index -> libarchive entry, by path in order; -1 for an item libarchive does not list.
  void BuildMap(uint32_t items) {
    mapped_ = true;
    if (!walked_) WalkHeaders();
    map_.assign(items, -1);
    std::multimap<std::u16string, int> entries;
    for (size_t i = 0; i < entryPaths_.size(); ++i) entries.emplace(entryPaths_[i], static_cast<int>(i));
    size_t entryCount = entries.size();
    for (uint32_t i = 0; i < items; ++i) {
      PROPVARIANT v;
      win::PropVariantInit(&v);
      if (inner_->GetProperty(i, kpid::Path, &v) == win::S_OK && v.vt == win::VT_BSTR && v.bstrVal) {
        auto it = entries.find(NormalPath(v.bstrVal));
        if (it != entries.end()) {
          map_[i] = it->second;
          entries.erase(it);
        }
      }
      win::PropVariantClear(&v);
    }
    // Names that differ in form only (code pages): the listing and libarchive agree on order.
    if (entryCount == items) {
      std::vector<bool> taken(items, false);
      for (int m : map_)
        if (m >= 0) taken[m] = true;
      for (uint32_t i = 0; i < items; ++i)
        if (map_[i] < 0 && !taken[i]) map_[i] = static_cast<int>(i), taken[i] = true;
    }
  }

  // The item whose path is the hard link target of 'index', or -1.
  int HardLinkTarget(uint32_t index, uint32_t items) {
    PROPVARIANT v;
    win::PropVariantInit(&v);
    std::u16string target;
    if (inner_->GetProperty(index, kpid::HardLink, &v) == win::S_OK && v.vt == win::VT_BSTR && v.bstrVal)
      target = NormalPath(v.bstrVal);
    win::PropVariantClear(&v);
    if (target.empty()) return -1;
    for (uint32_t i = 0; i < items; ++i) {
      if (i == index) continue;
      win::PropVariantInit(&v);
      bool same = inner_->GetProperty(i, kpid::Path, &v) == win::S_OK && v.vt == win::VT_BSTR && v.bstrVal &&
                  NormalPath(v.bstrVal) == target;
      win::PropVariantClear(&v);
      if (same) return static_cast<int>(i);
    }
    return -1;
  }

  bool ItemBool(uint32_t index, PROPID id) {
    PROPVARIANT v;
    win::PropVariantInit(&v);
    bool yes = inner_->GetProperty(index, id, &v) == win::S_OK && v.vt == win::VT_BOOL && v.boolVal != 0;
    win::PropVariantClear(&v);
    return yes;
  }
  uint64_t ItemNumber(uint32_t index, PROPID id, bool* present) {
    PROPVARIANT v;
    win::PropVariantInit(&v);
    uint64_t n = 0;
    *present = false;
    if (inner_->GetProperty(index, id, &v) == win::S_OK) {
      if (v.vt == win::VT_UI4) n = v.ulVal, *present = true;
      if (v.vt == win::VT_UI8) n = v.uhVal.QuadPart, *present = true;
    }
    win::PropVariantClear(&v);
    return n;
  }

  HRESULT ExtractItems(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* cb) {
    uint32_t items = 0;
    HRESULT hr = inner_->GetNumberOfItems(&items);
    if (hr != win::S_OK) return hr;
    std::vector<uint32_t> all;
    hr = ExpandIndices(items, &indices, &count, &all);
    if (hr != win::S_OK) return hr;
    if (!mapped_) BuildMap(items);

    uint64_t total = 0;
    for (uint32_t k = 0; k < count; ++k) {
      bool present;
      total += ItemNumber(indices[k], kpid::Size, &present);
    }
    hr = cb->SetTotal(total);
    if (hr != win::S_OK) return hr;
    uint64_t completed = 0;
    std::vector<uint8_t> buffer(1u << 16);

    for (uint32_t k = 0; k < count; ++k) {
      uint32_t index = indices[k];
      int32_t ask = testMode ? extract::kTest : extract::kExtract;
      win::ComPtr<ISequentialOutStream> out;
      hr = cb->GetStream(index, out.put(), ask);
      if (hr != win::S_OK) return hr;
      if (!out && ask == extract::kExtract) ask = extract::kSkip;  // the caller does not want it
      hr = cb->PrepareOperation(ask);
      if (hr != win::S_OK) return hr;

      int32_t result = extract::kOK;
      if (ask != extract::kSkip && !ItemBool(index, kpid::IsDir)) {
        result = DecodeItem(index, out.get(), buffer, &completed, cb, &hr);
        if (hr != win::S_OK) return hr;
      }
      out.reset();
      hr = cb->SetOperationResult(result);
      if (hr != win::S_OK) return hr;
      hr = cb->SetCompleted(&completed);
      if (hr != win::S_OK) return hr;
    }
    return win::S_OK;
  }

  int32_t DecodeItem(uint32_t index, ISequentialOutStream* out, std::vector<uint8_t>& buffer, uint64_t* completed,
                     IArchiveExtractCallback* cb, HRESULT* stop, bool followLinks = true) {
    *stop = win::S_OK;
    // A hard link carries the data of the item it links to.
    int linked = followLinks ? HardLinkTarget(index, static_cast<uint32_t>(map_.size())) : -1;
    if (linked >= 0) {
      int32_t r = DecodeItem(static_cast<uint32_t>(linked), out, buffer, completed, cb, stop, false);
      return r;
    }
    int target = map_[index];
    bool sized = false;
    const uint64_t listed = ItemNumber(index, kpid::Size, &sized);
    // An encrypted item of no bytes has nothing to decrypt.
    if (ItemBool(index, kpid::Encrypted)) return sized && listed == 0 ? extract::kOK : extract::kUnsupportedMethod;
    if (target < 0) return extract::kUnavailable;
    struct archive_entry* e = nullptr;
    if (!SeekEntry(target, &e)) return extract::kDataError;
    if (archive_entry_is_data_encrypted(e)) return extract::kUnsupportedMethod;

    bool hasCrc = false;
    const uint32_t wantCrc = static_cast<uint32_t>(ItemNumber(index, kpid::CRC, &hasCrc));
    uLong crc = crc32(0, nullptr, 0);
    uint64_t written = 0;
    auto emit = [&](const uint8_t* p, size_t n) -> bool {
      crc = crc32(crc, p, static_cast<uInt>(n));
      written += n;
      while (n > 0) {
        uint32_t done = 0;
        if (out) {
          HRESULT w = out->Write(p, static_cast<uint32_t>(n), &done);
          if (w != win::S_OK) {
            *stop = w;
            return false;
          }
          if (done == 0) {
            *stop = win::E_FAIL;
            return false;
          }
        } else {
          done = static_cast<uint32_t>(n);
        }
        p += done;
        n -= done;
      }
      return true;
    };

    bool hasSize = false;
    uint64_t size = ItemNumber(index, kpid::Size, &hasSize);
    std::string propertyTarget;
    if (PropertyLink(index, &propertyTarget) || ListedLink(index, &propertyTarget)) {
      // Its data is the target as listed.
      emit(reinterpret_cast<const uint8_t*>(propertyTarget.data()), propertyTarget.size());
      return *stop == win::S_OK ? extract::kOK : extract::kDataError;
    }
    if (archive_entry_filetype(e) == AE_IFLNK) {
      // Where Debian's listing gives a link its target as data (a size), so does this; a link
      // listed with size 0 has its target in the SymLink property only.
      if (hasSize && size == 0) return extract::kOK;
      // The target's bytes as stored (what Debian's listing counts), else its wide form.
      std::string t;
      if (const char* raw = archive_entry_symlink(e))
        t = raw;
      else if (const wchar_t* w = archive_entry_symlink_w(e))
        t = win::Utf16ToUtf8(WideToUtf16(w));
      if (!emit(reinterpret_cast<const uint8_t*>(t.data()), t.size())) return extract::kDataError;
      // RAR 5 keeps the target in the header and stores no data: the CRC is that of the empty
      // body, not of the target.
      bool hasPacked = false;
      if (ItemNumber(index, kpid::PackSize, &hasPacked) == 0 && hasPacked) hasCrc = false;
    } else {
      for (;;) {
        la_ssize_t n = archive_read_data(reader_, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
          const char* why = archive_error_string(reader_);
          bool unsupported = why && (strstr(why, "ncrypt") || strstr(why, "nsupported"));
          CloseReader();  // the reader's state is unknown after an error
          return unsupported ? extract::kUnsupportedMethod : extract::kDataError;
        }
        if (!emit(buffer.data(), static_cast<size_t>(n))) return extract::kDataError;
        *completed += static_cast<uint64_t>(n);
        HRESULT p = cb->SetCompleted(completed);
        if (p != win::S_OK) {
          *stop = p;
          return extract::kDataError;
        }
      }
    }
    if (hasSize && size != written) return extract::kDataError;
    if (hasCrc && static_cast<uint32_t>(crc) != wantCrc) return extract::kCRCError;
    return extract::kOK;
  }

  std::vector<win::ComPtr<IInStream>> volumes_;
  std::vector<std::unique_ptr<rar5_view::View>> views_;  // built at the first reader, kept
  std::vector<std::unique_ptr<VolumeSource>> sources_;
  struct archive* reader_ = nullptr;
  int entry_ = -1;
  std::vector<int> map_;
  bool mapped_ = false;
  std::vector<std::u16string> entryPaths_;
  bool walked_ = false;
  ArcErrorState state_;
};

}  // namespace

HRESULT CreateRarHandler(int, const GUID& clsid, const GUID& iid, void** out) {
  return CreateForwarding<RarHandler>(clsid, iid, out);
}

}  // namespace sevenzip::standin
