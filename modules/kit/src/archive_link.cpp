// Opening an archive over every handler, and the two-level archive link.
#include "kit_private.h"

#include <win/error.h>
#include <win/file.h>
#include <win/string.h>
#include <sevenzip_expand.h>

#include <algorithm>

namespace sevenzip::kit {

namespace {

constexpr size_t kHeadSize = 1u << 16;

std::u16string FileNamePart(std::u16string_view path) {
  size_t slash = path.find_last_of(u"\\/");
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::u16string ExtensionOf(std::u16string_view name) {
  std::u16string n = FileNamePart(name);
  size_t dot = n.rfind(u'.');
  return dot == std::u16string::npos ? u"" : n.substr(dot + 1);
}

bool SignatureMatches(const FormatInfo& f, const std::string& head) {
  for (const auto& sig : f.signatures) {
    size_t at = f.signatureOffset;
    if (at + sig.size() <= head.size() && head.compare(at, sig.size(), sig) == 0) return true;
  }
  return false;
}

HRESULT ReadHead(IInStream* stream, std::string* head) {
  head->assign(kHeadSize, '\0');
  HRESULT hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
  if (hr != win::S_OK) return hr;
  size_t have = 0;
  while (have < head->size()) {
    uint32_t got = 0;
    hr = stream->Read(head->data() + have, static_cast<uint32_t>(head->size() - have), &got);
    if (hr != win::S_OK) return hr;
    if (got == 0) break;
    have += got;
  }
  head->resize(have);
  return win::S_OK;
}

bool ArchiveU64(IInArchive* a, PROPID id, uint64_t* out) {
  PROPVARIANT v;
  win::PropVariantInit(&v);
  bool have = a->GetArchiveProperty(id, &v) == win::S_OK;
  if (have && v.vt == win::VT_UI8) *out = v.uhVal.QuadPart;
  else if (have && v.vt == win::VT_UI4) *out = v.ulVal;
  else have = false;
  win::PropVariantClear(&v);
  return have;
}

// Whether the 'size' bytes from 'at' on are all zeros: the padding of a block size, as tar and
// cpio writers and some zip makers add it.
bool ZerosFrom(IInStream* stream, uint64_t at, uint64_t size) {
  if (stream->Seek(static_cast<int64_t>(at), STREAM_SEEK_SET, nullptr) != win::S_OK) return false;
  std::vector<uint8_t> buffer(1u << 16);
  while (size > 0) {
    uint32_t got = 0;
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(size, buffer.size()));
    if (stream->Read(buffer.data(), want, &got) != win::S_OK || got == 0) return false;
    if (std::any_of(buffer.begin(), buffer.begin() + got, [](uint8_t b) { return b != 0; })) return false;
    size -= got;
  }
  return true;
}

// Bytes of the file after the archive the handler read: a handler that stops at a damaged
// header lists fewer items and reports a shorter archive. Zeros there are padding, no tail.
uint64_t TailSize(IInArchive* a, IInStream* stream) {
  uint64_t phySize = 0, offset = 0, fileSize = 0;
  if (!ArchiveU64(a, kpid::PhySize, &phySize) || phySize == 0) return 0;
  ArchiveU64(a, kpid::Offset, &offset);
  if (stream->Seek(0, STREAM_SEEK_END, &fileSize) != win::S_OK) return 0;
  if (offset + phySize >= fileSize) return 0;
  const uint64_t tail = fileSize - offset - phySize;
  return ZerosFrom(stream, offset + phySize, tail) ? 0 : tail;
}

// The volume after 'path' in a numbered set: "v.7z.009" -> "v.7z.010"; empty when the name
// does not end in a number.
std::u16string NextVolumeName(const std::u16string& path) {
  size_t end = path.size(), digits = end;
  while (digits > 0 && path[digits - 1] >= u'0' && path[digits - 1] <= u'9') --digits;
  if (digits == end) return {};
  std::u16string next = path;
  size_t i = end;
  while (i > digits) {
    --i;
    if (next[i] != u'9') {
      ++next[i];
      return next;
    }
    next[i] = u'0';
  }
  next.insert(digits, 1, u'1');
  return next;
}

uint64_t FileSize(const std::u16string& path) {
  win::WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!win::GetFileAttributesExW(path.c_str(), win::GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Whether a format's signature starts the stream: the joined parts begin as an archive does.
bool HeadIsArchive(const Codecs& codecs, IInStream* stream) {
  std::string head;
  if (ReadHead(stream, &head) != win::S_OK) return false;
  for (const FormatInfo& f : codecs.Formats())
    for (const auto& sig : f.signatures)
      // Short marks ("MZ") open many a plain file: only a real archive signature counts.
      if (sig.size() >= 4 && f.signatureOffset + sig.size() <= head.size() &&
          head.compare(f.signatureOffset, sig.size(), sig) == 0)
        return true;
  return false;
}

}  // namespace

HRESULT OpenArchive(const Codecs& codecs, const OpenOptions& options, IInStream* stream, std::u16string_view fileName,
                    IArchiveOpenCallback* callback, IOpenCallbackUI* ui, OpenResult* result) {
  *result = OpenResult{};
  if (!stream) return win::E_INVALIDARG;
  const auto& formats = codecs.Formats();
  std::vector<int> candidates = options.formats;
  if (candidates.empty())
    for (size_t i = 0; i < formats.size(); ++i) candidates.push_back(static_cast<int>(i));

  std::string head;
  HRESULT hr = ReadHead(stream, &head);
  if (hr != win::S_OK) return hr;
  std::u16string ext = ExtensionOf(fileName);

  std::vector<int> order, byExt, rest;
  for (int i : candidates) {
    if (i < 0 || static_cast<size_t>(i) >= formats.size()) continue;
    const FormatInfo& f = formats[i];
    if (SignatureMatches(f, head))
      order.push_back(i);
    else if (!ext.empty() && f.FindExtension(ext) >= 0)
      byExt.push_back(i);
    else if (!(f.flags & arc_flags::ByExtOnlyOpen) || options.formats.size() == 1)
      rest.push_back(i);
  }
  order.insert(order.end(), byExt.begin(), byExt.end());
  order.insert(order.end(), rest.begin(), rest.end());

  HRESULT last = win::S_FALSE;
  for (int i : order) {
    ComPtr<IInArchive> archive;
    hr = codecs.CreateInArchive(i, archive.put());
    if (hr != win::S_OK || !archive) continue;
    hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
    if (hr != win::S_OK) return hr;
    if (ui) ui->Open_ClearPasswordWasAskedFlag();
    uint64_t maxStart = options.maxStartOffset;
    hr = archive->Open(stream, &maxStart, callback);
    if (hr == win::S_OK) {
      result->archive = archive;
      result->formatIndex = i;
      return win::S_OK;
    }
    archive->Close();
    if (hr == win::E_ABORT) return hr;
    // The Quz handler knew the file as its own and found it damaged or too new: its code names
    // the fault, and no other handler may take the file.
    if (hr == expand_code::kQuzVersion || hr == expand_code::kQuzHeader || hr == expand_code::kQuzItemCheck) return hr;
    if (ui && ui->Open_WasPasswordAsked()) {
      // The archive is of this format but its headers did not decrypt: no other handler may try.
      result->passwordWasAsked = true;
      return hr == win::S_OK ? win::S_FALSE : hr;
    }
    if (hr != win::S_FALSE) last = hr;
  }
  return last == win::E_OUTOFMEMORY ? last : win::S_FALSE;
}

void ArchiveLink::Close() {
  for (auto it = levels.rbegin(); it != levels.rend(); ++it)
    if (it->archive) it->archive->Close();
  levels.clear();
  volumePaths.clear();
  volumesSize = 0;
  passwordWasAsked = false;
  volumeError = win::S_OK;
  tailSize = 0;
  missingVolume.clear();
}

HRESULT ArchiveLink::Open(const Codecs& codecs, const OpenOptions& options, const char16_t* path, IOpenCallbackUI* ui) {
  auto* callback = new (std::nothrow) OpenCallbackImp();
  if (!callback) return win::E_OUTOFMEMORY;
  HRESULT hr = OpenWithCallback(codecs, options, path, callback, ui);
  callback->Release();
  return hr;
}

HRESULT ArchiveLink::OpenWithCallback(const Codecs& codecs, const OpenOptions& options, const char16_t* path,
                                      OpenCallbackImp* callback, IOpenCallbackUI* ui) {
  Close();
  if (!path || !*path) return win::E_INVALIDARG;
  HRESULT hr = callback->Init(path);
  if (hr != win::S_OK) return hr;
  callback->ui = ui;

  ComPtr<IInStream> stream;
  hr = CreateInFileStream(path, stream.put());
  if (hr != win::S_OK) return hr;

  OpenResult top;
  hr = OpenArchive(codecs, options, stream.get(), path, static_cast<IArchiveOpenCallback*>(callback), ui, &top);
  passwordWasAsked = top.passwordWasAsked;
  if (hr != win::S_OK) return hr;

  ArcLevel level;
  level.archive = top.archive;
  level.formatIndex = top.formatIndex;
  level.path = path;
  level.defaultItemName = GetDefaultItemName(codecs.Formats()[top.formatIndex], FileNamePart(path));
  levels.push_back(level);

  volumePaths.push_back(path);
  for (const auto& n : callback->fileNames) volumePaths.push_back(callback->folderPrefix + n);
  volumesSize = callback->totalSize;
  volumeError = callback->volumeError;
  if (volumePaths.size() == 1) tailSize = TailSize(top.archive.get(), stream.get());

  // Second level: a single item of a handler that offers it as a stream (a.tar.gz).
  ComPtr<IInArchiveGetStream> getStream;
  uint32_t count = 0;
  if (top.archive->QueryInterface(IID_IInArchiveGetStream, getStream.put_void()) != win::S_OK || !getStream ||
      top.archive->GetNumberOfItems(&count) != win::S_OK || count != 1)
    return win::S_OK;
  ComPtr<ISequentialInStream> seq;
  if (getStream->GetStream(0, seq.put()) != win::S_OK || !seq) return win::S_OK;
  ComPtr<IInStream> inner;
  if (seq->QueryInterface(IID_IInStream, inner.put_void()) != win::S_OK || !inner) return win::S_OK;

  std::u16string innerName;
  if (GetItemPath(*this, 0, &innerName) != win::S_OK) return win::S_OK;
  callback->SetSubArchiveName(innerName.c_str());
  OpenOptions innerOptions;
  innerOptions.maxStartOffset = 0;
  OpenResult sub;
  hr = OpenArchive(codecs, innerOptions, inner.get(), innerName, static_cast<IArchiveOpenCallback*>(callback), ui, &sub);
  if (hr == win::E_ABORT) {
    Close();
    return hr;
  }
  // A numbered set that joins into the head of an archive that cannot open, or that ends early,
  // lacks a part: read as a plain file it would hand out the cut stream as if it were whole.
  bool split = win::EqualsNoCase(codecs.Formats()[top.formatIndex].name, u"Split");
  bool endsEarly = hr == win::S_OK && (detail::ArchiveFlags(sub.archive.get(), kpid::ErrorFlags) & arc_error::UnexpectedEnd);
  if (endsEarly && split) sub.archive->Close();
  if (hr != win::S_OK || (endsEarly && split)) {
    if (split && (endsEarly || HeadIsArchive(codecs, inner.get()))) {
      // Parts of a set are of one size but the last: a part before it of another size, or a
      // shorter last one, is cut; with all of one size the next part is missing.
      std::u16string cut;
      uint64_t size = FileSize(volumePaths.front());
      for (size_t i = 1; i < volumePaths.size() && cut.empty(); ++i)
        if (FileSize(volumePaths[i]) != size && (i + 1 < volumePaths.size() || FileSize(volumePaths[i]) < size))
          cut = volumePaths[i];
      std::u16string next = cut.empty() ? NextVolumeName(volumePaths.back()) : std::u16string();
      if (cut.empty() && next.empty()) cut = volumePaths.back();
      Close();
      volumeCutShort = !cut.empty();
      missingVolume = volumeCutShort ? cut : next;
      return kIncompleteSet;
    }
    return win::S_OK;  // not an archive inside: the top level is the archive
  }
  ArcLevel second;
  second.archive = sub.archive;
  second.formatIndex = sub.formatIndex;
  second.path = innerName;
  second.defaultItemName = GetDefaultItemName(codecs.Formats()[sub.formatIndex], innerName);
  levels.push_back(second);
  return win::S_OK;
}

HRESULT GetItemPath(const ArchiveLink& link, uint32_t index, std::u16string* path) {
  path->clear();
  if (!link.IsOpen()) return win::E_FAIL;
  PROPVARIANT v;
  win::PropVariantInit(&v);
  HRESULT hr = link.Archive()->GetProperty(index, kpid::Path, &v);
  if (hr != win::S_OK) {
    win::PropVariantClear(&v);
    return hr;
  }
  if (v.vt == win::VT_BSTR && v.bstrVal) {
    *path = std::u16string(v.bstrVal, win::SysStringLen(v.bstrVal));
    win::PropVariantClear(&v);
    return win::S_OK;
  }
  win::PropVariantClear(&v);
  *path = link.Level().defaultItemName;
  return win::S_OK;
}

}  // namespace sevenzip::kit
