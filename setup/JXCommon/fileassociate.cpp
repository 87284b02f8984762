// File associations below HKEY_CLASSES_ROOT. For an extension E and program P (the program
// file's name without extension):
//   E                         default = "P" + E (the class)
//   P + E                     default = description (".qvt", ".quz", ".zip" only)
//   P + E\DefaultIcon         default = "<program path>,0" (icon-table extensions)
//   P + E\shell\open\command  default = "\"<program path>\" \"%1\""
//   P_JextorAssociate.Origin\E  default = the class E had before, or the marker
// Edge cases, by example: .zip of class CompressedFolder keeps CompressedFolder as its backup
// and gets it back; a .wim that did not exist gets the marker and goes again on restore (only its
// default value when someone added subkeys meanwhile); a second association keeps the first
// backup; a class of ours whose open command runs explorer.exe counts as not associated;
// JextorDriverPro.zip is another program's class, not ours.
#include "fileassociate.h"

#include "jxcommon.h"

#include <qvcommon.h>
#include <win/codepage.h>
#include <win/module.h>
#include <win/notify.h>
#include <win/path.h>
#include <win/registry.h>
#include <win/string.h>

#include <atomic>
#include <new>
#include <vector>

using namespace win;
using namespace NQVCommon;

namespace jxcommon {

namespace {

constexpr const WCHAR* kMarker = u"NoAssociate.Jextor";
constexpr const WCHAR* kBackupSuffix = u"_JextorAssociate.Origin";

// The icon table, in the order the uninstall restores them.
constexpr const char16_t* kIconExtensions[] = {u".quz", u".zip", u".rar", u".7z",  u".wim", u".iso",
                                               u".isz", u".mds", u".ccd", u".cue", u".nrg", u".vcd",
                                               u".mdf", u".bin", u".img", u".qvt"};
constexpr const char16_t* kInstallExtensions[] = {u".zip", u".rar", u".7z", u".wim", u".iso"};

bool in_icon_table(const std::u16string& e) {
  for (auto* x : kIconExtensions)
    if (EqualsNoCase(e, x)) return true;
  return false;
}

std::u16string description_of(const std::u16string& e) {
  if (EqualsNoCase(e, u".qvt")) return u"Jextor Driver image file";
  if (EqualsNoCase(e, u".quz") || EqualsNoCase(e, u".zip")) return u"Jextor Driver archiver";
  return {};
}

bool set_string(HKEY key, const WCHAR* name, const std::u16string& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        DWORD((value.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

// A string value of at most maxBytes bytes.
bool get_string(HKEY key, const WCHAR* name, std::u16string* value, DWORD maxBytes = 2048) {
  std::vector<WCHAR> buf(maxBytes / sizeof(WCHAR) + 1, 0);
  DWORD size = maxBytes, type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  *value = buf.data();
  return true;
}

bool get_default(const std::u16string& path, std::u16string* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  bool ok = get_string(key, nullptr, value);
  RegCloseKey(key);
  return ok;
}

bool set_default(const std::u16string& path, const std::u16string& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  bool ok = set_string(key, nullptr, value);
  RegCloseKey(key);
  return ok;
}

// A backup is the default value of the backup key's subkey E.
bool get_backup(HKEY backup, const std::u16string& e, std::u16string* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(backup, e.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  bool ok = get_string(key, nullptr, value);
  RegCloseKey(key);
  return ok;
}

bool set_backup(HKEY backup, const std::u16string& e, const std::u16string& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(backup, e.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = set_string(key, nullptr, value);
  RegCloseKey(key);
  return ok;
}

bool key_is_empty(HKEY key) {
  DWORD subkeys = 0, values = 0;
  return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                          nullptr, nullptr) == ERROR_SUCCESS &&
         subkeys == 0 && values == 0;
}

// The whole path, however long: a long one is refused by name, never cut.
std::u16string executable_path() {
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::u16string();
    if (n < path.size()) return path.substr(0, n);
    if (path.size() >= 32768) return std::u16string();
    path.resize(path.size() * 2);
  }
}

// The program path goes into commands that readers copy into MAX_PATH buffers.
bool path_fits(const std::u16string& path) {
  if (path.size() < MAX_PATH) return true;
  std::string native;
  std::string shown = detail::native_path_of(path.c_str(), &native) ? native : Utf16ToUtf8(path);
  DebugTrace(("JXCommon: the path is too long (more than 259 characters): " + shown).c_str());
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return false;
}

std::u16string name_without_extension(const std::u16string& path) {
  size_t slash = path.find_last_of(u"\\/");
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of(u'.');
  return dot == std::u16string::npos ? name : name.substr(0, dot);
}

class CJXFileAssociate final : public IQVFileAssociate, public IQVFileAssociate2 {
 public:
  CJXFileAssociate() { retarget(executable_path()); }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IQVFileAssociate) *out = static_cast<IQVFileAssociate*>(this);
    else if (riid == IID_IQVFileAssociate2) *out = static_cast<IQVFileAssociate2*>(this);
    else return E_NOTIMPL;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) {
      close_backup();
      delete this;
    }
    return left;
  }

  // IQVFileAssociate
  HRESULT Associate(const WCHAR* extension) override {
    if (!extension || !*extension) return 0;
    std::u16string e = extension;
    if (IsAssociated(extension)) return 1;
    if (!backup_original_class(e)) return 0;
    std::u16string cls = name_ + e;
    if (!set_default(e, cls)) return 0;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, cls.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
      return 0;
    if (std::u16string d = description_of(e); !d.empty()) set_string(key, nullptr, d);
    if (in_icon_table(e)) {
      HKEY icon = nullptr;
      if (RegCreateKeyExW(key, u"DefaultIcon", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &icon, nullptr) ==
          ERROR_SUCCESS) {
        set_string(icon, nullptr, path_ + u",0");
        RegCloseKey(icon);
      }
    }
    // Quoted: an unquoted path with blanks would start a prefix of it.
    bool written = false;
    HKEY command = nullptr;
    if (RegCreateKeyExW(key, u"shell\\open\\command", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &command, nullptr) ==
        ERROR_SUCCESS) {
      written = set_string(command, nullptr, u"\"" + path_ + u"\" \"%1\"");
      RegCloseKey(command);
    }
    SHDeleteKeyW(key, u"shellex\\open\\ddeexec");
    SHDeleteKeyW(key, u"CLSID");
    RegCloseKey(key);
    return written ? 1 : 0;
  }

  HRESULT Restore(const WCHAR* extension) override {
    if (!extension || !*extension || !backup_) return 0;
    std::u16string e = extension;
    std::u16string saved;
    if (!get_backup(backup_, e, &saved)) return 0;
    if (saved != kMarker) return set_default(e, saved) ? 1 : 0;
    // The extension had no class of its own: our default value goes, then the key when nothing
    // else is left in it.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, e.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 0;
    RegDeleteValueW(key, nullptr);
    bool empty = key_is_empty(key);
    RegCloseKey(key);
    if (empty) RegDeleteKeyW(HKEY_CLASSES_ROOT, e.c_str());
    return 0;
  }

  HRESULT IsAssociated(const WCHAR* extension) override {
    if (!extension || !*extension || name_.empty()) return 0;
    std::u16string cls, command;
    if (!get_default(extension, &cls) || !is_ours(cls)) return 0;
    if (!get_default(cls + u"\\shell\\open\\command", &command)) return 0;
    for (auto& c : command) c = DowncaseChar(c);
    return command.find(u"explorer") == std::u16string::npos ? 1 : 0;
  }

  // IQVFileAssociate2
  HRESULT SetAppPath(const WCHAR* programPath) override {
    if (backup_) {
      bool empty = key_is_empty(backup_);
      close_backup();
      if (empty) RegDeleteKeyW(HKEY_CLASSES_ROOT, (name_ + kBackupSuffix).c_str());
    }
    retarget(programPath ? programPath : u"");
    return backup_ ? S_OK : E_FAIL;
  }

 private:
  // A path too long is refused: no backup key, so nothing is associated.
  void retarget(const std::u16string& path) {
    path_ = path_fits(path) ? path : std::u16string();
    name_ = name_without_extension(path_);
    if (name_.empty()) return;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, (name_ + kBackupSuffix).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) == ERROR_SUCCESS)
      backup_ = key;
  }
  void close_backup() {
    if (backup_) RegCloseKey(backup_);
    backup_ = nullptr;
  }
  // A class is ours when it is the program name, a dot and more ("JextorDriverPro.zip" is not).
  bool is_ours(const std::u16string& cls) const {
    return cls.size() > name_.size() + 1 && cls[name_.size()] == u'.' && EqualsNoCase(cls.substr(0, name_.size()), name_);
  }
  bool backup_original_class(const std::u16string& e) {
    if (!backup_) return false;
    std::u16string saved;
    if (get_backup(backup_, e, &saved) && saved != kMarker) return true;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, e.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
      if (RegCreateKeyExW(HKEY_CLASSES_ROOT, e.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
          ERROR_SUCCESS)
        return false;
      RegCloseKey(key);
      return set_backup(backup_, e, kMarker);
    }
    std::u16string cls;
    get_string(key, nullptr, &cls);
    RegCloseKey(key);
    return set_backup(backup_, e, cls.empty() || is_ours(cls) ? std::u16string(kMarker) : cls);
  }

