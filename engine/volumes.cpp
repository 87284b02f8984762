// Volume naming and the output streams: one file per GetVolumeStream call, named
// base.partN.ext for volume 1 and base.partN.quz after it, the self-extractor head turned into
// volume 1, the first file's positions counted from behind the head.
#include "engine.h"

#include <quzformat.h>
#include <win/printf.h>

#include <algorithm>
#include <cmath>

namespace NQVEngine {

// ---- Output stream ---------------------------------------------------------------------------------

HRESULT CQV_OutStream::QueryInterface(REFIID iid, void** out) {
  // Only IUnknown is answered; any other id gets E_NOTIMPL with *out left null.
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (iid != IID_IUnknown) return E_NOTIMPL;
  *out = static_cast<IUnknown*>(this);
  AddRef();
  return S_OK;
}

// Waits out a pause, then turns a cancel into E_ABORT, which Write returns before writing
// anything.
HRESULT CopyProgress::Add(ULONG bytes) {
  ui->WaitIfPaused();
  if (ui->IsCancelled() != 0) return E_ABORT;
  // Chunk tables written behind their chunks count twice: the count stops at the total.
  done = std::min(done + bytes, total);
  // With total 100 and done 95, adding 10 reports 100.
  ui->SetProgress(0, 0, done, total);
  return S_OK;
}

HRESULT CQV_OutStream::Write(const void* data, ULONG size, ULONG* written) {
  if (written) *written = 0;
  // Progress is counted before the bytes reach the file, and only while a counter with a non-zero
  // total is attached.
  if (copy_ && copy_->total) {
    HRESULT hr = copy_->Add(size);
    if (hr != S_OK) return hr;
  }
  DWORD n = 0;
  if (!WriteFile(file_, data, size, &n, nullptr)) return LastErrorResult();
  if (written) *written = n;
  return S_OK;
}

HRESULT CQV_OutStream::Seek(LONGLONG offset, ULONG origin, ULONGLONG* newPosition) {
  LARGE_INTEGER at, now;
  // Only FILE_BEGIN offsets are shifted past the head's base_ bytes; the reported position always
  // has base_ taken off, so with base_ 4096 Seek(0, FILE_BEGIN) lands at 4096 and reports 0.
  at.QuadPart = origin == FILE_BEGIN ? offset + base_ : offset;
  if (!SetFilePointerEx(file_, at, &now, origin)) return LastErrorResult();
  if (newPosition) *newPosition = static_cast<ULONGLONG>(now.QuadPart) - base_;
  return S_OK;
}

HRESULT CQV_OutStream::SetSize(ULONGLONG size) {
  LARGE_INTEGER at;
  // Sizes count from base_, so SetSize(0) keeps the head.
  at.QuadPart = static_cast<LONGLONG>(base_ + size);
  if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file_)) return E_FAIL;
  return S_OK;
}

// ---- Naming ------------------------------------------------------------------------------------------

int CQV_Compress::DigitWidth() {
  ULONGLONG v = cb->GetVolumeSize();
  // All bits set or zero means no splitting, so one digit.
  if (v == ~0ULL || v == 0) return 1;
  double t = static_cast<double>(total);
  if (!total)
    for (const auto& it : items) t += static_cast<double>(it.size);
  // With 10 entries, no signature page, 50,000,000 bytes and volumes of 1,000,000, this gives
  // 62,506,020 / 1,000,000 = 62.5, floored to 62, so 2 digits.
  double estimate = (static_cast<double>(cb->GetSignaturePageSize()) +
                     static_cast<double>(items.size() + sources.size()) * 602 + t * 1.25) /
                    static_cast<double>(v);
  ULONGLONG n = static_cast<ULONGLONG>(std::floor(estimate));
  int digits = 1;
  while (n >= 10) n /= 10, ++digits;
  return digits;
}

