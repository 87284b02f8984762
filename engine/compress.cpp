// The compress job: argument forms, the module class, the temporary output when the archive is
// one of its own sources, overwrite questions, the self-extractor head, success and failure.
#include "engine.h"

#include <win/printf.h>

#include <algorithm>

namespace NQVEngine {

namespace {

// Any path whose attributes can be read counts as existing, a folder as well as a file.
bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// "%s.&tmp%d" for i = 0..9999: the first name not taken, or empty.
std::u16string FreeTemporaryName(const std::u16string& path) {
  // Tries "<path>.&tmp0", then "<path>.&tmp1" and so on, returning the first free name. For
  // "a.quz", when "a.quz.&tmp0" already exists the result is "a.quz.&tmp1". If all 10000 names are
  // taken the result is empty, and both callers then end the job with S_FALSE.
  for (int i = 0; i < 10000; ++i) {
    WCHAR suffix[16];
    wsprintfW(suffix, u".&tmp%d", i);
    if (!Exists(path + suffix)) return path + suffix;
  }
  return {};
}

// Only a return of 0 from the UI's MessageBox counts as consent to overwrite; any other answer
// keeps the existing file.
bool AskReplace(I_QuzCoreUI* ui, const std::u16string& path) {
  return ui->MessageBox(u"Destination file already exists! Overwrite it?", u"OWIT", path.c_str(), nullptr, 0x24) == 0;
}

// Maps a Win32 error code to an HRESULT. A code of 0 becomes E_FAIL so that a failure whose cause
// was lost never reads as S_OK; ERROR_ACCESS_DENIED, for example, becomes
// HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED).
HRESULT ErrorOf(DWORD e) { return e ? HRESULT_FROM_WIN32(e) : E_FAIL; }

// Appends the whole of source to target, in blocks, the source opened read-only.
DWORD AppendFile(const std::u16string& target, const std::u16string& source, std::u16string* failed) {
  // The target must already exist (OPEN_EXISTING): here it is the self-extractor head just
  // written. On failure, *failed names whichever file caused the error, so the caller can report
  // the right path.
  HANDLE out = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    *failed = target;
    return GetLastError();
  }
  // The source is shared for writing too, so a file another process still holds open for writing
  // can be read.
  HANDLE in = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    CloseHandle(out);
    *failed = source;
    return e;
  }
  DWORD error = 0;
  LARGE_INTEGER zero{};
  // Writing starts at the target's current end, so the source's bytes follow the head unchanged.
  if (!SetFilePointerEx(out, zero, nullptr, FILE_END)) {
    error = GetLastError();
    *failed = target;
  }
  // Copies in 1 MiB blocks; the loop runs only while no error has been set.
  std::vector<BYTE> block(1 << 20);
  while (!error) {
    DWORD got = 0, put = 0;
    if (!ReadFile(in, block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) {
      error = GetLastError();
      *failed = source;
      break;
    }
    // ReadFile succeeding with 0 bytes is the end of the source.
    if (got == 0) break;
    // A short write counts as a failure. ERROR_WRITE_FAULT stands in when the system left no error
    // code. Setting error ends the loop.
    if (!WriteFile(out, block.data(), got, &put, nullptr) || put != got) {
      error = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
      *failed = target;
    }
  }
  CloseHandle(in);
  // A failure to close the target, where buffered writes can surface, is reported only if nothing
  // failed before it.
  if (!CloseHandle(out) && !error) {
    error = GetLastError();
    *failed = target;
  }
  return error;
}

// A self-extracting copy of a plain Quz archive: the head, then the archive's bytes unchanged.
HRESULT SfxShortcut(CQuzCore* core, I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const std::u16string& source,
                    const std::u16string& archive) {
  QuzSfxSettings scratch{};
  // The callback may fill the scratch settings or return its own; a null result gives default
  // settings. The settings are kept in core->settings for the head writer.
  const QuzSfxSettings* given = cb->GetSfxSettings(&scratch);
  core->settings = given ? *given : QuzSfxSettings{};
  // With kOptAsk set, an existing archive is overwritten only after consent; a refusal ends the
  // job with S_FALSE.
  if ((ui->GetOptions() & kOptAsk) && Exists(archive) && !AskReplace(ui, archive)) return S_FALSE;
  // Written beside the source when it is its own target, and put in its place when complete.
  std::u16string out = archive;
  if (archive == source) {
    out = FreeTemporaryName(archive);
    if (out.empty()) return S_FALSE;
  }
  // An archiveOffset still 0 after the head is written gives no place for the archive's bytes, so
  // the partial output is deleted and the job ends with S_FALSE.
  if (!WriteSelfExtractorHead(out.c_str(), &core->settings) || core->settings.archiveOffset == 0) {
    DeleteFileW(out.c_str());
    return S_FALSE;
  }
  std::u16string failed;
  DWORD e = AppendFile(out, source, &failed);
  if (e) {
    DeleteFileW(out.c_str());
    // The error names whichever of the two files failed, as AppendFile recorded it.
    ui->ReportError(failed.c_str(), e, nullptr, nullptr);
    return ErrorOf(e);
  }
  // Output written to a temporary name only replaces the archive once it is complete, so a failure
  // above leaves the original untouched.
  if (out != archive) return ReplaceArchive(ui, out, archive);
  return S_OK;
}

}  // namespace

