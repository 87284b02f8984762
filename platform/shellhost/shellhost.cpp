// The shell host: selections, handler lookup and menus as the file manager uses them.
#include "shellhost.h"

#include <jxobject.h>
#include <win/file.h>
#include <win/memory.h>
#include <win/module.h>
#include <win/names.h>
#include <win/path.h>
#include <win/registry.h>
#include <win/string.h>
#include <win/pathmap.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace shellhost {
namespace {

// ---- The selection ------------------------------------------------------------------------
class Selection final : public IDataObject, public jx::ObjectBase {
 public:
  // Holds Windows paths. An empty list offers no format at all.
  explicit Selection(std::vector<std::u16string> paths) : paths_(std::move(paths)) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out, {{&IID_IDataObject, this}}, jx::kComAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // Each call builds a fresh HDROP from paths_ and sets no release owner, so the receiver frees
  // the memory.
  HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (!format || !medium) return E_INVALIDARG;
    if (HRESULT hr = QueryGetData(format); hr != S_OK) return hr;
    HGLOBAL drop = CreateHDrop(paths_);
    if (!drop) return E_OUTOFMEMORY;
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = drop;
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  // Only CF_HDROP through an HGLOBAL is offered, and nothing when the selection is empty. GetData
  // relies on this check before building the drop.
  HRESULT QueryGetData(FORMATETC* format) override {
    if (!format) return E_INVALIDARG;
    if (format->cfFormat != CF_HDROP || paths_.empty()) return DV_E_FORMATETC;
    if (!(format->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
    return S_OK;
  }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    if (out) out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
    if (direction != DATADIR_GET) return E_NOTIMPL;
    FORMATETC f{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    // Enumerates the same single format that QueryGetData accepts, or none for an empty selection.
    return SHCreateStdEnumFmtEtc(paths_.empty() ? 0 : 1, &f, out);
  }
  HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

 private:
  std::vector<std::u16string> paths_;
};

// ---- Registry lookups ---------------------------------------------------------------------
bool read_string(HKEY root, const std::u16string& path, const WCHAR* name, std::u16string* out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // The first query only learns the size and type; non-REG_SZ values are refused.
  bool ok = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ;
  if (ok) {
    // One extra character leaves room for a terminator even when the stored data lacks one. The
    // later resize cuts at the first null, dropping any trailing nulls.
    std::u16string text(size / sizeof(WCHAR) + 1, u'\0');
    size = static_cast<DWORD>(text.size() * sizeof(WCHAR));
    ok = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) == ERROR_SUCCESS;
    text.resize(wcslen(text.c_str()));
    *out = text;
  }
  RegCloseKey(key);
  return ok;
}

std::vector<std::u16string> subkeys(HKEY root, const std::u16string& path) {
  std::vector<std::u16string> out;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
  WCHAR name[256];
  for (DWORD i = 0; RegEnumKeyW(key, i, name, 256) == ERROR_SUCCESS; ++i) out.push_back(name);
  RegCloseKey(key);
  return out;
}

// A handler key names its class by its default value, or by its own name.
bool class_of(HKEY root, const std::u16string& key, const std::u16string& name, CLSID* out) {
  std::u16string value;
  // The default value is tried first. If it does not parse as a CLSID, the subkey's own name is
  // parsed instead.
  if (read_string(root, key, nullptr, &value) && SUCCEEDED(CLSIDFromString(value.c_str(), out))) return true;
  return SUCCEEDED(CLSIDFromString(name.c_str(), out));
}

std::u16string extension_of(const std::u16string& path) {
  // An extension counts only when the last dot follows the last backslash. "C:\x\f.txt" gives
  // ".txt" with its dot, and "C:\a.b\file" gives "".
  size_t slash = path.rfind(u'\\');
  size_t dot = path.rfind(u'.');
  if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return u"";
  return path.substr(dot);
}

// The HKCR keys the shell reads for an item of this kind: files by type, folders, drives.
std::vector<std::u16string> type_keys(const std::u16string& target, bool filesToo) {
  std::vector<std::u16string> keys;
  // "C:" or "C:\" is treated as a drive before any attribute check, so a drive root gets the drive
  // keys rather than the folder ones.
  bool drive = target.size() <= 3 && target.size() >= 2 && target[1] == u':';
  DWORD attributes = GetFileAttributesW(target.c_str());
  bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  if (drive) {
    keys = {u"Drive", u"Folder"};
  } else if (folder) {
    keys = {u"Directory", u"Folder", u"AllFilesystemObjects"};
  } else if (filesToo) {
    keys.push_back(u"*");
    std::u16string ext = extension_of(target), progId;
    if (!ext.empty()) {
      keys.push_back(ext);
      // The extension key's default value names the ProgID, whose key is read after the
      // extension's own.
      if (read_string(HKEY_CLASSES_ROOT, ext, nullptr, &progId) && !progId.empty()) keys.push_back(progId);
    }
    keys.push_back(u"AllFilesystemObjects");
  }
  return keys;
}

// Keeps first-seen order and drops duplicates, so a class registered under several type keys is
// returned once.
void add_class(std::vector<CLSID>* out, const CLSID& id) {
  if (std::find(out->begin(), out->end(), id) == out->end()) out->push_back(id);
}

std::vector<CLSID> registry_classes(HandlerKind kind, const std::u16string& target) {
  std::vector<CLSID> out;
  CLSID id;
  // id is shared through the capture, and class_of overwrites it for each subkey before it is
  // added.
  auto list = [&](HKEY root, const std::u16string& key) {
    for (const auto& name : subkeys(root, key))
      if (class_of(root, key + u"\\" + name, name, &id)) add_class(&out, id);
  };
  switch (kind) {
    case HandlerKind::ContextMenu:
      for (const auto& type : type_keys(target, true)) list(HKEY_CLASSES_ROOT, type + u"\\shellex\\ContextMenuHandlers");
      break;
    case HandlerKind::DragDropMenu:
      for (const auto& type : type_keys(target, false)) list(HKEY_CLASSES_ROOT, type + u"\\shellex\\DragDropHandlers");
      break;
    case HandlerKind::PropertySheet:
      for (const auto& type : type_keys(target, true)) list(HKEY_CLASSES_ROOT, type + u"\\shellex\\PropertySheetHandlers");
      break;
    case HandlerKind::DropHandler:
    // These kinds read one class from the default value of a fixed subkey, first under the
    // extension and then under its ProgID. A target with no extension yields nothing.
    case HandlerKind::InfoTip: {
      std::u16string sub = kind == HandlerKind::DropHandler ? u"\\shellex\\DropHandler"
                                                            : u"\\shellex\\{00021500-0000-0000-C000-000000000046}";
      std::u16string ext = extension_of(target), progId, value;
      if (ext.empty()) break;
      std::vector<std::u16string> keys{ext};
      if (read_string(HKEY_CLASSES_ROOT, ext, nullptr, &progId) && !progId.empty()) keys.push_back(progId);
      for (const auto& k : keys)
        if (read_string(HKEY_CLASSES_ROOT, k + sub, nullptr, &value) && SUCCEEDED(CLSIDFromString(value.c_str(), &id)))
          add_class(&out, id);
      break;
    }
    case HandlerKind::Overlay:
      // The machine's list, then the one of a registration per user.
      for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
        list(root, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers");
      break;
  }
  return out;
}

// Used when the registry is not consulted: each kind maps to one fixed class.
const CLSID& direct_class(HandlerKind kind) {
  switch (kind) {
    case HandlerKind::ContextMenu: return kExplorerContextMenu;
    case HandlerKind::DragDropMenu: return kDragDropContextMenu;
    case HandlerKind::DropHandler: return kDropHandler;
    case HandlerKind::InfoTip: return kInfoExt;
    case HandlerKind::PropertySheet: return kPropertySheet;
    case HandlerKind::Overlay: return kOverIcon;
  }
  // Only reached for a value outside the enumeration.
  return kExplorerContextMenu;
}

std::u16string hex(HRESULT hr) {
  char text[16];
  // Always eight uppercase hex digits, so E_FAIL prints as "0x80004005".
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return Utf8ToUtf16(text);
}

// Walks depth first. A submenu entry is pushed with its text and level before its children at
// level + 1, and it gets no offset or help text.
void read_entries(IContextMenu* handler, HMENU menu, int level, std::vector<MenuEntry>* out) {
  int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    MenuEntry e;
    e.level = level;
    WCHAR text[1024] = {};
    GetMenuStringW(menu, static_cast<UINT>(i), text, 1024, MF_BYPOSITION);
    e.text = text;
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_CHECKMARKS | MIIM_SUBMENU | MIIM_ID;
    GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mii);
    e.bitmap = mii.hbmpUnchecked || mii.hbmpChecked;
    if (mii.hSubMenu) {
      out->push_back(e);
      read_entries(handler, mii.hSubMenu, level + 1, out);
      continue;
    }
    // Offsets count from kIdCmdFirst, the first id given to QueryContextMenu, which is the form
    // GetCommandString and InvokeCommand take.
    e.offset = static_cast<int>(mii.wID) - static_cast<int>(kIdCmdFirst);
    WCHAR help[1024];
    std::fill(std::begin(help), std::end(help), u'\0');
    // Help is kept only when the handler answers S_OK.
    if (handler->GetCommandString(static_cast<UINT_PTR>(e.offset), GCS_HELPTEXTW, nullptr, reinterpret_cast<char*>(help),
                                  1024) == S_OK) {
      e.hasHelp = true;
      e.help = help;
    }
    out->push_back(e);
  }
}

}  // namespace

