// The comment command and the magic-page commands (save, test, delete) of the list.
#include "browser.h"

#include <win/codepage.h>
#include <win/file.h>
#include <win/string.h>
#include <win/window.h>

namespace browser {

using namespace NQVModule;
using QVSignatureCom::ISignatue;

namespace {

// Returns the interface only when QueryInterface answers S_OK; a null object or any other result
// gives nullptr. The caller releases what it gets.
template <class T>
T* query_module(IUnknown* object, const IID& iid) {
  T* out = nullptr;
  if (!object || object->QueryInterface(iid, reinterpret_cast<void**>(&out)) != S_OK) return nullptr;
  return out;
}

// Asks JXKrnlUI.dll's exported entry for the signature class; nullptr when the library or the
// class is not available. The caller owns the one reference returned.
ISignatue* new_signature() {
  auto entry = reinterpret_cast<QVSignatureCom::PFN_SignatureQueryInterface>(FindSiblingEntry(u"JXKrnlUI.dll"));
  ISignatue* s = nullptr;
  if (!entry || entry(&QVSignatureCom::CLSID_Signature, reinterpret_cast<void**>(&s)) != S_OK) return nullptr;
  return s;
}

// A module without IQVModuleCallback gets no callback at all, and nothing reports it.
void set_callback(IUnknown* module, IUnknown* callback) {
  if (auto* set = query_module<IQVModuleCallback>(module, IID_IQVModuleCallback)) {
    set->SetCallback(callback);
    set->Release();
  }
}

}  // namespace

// Runs only in archive mode (mode_ 0) while a module is open. It passes true, so the remembered
// password is offered and then replaced by the one the open ended with.
void CArchiveList::CommentCommand() {
  if (mode_ != 0 || !module_) return;
  ShowCommentOf(context_.archivePath, context_.type, true);
}

// Opens a fresh module instance of its own, not module_: types 1 and 2 take the Quz class, 3, 4
// and 7 the 7z class, and any other type returns with nothing shown.
void CArchiveList::ShowCommentOf(const std::u16string& path, int type, bool archiveMode) {
  auto entry = reinterpret_cast<PFN_QueryInterface>(FindSiblingEntry(u"JXModule.dll"));
  if (!entry) return;
  const GUID* classId = nullptr;
  if (type == 1 || type == 2) classId = &CLSID_QVArchiveQuz;
  else if (type == 3 || type == 4 || type == 7) classId = &CLSID_QVArchive7z;
  if (!classId) return;
  IUnknown* module = nullptr;
  if (entry(classId, reinterpret_cast<void**>(&module)) != S_OK || !module) return;
  // The callback has no error handler, so errors of this open bypass HandleError; it starts from
  // the remembered password only in archive mode, else from an empty one.
  auto* callback = new IOpenOrTestPassInterface(archiveMode ? context_.password : u"", nullptr, host_);
  // The reference taken here keeps the callback alive through whatever the module does with its
  // own references; the Release at the end drops it.
  callback->AddRef();
  set_callback(module, static_cast<IQVArchiveBaseCallback*>(callback));
  auto* base = query_module<IQVModuleBase>(module, IID_IQVModuleBase);
  HRESULT hr = base ? base->Open(path.c_str()) : E_NOINTERFACE;
  if (base) base->Release();
  if (hr == S_OK) {
    if (archiveMode) {
      context_.password = callback->Password();
    }
    std::u16string text;
    if (auto* reader = query_module<IQVModuleReadFile>(module, IID_IQVModuleReadFile)) {
      if (ReadComment(reader, type, &text)) host_->ShowComment(text);
      reader->Release();
    }
  }
  // Released whether or not the open succeeded, before the module it was set on.
  callback->Release();
  module->Release();
}

// The first GetComment with a null buffer only asks for the record's size; a zero size or no
// signature object ends the command without a message.
void CArchiveList::SaveMagicPage() {
  if (!module_) return;
  auto* reader = query_module<IQVModuleReadFile>(module_, IID_IQVModuleReadFile);
  if (!reader) return;
  ULONG size = 0;
  reader->GetComment(nullptr, &size);
  ISignatue* signature = new_signature();
  if (!signature || size == 0) {
    if (signature) signature->Release();
    reader->Release();
    return;
  }
  std::vector<uint8_t> data(size);
  BSTR text = nullptr;
  int user = 0;
  if (reader->GetComment(data.data(), &size) == S_OK) {
    // If the second GetComment fails, text stays null and nothing is saved.
    signature->Load(data.data(), size);
    signature->GetContent(&text, &user);
  }
  reader->Release();
  std::u16string path;
  // An empty text or a cancelled dialog writes nothing and shows nothing.
  if (text && SysStringLen(text) && host_->AskSavePath(&path)) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      std::u16string pattern = Text(u"CrtFailFmt", u"File %s is failed to create!");
      size_t at = pattern.find(u"%s");
      if (at != std::u16string::npos) pattern.replace(at, 2, path);
      host_->MessageBox(pattern, u"Quorvel", MB_ICONERROR);
    } else {
      // The text goes out in the ANSI code page: the first call measures the bytes needed and the
      // second fills them.
      int need = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(SysStringLen(text)), nullptr, 0, nullptr, nullptr);
      std::string ansi(need > 0 ? static_cast<size_t>(need) : 0, '\0');
      if (need > 0)
        WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(SysStringLen(text)), ansi.data(), need, nullptr, nullptr);
      DWORD written = 0;
      // Counts as saved only when every byte was written; a failed write shows no message at all.
      bool ok = WriteFile(file, ansi.data(), static_cast<DWORD>(ansi.size()), &written, nullptr) && written == ansi.size();
      CloseHandle(file);
      if (ok) host_->MessageBox(Text(u"SigSaveSuc", u"Signature page is successfully saved!"), u"Quorvel", MB_ICONINFORMATION);
    }
  }
  SysFreeString(text);
  signature->Release();
}

