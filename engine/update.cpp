// Update and rename: the old archive opened by its module, the new item list (kept, renamed,
// added from disk), written into a temporary file that replaces the archive after success.
#include "engine.h"

#include <quzformat.h>

#include <algorithm>

namespace NQVEngine {

namespace {

// Where the archive starts inside a self-extracting file (0 for a plain archive).
ULONG SelfExtractorHeadSize(const std::u16string& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  uint64_t start = 0;
  HRESULT hr = quz::FindArchiveStart(HandleInFile(h).get(), &start);
  CloseHandle(h);
  return hr == S_OK && start < 0x80000000u ? static_cast<ULONG>(start) : 0;
}

// The archive's size, the whole of what a rename copies (0 when it cannot be read).
ULONGLONG ArchiveBytes(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return static_cast<ULONGLONG>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

// Copies the first size bytes of source (a self-extractor head) to the start of target.
bool CopyHead(const std::u16string& source, const std::u16string& target, ULONG size) {
  HANDLE in = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
  bool ok = out != INVALID_HANDLE_VALUE;
  std::vector<BYTE> block(1 << 16);
  while (ok && size) {
    DWORD want = std::min<DWORD>(size, static_cast<DWORD>(block.size())), got = 0, put = 0;
    ok = ReadFile(in, block.data(), want, &got, nullptr) && got == want && WriteFile(out, block.data(), got, &put, nullptr) &&
         put == got;
    size -= want;
  }
  CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) ok = CloseHandle(out) && ok;
  return ok;
}

// The encrypted file with the fewest bytes (0xFFFFFFFF when there is none).
ULONG SmallestEncryptedItem(IQVModuleReadFile* reader) {
  ULONG count = 0, best = 0xFFFFFFFF;
  ULONGLONG bestSize = 0;
  reader->GetItemCount(&count);
  for (ULONG i = 0; i < count; ++i) {
    PROPVARIANT v;
    PropVariantInit(&v);
    bool encrypted = reader->GetItemProperty(i, kpidEncrypted, &v) == S_OK && v.vt == VT_BOOL && v.boolVal;
    PropVariantClear(&v);
    bool folder = reader->GetItemProperty(i, kpidIsDir, &v) == S_OK && v.vt == VT_BOOL && v.boolVal;
    PropVariantClear(&v);
    ULONGLONG size = 0;
    if (reader->GetItemProperty(i, kpidSize, &v) == S_OK) size = v.vt == VT_UI8 ? v.uhVal.QuadPart : v.vt == VT_UI4 ? v.ulVal : 0;
    PropVariantClear(&v);
    if (encrypted && !folder && size && (best == 0xFFFFFFFF || size < bestSize)) {
      best = i;
      bestSize = size;
    }
  }
  return best;
}

}  // namespace

HRESULT CQuzCore::Update(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const DWORD* keepIndices, DWORD keepCount,
                         const PathItem* addPaths, DWORD addCount, const WCHAR* archivePath, int keepAllExisting) {
  if (keepCount == 0 && addCount == 0) return S_OK;
  return jx::Guarded(
      [&] {
        return RewriteImpl(ui, cb, keepIndices, keepCount, addPaths, addCount, archivePath, keepAllExisting, false,
                           nullptr, nullptr);
      },
      E_FAIL, E_FAIL);
}

HRESULT CQuzCore::Rename(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const DWORD* indices, DWORD count,
                         const WCHAR* oldPrefix, const WCHAR* newPrefix, const WCHAR* archivePath) {
  if (!indices || count == 0) return S_OK;
  return jx::Guarded(
      [&] { return RewriteImpl(ui, cb, indices, count, nullptr, 0, archivePath, 0, true, oldPrefix, newPrefix); },
      E_FAIL, E_FAIL);
}

HRESULT CQuzCore::RewriteImpl(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const DWORD* keepIndices,
                              DWORD keepCount, const PathItem* addPaths, DWORD addCount, const WCHAR* archivePath,
                              int keepAllExisting, bool rename, const WCHAR* oldPrefix, const WCHAR* newPrefix) {
  if (!ui || !cb || !archivePath || !*archivePath) return E_INVALIDARG;
  std::u16string archive = archivePath;
  ui->SetArchiveName(FileNameOf(archive).c_str());
  if (RefuseHeldArchive(ui, archive)) return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
  // The rewritten archive is one temporary file put in the old one's place: volumes are for new
  // archives only.
  ULONGLONG volume = cb->GetVolumeSize();
  if (volume != 0 && volume != ~0ULL) {
    ui->ReportError(archive.c_str(), 0, u"An archive cannot be split into volumes when it is updated",
                    u"UpdateVolumes");
    return E_INVALIDARG;
  }
  PFN_QueryInterface factory = Factory();
  int format = cb->GetArchiveFormat();
  const GUID* classId = format == kFormatIso ? nullptr : WriterClassOf(format);
  if (!factory || !classId) return E_FAIL;
  ComPtr<IQVModuleCallback> module;
  HRESULT hr = CreateModule(factory, *classId, IID_IQVModuleCallback, module.put_void());
  if (hr != S_OK) return rename ? hr : E_FAIL;
  ComPtr<IQVModuleBase> base;
  ComPtr<IQVModuleReadFile> reader;
  if (module->QueryInterface(IID_IQVModuleBase, base.put_void()) != S_OK ||
      module->QueryInterface(IID_IQVModuleReadFile, reader.put_void()) != S_OK)
    return E_FAIL;

  auto* raw = jx::NewObject<CQV_Compress>(ui, cb);
  ComPtr<CQV_Compress> host = ComPtr<CQV_Compress>::Attach(raw);
  host->options = ui->GetOptions();
  host->outputMode = OutputMode::kUpdate;
  host->outputPath = archive;
  if (rename) {
    if (const WCHAR* pw = cb->GetPassword()) host->password = pw;
    host->copyProgress.ui = ui;
    host->copyProgress.total = ArchiveBytes(archive);
  }
  module->SetCallback(static_cast<IQVArchiveBaseCallback*>(host.get()));
  if (!rename) {
    host->AddKeptItems(keepIndices, keepCount);
    for (DWORD i = 0; i < addCount; ++i) host->sources.push_back(addPaths[i]);
    if (addCount) host->EnumerateSources();
  }
  hr = base->Open(archive.c_str());
  if (hr != S_OK) {
    if (hr != E_NOTIMPL) ui->ReportError(archive.c_str(), 0, u"Open Archive Failed!", u"OpenFailed");
    return hr;
  }
  ULONG count = 0;
  if (rename || keepAllExisting) {
    hr = reader->GetItemCount(&count);
    if (hr != S_OK) return hr;
  }
  if (rename) {
    std::vector<DWORD> chosen(keepIndices, keepIndices + keepCount);
    std::sort(chosen.begin(), chosen.end());
    for (DWORD i = 0; i < count; ++i) {
      if (std::binary_search(chosen.begin(), chosen.end(), i))
        host->AddRenamedItem(reader.get(), i, oldPrefix ? oldPrefix : u"", newPrefix ? newPrefix : u"");
      else
        host->AddKeptItems(&i, 1);
    }
  } else if (keepAllExisting) {
    for (DWORD i = 0; i < count; ++i) {
      PROPVARIANT v;
      PropVariantInit(&v);
      std::u16string path;
      if (reader->GetItemProperty(i, kpidPath, &v) == S_OK && v.vt == VT_BSTR && v.bstrVal) path = v.bstrVal;
      PropVariantClear(&v);
      bool replaced = std::any_of(host->items.begin(), host->items.end(),
                                  [&](const CompressItem& it) { return it.flags == kItemNew && it.pathInArchive == path; });
      if (!replaced) host->AddKeptItems(&i, 1);
    }
  }
  // Encrypted items whose names are plain opened without the password; the new archive must
  // stay encrypted, so the password is asked now.
  if (host->password.empty()) {
    ULONG all = 0;
    reader->GetItemCount(&all);
    bool encrypted = false;
    for (ULONG i = 0; i < all && !encrypted; ++i) {
      PROPVARIANT v;
      PropVariantInit(&v);
      encrypted = reader->GetItemProperty(i, kpidEncrypted, &v) == S_OK && v.vt == VT_BOOL && v.boolVal;
      PropVariantClear(&v);
    }
    BSTR pw = nullptr;
    if (encrypted && host->GetPassword(static_cast<IUnknown*>(static_cast<IQVArchiveBaseCallback*>(host.get())), &pw) != S_OK) {
      ui->ReportError(archive.c_str(), 0, u"Update archive failed!", u"UpdateFailed");
      return E_ABORT;
    }
    SysFreeString(pw);
  }
  // New items get this password while kept ones keep theirs: a wrong one would leave the archive
  // under two passwords, so it is tried on the smallest encrypted item before anything is written.
  if (!host->password.empty()) {
    ULONG probe = SmallestEncryptedItem(reader.get());
    if (probe != 0xFFFFFFFF) {
      host->probing = true;
      HRESULT tested = reader->TestItems(&probe, 1);
      host->probing = false;
      if (tested != S_OK || host->probeFailures) {
        ui->ReportError(archive.c_str(), 0, u"Wrong password: the archive's encrypted items do not open with it",
                        u"UpdateWrongPassword");
        ui->ReportError(archive.c_str(), 0, u"Update archive failed!", u"UpdateFailed");
        return E_ABORT;
      }
    }
  }
  ULONG size = 0;
  if (reader->GetComment(nullptr, &size) == S_OK && size) {
    host->comment.resize(size);
    if (reader->GetComment(host->comment.data(), &size) != S_OK) host->comment.clear();
  }
  if (!host->password.empty()) host->options |= kOptEncryptNames;
  // A self-extracting archive keeps its program in front of the new archive.
  ULONG head = format == kFormatQuzSfx || DetectArchiveType(archive.c_str()) == kTypeQuzSfx ? SelfExtractorHeadSize(archive) : 0;
  if (head) {
    host->headSource = archive;
    host->firstVolumeOffset = head;
    host->copyProgress.total -= std::min<ULONGLONG>(head, host->copyProgress.total);  // copied apart
  }

  hr = WriteArchive(module.get(), static_cast<IQVArchiveBaseCallback*>(host.get()), format, archive.c_str());
  reader.reset();
  base.reset();
  module.reset();
  if (hr != S_OK) {
    if (hr == E_NOTIMPL) ui->MessageBox(u"interface not implement!", u"internotimp", nullptr, nullptr, 0x30);
    host->DeleteCreatedFiles();
    ui->ReportError(archive.c_str(), 0, u"Update archive failed!", u"UpdateFailed");
    return hr;
  }
  if (ReplaceArchive(ui, host->currentVolumeName, archive) != S_OK) {
    ui->ReportError(archive.c_str(), 0, u"Update archive failed!", u"UpdateFailed");
    return E_FAIL;
  }
  ui->NotifyResult(archive.c_str(), nullptr, 0, 1);
  return S_OK;
}

// The head of the archive being rewritten goes in front of its temporary file.
bool CopySelfExtractorHead(const std::u16string& source, const std::u16string& target, ULONG size) {
  return CopyHead(source, target, size);
}

}  // namespace NQVEngine