  std::atomic<ULONG> refs_{0};
  std::u16string name_;
  HKEY backup_ = nullptr;
  std::u16string path_;
};

}  // namespace

IUnknown* NewFileAssociate() {
  auto* object = new (std::nothrow) CJXFileAssociate;
  if (!object) return nullptr;
  static_cast<IQVFileAssociate*>(object)->AddRef();
  return static_cast<IQVFileAssociate*>(object);
}

void AssociateFolder(const std::u16string& installFolder, bool associate) {
  auto* object = static_cast<CJXFileAssociate*>(static_cast<IQVFileAssociate*>(NewFileAssociate()));
  if (!object) return;
  object->SetAppPath(JoinPath(installFolder, u"JextorDriver.exe").c_str());
  if (associate) {
    for (auto* e : kInstallExtensions) object->Associate(e);
  } else {
    for (auto* e : kIconExtensions) object->Restore(e);
  }
  static_cast<IQVFileAssociate*>(object)->Release();
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST | SHCNF_FLUSHNOWAIT, nullptr, nullptr);
}

}  // namespace jxcommon

using namespace jxcommon;

extern "C" __attribute__((visibility("default"))) void InstallSetFileAssociate(const char* installFolder) {
  if (!installFolder || !*installFolder) return;
  AssociateFolder(FromAnsi(installFolder), true);
}

extern "C" __attribute__((visibility("default"))) void UnsetAssociate(const WCHAR* installFolder) {
  AssociateFolder(installFolder ? installFolder : u"", false);
}