std::u16string WindowsPathOf(const std::string& native) {
  std::error_code ec;
  // A relative path resolves against the current directory. If that fails, the input is used
  // unchanged.
  std::filesystem::path p = std::filesystem::absolute(native, ec);
  std::string text = ec ? native : p.lexically_normal().string();
  // The trailing slash is removed from every path except the root "/" itself.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  // The layer's own mapping: a drive of ours is its letter ("Y:\\"), never Z: and its folder.
  return win::detail::unix_to_win_path(text);
}

std::u16string GuidText(const GUID& id) {
  WCHAR text[39];
  // 39 characters hold a braced GUID and its terminator.
  StringFromGUID2(id, text, 39);
  return text;
}

ComPtr<IDataObject> NewSelection(const std::vector<std::u16string>& windowsPaths) {
  return ComPtr<IDataObject>::Attach(jx::NewObject<Selection>(windowsPaths));
}

std::vector<Handler> Shell::Handlers(HandlerKind kind, const std::u16string& target) const {
  std::vector<Handler> out;
  // Without the registry, the result is always exactly one handler: the kind's fixed class served
  // by JextorShl.dll under install_, whatever the target.
  if (!registry_) {
    out.push_back({direct_class(kind), install_ + u"JextorShl.dll"});
    return out;
  }
  for (const CLSID& id : registry_classes(kind, target)) {
    std::u16string server;
    // Classes lacking a non-empty InprocServer32 default value are left out.
    if (read_string(HKEY_CLASSES_ROOT, u"CLSID\\" + GuidText(id) + u"\\InprocServer32", nullptr, &server) && !server.empty())
      out.push_back({id, server});
  }
  return out;
}