HRESULT CQuzCore::Compress(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const void* items, DWORD itemCount,
                           const WCHAR* archivePath) {
  // The real work is in CompressImpl; jx::Guarded wraps the call.
  return jx::Guarded([&] { return CompressImpl(ui, cb, items, itemCount, archivePath); });
}

HRESULT CQuzCore::CompressImpl(I_QuzCoreUI* ui, I_QuzCoreCompressCallback* cb, const void* items, DWORD itemCount,
                               const WCHAR* archivePath) {
  // An empty archive path is refused just as a null pointer is.
  if (!ui || !cb || !items || !archivePath || !*archivePath) return E_INVALIDARG;
  std::u16string archive = archivePath;
  if (RefuseHeldArchive(ui, archive)) return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
  CreateFolders(archive, false);
  ComPtr<I_ProcessCallback> process;
  // The process callback is optional. If the callback provides it, the ComPtr holds a reference
  // until the job returns.
  cb->QueryInterface(IID_I_ProcessCallback, process.put_void());
  ui->SetArchiveName(FileNameOf(archive).c_str());
  DWORD options = ui->GetOptions();
  const auto* paths = static_cast<const PathItem*>(items);
  int format = cb->GetArchiveFormat();
  // Shortcut: a single plain Quz archive turned into a Quz self-extractor needs no module. Its
  // bytes are appended after the head instead of being recompressed. Pair lists and disc jobs
  // never take this path.
  if (!(options & kOptPairs) && !(options & kOptDisc) && itemCount == 1 && format == kFormatQuzSfx &&
      DetectArchiveType(paths[0]) == kTypeQuz)
    return SfxShortcut(this, ui, cb, paths[0], archive);

  PFN_QueryInterface factory = Factory();
  const GUID* classId = WriterClassOf(format);
  if (!factory || !classId) return E_FAIL;
  ComPtr<IQVModuleCallback> module;
  // Any result other than S_OK, S_FALSE included, counts as failure.
  if (CreateModule(factory, *classId, IID_IQVModuleCallback, module.put_void()) != S_OK) return E_FAIL;

  auto* raw = jx::NewObject<CQV_Compress>(ui, cb);
  // Attach adopts the reference NewObject created, so the host object is released when this
  // function returns.
  ComPtr<CQV_Compress> host = ComPtr<CQV_Compress>::Attach(raw);
  host->options = options;
  // In a disc job, the high 16 bits of itemCount are passed to DiscReadSpeed.
  if (options & kOptDisc) host->readSpeed = DiscReadSpeed(static_cast<uint32_t>(itemCount) >> 16);
  const void* page = cb->GetSignaturePageData();
  DWORD pageSize = cb->GetSignaturePageSize();
  // The signature page is copied only when both a pointer and a nonzero size are given.
  if (page && pageSize) host->comment.assign(static_cast<const BYTE*>(page), static_cast<const BYTE*>(page) + pageSize);
  host->outputPath = archive;
  host->namesMustBeText = format == kFormatIso;
  if (const WCHAR* pw = cb->GetPassword()) host->password = pw;
  // The ZIP writer encrypts only ASCII passwords; its refusal would read as a bare failure.
  if (format == kFormatZip &&
      std::any_of(host->password.begin(), host->password.end(), [](char16_t c) { return c > 0x7F; })) {
    ui->ReportError(archive.c_str(), 0, u"ZIP passwords must be ASCII", u"ZipPasswordAscii");
    return E_INVALIDARG;
  }

  if (options & kOptPairs) {
    // With kOptPairs, items is read in one of two ways. With kOptPairRefs it is an array of
    // ArchiveItemSourceRef structs; otherwise it is an array of pointers to ArchiveItemSource.
    auto* const* pairs = static_cast<const ArchiveItemSource* const*>(items);
    const auto* refs = static_cast<const ArchiveItemSourceRef*>(items);
    const bool byRef = (options & kOptPairRefs) != 0;
    host->items.reserve(itemCount);
    for (DWORD i = 0; i < itemCount; ++i) {
      const WCHAR* inArchive = byRef ? refs[i].pathInArchive : pairs[i]->pathInArchive;
      const WCHAR* source = byRef ? refs[i].source : pairs[i]->source;
      // An entry missing either name is skipped, not treated as an error.
      if (!inArchive || !source) continue;
      // Only a cancel (E_ABORT) stops the list; sources that are gone or refused are simply left
      // out.
      if (host->AddItemPair(inArchive, source) == E_ABORT) return E_FAIL;
    }
    if (host->items.empty()) return E_FAIL;
  } else if (options & kOptDisc) {
    // A disc job records only the first path and walks nothing, so host->items stays empty here.
    host->sources.push_back(paths[0]);
  } else {
    for (DWORD i = 0; i < itemCount; ++i) host->sources.push_back(paths[i]);
    if (!host->EnumerateSources()) return E_FAIL;
  }

  bool temporary = false;
  // The comparison is exact and case-sensitive. A match means the archive is one of its own
  // sources, so output goes to a free temporary name beside it.
  for (const auto& it : host->items)
    if (it.sourcePath == archive) temporary = true;
  if (temporary) {
    host->outputPath = FreeTemporaryName(archive);
    if (host->outputPath.empty()) return S_FALSE;
  }
  const std::u16string& output = host->outputPath;
  // The callback is set only once outputPath is final, since the module's questions are answered
  // from it.
  module->SetCallback(static_cast<IQVArchiveBaseCallback*>(host.get()));

  if (format == kFormatQuzSfx) {
    if ((options & kOptAsk) && Exists(output) && !AskReplace(ui, output)) return S_FALSE;
    QuzSfxSettings scratch{};
    const QuzSfxSettings* given = cb->GetSfxSettings(&scratch);
    settings = given ? *given : QuzSfxSettings{};
    // Resetting archiveOffset first means a value left over from an earlier job cannot pass the
    // check below.
    settings.archiveOffset = 0;
    bool written = WriteSelfExtractorHead(output.c_str(), &settings);
    // Listing the head file lets DeleteCreatedFiles remove it if any later step fails.
    if (written) host->createdFiles.push_back(output);
    // Without its overlay the archive would overwrite the program.
    if (!written || settings.archiveOffset == 0) {
      host->DeleteCreatedFiles();
      return S_FALSE;
    }
    host->outputMode = OutputMode::kAppend;
    // The module appends after the head, and the head's size is the offset handed back through
    // GetVolumeValue.
    host->firstVolumeOffset = settings.archiveOffset;
  }
  if (format == kFormatIso) {
    if ((options & kOptAsk) && Exists(output) && !AskReplace(ui, output)) return S_FALSE;
    ComPtr<IQVModuleArchiveCreate> create;
    HRESULT hr = module->QueryInterface(IID_IQVModuleArchiveCreate, create.put_void());
    // Whether the file existed is noted before CreateImage, so only a file this job creates is
    // listed for deletion.
    bool existed = Exists(output);
    if (hr == S_OK) hr = create->CreateImage(output.c_str(), 2);
    if (hr != S_OK) {
      // For an HRESULT of the form HRESULT_FROM_WIN32, the low 16 bits are the Win32 code passed
      // on; for any other result, GetLastError is passed instead.
      ui->ReportError(output.c_str(), (hr & 0xFFFF0000) == 0x80070000 ? hr & 0xFFFF : GetLastError(), nullptr, nullptr);
      return hr;
    }
    if (!existed) host->createdFiles.push_back(output);
    host->currentVolumeName = output;
  }

  HRESULT hr = WriteArchive(module.get(), static_cast<IQVArchiveBaseCallback*>(host.get()), format, nullptr);
  // The module is released before any file below is renamed or deleted.
  module.reset();
  if (hr == S_OK) {
    if (temporary) {
      // A failed replacement returns at once, so stale volumes and sources are left alone.
      hr = ReplaceArchive(ui, output, archive);
      if (hr != S_OK) return hr;
    }
    host->DeleteStaleVolumes();
    // Sources are deleted only after full success, and never for pair lists.
    if ((options & kOptDelete) && !(options & kOptPairs)) host->DeleteSources(archive);
    return S_OK;
  }
  // The error names the volume being written when one was opened, and for ISO always the image.
  std::u16string name = host->volumeOpened || format == kFormatIso ? host->currentVolumeName : std::u16string();
  // No volume was opened (the target cannot be written): the failure still names the archive.
  if (name.empty()) name = archive;
  host->DeleteCreatedFiles();
  // The user refused to replace a file: nothing was written, which is no failure of the job.
  if (host->declined) return S_FALSE;
  if (hr == E_OUTOFMEMORY)
    ui->ReportError(name.c_str(), 0, u"out of memory", u"outmemory");
  else
    ui->ReportError(name.c_str(), 0, u"Compress failed!", u"CompressFailed");
  return hr;
}

}  // namespace NQVEngine
