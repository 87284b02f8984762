// Compress: a new 7z, ZIP or Quz archive from the host's compress job, or a rewrite of the
// archive this object has open through its own handler (kept items by their index in it).
#include "compress.h"
#include "qv7z.h"

#include <qverror.h>

#include <cstdio>

namespace NQV7Z {

namespace {

// Names given to FindFormatForUpdate; any other kind makes CompressImpl return S_FALSE.
const char16_t* HandlerName(ULONG kind) {
  switch (kind) {
    case kKind7z: return u"7z";
    case kKindZip: return u"zip";
    case kKindQuz: return u"quz";
    default: return nullptr;
  }
}

// Dictionary (base-2 logarithm) and fast bytes by level 1, 3, 5, 7, 9.
struct LevelRow {
  // Only these five levels have rows; BuildCompressProperties refuses any other level except 0.
  ULONG level;
  // ZIP gets fast bytes only, never a dictionary entry.
  ULONG zipFastBytes;
  ULONG dict7z, dictQuz, fastBytes;
};
constexpr LevelRow kLevels[] = {
    {1, 32, 16, 15, 32}, {3, 32, 20, 16, 32}, {5, 32, 24, 17, 32}, {7, 64, 25, 18, 64}, {9, 128, 26, 25, 64},
};

}  // namespace

// ---- Properties of a new archive ----------------------------------------------------------------

CompressPropertyList::~CompressPropertyList() {
  // Frees the BSTRs from AddText; copying is deleted so each is freed once.
  for (auto& v : values) PropVariantClear(&v);
}

void CompressPropertyList::AddNumber(const char16_t* name, ULONG value) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  names.emplace_back(name);
  values.push_back(v);
}

// On allocation failure neither vector grows, so names and values stay paired by position.
HRESULT CompressPropertyList::AddText(const char16_t* name, const std::u16string& value) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.bstrVal = SysAllocString(value.c_str());
  if (!v.bstrVal) return E_OUTOFMEMORY;
  v.vt = VT_BSTR;
  names.emplace_back(name);
  values.push_back(v);
  return S_OK;
}

// Entries in order: he (7z or Quz with a password and header encryption), x, then d and fb or fb
// alone, s for 7z, mt.
HRESULT BuildCompressProperties(IUnknown* host, ULONG kind, CompressPropertyList* list) {
  ComPtr<IQVArchiveCompressFileCallback> file;
  if (QueryAs(host, IID_IQVArchiveCompressFileCallback, file.put()) != S_OK) return S_FALSE;
  HRESULT hr = S_OK;
  if (kind == kKind7z || kind == kKindQuz) {
    LONG defined = 0, encryptHeaders = 0;
    BSTR password = nullptr;
    hr = file->GetPassword(&defined, &encryptHeaders, &password);
    SysFreeString(password);  // the handler asks for it itself, through the update callback
    if (hr != S_OK) return hr;
    if (defined && encryptHeaders) {
      hr = list->AddText(u"he", u"on");
      if (hr != S_OK) return hr;
    }
  }
  ComPtr<IQVArchiveCompressPropertyCallback> property;
  // Without the property interface only the he entry can be listed, and the call still succeeds.
  if (QueryAs(host, IID_IQVArchiveCompressPropertyCallback, property.put()) != S_OK) return S_OK;
  ULONG level = 5;
  hr = property->GetLevel(&level);
  if (hr != S_OK) return hr;
  const LevelRow* row = nullptr;
  for (const LevelRow& r : kLevels)
    if (r.level == level) row = &r;
  // Level 0 has no row and adds x alone; level 4, or any level for another kind, gives S_FALSE.
  if (level != 0 && (!row || (kind != kKindZip && kind != kKind7z && kind != kKindQuz))) return S_FALSE;
  list->AddNumber(u"x", level);
  if (row && kind == kKindZip) {
    list->AddNumber(u"fb", row->zipFastBytes);
  } else if (row) {
    // E.g. level 9 gives d 26 for 7z or 25 for Quz, with fb 64.
    list->AddNumber(u"d", kind == kKind7z ? row->dict7z : row->dictQuz);
    list->AddNumber(u"fb", row->fastBytes);
  }
  if (kind == kKind7z) {
    ULONGLONG solid = 0;
    hr = property->GetSolidBlockSize(&solid);
    if (hr != S_OK) return hr;
    char16_t text[32];
    char digits[32];
    // Written as a byte count with a B suffix, e.g. 1048576 becomes 1048576B; the loop widens the
    // ASCII digits and their terminating zero to UTF-16.
    int n = snprintf(digits, sizeof digits, "%lluB", static_cast<unsigned long long>(solid));
    for (int i = 0; i <= n; ++i) text[i] = static_cast<char16_t>(digits[i]);
    hr = list->AddText(u"s", text);
    if (hr != S_OK) return hr;
  }
  ULONG threads = 1;
  hr = property->GetThreadCount(&threads);
  if (hr != S_OK) return hr;
  list->AddNumber(u"mt", threads);
  return S_OK;
}

// ---- Compress ---------------------------------------------------------------------------------------