HRESULT Shell::Create(const Handler& handler, REFIID riid, void** out, std::u16string* error) const {
  *out = nullptr;
  // The module is left loaded, because the object created from it runs its code.
  HMODULE module = LoadLibraryW(handler.server.c_str());
  if (!module) {
    *error = handler.server + u" cannot be loaded";
    return HRESULT_FROM_WIN32(GetLastError());
  }
  using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
  auto get = reinterpret_cast<GetClassObject>(GetProcAddress(module, "DllGetClassObject"));
  if (!get) {
    *error = handler.server + u" has no DllGetClassObject";
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  ComPtr<IClassFactory> factory;
  HRESULT hr = get(handler.clsid, IID_IClassFactory, factory.put_void());
  // A factory call that succeeds but returns no factory is reported as E_FAIL.
  if (FAILED(hr) || !factory) {
    *error = handler.server + u" does not serve " + GuidText(handler.clsid) + u" (" + hex(hr) + u")";
    return FAILED(hr) ? hr : E_FAIL;
  }
  hr = factory->CreateInstance(nullptr, riid, out);
  if (FAILED(hr)) *error = GuidText(handler.clsid) + u" refused the interface (" + hex(hr) + u")";
  return hr;
}

HRESULT QueryMenu(IContextMenu* handler, HMENU* menu) {
  *menu = CreatePopupMenu();
  // Command ids run from kIdCmdFirst to kIdCmdLast. The menu is created even when the handler
  // fails, and the caller owns it either way.
  return handler->QueryContextMenu(*menu, 0, kIdCmdFirst, kIdCmdLast, CMF_NORMAL);
}

std::vector<MenuEntry> ReadMenu(IContextMenu* handler, HMENU menu) {
  std::vector<MenuEntry> out;
  read_entries(handler, menu, 0, &out);
  return out;
}

// A doubled ampersand becomes one, and a single ampersand is dropped: "E&xtract && Open" becomes
// "Extract & Open".
std::u16string StripAmpersands(const std::u16string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'&') {
      if (i + 1 < text.size() && text[i + 1] == u'&') out.push_back(u'&'), ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool InvokeVerb(IContextMenu* handler, const std::vector<MenuEntry>& entries, const std::string& verb, HRESULT* result) {
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof info;
  // 1 is SW_SHOWNORMAL.
  info.nShow = 1;
  std::string verbString;
  // "verb:open" passes "open" as a string verb. verbString must stay alive until InvokeCommand
  // runs.
  if (verb.rfind("verb:", 0) == 0) {
    verbString = verb.substr(5);
    info.lpVerb = verbString.c_str();
  } else {
    int offset = -1;
    // Up to five digits is taken as an offset, so "12" gives 12 and stoi stays in range. Any other
    // text is matched case-insensitively against entry text with accelerator ampersands removed,
    // so "extract" finds "E&xtract".
    if (!verb.empty() && std::all_of(verb.begin(), verb.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        verb.size() < 6) {
      offset = std::stoi(verb);
    } else {
      std::u16string wanted = Utf8ToUtf16(verb);
      for (const auto& e : entries)
        if (e.offset >= 0 && CompareNoCase(StripAmpersands(e.text), wanted) == 0) {
          offset = e.offset;
          break;
        }
    }
    // No matching entry returns false and leaves *result untouched.
    if (offset < 0) return false;
    // MAKEINTRESOURCEA places the offset in the pointer's low word, which InvokeCommand reads as a
    // command offset instead of a string.
    info.lpVerb = MAKEINTRESOURCEA(static_cast<uintptr_t>(offset));
  }
  *result = handler->InvokeCommand(&info);
  return true;
}

}  // namespace shellhost
