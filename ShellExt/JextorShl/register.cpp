// Registration: the server's registry entries as tables of keys (NoRemove keys are never
// deleted at unregistration, ForceRemove keys are deleted and written afresh at registration),
// the shell's handler keys, and the file managers' files once the registry part succeeded.
//
// With the per-user flag everything goes to the user's keys, so that a user without the
// administrator flag can register: the HKEY_CLASSES_ROOT keys and the direct ContextMenuHandlers
// writes under HKEY_CURRENT_USER\Software\Classes, the Approved value and the overlay under
// HKEY_CURRENT_USER\SOFTWARE\Microsoft\... (the shell host reads both lists).
#include "jextorshl.h"

#include <win/registry.h>
#include <win/string.h>

#include <optional>

namespace jextorshl {
namespace {

enum class Keep { Plain, NoRemove, ForceRemove };

struct RegValue {
  std::u16string name;
  std::u16string data;
};

struct RegNode {
  std::u16string name;
  Keep keep = Keep::Plain;
  std::optional<std::u16string> value;  // the default value
  std::vector<RegValue> values;
  std::vector<RegNode> children;
};

struct Script {
  bool classesRoot;  // else HKEY_LOCAL_MACHINE
  std::vector<RegNode> keys;
};

std::u16string guid_text(const GUID& g) {
  WCHAR text[39];
  StringFromGUID2(g, text, 39);
  return text;
}

RegNode node(std::u16string name, Keep keep, std::vector<RegNode> children = {}) {
  RegNode n;
  n.name = std::move(name);
  n.keep = keep;
  n.children = std::move(children);
  return n;
}
RegNode leaf(std::u16string name, std::u16string value, Keep keep = Keep::Plain) {
  RegNode n = node(std::move(name), keep);
  n.value = std::move(value);
  return n;
}
// A chain of NoRemove keys ("a\b\c") ending in `last`.
RegNode under(const std::u16string& path, RegNode last) {
  size_t slash = path.find(u'\\');
  std::u16string first = path.substr(0, slash);
  RegNode child = slash == std::u16string::npos ? std::move(last) : under(path.substr(slash + 1), std::move(last));
  return node(first, Keep::NoRemove, {std::move(child)});
}

struct ClassNames {
  const CLSID* clsid;
  const char16_t* progId;  // version-independent
  const char16_t* description;
};
const ClassNames kClassNames[] = {
    {&CLSID_CExplorerContextMenu, u"JextorShl.CExplorerContextMenu", u"CExplorerContextMenu Class"},
    {&CLSID_CJextorInfoExt, u"JextorShl.CJextorInfoExt", u"CJextorInfoExt Class"},
    {&CLSID_CDragDropContextMenu, u"JextorShl.CDragDropContextMenu", u"CDragDropContextMenu Class"},
    {&CLSID_CJextorPropertySheet, u"JextorShl.CJextorPropertySheet", u"CJextorPropertySheet Class"},
    {&CLSID_CJextorDropHandler, u"JextorShl.CJextorDropHandler", u"CJextorDropHandler Class"},
    {&CLSID_CJextorOverIcon, u"JextorShl.CJextorOverIcon", u"CJextorOverIcon Class"},
};

// The ProgIDs and the CLSID key of one class (no type library: nothing reads it).
std::vector<RegNode> class_keys(const ClassNames& c, const std::u16string& server) {
  std::u16string clsid = guid_text(*c.clsid);
  std::u16string progId = c.progId, versioned = progId + u".1";
  RegNode v1 = leaf(versioned, c.description);
  v1.children.push_back(leaf(u"CLSID", clsid));
  RegNode vi = leaf(progId, c.description);
  vi.children.push_back(leaf(u"CLSID", clsid));
  vi.children.push_back(leaf(u"CurVer", versioned));
  RegNode inproc = leaf(u"InprocServer32", server);
  inproc.values.push_back({u"ThreadingModel", u"Apartment"});
  RegNode key = leaf(clsid, c.description, Keep::ForceRemove);
  key.children = {leaf(u"ProgID", versioned), leaf(u"VersionIndependentProgID", progId), std::move(inproc)};
  return {std::move(v1), std::move(vi), node(u"CLSID", Keep::NoRemove, {std::move(key)})};
}

std::vector<Script> scripts() {
  std::u16string server = ModulePath();
  std::u16string appId = guid_text(kAppId);
  std::vector<Script> out;
  // The server.
  RegNode dll = node(u"JextorShl.DLL", Keep::Plain);
  dll.values.push_back({u"AppID", appId});
  out.push_back({true, {node(u"AppID", Keep::NoRemove, {leaf(appId, u"JextorShl"), std::move(dll)})}});
  std::vector<std::vector<RegNode>> extra(6);
  // Right-click menu of every file.
  extra[0].push_back(under(u"*\\ShellEx\\ContextMenuHandlers", leaf(u"ShlExtMenu", guid_text(CLSID_CExplorerContextMenu), Keep::ForceRemove)));
  // Info tips of the archive types.
  for (const char16_t* ext : {u".quz", u".zip", u".rar"})
    extra[1].push_back(under(std::u16string(ext) + u"\\shellex",
                             leaf(u"{00021500-0000-0000-C000-000000000046}", guid_text(CLSID_CJextorInfoExt))));
  // Right-drag menu of folders and drives.
  for (const char16_t* kind : {u"Directory", u"Folder", u"Drive"})
    extra[2].push_back(under(std::u16string(kind) + u"\\shellex\\DragDropHandlers",
                             leaf(u"HardLinkShlExt", guid_text(CLSID_CDragDropContextMenu), Keep::ForceRemove)));
  extra[3].push_back(under(u"*\\shellex\\PropertySheetHandlers", node(guid_text(CLSID_CJextorPropertySheet), Keep::Plain)));
  // Dropping onto the system's archives: under the classes the associations give them (the
  // program name, a dot and the extension); the ProgIDs themselves stay.
  for (const char16_t* progId : {u"JextorDriver.quz", u"JextorDriver.zip"}) {
    RegNode shellex = node(u"shellex", Keep::Plain, {leaf(u"DropHandler", guid_text(CLSID_CJextorDropHandler))});
    extra[4].push_back(node(progId, Keep::NoRemove, {std::move(shellex)}));
  }
  for (size_t i = 0; i < 6; ++i) {
    Script s{true, class_keys(kClassNames[i], server)};
    for (auto& k : extra[i]) s.keys.push_back(std::move(k));
    out.push_back(std::move(s));
  }
  // The overlay, in the machine's list (the user's own one per user).
  out.push_back({false, {under(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers",
                                leaf(u"MountOverlayIcon", guid_text(CLSID_CJextorOverIcon), Keep::ForceRemove))}});
  return out;
}

LONG set_string(HKEY key, const WCHAR* name, const std::u16string& data) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR)));
}

