/*
 * Exposes Sennet.dll's objects through CreateObject, which maps a class id to one of four kinds:
 * the root object, one menu object for both the context and right-drag menus, an info-tip object
 * and a property-sheet handler. CreateObject first calls library(), which attaches the plug-in
 * once and keeps the install folder and text cache that InstallFolder and LookupText read. The
 * menu object builds its items from the selection in EnumItems, and Invoke turns the chosen index
 * into a JextorDriver.exe command line. The tip and sheet objects load JXModule.dll from the
 * install folder and read the archive through its entry. The sheet adds an "Archive" page and,
 * only when a magic page loads, a "Signature" page, each holding its libraries for as long as the
 * page can be created.
 */
#include "sennet.h"

#include <archivetype.h>
#include <jxobject.h>
#include <kit/langmgr.h>
#include <ui/ui.h>
#include <win/module.h>
#include <win/ole.h>
#include <win/shell.h>

#include <cstring>
#include <mutex>

namespace sennet {

using namespace QV3Ext;

namespace {

// Attaches the plug-in exactly once, even when first calls come from several threads at the same
// time, by handing AttachPlugin the static object, this function's address, the DLL name and the
// keys of the texts to cache. Every later call returns that same object.
shellplug::PluginLibrary& library() {
  static shellplug::PluginLibrary lib;
  static std::once_flag once;
  std::call_once(once, [] {
    shellplug::AttachPlugin(&lib, reinterpret_cast<const void*>(&library), u"Sennet.dll", kit::LangBinder::Sennet,
                            {u"Archive", u"Signature", u"ExtractTo", u"ExtractToHere", u"Extract", u"SmartExtract",
                             u"SmartExtractMore", u"ComptressToP", u"ComptressToH", u"BreowserIn", u"Fname", u"Tip",
                             u"EncryptName", u"OpenError", u"FILETYPE", u"FILEDATE", u"FILESIZE", u"FileNum",
                             u"SELF_EXTRACT", u"QuorvelID"});
  });
  return lib;
}

// Adapts LookupText to the Lookup type that PageDescription, BuildItems and BuildInfoTip take.
const Lookup kLookup = [](const WCHAR* key, std::u16string* text) { return LookupText(key, text); };

// Loads a DLL from the install folder and returns null if it cannot be loaded. The caller owns the
// handle and must free it.
HMODULE load_beside(const char16_t* name) { return LoadLibraryW((library().installFolder + name).c_str()); }

// One object serves both menus: the context menu and the right-drag menu.
class CShExtRightMenu final : public jx::ObjectBase, public IQV3ShlMenuExt, public IQV3DropMenuShlExt {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out,
                                       {{&IID_IQV3ShlMenuExt, static_cast<IQV3ShlMenuExt*>(this)},
                                        {&IID_IQV3DropMenuShlExt, static_cast<IQV3DropMenuShlExt*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // Clears the items of any earlier enumeration so that Invoke cannot act on a stale index. The
  // drop folder is passed only after the drop overload has set drop mode.
  HRESULT Initialize(HDROP files) override {
    items_.clear();
    return InitSelection(&selection_, shellplug::DropPaths(files), dropMode_ ? &dropFolder_ : nullptr);
  }
  // Sets drop mode for the right-drag menu. A target with no file-system path leaves the folder
  // empty and fails before any selection is built. Once set, dropMode_ stays true for later plain
  // Initialize calls.
  HRESULT Initialize(LPCITEMIDLIST targetFolder, HDROP files) override {
    dropMode_ = true;
    WCHAR folder[shellplug::kMaxPath] = {};
    if (!SHGetPathFromIDListW(targetFolder, folder)) folder[0] = 0;
    dropFolder_ = folder;
    if (dropFolder_.empty()) return E_FAIL;
    return Initialize(files);
  }
  // An empty selection gives no items and never calls the callback. Otherwise the archive kind,
  // the selection size, drop mode and the switches (read from the ini file on each call) choose
  // the items. Each item is reported with its index k, the number Invoke later takes.
  HRESULT EnumItems(MenuItemCallback callback, void* context) override {
    if (selection_.files.empty()) {
      items_.clear();
      return S_OK;
    }
    int kind = SelectionKind(selection_.files,
                             [](const std::u16string& p) { return NQVEngine::DetectArchiveType(p.c_str()); });
    Switches sw = ReadSwitches(shellplug::ShlExtIniPath());
    items_ = BuildItems(ItemFlags(kind, selection_.files.size(), selection_.dropMode, sw), selection_, kLookup);
    if (callback)
      for (size_t k = 0; k < items_.size(); ++k)
        callback(context, items_[k].text.c_str(), items_[k].orderKey, static_cast<int>(k));
    return S_OK;
  }
  HRESULT GetHelpText(BSTR*, int) override { return S_OK; }
  // An index outside the last enumeration's items, or files that cannot be put into an argument,
  // return E_FAIL. An empty command line starts nothing but still returns S_OK.
  HRESULT Invoke(int k) override {
    if (k < 0 || static_cast<size_t>(k) >= items_.size()) return E_FAIL;
    std::u16string files;
    if (FilesArgument(selection_.files, &files) != S_OK) return E_FAIL;
    std::u16string line = CommandLine(library().installFolder + u"JextorDriver.exe", items_[static_cast<size_t>(k)],
                                      selection_, files);
    if (!line.empty()) shellplug::StartProgram(line, {});
    return S_OK;
  }

 private:
  bool dropMode_ = false;
  std::u16string dropFolder_;
  Selection selection_;
  std::vector<MenuItem> items_;
};

class CTipInfo final : public jx::ObjectBase, public IQV3QuzInfoExt {
 public:
  // JXModule.dll stays loaded for the object's whole life and is freed in the destructor.
  CTipInfo() : module_(load_beside(u"JXModule.dll")) {}
  ~CTipInfo() override {
    if (module_) FreeLibrary(module_);
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out, {{&IID_IQV3QuzInfoExt, static_cast<IQV3QuzInfoExt*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // Only stores the path, with null becoming empty. The archive is read later, in GetInfoTip.
  HRESULT Load(const WCHAR* path, DWORD) override {
    path_ = path ? path : u"";
    return S_OK;
  }
  // *tip is cleared first, so it stays null on every failing return. Any result other than S_OK
  // from BuildInfoTip is passed on unchanged. On success the text and its terminator are copied
  // into a CoTaskMemAlloc block, which the caller frees with CoTaskMemFree.
  HRESULT GetInfoTip(DWORD, WCHAR** tip) override {
    if (!tip) return E_INVALIDARG;
    *tip = nullptr;
    std::u16string text;
    HRESULT hr = BuildInfoTip(ModuleEntry(module_), path_, kLookup, &text);
    if (hr != S_OK) return hr;
    auto* block = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (!block) return E_OUTOFMEMORY;
    std::memcpy(block, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *tip = block;
    return S_OK;
  }

 private:
  std::u16string path_;
  HMODULE module_;
};

// The libraries a page reads with, held for as long as the page lives.
struct PageLibraries {
  HMODULE module = nullptr;
  HMODULE krnlui = nullptr;
  PageLibraries() = default;
  PageLibraries(const PageLibraries&) = delete;
  PageLibraries& operator=(const PageLibraries&) = delete;
  ~PageLibraries() {
    if (module) FreeLibrary(module);
    if (krnlui) FreeLibrary(krnlui);
  }
};

class CMyPropertySheet final : public jx::ObjectBase, public IQV3PropertyHandlerExt {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out,
                                       {{&IID_IQV3PropertyHandlerExt, static_cast<IQV3PropertyHandlerExt*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  // Takes exactly one file, and only when its path is shorter than 520 characters.
  HRESULT Initialize(HDROP files) override {
    std::vector<std::u16string> paths = shellplug::DropPaths(files);
    // A cut path would describe another file.
    if (paths.size() != 1 || paths[0].size() >= 520) return E_FAIL;
    path_ = paths[0];
    return S_OK;
  }
  // A file type that PageDescription gives no description for gets no page at all and returns
  // E_FAIL. Codes 1 and 2 mark our own format, which ListArchive reads through the Quz class. The
  // archive is listed only when create builds the page; the captured libs keep the module entry
  // valid until then.
  HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, LPARAM lParam) override {
    if (path_.empty() || !addPage) return E_FAIL;
    int code = NQVEngine::DetectArchiveType(path_.c_str());
    ArchivePageData data;
    data.description = PageDescription(code, kLookup);
    if (data.description.empty()) return E_FAIL;
    data.path = path_;
    data.ownFormat = code == 1 || code == 2;
    data.program = library().installFolder + u"JextorDriver.exe";
    auto libs = std::make_shared<PageLibraries>();
    libs->module = load_beside(u"JXModule.dll");
    data.module = ModuleEntry(libs->module);
    auto* page = new ui::PropSheetPage;
    page->title = text_of(u"Archive", u"Archive");
    page->create = [data, libs](QWidget* parent) { return CreateArchivePage(parent, data); };
    // If the "Archive" page is refused it is deleted, E_FAIL is returned, and no "Signature" page
    // is tried.
    if (!addPage(page, lParam)) {
      delete page;
      return E_FAIL;
    }
    // The signature page loads its own JXModule and JXKrnlUI handles. krnlui is null when
    // JXKrnlUI.dll is missing or does not export QueryInterface.
    auto signLibs = std::make_shared<PageLibraries>();
    signLibs->module = load_beside(u"JXModule.dll");
    signLibs->krnlui = load_beside(u"JXKrnlUI.dll");
    auto krnlui = signLibs->krnlui
                      ? reinterpret_cast<SignatureEntry>(GetProcAddress(signLibs->krnlui, "QueryInterface"))
                      : nullptr;
    std::string content;
    std::u16string userId;
    // S_FALSE (no magic page) and errors alike still return S_OK, because the "Archive" page is
    // already added. signLibs is then released here and frees both libraries.
    if (LoadMagicPage(ModuleEntry(signLibs->module), krnlui, path_, &content, &userId) != S_OK) return S_OK;
    auto* sign = new ui::PropSheetPage;
    sign->title = text_of(u"Signature", u"Signature");
    // The content and user id are copied into the closure, so the page shows what was read now,
    // not what the file holds later.
    sign->create = [content, userId, signLibs](QWidget* parent) { return CreateSignaturePage(parent, content, userId); };
    if (!addPage(sign, lParam)) {
      delete sign;
      return E_FAIL;
    }
    return S_OK;
  }

 private:
  // Returns the English text when the key is not in the text cache.
  static std::u16string text_of(const WCHAR* key, const WCHAR* english) {
    std::u16string t = english;
    LookupText(key, &t);
    return t;
  }
  std::u16string path_;
};

}  // namespace

// Goes through library(), so the plug-in is attached on the first call.
const std::u16string& InstallFolder() { return library().installFolder; }

bool LookupText(const WCHAR* key, std::u16string* text) { return library().texts.Lookup(key, text); }

// Returns 1 for a null out or class id, with *out cleared first when out is given. An unknown
// class id leaves *out null and also returns 1. Only a newly made object returns 0.
int CreateObject(const GUID* classId, void** out) {
  if (!out) return 1;
  *out = nullptr;
  if (!classId) return 1;
  library();
  if (*classId == CLSID_QV3Ext)
    *out = static_cast<IQV3Ext*>(jx::NewObject<shellplug::RootObject>(101, ArchiveShellPluginId));
  else if (*classId == CLSID_QV3ExtExplorerMenu || *classId == CLSID_QV3ExtDropMenu)
    *out = static_cast<IQV3ShlMenuExt*>(jx::NewObject<CShExtRightMenu>());
  else if (*classId == CLSID_QV3ExtInfoTip) *out = static_cast<IQV3QuzInfoExt*>(jx::NewObject<CTipInfo>());
  else if (*classId == CLSID_QV3ExtPropertySheet)
    *out = static_cast<IQV3PropertyHandlerExt*>(jx::NewObject<CMyPropertySheet>());
  return *out ? 0 : 1;
}

}  // namespace sennet
