// What both shell plug-ins share: where the install folder is, which file names may go into a
// command line, how a command line is started, and the switches file.
#pragma once

#include <jxcom.h>
#include <jxobject.h>
#include <qvshell.h>
#include <kit/langmgr.h>
#include <win/types.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace shellplug {

using namespace win;

// Paths and built targets are whole or refused: a cut path names another file.
constexpr size_t kMaxPath = 260;

// False for a name the main program cannot take back whole from a quoted token: it ends a
// token at a quote followed by a blank, so a quote or a control character (both forbidden in
// Windows names, allowed in Linux ones) could smuggle options in. Empty is refused too.
bool PathArgOk(std::u16string_view path);

// The folder holding the library that contains `address`, and its parent (the install folder),
// each with a trailing backslash; empty when unknown.
std::u16string LibraryFolderOf(const void* address);
std::u16string ParentFolderOf(const std::u16string& folder);

// "ShlExt.ini" in the settings folder (created when missing).
std::u16string ShlExtIniPath();

// Starts the command line as a new process (no waiting); curDir empty: the default folder.
// Tests replace the starter to see the exact line instead.
using Starter = std::function<bool(const std::u16string& line, const std::u16string& curDir)>;
bool StartProgram(const std::u16string& line, const std::u16string& curDir);
void SetStarter(Starter starter);

// Case-insensitive ordinal equality of two texts.
bool SameText(std::u16string_view a, std::u16string_view b);


// The folder an archive extracts or quick-maps into, from its name without extension:
// trailing blanks become "_" ("x  " -> "x__"), then a ".partN" tail goes ("backup.part1" ->
// "backup").
std::u16string ArchiveFolderName(std::u16string_view nameWithoutExtension);

// The last component of a Windows path ("C:\d\a.zip" -> "a.zip"; no backslash: the path).
std::u16string_view LastComponent(std::u16string_view path);


// The translated texts of a plug-in, filled once while the library attaches and only read after.
class TextCache {
 public:
  // getString: the language client's GetString (the BSTR in holds a placeholder).
  void Fill(const std::function<int(const WCHAR* key, BSTR* text)>& getString, std::initializer_list<const WCHAR*> keys);
  // True and *text replaced when key has a translation; otherwise *text (the English default)
  // stays.
  bool Lookup(const WCHAR* key, std::u16string* text) const;
  void Clear() { map_.clear(); }

 private:
  std::map<std::u16string, std::u16string> map_;
};

// What a plug-in library sets up once, at its first entry call: the install folder (the parent
// of the folder holding dllName) and the texts of keys from the language client of binder.
struct PluginLibrary {
  std::u16string installFolder;
  TextCache texts;
};
void AttachPlugin(PluginLibrary* lib, const void* addressInLibrary, const char16_t* dllName, kit::LangBinder binder,
                  std::initializer_list<const WCHAR*> keys);

// The root object of a shell plug-in: its priority and identity.
class RootObject final : public jx::ObjectBase, public QV3Ext::IQV3Ext {
 public:
  RootObject(int priority, const GUID& id) : priority_(priority), id_(id) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out, {{&QV3Ext::IID_IQV3Ext, static_cast<QV3Ext::IQV3Ext*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  int GetPriority() override { return priority_; }
  HRESULT GetID(GUID* id) override {
    if (!id) return E_INVALIDARG;
    *id = id_;
    return S_OK;
  }

 private:
  int priority_;
  GUID id_;
};

// The paths of a CF_HDROP block, each read whole (a cut path names another file).
std::vector<std::u16string> DropPaths(void* drop);

}  // namespace shellplug