LONG register_node(HKEY parent, const RegNode& n) {
  if (n.keep == Keep::ForceRemove) {
    LONG e = SHDeleteKeyW(parent, n.name.c_str());
    if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return e;
  }
  HKEY key = nullptr;
  LONG e = RegCreateKeyExW(parent, n.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (e != ERROR_SUCCESS) return e;
  if (n.value) e = set_string(key, nullptr, *n.value);
  for (size_t i = 0; e == ERROR_SUCCESS && i < n.values.size(); ++i)
    e = set_string(key, n.values[i].name.c_str(), n.values[i].data);
  for (size_t i = 0; e == ERROR_SUCCESS && i < n.children.size(); ++i) e = register_node(key, n.children[i]);
  RegCloseKey(key);
  return e;
}

// A missing key is no error. A plain key is deleted once its listed children are gone, and stays
// when something else still lives under it.
LONG unregister_node(HKEY parent, const RegNode& n) {
  if (n.keep == Keep::ForceRemove) {
    LONG e = SHDeleteKeyW(parent, n.name.c_str());
    return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
  }
  HKEY key = nullptr;
  LONG e = RegOpenKeyExW(parent, n.name.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (e == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (e != ERROR_SUCCESS) return e;
  for (const auto& child : n.children) {
    e = unregister_node(key, child);
    if (e != ERROR_SUCCESS) break;
  }
  DWORD subkeys = 0;
  if (e == ERROR_SUCCESS)
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  if (e != ERROR_SUCCESS || n.keep == Keep::NoRemove || subkeys) return e;
  e = RegDeleteKeyW(parent, n.name.c_str());
  return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
}

// The classes root of this registration; nullptr when it cannot be opened (then *error is set).
HKEY open_classes(LONG* error) {
  if (!PerUserRegistration()) return HKEY_CLASSES_ROOT;
  HKEY key = nullptr;
  *error = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr);
  return *error == ERROR_SUCCESS ? key : nullptr;
}
// The root of the machine's lists (Approved, overlays): the user's own copy per user.
HKEY machine_root() { return PerUserRegistration() ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

HKEY open_root(const Script& s, LONG* error) { return s.classesRoot ? open_classes(error) : machine_root(); }
void close_root(HKEY root) {
  if (root != HKEY_LOCAL_MACHINE && root != HKEY_CLASSES_ROOT && root != HKEY_CURRENT_USER) RegCloseKey(root);
}

LONG run_scripts(const std::vector<Script>& all, size_t count, bool install) {
  LONG last = ERROR_SUCCESS;
  for (size_t i = 0; i < count; ++i) {
    LONG e = ERROR_SUCCESS;
    HKEY root = open_root(all[i], &e);
    if (!root) return e;
    for (const auto& key : all[i].keys) {
      e = install ? register_node(root, key) : unregister_node(root, key);
      if (e != ERROR_SUCCESS) break;
    }
    close_root(root);
    if (e != ERROR_SUCCESS) {
      if (install) {
        // Roll back what this registration wrote so far.
        run_scripts(all, i + 1, false);
        return e;
      }
      last = e;
      return last;
    }
  }
  return last;
}

const char16_t* const kMenuHandlerParents[] = {u"*\\shellex\\ContextMenuHandlers", u"directory\\shellex\\ContextMenuHandlers",
                                               u"drive\\shellex\\ContextMenuHandlers"};
const char16_t kApproved[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

}  // namespace

HRESULT RegisterServer() {
  std::vector<Script> all = scripts();
  if (LONG e = run_scripts(all, all.size(), true)) return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
  std::u16string clsid = guid_text(CLSID_CExplorerContextMenu);
  LONG opened = ERROR_SUCCESS;
  HKEY classes = open_classes(&opened);
  if (!classes) return HRESULT_FROM_WIN32(static_cast<DWORD>(opened));
  // A Win32 error must come back as an HRESULT: a bare 5 would read as success.
  HRESULT result = S_OK;
  for (const char16_t* parent : kMenuHandlerParents) {
    HKEY key = nullptr;
    LONG e = RegCreateKeyExW(classes, (std::u16string(parent) + u"\\JextorShl").c_str(), 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (e == ERROR_SUCCESS) {
      e = set_string(key, nullptr, clsid);
      RegCloseKey(key);
    }
    result = e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(e));
  }
  close_root(classes);
  // The Approved key exists on every Windows; here it may not yet, so it is made.
  HKEY approved = nullptr;
  if (RegCreateKeyExW(machine_root(), kApproved, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &approved,
                      nullptr) != ERROR_SUCCESS)
    return E_ACCESSDENIED;
  LONG e = set_string(approved, clsid.c_str(), u"JextorShl extension");
  RegCloseKey(approved);
  if (e != ERROR_SUCCESS) return E_ACCESSDENIED;
  if (SUCCEEDED(result)) WriteDesktopFiles();
  return result;
}

HRESULT UnregisterServer() {
  std::vector<Script> all = scripts();
  if (LONG e = run_scripts(all, all.size(), false)) return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
  LONG opened = ERROR_SUCCESS;
  HKEY classes = open_classes(&opened);
  if (!classes) return HRESULT_FROM_WIN32(static_cast<DWORD>(opened));
  LONG last = ERROR_SUCCESS;
  for (const char16_t* parent : kMenuHandlerParents) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(classes, parent, 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
      continue;
    LONG e = ERROR_SUCCESS;
    if (parent == kMenuHandlerParents[0]) {
      e = RegDeleteValueW(key, nullptr);
      if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) {
        RegCloseKey(key);
        close_root(classes);
        return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
      }
      last = e;
    }
    e = RegDeleteKeyW(key, u"JextorShl");
    RegCloseKey(key);
    if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) {
      close_root(classes);
      return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
    }
    last = e;
  }
  close_root(classes);
  HKEY approved = nullptr;
  if (RegOpenKeyExW(machine_root(), kApproved, 0, KEY_SET_VALUE, &approved) == ERROR_SUCCESS) {
    RegDeleteValueW(approved, guid_text(CLSID_CExplorerContextMenu).c_str());
    RegCloseKey(approved);
  }
  RemoveDesktopFiles();
  // "Not found" is the usual end of a clean unregistration, not a failure.
  (void)last;
  return S_OK;
}

}  // namespace jextorshl