// The Quz handler writes plain headers unless told otherwise: a rewrite of an archive whose
// names were encrypted would show them to anyone.
HRESULT CQV7Z::KeepHeaderEncryption(sz::IOutArchive* out) {
  // Only a VT_BOOL true Encrypted property of the open archive turns he on; a handler then lacking
  // ISetProperties gets S_FALSE, which stops the rewrite.
  PROPVARIANT encrypted;
  PropVariantInit(&encrypted);
  HRESULT hr = link_.Archive()->GetArchiveProperty(sz::kpid::Encrypted, &encrypted);
  bool on = hr == S_OK && encrypted.vt == VT_BOOL && encrypted.boolVal;
  PropVariantClear(&encrypted);
  if (!on) return S_OK;
  ComPtr<sz::ISetProperties> set;
  if (out->QueryInterface(sz::IID_ISetProperties, set.put_void()) != S_OK || !set) return S_FALSE;
  CompressPropertyList list;
  hr = list.AddText(u"he", u"on");
  if (hr != S_OK) return hr;
  // Points into the list's own string, which lives until SetProperties returns.
  const char16_t* name = list.names[0].c_str();
  return set->SetProperties(&name, list.values.data(), 1);
}

HRESULT CQV7Z::Compress() {
  return jx::Guarded([&] { return CompressImpl(); }, E_FAIL, E_FAIL);
}

HRESULT CQV7Z::CompressImpl() {
  const char16_t* name = HandlerName(kind_);
  if (!name) return S_FALSE;
  // An open archive means a rewrite through its own handler; otherwise a new archive from a
  // freshly created one.
  const bool update = isOpen_;
  ComPtr<sz::IOutArchive> out;
  HRESULT hr = S_OK;
  if (update) {
    // A handler that met damage while opening would write the archive without what it missed.
    if (kit::ReadArcErrorInfo(link_).HasErrors()) return ReportError(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    // The fast reader keeps its own handle on the file the update replaces; the handler's
    // reader serves the rest of the job.
    if (kind_ == kKindZip) {
      Locked guard(&lock_);
      UnloadBrisquel();
    }
    hr = link_.Archive()->QueryInterface(sz::IID_IOutArchive, out.put_void());
    if (hr != S_OK) return hr;
    if (!out) return E_NOINTERFACE;
    // Only Quz gets this; the rewrite sets no other properties.
    if (kind_ == kKindQuz) {
      hr = KeepHeaderEncryption(out.get());
      if (hr != S_OK) return hr;
    }
  } else {
    int format = codecs_.FindFormatForUpdate(name);
    // A format that cannot be written gives S_FALSE.
    if (format < 0) return S_FALSE;
    hr = codecs_.CreateOutArchive(format, out.put());
    if (hr != S_OK) return hr;
  }
  ComPtr<C7ZArchiveUpdate> callback = ComPtr<C7ZArchiveUpdate>::Attach(jx::NewObject<C7ZArchiveUpdate>(std::nothrow, host_.get(), kind_));
  if (!callback) return E_OUTOFMEMORY;
  ComPtr<IQVArchiveCompressFileCallback> file;
  if (QueryAs(host_.get(), IID_IQVArchiveCompressFileCallback, file.put()) != S_OK) return S_FALSE;
  ULONG count = 0;
  hr = file->GetItemCount(&count);
  if (hr != S_OK) return hr;

  // Properties go only to a new archive; a rewrite keeps the open archive's settings apart from
  // the Quz header encryption.
  if (!update) {
    ComPtr<sz::ISetProperties> set;
    if (out->QueryInterface(sz::IID_ISetProperties, set.put_void()) != S_OK || !set) return S_FALSE;
    CompressPropertyList list;
    hr = BuildCompressProperties(host_.get(), kind_, &list);
    if (hr != S_OK) return hr;
    // An empty list skips the call.
    if (!list.names.empty()) {
      std::vector<const char16_t*> names;
      for (const auto& n : list.names) names.push_back(n.c_str());
      hr = set->SetProperties(names.data(), list.values.data(), static_cast<uint32_t>(names.size()));
      if (hr != S_OK) return hr;
    }
  }

  // All ones means no split, and stays so without a volume callback.
  ULONGLONG volumeSize = 0xFFFFFFFFFFFFFFFFull;
  ComPtr<IQVArchiveCompressVolumeCallback> volume;
  if (QueryAs(host_.get(), IID_IQVArchiveCompressVolumeCallback, volume.put()) == S_OK) {
    hr = volume->GetVolumeSize(0, &volumeSize);
    if (hr != S_OK) return hr;
  }
  ComPtr<C7ZOutFileStream> stream;
  // Only an unsplit archive gets a stream here; with a volume size set, UpdateItems receives null.
  if (volumeSize == 0xFFFFFFFFFFFFFFFFull) {
    IQVArchiveCompressOutFileStream* target = nullptr;
    hr = file->GetVolumeStream(0, &target);
    // Attached before the result is checked so the host's reference is released on every path.
    ComPtr<IQVArchiveCompressOutFileStream> held = ComPtr<IQVArchiveCompressOutFileStream>::Attach(target);
    if (hr != S_OK) return hr;
    if (!target) return S_FALSE;
    // The wrapper takes its own reference; held drops the one GetVolumeStream handed out.
    stream = ComPtr<C7ZOutFileStream>::Attach(jx::NewObject<C7ZOutFileStream>(std::nothrow, target));
    if (!stream) return E_OUTOFMEMORY;
    // Rewinds so the archive is written from the start of the target.
    hr = stream->Seek(0, sz::STREAM_SEEK_SET, nullptr);
    if (hr != S_OK) return hr;
  }
  hr = out->UpdateItems(stream.get(), count, callback.get());
  // Done whatever UpdateItems returned, so after any rewrite attempt this object has no open
  // archive.
  if (update) {
    // The old archive is no longer read through this object.
    out.reset();
    isOpen_ = false;
    link_.Close();
  }
  // The handler's code for a multi-volume Quz that cannot be modified becomes the host's error.
  if (hr == sz::expand_code::kQuzMultiVolumeNoModify) return ERR_QUZ_MODIYF_MUTLI_VOL_NOT_SUPPORT;
  return hr;
}

}  // namespace NQV7Z
