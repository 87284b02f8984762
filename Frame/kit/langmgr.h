// The language client of the plug-ins: binds Lang.dll once per library and forwards to it.
// Without the module (file, export or interface missing) every forwarder does nothing and
// returns 0, so every text keeps its English default; nothing is shown.
//
// Binders differ in where they look for Lang.dll, their default section and whether they load
// a text file; the table below is the one place that says so for every deliverable.
#pragma once

#include <jxcom.h>
#include <qvlanguage.h>
#include <win/menu.h>

#include <string>

namespace kit {

using namespace win;

enum class LangBinder { JextorDriver, JXModule, Browser, Calvoro, JXCreater, JXKrnlUI, Sennet, Olvenna };

enum class LangFolder {
  ProgramFolder,   // folder of the process's executable
  OwnFolder,       // folder of the binding library
  OwnParentFolder  // parent of the binding library's folder (plug-ins in Frame\ or ShellExt\)
};

struct LangBinderRow {
  LangBinder binder;
  LangFolder folder;
  const WCHAR* section;  // default section of GetString
  bool loadsTextFile;    // "lang\qvquz<ACP>.xml" below the same folder
};

const LangBinderRow& LangBinderInfo(LangBinder binder);

class CLangMgr {
 public:
  // self: the binding library's module; null means the library holding this code.
  explicit CLangMgr(LangBinder binder = LangBinder::Browser, HMODULE self = nullptr);
  virtual ~CLangMgr();
  CLangMgr(const CLangMgr&) = delete;
  CLangMgr& operator=(const CLangMgr&) = delete;

  // Binds the module, sets the default section and loads the text file; 1 on success, 0 when a
  // step failed (what was bound stays bound).
  int Init();
  // Init with the binding library's path given (a Windows path), for binders that know it.
  int InitFrom(const WCHAR* ownLibraryPath);

  int GetString(const WCHAR* key, BSTR* text);
  int TranslateMenu(HMENU menu, const WCHAR* section);
  int TranslateDialog(HWND dialog, const WCHAR* section);
  int LoadLanguageFile(const WCHAR* path);
  // Releases the interface; the module stays loaded until the destructor.
  void Release();

  // The call-site pattern in one step: the translation of key, or english.
  std::u16string Text(const WCHAR* key, const WCHAR* english);

  void SetModule(HMODULE self) { self_ = self; }
  HMODULE Module() const { return self_; }
  NQVModule::IQVLanguage* Language() const { return language_; }
  HMODULE LanguageModule() const { return module_; }
  const std::u16string& Section() const { return section_; }
  // The folder Lang.dll was looked for in, with a trailing backslash (empty before Init).
  const std::u16string& Folder() const { return folder_; }

 private:
  LangBinder binder_;
  HMODULE self_;
  HMODULE module_ = nullptr;
  NQVModule::IQVLanguage* language_ = nullptr;
  std::u16string section_;
  std::u16string folder_;
};

}  // namespace kit