// Clears pageShown_ and reads the comment again; whatever ReadComment decides to show is its own
// doing, and its result is ignored here.
void CArchiveList::TestMagicPage() {
  if (!module_) return;
  pageShown_ = 0;
  auto* reader = query_module<IQVModuleReadFile>(module_, IID_IQVModuleReadFile);
  if (!reader) return;
  std::u16string text;
  ReadComment(reader, context_.type, &text);
  reader->Release();
}

// Returns 1 when the page was deleted and 0 otherwise. It works through a separate Quz module
// instance; the list's module is let go before the archive is rewritten.
int CArchiveList::DeleteMagicPage() {
  if (!hasPage_) {
    host_->MessageBox(Text(u"NoSigPage", u"The archive has no magic page: there is nothing to delete."), u"Quorvel",
                      MB_ICONINFORMATION);
    return 0;
  }
  auto entry = reinterpret_cast<PFN_QueryInterface>(FindSiblingEntry(u"JXModule.dll"));
  if (!entry) return 0;
  IUnknown* module = nullptr;
  if (entry(&CLSID_QVArchiveQuz, reinterpret_cast<void**>(&module)) != S_OK || !module) return 0;
  auto* modify = query_module<IQVModuleModifyQUZ>(module, IID_IQVModuleModifyQUZ);
  if (!modify) {
    module->Release();
    return 0;
  }
  auto* callback = new CQVArchiveQuzModifyCallback(context_.password);
  callback->AddRef();
  set_callback(module, static_cast<IQVArchiveQuzModifyCallback*>(callback));
  ReleaseModule();
  // Kept so that Modify and the reopen below use the same path.
  std::u16string path = context_.archivePath;
  HRESULT hr = modify->Modify(path.c_str());
  modify->Release();
  module->Release();
  callback->Release();
  int result = 0;
  if (hr != S_OK) {
    // Without the error lookup the command ends here, the archive not opened again.
    if (ShowModuleError(hr) < 0) return 0;
  } else {
    pageShown_ = 0;
    host_->MessageBox(Text(u"DelSigSuc", u"Signature page was successfully deleted!"), u"Quorvel", MB_ICONINFORMATION);
    result = 1;
  }
  // Reopened at the root (keepFolder 0) after a success or a shown error, so the rows match the
  // file as it is now.
  OpenArchive(path, context_.type, 0);
  return result;
}

}  // namespace browser
