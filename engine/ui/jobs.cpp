// The job objects: each carries one operation's parameters, runs it on the job thread through
// the engine and answers the engine's questions.
#include "krnlui.h"

#include <ui/ui.h>

#include <QWidget>

namespace jxkrnlui {

// ---- Common -----------------------------------------------------------------------------------------
ULONG CJob::Release() {
  // The count comes from the decrement itself, so only the call that takes it to zero deletes. The
  // object must not be touched once a call returns 0.
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

// The output is nulled before any answer, so a refused interface leaves no stale pointer. IUnknown
// and I_ProcessCallback resolve to the CJob base, `own` resolves to the derived part given, and
// anything else gets E_NOTIMPL. Each success adds one reference the caller must release.
HRESULT CJob::common_query(REFIID riid, void** object, const IID& own, void* ownPart) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  if (riid == IID_IUnknown || riid == NQVEngine::IID_I_ProcessCallback)
    *object = static_cast<NQVEngine::I_ProcessCallback*>(this);
  else if (riid == own)
    *object = ownPart;
  else
    return E_NOTIMPL;
  AddRef();
  return S_OK;
}

// Each call makes a fresh engine object and destroys it after fn returns, so no engine state
// carries from one operation to the next. The result of fn is returned unchanged.
HRESULT CJob::with_engine(const std::function<HRESULT(NQVEngine::IQV_QuzCore*)>& fn) {
  NQVEngine::PFN_GetIQV_QuzCore get = BindEngine();
  if (!get) return E_NOTIMPL;
  NQVEngine::IQV_QuzCore* core = get();
  if (!core) return E_OUTOFMEMORY;
  HRESULT hr = fn(core);
  core->Destroy();
  return hr;
}

HRESULT AskPassword(CLiteQuzCoreUIDlg* dlg, BSTR* out, bool* declined) {
  if (declined) *declined = false;
  // With nobody to ask, *declined stays false; only a prompt that was shown and cancelled counts
  // as declined.
  if (TellNobody(u"no display to ask: Enter password")) return E_NOTIMPL;
  std::u16string text;
  // Prompt answers IDCANCEL for a job already broken off, so that case also reports declined.
  int r = dlg->Prompt(IDCANCEL, [&](QWidget* owner) { return RunPasswordDlg(owner, &text); });
  if (r != IDOK) {
    if (declined) *declined = true;
    return E_NOTIMPL;
  }
  // The BSTR is allocated with the text's exact length. A null out still yields S_OK.
  if (out) *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return S_OK;
}

// ---- Extract and test -----------------------------------------------------------------------------
HRESULT CExtractCallback::QueryInterface(REFIID riid, void** object) {
  return common_query(riid, object, NQVEngine::IID_I_QuzCoreExtractCallback,
                      static_cast<NQVEngine::I_QuzCoreExtractCallback*>(this));
}

int CExtractCallback::InitJob(const PathItem* archives, const uint32_t* indices, int count,
                              const std::u16string& dest, uint32_t options, const std::u16string& defaultFolder) {
  // Only the pointers are kept, so the archive and index arrays must stay alive until Run has
  // finished.
  archives_ = archives;
  indices_ = indices;
  count_ = count;
  // A test job needs no destination. It skips the sheet, and its kind and options stay as
  // constructed.
  if (test_) return 1;
  overwriteMode = 0;
  if (!dest.empty()) {
    destination = dest;
  } else {
    std::u16string start = defaultFolder;
    // Example: with no default folder and a first archive of "C:\a.quz", the cut at the last
    // backslash gives "C:". That becomes "C:\", so the sheet starts at the drive root. A name with
    // no backslash starts empty.
    if (start.empty() && archives && count > 0) {
      std::u16string first(archives[0], std::char_traits<char16_t>::length(archives[0]));
      size_t slash = first.rfind(u'\\');
      start = slash == std::u16string::npos ? u"" : first.substr(0, slash);
      if (start.size() == 2 && start[1] == u':') start += u'\\';
    }
    int mode = 0;
    if (TellNobody(u"no display to ask: " + Tr(u"ExtractOption", u"Extract setting"))) return 0;
    if (!RunExtractSheet(start, &destination, &mode)) return 0;
    // Any index outside 1..3 falls back to 0, which prompts for each file.
    overwriteMode = mode >= 1 && mode <= 3 ? mode : 0;
  }
  // When indices are given, only the selected items are handled, and the kind the engine reads
  // changes to match.
  if (indices) kind_ = kOpSelected;
  dlg_->SetOptions(options);
  return 1;
}

HRESULT CExtractCallback::Run(int) {
  auto* ui = static_cast<NQVEngine::I_QuzCoreUI*>(dlg_);
  auto* cb = static_cast<NQVEngine::I_QuzCoreExtractCallback*>(this);
  if (!test_)
    return with_engine([&](NQVEngine::IQV_QuzCore* core) {
      return core->Extract(ui, cb, archives_, indices_, static_cast<DWORD>(count_), destination.c_str());
    });
  HRESULT hr = with_engine([&](NQVEngine::IQV_QuzCore* core) {
    return core->Test(ui, cb, archives_, indices_, static_cast<DWORD>(count_));
  });
  // The closing notice appears only when the test listed no errors and the engine returned S_OK.
  // The progress window is hidden first.
  if (!dlg_->HasErrorList() && hr == S_OK) {
    dlg_->ShowProgress(SW_HIDE);
    dlg_->MessageBox(u"No errors found during test operation", u"NOERROR", u"Test Finished", u"TestOver", 64);
  }
  return hr;
}

HRESULT CExtractCallback::GetPassword(BSTR* out) {
  // A password the caller already has (the browser's, given when the archive opened) is tried
  // first; asked again in the same job, it did not fit and the person is asked.
  const WCHAR* known = !triedKnown_ && dlg_->Caller() ? dlg_->Caller()->GetPassword() : nullptr;
  // An empty known password counts as none. With a null out, the person is asked instead.
  if (known && *known && out) {
    triedKnown_ = true;
    *out = SysAllocString(known);
    return S_OK;
  }
  bool declined = false;
  HRESULT hr = AskPassword(dlg_, out, &declined);
  // Items whose data alone are encrypted ask one by one: a Cancel ends the job, not one item.
  if (declined) dlg_->BreakOff();
  return hr;
}

int CExtractCallback::AskOverwrite(const WCHAR* path) {
  // Modes 1..3 answer every file without asking; mode 0 asks for each file.
  switch (overwriteMode) {
    case 1: return NQVEngine::kOverYes;
    case 2: return NQVEngine::kOverNo;
    case 3: return NQVEngine::kOverRename;
    default: break;
  }
  std::u16string p = path ? path : u"";
  // Nobody to ask: this file is kept, and the next one is asked about again.
  if (TellNobody(u"no display to ask: Confirm replace files: " + ui::ReadableText(p) + u" is kept"))
    return NQVEngine::kOverNo;
  int r = dlg_->Prompt(1033, [&](QWidget* owner) { return RunReplaceDlg(owner, p); });
  // Example: a broken-off job makes Prompt return 1033, which matches no case, so the answer is no
  // to all.
  switch (r) {
    case 1030: return NQVEngine::kOverYes;
    case 1031: return NQVEngine::kOverYesAll;
    case 1032: return NQVEngine::kOverNo;
    default: return NQVEngine::kOverNoAll;
  }
}

int CExtractCallback::ShowSignaturePage(const void* record, DWORD size) {
  NQVKrnlUI::ISignatue* s = NewSignatureObject();
  // Gives E_FAIL when no viewer object can be made or the record does not load. A loaded record
  // gives 0 even when nobody could see the page.
  if (!s) return E_FAIL;
  int loaded = s->Load(record, size);
  if (loaded && !TellNobody(u"no display to show the archive's magic page"))
    dlg_->Prompt(0, [&](QWidget* owner) { return s->Show(ui::HandleOf(owner)); });
  // The reference is dropped on both paths, once the page has been shown or skipped.
  s->Release();
  return loaded ? 0 : E_FAIL;
}

int CExtractCallback::GetFlag3() { return dlg_->Caller() ? dlg_->Caller()->GetFlag3() : 0; }
int CExtractCallback::IsQuietOpen() { return dlg_->Caller() ? dlg_->Caller()->IsQuietOpen() : 0; }

// ---- Compress, update and rename -------------------------------------------------------------------
CCompressCallback::CCompressCallback() {
  kind_ = kOpCompress;
  // The thread count defaults to the processor count; the public field may be overwritten before
  // Run.
  threads = ProcessorCount();
}

CCompressCallback::~CCompressCallback() {
  if (record) record->Release();
}

HRESULT CCompressCallback::QueryInterface(REFIID riid, void** object) {
  // The modify-archive interface is answered here because common_query knows only one own
  // interface. A null object falls through to common_query, which gives E_INVALIDARG.
  if (object && riid == NQVEngine::IID_I_QuzCoreModifyArchiveCallback) {
    *object = static_cast<NQVEngine::I_QuzCoreModifyArchiveCallback*>(this);
    AddRef();
    return S_OK;
  }
  return common_query(riid, object, NQVEngine::IID_I_QuzCoreCompressCallback,
                      static_cast<NQVEngine::I_QuzCoreCompressCallback*>(this));
}

HRESULT CCompressCallback::Run(int) {
  auto* ui = static_cast<NQVEngine::I_QuzCoreUI*>(dlg_);
  auto* cb = static_cast<NQVEngine::I_QuzCoreCompressCallback*>(this);
  // Only SetUpdateMode clears compressJob_, so update and rename jobs take this branch. A mode
  // other than 0 or 1 fails before any engine is made.
  if (!compressJob_) {
    if (mode != 0 && mode != 1) return E_FAIL;
    return with_engine([&](NQVEngine::IQV_QuzCore* core) {
      if (mode == 0)
        return core->Update(ui, cb, indices, static_cast<DWORD>(indexCount), addPaths, static_cast<DWORD>(addCount),
                            archivePath.c_str(), keepAll);
      return core->Rename(ui, cb, indices, static_cast<DWORD>(indexCount), oldPrefix.c_str(), newPrefix.c_str(),
                          archivePath.c_str());
    });
  }
  HRESULT hr = with_engine([&](NQVEngine::IQV_QuzCore* core) -> HRESULT {
    if (!(dlg_->GetOptions() & NQVKrnlUI::kUISeparate))
      return core->Compress(ui, cb, items, static_cast<DWORD>(count), archivePath.c_str());
    // One archive per item: every item is tried, a break stops; the first failure is the result.
    HRESULT first = S_OK;
    const auto* list = static_cast<const PathItem*>(items);
    for (int i = 0; i < count && list; ++i) {
      if (dlg_->IsCancelled()) {
        // A cancel that comes after an earlier failure keeps that failure as the result.
        if (first == S_OK) first = E_ABORT;
        break;
      }
      std::u16string item(list[i], std::char_traits<char16_t>::length(list[i]));
      std::u16string target = SeparateTarget(archivePath, item);
      HRESULT one = core->Compress(ui, cb, &list[i], 1, target.c_str());
      if (one != S_OK && first == S_OK) first = one;
    }
    return first;
  });
  if (dlg_->GetOptions() & NQVKrnlUI::kUIShutDown) {
    // Recorded by the layer: nothing shuts down here.
    ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE, 0x80020003);
  }
  return hr;
}

