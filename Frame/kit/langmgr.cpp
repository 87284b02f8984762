/*
 * Finds and binds the language module for one library. The binder's table row picks the folder,
 * InitFrom loads Lang.dll there, takes the IQVLanguage interface from its "QueryInterface" export
 * and may load a code-page text file. Until that interface is held, each forwarder returns 0, so
 * callers keep their English texts.
 */
#include "kit/langmgr.h"
#include "kit/plugkit.h"

#include <win/codepage.h>
#include <win/module.h>

namespace kit {

namespace {

// LangBinderInfo looks binders up here; a binder missing from the table falls back to the Browser
// row at index 2.
const LangBinderRow kBinders[] = {
    {LangBinder::JextorDriver, LangFolder::ProgramFolder, u"//Strings", false},
    {LangBinder::JXModule, LangFolder::ProgramFolder, u"//Calvoro", false},
    {LangBinder::Browser, LangFolder::OwnParentFolder, u"//Browser", true},
    {LangBinder::Calvoro, LangFolder::ProgramFolder, u"//Calvoro", false},
    {LangBinder::JXCreater, LangFolder::OwnFolder, u"//QuzMake", true},
    {LangBinder::JXKrnlUI, LangFolder::OwnFolder, u"//QuzCoreUI", true},
    {LangBinder::Sennet, LangFolder::OwnParentFolder, u"//Sennet", true},
    {LangBinder::Olvenna, LangFolder::OwnParentFolder, u"//MNTExtStr", false},
};

// Cuts the last component; false when there is no backslash to cut at.
bool cut_last(std::u16string* path) {
  size_t slash = path->rfind(u'\\');
  if (slash == std::u16string::npos) return false;
  path->resize(slash);
  return true;
}

std::u16string module_path(HMODULE module) {
  WCHAR buffer[MAX_PATH * 4] = {};
  DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH * 4);
  // A count equal to the buffer size means the name was truncated, so it is treated like a failure
  // and gives an empty path.
  if (n == 0 || n >= MAX_PATH * 4) return {};
  return std::u16string(buffer, n);
}

std::u16string decimal(unsigned value) {
  std::u16string out;
  // The do-while emits one digit even for 0; 1252 grows as "2", "52", "252", "1252".
  do {
    out.insert(out.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value);
  return out;
}

}  // namespace

HMODULE OwnModule() {
  HMODULE self = nullptr;
  // The address of this static lies inside the module that holds the kit, and the
  // unchanged-refcount flag means no FreeLibrary is owed for the handle.
  static const int anchor = 0;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&anchor), &self);
  return self;
}

const LangBinderRow& LangBinderInfo(LangBinder binder) {
  for (const auto& row : kBinders)
    if (row.binder == binder) return row;
  return kBinders[2];
}

CLangMgr::CLangMgr(LangBinder binder, HMODULE self) : binder_(binder), self_(self) {}

CLangMgr::~CLangMgr() {
  // The interface came from that module, so it is released before the module is unloaded.
  Release();
  if (module_) FreeLibrary(module_);
  module_ = nullptr;
}

int CLangMgr::Init() {
  const LangBinderRow& row = LangBinderInfo(binder_);
  // A null module makes GetModuleFileNameW return the executable's path, which is how
  // ProgramFolder is reached.
  HMODULE self = row.folder == LangFolder::ProgramFolder ? nullptr : (self_ ? self_ : OwnModule());
  std::u16string path = module_path(self);
  if (path.empty()) return 0;
  return InitFrom(path.c_str());
}

int CLangMgr::InitFrom(const WCHAR* ownLibraryPath) {
  if (!ownLibraryPath || language_ || module_) return 0;
  const LangBinderRow& row = LangBinderInfo(binder_);
  std::u16string folder = ownLibraryPath;
  if (!cut_last(&folder)) return 0;
  // "Frame\Browser.dll" cuts to "Frame" and then finds no backslash, so an OwnParentFolder binder
  // fails on it.
  if (row.folder == LangFolder::OwnParentFolder && !cut_last(&folder)) return 0;
  folder += u'\\';
  // This is stored before loading, so Folder() shows where the search happened even when Lang.dll
  // is absent.
  folder_ = folder;

  module_ = LoadLibraryW((folder + u"Lang.dll").c_str());
  if (!module_) return 0;
  auto entry = reinterpret_cast<NQVModule::PFN_LanguageQueryInterface>(GetProcAddress(module_, "QueryInterface"));
  if (!entry) return 0;
  // Only the out pointer tells: still null means no translation.
  NQVModule::IQVLanguage* language = nullptr;
  // The result is not read: from here on InitFrom returns 1 even if language stays null, and the
  // forwarders then return 0.
  entry(&NQVModule::IID_IQVLanguage, reinterpret_cast<void**>(&language));
  language_ = language;
  section_ = row.section;
  // This runs after language_ is set, since LoadLanguageFile returns 0 without it; with ANSI code
  // page 1252 the file is "lang\qvquz1252.xml".
  if (row.loadsTextFile)
    LoadLanguageFile((folder + u"lang\\qvquz" + decimal(GetACP()) + u".xml").c_str());
  return 1;
}

int CLangMgr::GetString(const WCHAR* key, BSTR* text) {
  if (!language_) return 0;
  language_->GetString(section_.c_str(), key, text);
  return 1;
}

int CLangMgr::TranslateMenu(HMENU menu, const WCHAR* section) {
  if (!language_) return 0;
  language_->TranslateMenu(menu, section);
  return 1;
}

int CLangMgr::TranslateDialog(HWND dialog, const WCHAR* section) {
  if (!language_) return 0;
  language_->TranslateDialog(dialog, section);
  return 1;
}

int CLangMgr::LoadLanguageFile(const WCHAR* path) {
  if (!language_) return 0;
  language_->LoadLanguageFile(path);
  return 1;
}

void CLangMgr::Release() {
  if (language_) language_->Release();
  language_ = nullptr;
}

std::u16string CLangMgr::Text(const WCHAR* key, const WCHAR* english) {
  if (!language_) return english;
  // text starts as a copy of english, so a key the module lacks leaves the default; a null result
  // also falls back to english.
  BSTR text = SysAllocString(english);
  GetString(key, &text);
  std::u16string out = text ? std::u16string(text, SysStringLen(text)) : std::u16string(english);
  SysFreeString(text);
  return out;
}

}  // namespace kit