bool CQV_Compress::NameVolume(ULONG index, std::u16string* name) {
  bool sfx = firstVolumeOffset != 0;
  bool renameHead = false;
  if (index == 0) {
    *name = outputPath;
  } else {
    // The head already written at the output path is moved to volume 1's name below.
    if (index == 1 && sfx) {
      sfxHeadPath_ = outputPath;
      renameHead = true;
    }
    // The reader expects as many digits as volume 1 has, or more: the width is fixed there.
    if (volumeDigits == 0) volumeDigits = DigitWidth();
    std::u16string base = outputPath, ext = u"quz";
    size_t slash = base.rfind(u'\\');
    size_t dot = base.rfind(u'.');
    // A dot names the extension only after the last backslash: a.zip in C:\out with width 2 gives
    // a.part01.zip for volume 1 and a.part02.quz for volume 2.
    if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) {
      if (dot + 1 < base.size()) ext = base.substr(dot + 1);
      base.resize(dot);
    }
    WCHAR number[32];
    wsprintfW(number, u".part%0*d.", volumeDigits, static_cast<int>(index));
    *name = base + number + (index == 1 ? ext : std::u16string(u"quz"));
    // From volume 2 on, a self-extractor set creates each file anew.
    if (index >= 2 && sfx) outputMode = OutputMode::kCreate;
  }
  currentVolumeIndex = index;
  currentVolumeName = *name;
  // A part of an older set under this name is replaced: its higher parts go with it on success.
  if (index >= 1 && outputMode != OutputMode::kUpdate &&
      GetFileAttributesW(name->c_str()) != INVALID_FILE_ATTRIBUTES)
    replacedSet = true;
  // The head the job just wrote and the archive an update replaces are not asked about.
  bool ask = (options & kOptAsk) && outputMode != OutputMode::kUpdate && !(index == 0 && sfx);
  if (ask && GetFileAttributesW(name->c_str()) != INVALID_FILE_ATTRIBUTES) {
    int answer = ui->MessageBox(u"Destination file already exists! Overwrite it?", u"OWIT", FileNameOf(*name).c_str(),
                                nullptr, 0x24);
    // Any answer but 0 declines and fails the volume.
    if (answer != 0) {
      // The head, with no archive behind it, is deleted and dropped from the cleanup list.
      if (renameHead) {
        DeleteFileW(sfxHeadPath_.c_str());
        createdFiles.erase(std::remove(createdFiles.begin(), createdFiles.end(), sfxHeadPath_), createdFiles.end());
      }
      declined = true;
      return false;
    }
    DeleteFileW(name->c_str());
  }
  if (renameHead) {
    // createdFiles follows the rename so DeleteCreatedFiles still finds the head.
    if (!MoveFileW(sfxHeadPath_.c_str(), name->c_str())) return false;
    for (auto& f : createdFiles)
      if (f == sfxHeadPath_) f = *name;
  }
  return true;
}

HRESULT CQV_Compress::GetVolumeStream(ULONG index, IQVArchiveCompressOutFileStream** stream) {
  if (!stream) return E_INVALIDARG;
  *stream = nullptr;
  std::u16string name;
  // A reader opens part 0xFFFF alone: the numbers stop below it.
  if (index > 65534) {
    // NameVolume is called here only to have a name for the report.
    NameVolume(index, &name);
    ui->ReportError(name.c_str(), 0, u"Volume counts cannot be more than 65,535!", u"OutVCnt");
    return E_FAIL;
  }
  if (!NameVolume(index, &name)) return E_FAIL;
  // An update writes to the first free name.tmpN, N from 0 to 65535, with CREATE_NEW, never over
  // the archive it replaces.
  if (outputMode == OutputMode::kUpdate) {
    std::u16string temp;
    for (int i = 0; i <= 65535; ++i) {
      WCHAR suffix[16];
      wsprintfW(suffix, u".tmp%d", i);
      if (GetFileAttributesW((name + suffix).c_str()) == INVALID_FILE_ATTRIBUTES) {
        temp = name + suffix;
        break;
      }
    }
    if (temp.empty()) return E_FAIL;
    name = temp;
    currentVolumeName = name;
    outputMode = OutputMode::kCreateNew;
    if (!headSource.empty() && index == 0) {
      bool copied = CopySelfExtractorHead(headSource, name, firstVolumeOffset);
      // Recorded even when the copy failed, so DeleteCreatedFiles removes a partial file.
      if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) createdFiles.push_back(name);
      if (!copied) {
        ui->ReportError(name.c_str(), GetLastError(), nullptr, nullptr);
        return E_FAIL;
      }
      outputMode = OutputMode::kAppend;
    }
  }
  DWORD disposition = outputMode == OutputMode::kAppend ? OPEN_EXISTING
                      : outputMode == OutputMode::kCreateNew ? CREATE_NEW : CREATE_ALWAYS;
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ui->ReportError(name.c_str(), GetLastError(), nullptr, nullptr);
    return E_FAIL;
  }
  // The find keeps a name from being listed twice.
  if (outputMode != OutputMode::kAppend &&
      std::find(createdFiles.begin(), createdFiles.end(), name) == createdFiles.end())
    createdFiles.push_back(name);
  // Volumes 0 and 1 can start with the head, so their stream positions count from behind it.
  ULONG base = index <= 1 ? firstVolumeOffset : 0;
  if (base) {
    LARGE_INTEGER at;
    at.QuadPart = base;
    SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
  }
  auto* out = jx::NewObject<CQV_OutStream>(std::nothrow, h, base, &copyProgress);
  if (!out) {
    CloseHandle(h);
    return E_OUTOFMEMORY;
  }
  volumeOpened = true;
  *stream = out;
  return S_OK;
}

void CQV_Compress::DeleteStaleVolumes() {
  // Runs only after an older set was overwritten, and only for a set, not a single file.
  if (!replacedSet || currentVolumeIndex == 0) return;
  // Only Quz parts: a file that happens to carry the next name but is no archive part stays.
  std::u16string cur = currentVolumeName, next;
  // Stops at the first following name that is missing, is not Quz, or cannot be deleted.
  while (quz::NextVolumeName(cur, &next) && DetectArchiveType(next.c_str()) == kTypeQuz && DeleteFileW(next.c_str()))
    cur = next;
}

void CQV_Compress::DeleteCreatedFiles() {
  // Deletes every recorded file and empties the list.
  for (const auto& f : createdFiles) DeleteFileW(f.c_str());
  createdFiles.clear();
}

}  // namespace NQVEngine