int CCompressCallback::GetArchiveFormat() {
  if (dlg_ && dlg_->Caller()) return dlg_->Caller()->GetArchiveFormat();
  return format;
}

const WCHAR* CCompressCallback::GetPassword() {
  IQV_UICallBack* caller = dlg_ ? dlg_->Caller() : nullptr;
  if (caller) {
    // The caller's password wins, and the prompt runs only when the caller has none.
    if (const WCHAR* known = caller->GetPassword()) return known;
    if (TellNobody(u"no display to ask: Enter password")) return password;
    std::u16string text;
    int r = dlg_->Prompt(IDCANCEL, [&](QWidget* owner) { return RunPasswordDlg(owner, &text); });
    // CopyPath empties the field for a text longer than the field, so such a password comes back
    // empty. Cancel keeps whatever the field held.
    if (r == IDOK) CopyPath(password, text);
  }
  // The returned pointer is the member field, valid while the job lives.
  return password;
}

const NQVEngine::QuzSfxSettings* CCompressCallback::GetSfxSettings(NQVEngine::QuzSfxSettings* scratch) {
  // Without scratch, the member itself is handed out; with scratch, the engine gets a copy it may
  // change freely.
  if (!scratch) return &sfx;
  *scratch = sfx;
  return scratch;
}

void CCompressCallback::finish_record() {
  // Both page getters call this, so the record is finished once, whichever getter the engine calls
  // first.
  if (recordDone_) return;
  recordDone_ = true;
  // A failed GetRecord, or no record at all, leaves a null page of size 0.
  if (record && !record->GetRecord(&recordData_, &recordSize_)) {
    recordData_ = nullptr;
    recordSize_ = 0;
  }
}

const void* CCompressCallback::GetSignaturePageData() {
  finish_record();
  return recordData_;
}

DWORD CCompressCallback::GetSignaturePageSize() {
  finish_record();
  return static_cast<DWORD>(recordSize_);
}

const WCHAR* CCompressCallback::GetArchiveFolder() {
  return dlg_ && dlg_->Caller() ? dlg_->Caller()->GetArchiveFolder() : nullptr;
}

// ---- Convert ------------------------------------------------------------------------------------------
HRESULT CConvertQuzArchiveCallback::QueryInterface(REFIID riid, void** object) {
  return common_query(riid, object, NQVEngine::IID_I_QuzCoreConvertQuzArchiveCallback,
                      static_cast<NQVEngine::I_QuzCoreConvertQuzArchiveCallback*>(this));
}

HRESULT CConvertQuzArchiveCallback::Run(int) {
  return with_engine([&](NQVEngine::IQV_QuzCore* core) {
    // The job itself is the conversion callback, so password questions come back to this object.
    return core->Convert(static_cast<NQVEngine::I_QuzCoreUI*>(dlg_), this, sources, static_cast<DWORD>(count));
  });
}

HRESULT CConvertQuzArchiveCallback::GetPassword(BSTR* out) {
  bool declined = false;
  HRESULT hr = AskPassword(dlg_, out, &declined);
  // A Cancel on the prompt breaks the conversion off: nothing was made.
  if (declined) dlg_->BreakOff();
  return hr;
}

HRESULT CConvertQuzArchiveCallback::GetKnownPassword(BSTR* out) {
  // Unlike the extract job, nothing records that the password was handed out, so each call returns
  // the caller's password again.
  const WCHAR* known = dlg_->Caller() ? dlg_->Caller()->GetPassword() : nullptr;
  if (!known) return E_NOTIMPL;
  if (out) *out = SysAllocString(known);
  return S_OK;
}

}  // namespace jxkrnlui
