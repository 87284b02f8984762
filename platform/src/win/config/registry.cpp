// Registry API over the hive store (hive.h).
//
// A key handle names a view and a path, not a node of the tree: the tree is re-read whenever
// another process rewrites a hive. Handles into the machine or user hive also carry the key's
// id, so a handle whose key was deleted (even if a key of the same name was made since) answers
// ERROR_KEY_DELETED. HKEY_CLASSES_ROOT handles carry a path below Software\Classes that is
// looked up in both hives on every call.
#include "win/hive.h"
#include "win/handle_internal.h"
#include "win/runtime.h"

#include <win/error.h>
#include <win/registry.h>
#include <win/security.h>
#include <win/string.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace win {

namespace {

using detail::Hive;
using detail::HiveTree;
using detail::RegKey;
using detail::RegValue;
using Path = std::vector<std::u16string>;

// Longest path component split_path accepts; a longer one gives ERROR_INVALID_PARAMETER.
constexpr size_t kMaxKeyNameLength = 255;
// Longest value name RegSetValueExW accepts.
constexpr size_t kMaxValueNameLength = 16383;
// If a handle asks for any of these rights on a machine-side key, open_key refuses it for a
// non-administrator.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | 0x00040000 /*WRITE_DAC*/ |
                                0x00080000 /*WRITE_OWNER*/;

// ---- Hives ------------------------------------------------------------------------------------

void add_default_keys(HiveTree& tree, std::initializer_list<const char16_t*> paths) {
  // Each path is split at backslashes into a Path, so "A\B" gives {"A","B"}, and handed to Create.
  // The created flag is not looked at. This is the callback given to both Hive constructors below.
  for (const char16_t* p : paths) {
    Path parts;
    std::u16string s(p);
    size_t start = 0;
    for (;;) {
      size_t bs = s.find(u'\\', start);
      parts.push_back(s.substr(start, bs == std::u16string::npos ? std::u16string::npos : bs - start));
      if (bs == std::u16string::npos) break;
      start = bs + 1;
    }
    bool created;
    tree.Create(parts, &created);
  }
}

Hive& machine_hive() {
  // The hive object is made on the first call and never deleted; its file lies under the layer
  // config directory.
  static Hive* hive = new Hive(detail::layer_config_dir() + "/registry/machine.reg", [](HiveTree& t) {
    add_default_keys(t, {u"SOFTWARE\\Classes", u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                         u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                         u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved",
                         u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers",
                         u"SYSTEM\\CurrentControlSet\\Control", u"SYSTEM\\CurrentControlSet\\Services"});
  });
  return *hive;
}

Hive& user_hive() {
  static Hive* hive = new Hive(detail::layer_config_dir() + "/registry/user.reg", [](HiveTree& t) {
    add_default_keys(t, {u"Software\\Classes", u"Software\\Microsoft\\Windows\\CurrentVersion\\Run"});
  });
  return *hive;
}

// ---- Keys and handles -------------------------------------------------------------------------

enum class View { Machine, User, Classes, Users, DefaultUser };

// locate and RegCreateKeyExW set id for Machine and User keys. It stays 0 for Classes, Users and
// DefaultUser refs, which find_live and change_key then do not check.
struct KeyRef {
  View view = View::Machine;
  Path path;        // below the hive root, or below Software\Classes for View::Classes
  uint64_t id = 0;  // 0: not checked (predefined roots and merged keys)
};

// The handle-table object for an open key. Each API checks the bit it needs against access, which
// was fixed when the key was opened.
class RegKeyObject : public detail::KernelObject {
 public:
  RegKeyObject(KeyRef r, REGSAM a) : ref(std::move(r)), access(a) {}
  detail::ObjectKind Kind() const override { return detail::ObjectKind::Other; }
  KeyRef ref;
  REGSAM access;
};

// The machine hive uses "SOFTWARE\Classes" and any other view uses "Software\Classes". rel
// {".txt"} in the user hive gives {"Software","Classes",".txt"}.
Path classes_path(View hive, const Path& rel) {
  Path p{hive == View::Machine ? u"SOFTWARE" : u"Software", u"Classes"};
  p.insert(p.end(), rel.begin(), rel.end());
  return p;
}

// Every view other than Machine selects the user hive.
Hive& hive_of(View v) { return v == View::Machine ? machine_hive() : user_hive(); }

bool is_admin() { return IsUserAnAdmin() != FALSE; }

LONG resolve_handle(HKEY h, KeyRef* ref, REGSAM* access) {
  auto v = reinterpret_cast<uintptr_t>(h);
  // Predefined roots are recognised by value, with the upper 32 bits all zero or all ones. They
  // get full access and an empty path, mapping to the Classes, User, Machine and Users views; any
  // other value must name a RegKeyObject in the handle table.
  if ((v >> 32) == 0xFFFFFFFFu || (v >> 32) == 0) {
    switch (static_cast<uint32_t>(v)) {
      case 0x80000000u: *ref = {View::Classes, {}, 0}; *access = KEY_ALL_ACCESS; return ERROR_SUCCESS;
      case 0x80000001u: *ref = {View::User, {}, 0}; *access = KEY_ALL_ACCESS; return ERROR_SUCCESS;
      case 0x80000002u: *ref = {View::Machine, {}, 0}; *access = KEY_ALL_ACCESS; return ERROR_SUCCESS;
      case 0x80000003u: *ref = {View::Users, {}, 0}; *access = KEY_ALL_ACCESS; return ERROR_SUCCESS;
      default: break;
    }
  }
  DWORD saved = GetLastError();  // registry functions leave the last error alone
  // Other kinds of handle fail the cast and give ERROR_INVALID_HANDLE.
  auto object = std::dynamic_pointer_cast<RegKeyObject>(detail::lookup_handle(h));
  SetLastError(saved);
  if (!object) return ERROR_INVALID_HANDLE;
  *ref = object->ref;
  *access = object->access;
  return ERROR_SUCCESS;
}

// A null or empty subkey gives no parts, meaning the key itself. A leading backslash or an empty
// component such as "a\\b" gives ERROR_BAD_PATHNAME. One trailing backslash is dropped, so "a\b\"
// gives {"a","b"}, but "a\\" still ends in an empty part.
LONG split_path(LPCWSTR sub, Path* parts) {
  parts->clear();
  if (!sub || !*sub) return ERROR_SUCCESS;
  std::u16string_view s(sub);
  if (s[0] == u'\\') return ERROR_BAD_PATHNAME;
  if (s.back() == u'\\') s.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t bs = s.find(u'\\', start);
    std::u16string_view part = s.substr(start, bs == std::u16string_view::npos ? std::u16string_view::npos : bs - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    parts->emplace_back(part);
    if (bs == std::u16string_view::npos) break;
    start = bs + 1;
  }
  return ERROR_SUCCESS;
}

// The key named by a handle's ref: ERROR_KEY_DELETED when it is gone.
const RegKey* find_live(const HiveTree& t, const KeyRef& ref) {
  // A key whose non-zero id differs was deleted and remade under the same name, so it counts as
  // gone, just like a missing key.
  const RegKey* k = t.Find(ref.path);
  if (!k || (ref.id && k->id != ref.id)) return nullptr;
  return k;
}

// Looks up a path below one hive's Classes key; the read callback returns 0, so found carries the
// answer.
bool exists_in(View hive, const Path& rel) {
  bool found = false;
  hive_of(hive).Read([&](const HiveTree& t) {
    found = t.Find(classes_path(hive, rel)) != nullptr;
    return 0;
  });
  return found;
}

// Applies a relative path to a ref without looking anything up. HKEY_USERS maps the user's SID
// to the user hive; returns false for a name that HKEY_USERS does not have.
bool descend(const KeyRef& base, const Path& parts, KeyRef* out) {
  *out = base;
  // The extended path is unchecked, so its id is cleared; with no parts the base's id is kept so
  // the ref still tracks the same key.
  out->id = 0;
  if (parts.empty()) {
    out->id = base.id;
    return true;
  }
  // Below HKEY_USERS only the current user's SID resolves, to the user hive plus the remaining
  // parts. ".DEFAULT" resolves only with nothing after it, and every other name fails.
  if (base.view == View::Users) {
    Path rest(parts.begin() + 1, parts.end());
    if (EqualsNoCase(parts[0], detail::current_user_sid())) {
      *out = {View::User, rest, 0};
      return true;
    }
    if (EqualsNoCase(parts[0], u".DEFAULT") && rest.empty()) {
      *out = {View::DefaultUser, {}, 0};
      return true;
    }
    return false;
  }
  // DefaultUser has no children; other views simply append the parts.
  if (base.view == View::DefaultUser) return false;
  out->path.insert(out->path.end(), parts.begin(), parts.end());
  return true;
}

// A snapshot of one key as the caller's view shows it.
struct Snapshot {
  std::vector<RegValue> values;
  std::vector<std::u16string> subkeys;  // sorted
};

// Copies the values and the subkey names in the order the key holds them.
void take(const RegKey& k, Snapshot* s) {
  s->values = k.values;
  for (auto& sub : k.subkeys) s->subkeys.push_back(sub->name);
}

LONG snapshot(const KeyRef& ref, Snapshot* s) {
  *s = Snapshot{};
  switch (ref.view) {
    case View::Machine:
    case View::User:
      return static_cast<LONG>(hive_of(ref.view).Read([&](const HiveTree& t) -> DWORD {
        const RegKey* k = find_live(t, ref);
        if (!k) return ERROR_KEY_DELETED;
        take(*k, s);
        return 0;
      }));
    // Both hives are read separately. User values win over machine values with the same
    // case-insensitive name, and the rest are appended. The two subkey lists are merged in order,
    // and a name in both is kept once with the user's spelling. Example: user {a, c} and machine
    // {B, c} give a, B, c.
    case View::Classes: {
      Snapshot user, machine;
      bool inUser = false, inMachine = false;
      for (View v : {View::User, View::Machine}) {
        DWORD e = hive_of(v).Read([&](const HiveTree& t) -> DWORD {
          if (const RegKey* k = t.Find(classes_path(v, ref.path))) {
            take(*k, v == View::User ? &user : &machine);
            (v == View::User ? inUser : inMachine) = true;
          }
          return 0;
        });
        if (e) return static_cast<LONG>(e);
      }
      // The Classes root always exists; any other path missing from both hives reads as deleted.
      if (!inUser && !inMachine) return ref.path.empty() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
      s->values = std::move(user.values);
      for (auto& v : machine.values) {
        bool shadowed = std::any_of(s->values.begin(), s->values.end(),
                                    [&](const RegValue& u) { return EqualsNoCase(u.name, v.name); });
        if (!shadowed) s->values.push_back(std::move(v));
      }
      auto& a = user.subkeys;
      auto& b = machine.subkeys;
      size_t i = 0, j = 0;
      while (i < a.size() || j < b.size()) {
        int c = i == a.size() ? 1 : j == b.size() ? -1 : CompareNoCase(a[i], b[j]);
        if (c <= 0) {
          s->subkeys.push_back(a[i++]);
          if (c == 0) ++j;
        } else {
          s->subkeys.push_back(b[j++]);
        }
      }
      return ERROR_SUCCESS;
    }
    case View::Users: {
      // HKEY_USERS shows exactly two subkeys and no values; DefaultUser shows an empty key.
      s->subkeys = {u".DEFAULT", detail::current_user_sid()};
      std::sort(s->subkeys.begin(), s->subkeys.end(),
                [](const std::u16string& x, const std::u16string& y) { return CompareNoCase(x, y) < 0; });
      return ERROR_SUCCESS;
    }
    case View::DefaultUser:
      return ERROR_SUCCESS;
  }
  return ERROR_INVALID_HANDLE;
}

// Whether a key exists (for opening): fills the id to remember for hive keys.
LONG locate(const KeyRef& base, const KeyRef& target, KeyRef* found) {
  *found = target;
  switch (target.view) {
    case View::Machine:
    case View::User:
      // The base key must still be live, with a matching id if it has one, before the target is
      // looked up. Opening below a deleted key therefore gives ERROR_KEY_DELETED rather than
      // not-found, and the found key's id is recorded.
      return static_cast<LONG>(hive_of(target.view).Read([&](const HiveTree& t) -> DWORD {
        KeyRef b = base;
        if ((b.view == View::Machine || b.view == View::User) && !find_live(t, b)) return ERROR_KEY_DELETED;
        const RegKey* k = t.Find(target.path);
        if (!k) return ERROR_FILE_NOT_FOUND;
        found->id = k->id;
        return 0;
      }));
    case View::Classes: {
      // Classes refs carry no id, so the base counts as deleted only when neither hive has its
      // path.
      if (base.view == View::Classes && !base.path.empty() && !exists_in(View::User, base.path) &&
          !exists_in(View::Machine, base.path))
        return ERROR_KEY_DELETED;
      if (target.path.empty() || exists_in(View::User, target.path) || exists_in(View::Machine, target.path))
        return ERROR_SUCCESS;
      return ERROR_FILE_NOT_FOUND;
    }
    case View::Users:
    // Users and DefaultUser refs are not looked up; descend already limited them to names that
    // exist.
    case View::DefaultUser:
      return ERROR_SUCCESS;
  }
  return ERROR_INVALID_HANDLE;
}

// Where writes to a key go: the user's Classes key when it exists there, else the machine's.
View classes_write_target(const Path& rel) { return exists_in(View::User, rel) ? View::User : View::Machine; }

// Says whether writes need administrator rights. The machine hive and the HKEY_USERS views count
// as machine, and a Classes key counts as machine unless the user hive has it.
bool lives_in_machine(const KeyRef& ref) {
  switch (ref.view) {
    case View::Machine:
    case View::Users:
    case View::DefaultUser:
      return true;
    case View::Classes:
      return classes_write_target(ref.path) == View::Machine;
    case View::User:
      return false;
  }
  return true;
}

// Drops the WOW64 flags and replaces the generic and MAXIMUM_ALLOWED bits with key rights. For a
// non-administrator on a machine-side key, MAXIMUM_ALLOWED gives only KEY_READ, so RegOpenKeyW on
// a machine key passes the write check below; otherwise it gives KEY_ALL_ACCESS.
REGSAM normalize_access(REGSAM sam, bool machine) {
  sam &= ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (sam & GENERIC_READ) sam |= KEY_READ;
  if (sam & GENERIC_WRITE) sam |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) sam |= KEY_EXECUTE;
  if (sam & GENERIC_ALL) sam |= KEY_ALL_ACCESS;
  if (sam & MAXIMUM_ALLOWED) sam |= machine && !is_admin() ? KEY_READ : KEY_ALL_ACCESS;
  return sam & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

LONG make_handle(const KeyRef& ref, REGSAM access, PHKEY out) {
  DWORD saved = GetLastError();
  HANDLE h = detail::alloc_handle(std::make_shared<RegKeyObject>(ref, access));
  SetLastError(saved);
  // The caller's last error is restored, and a failed allocation is reported as
  // ERROR_TOO_MANY_OPEN_FILES.
  if (!h) return ERROR_TOO_MANY_OPEN_FILES;
  *out = static_cast<HKEY>(h);
  return ERROR_SUCCESS;
}

LONG open_key(const KeyRef& base, const KeyRef& target, REGSAM sam, PHKEY out) {
  KeyRef found;
  // Existence is checked before rights, so a missing key gives ERROR_FILE_NOT_FOUND even where
  // writing would be refused, and RegCreateKeyExW depends on that code.
  if (LONG e = locate(base, target, &found)) return e;
  bool machine = lives_in_machine(found);
  REGSAM access = normalize_access(sam, machine);
  if ((access & kWriteRights) && machine && !is_admin()) return ERROR_ACCESS_DENIED;
  return make_handle(found, access, out);
}

// Runs a change on the hive key behind ref (machine writes need the administrator flag).
LONG change_key(View hive, const Path& path, uint64_t id, const std::function<DWORD(HiveTree&, RegKey&, bool*)>& fn) {
  if (hive == View::Machine && !is_admin()) return ERROR_ACCESS_DENIED;
  // The key is looked up again inside the write, so a key deleted, or remade with a new id, since
  // the handle was made gives ERROR_KEY_DELETED. An id of 0 skips the id check.
  return static_cast<LONG>(hive_of(hive).Write([&](HiveTree& t, bool* changed) -> DWORD {
    RegKey* k = t.Find(path);
    if (!k || (id && k->id != id)) return ERROR_KEY_DELETED;
    return fn(t, *k, changed);
  }));
}

// The hive key a value or subkey write through ref lands in.
LONG write_target(const KeyRef& ref, View* hive, Path* path, uint64_t* id) {
  switch (ref.view) {
    case View::Machine:
    case View::User:
      *hive = ref.view, *path = ref.path, *id = ref.id;
      return ERROR_SUCCESS;
    // A Classes write goes to the user's key when it exists, else to the machine's. When neither
    // hive has the key, and it is not the root, it counts as deleted; the HKEY_USERS views refuse
    // writes.
    case View::Classes:
      *hive = classes_write_target(ref.path);
      *path = classes_path(*hive, ref.path);
      *id = 0;
      if (*hive == View::Machine && !ref.path.empty() && !exists_in(View::Machine, ref.path)) return ERROR_KEY_DELETED;
      return ERROR_SUCCESS;
    case View::Users:
    case View::DefaultUser:
      return ERROR_ACCESS_DENIED;
  }
  return ERROR_INVALID_HANDLE;
}

// Needs room for the name plus a NUL. On success *cch becomes the length without the NUL, and on
// ERROR_MORE_DATA it is left as it was. "Run" needs *cch of at least 4 and sets it to 3.
LONG copy_name(const std::u16string& name, LPWSTR buf, LPDWORD cch) {
  if (!cch || !buf) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  memcpy(buf, name.data(), name.size() * sizeof(WCHAR));
  buf[name.size()] = 0;
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Shared by RegDeleteKeyW (non-recursive) and SHDeleteKeyW (recursive). The target is resolved as
// for opening, then its last component is removed from its parent in a single hive write.
LONG delete_key(HKEY hKey, LPCWSTR lpSubKey, bool recursive) {
  KeyRef base;
  REGSAM access;
  if (LONG e = resolve_handle(hKey, &base, &access)) return e;
  Path parts;
  if (LONG e = split_path(lpSubKey, &parts)) return e;
  KeyRef target;
  // An HKEY_USERS name that does not resolve gives access denied; under DefaultUser it gives
  // not-found.
  if (!descend(base, parts, &target)) return base.view == View::Users ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  // Deleting the handle's own key needs DELETE on that handle; no right is checked when a subkey
  // is named.
  if (parts.empty() && !(access & DELETE)) return ERROR_ACCESS_DENIED;
  if (LONG e = locate(base, target, &target)) return e;
  View hive;
  Path path;
  switch (target.view) {
    case View::Machine:
    case View::User:
      hive = target.view, path = target.path;
      break;
    case View::Classes:
      // The Classes root and every HKEY_USERS key refuse deletion.
      if (target.path.empty()) return ERROR_ACCESS_DENIED;
      hive = classes_write_target(target.path);
      path = classes_path(hive, target.path);
      break;
    default:
      return ERROR_ACCESS_DENIED;
  }
  if (path.empty()) return ERROR_ACCESS_DENIED;  // a hive's root stays
  std::u16string name = path.back();
  path.pop_back();
  // The parent is found without an id check, but the child must match the id locate recorded, so a
  // key remade in between is not removed.
  uint64_t id = target.view == View::Classes ? 0 : target.id;
  return change_key(hive, path, 0, [&](HiveTree&, RegKey& parent, bool* changed) -> DWORD {
    RegKey* k = parent.FindSub(name);
    if (!k || (id && k->id != id)) return ERROR_FILE_NOT_FOUND;
    // A non-recursive delete refuses a key with subkeys; a recursive one hands the key to
    // RemoveSub whatever it holds.
    if (!recursive && !k->subkeys.empty()) return ERROR_ACCESS_DENIED;
    parent.RemoveSub(name);
    *changed = true;
    return 0;
  });
}

}  // namespace

// ---- Open, create, close ----------------------------------------------------------------------

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  // Only REG_OPTION_VOLATILE may be set. The key is opened first, and only ERROR_FILE_NOT_FOUND
  // goes on to creation.
  if (dwOptions & ~REG_OPTION_VOLATILE) return ERROR_INVALID_PARAMETER;
  KeyRef base;
  REGSAM baseAccess;
  if (LONG e = resolve_handle(hKey, &base, &baseAccess)) return e;
  Path parts;
  if (LONG e = split_path(lpSubKey, &parts)) return e;
  KeyRef target;
  // Here an unresolvable HKEY_USERS name gives access denied, not not-found.
  if (!descend(base, parts, &target)) return ERROR_ACCESS_DENIED;
  LONG e = open_key(base, target, samDesired, phkResult);
  if (e != ERROR_FILE_NOT_FOUND) {
    if (e == ERROR_SUCCESS && lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
    return e;
  }
  // Creation needs KEY_CREATE_SUB_KEY on the base handle; this is checked only once the open has
  // failed.
  if (!(baseAccess & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  // Create the missing levels in the hive that takes the write.
  View hive;
  Path path;
  uint64_t baseId = 0;
  Path basePath;
  if (target.view == View::Classes) {
    // Picks the hive whose Classes key holds the deepest existing prefix of the path, with the
    // user hive winning ties above 0. For a\b\c where the user has a and the machine has a\b,
    // inUser is 1 and inMachine is 2, so the machine takes it; with neither, the machine does too.
    size_t inUser = 0, inMachine = 0;
    for (size_t n = 1; n <= target.path.size(); ++n) {
      Path prefix(target.path.begin(), target.path.begin() + n);
      if (exists_in(View::User, prefix)) inUser = n;
      if (exists_in(View::Machine, prefix)) inMachine = n;
    }
    hive = inUser > 0 && inUser >= inMachine ? View::User : View::Machine;
    path = classes_path(hive, target.path);
    basePath = classes_path(hive, {});
  } else if (target.view == View::Machine || target.view == View::User) {
    hive = target.view;
    path = target.path;
    // Creation starts at the base handle's key when it lies in the same hive, so its id is checked
    // and a deleted base gives ERROR_KEY_DELETED; otherwise it starts at the hive root.
    basePath = base.view == target.view ? base.path : Path{};
    baseId = base.view == target.view ? base.id : 0;
  } else {
    return ERROR_ACCESS_DENIED;
  }
  bool machine = hive == View::Machine;
  REGSAM access = normalize_access(samDesired, machine);
  uint64_t newId = 0;
  bool created = false;
  // rel is the part below basePath: base {Software} and target {Software,A,B} give {A,B}.
  Path rel(path.begin() + static_cast<long>(basePath.size()), path.end());
  e = change_key(hive, basePath, baseId, [&](HiveTree& t, RegKey& b, bool* changed) -> DWORD {
    RegKey* k = &b;
    for (auto& part : rel) {
      RegKey* next = k->FindSub(part);
      // created is overwritten at every level, so it ends as whether the last part had to be
      // added, and it decides both the disposition and whether the hive is written.
      created = !next;
      // A new key takes its id from the tree's counter, and the handle records it.
      if (!next) next = k->AddSub(part, t.nextId++);
      k = next;
    }
    newId = k->id;
    *changed = created;
    return 0;
  });
  if (e) return e;
  KeyRef result = target;
  result.id = target.view == View::Classes ? 0 : newId;
  if ((e = make_handle(result, access, phkResult))) return e;
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// The old-style calls with no subkey give back the key itself, once it is known to be valid.
static LSTATUS same_key(HKEY hKey, PHKEY phkResult) {
  KeyRef ref;
  REGSAM access;
  if (LONG e = resolve_handle(hKey, &ref, &access)) return e;
  *phkResult = hKey;
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  if (!lpSubKey || !*lpSubKey) return same_key(hKey, phkResult);
  // MAXIMUM_ALLOWED lets a non-administrator open an existing machine key read-only; creating one
  // still fails in change_key.
  return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, 0, MAXIMUM_ALLOWED, nullptr, phkResult, nullptr);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  KeyRef base;
  REGSAM access;
  if (LONG e = resolve_handle(hKey, &base, &access)) return e;
  Path parts;
  if (LONG e = split_path(lpSubKey, &parts)) return e;
  KeyRef target;
  // A name that HKEY_USERS does not have reads as not found.
  if (!descend(base, parts, &target)) return ERROR_FILE_NOT_FOUND;
  return open_key(base, target, samDesired, phkResult);
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  if (!lpSubKey || !*lpSubKey) return same_key(hKey, phkResult);
  return RegOpenKeyExW(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LSTATUS RegCloseKey(HKEY hKey) {
  KeyRef ref;
  REGSAM access;
  if (LONG e = resolve_handle(hKey, &ref, &access)) return e;
  auto v = reinterpret_cast<uintptr_t>(hKey);
  // The four predefined values that resolve_handle accepts are left open; every other handle is
  // closed with the last error kept.
  if ((v & 0x80000000u) && static_cast<uint32_t>(v) <= 0x80000003u) return ERROR_SUCCESS;  // predefined
  DWORD saved = GetLastError();
  CloseHandle(hKey);
  SetLastError(saved);
  return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY hKey) {
  KeyRef ref;
  REGSAM access;
  return resolve_handle(hKey, &ref, &access);  // every change is on disk already
}

// ---- Values -----------------------------------------------------------------------------------

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  // A null value name means the default value "". Without lpcbData only the type is returned, and
  // without lpData only the size. A buffer too small gives ERROR_MORE_DATA with the size needed: a
  // 10-byte value with *lpcbData 8 sets it to 10.
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  REGSAM access;
  if (LONG e = resolve_handle(hKey, &ref, &access)) return e;
  if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Snapshot s;
  if (LONG e = snapshot(ref, &s)) return e;
  std::u16string_view name = lpValueName ? lpValueName : u"";
  // Names match case-insensitively; for Classes keys the merged snapshot already holds the user's
  // value in place of the machine's.
  auto it = std::find_if(s.values.begin(), s.values.end(), [&](const RegValue& v) { return EqualsNoCase(v.name, name); });
  if (it == s.values.end()) return ERROR_FILE_NOT_FOUND;
  if (lpType) *lpType = it->type;
  auto size = static_cast<DWORD>(it->data.size());
  if (!lpcbData) return ERROR_SUCCESS;
  if (lpData && *lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (lpData && size) memcpy(lpData, it->data.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  // Null data with a non-zero size gives ERROR_NOACCESS; null data with size 0 stores an empty
  // value.
  if (!lpData && cbData) return ERROR_NOACCESS;
  std::u16string name = lpValueName ? lpValueName : u"";
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  REGSAM access;
  if (LONG e = resolve_handle(hKey, &ref, &access)) return e;
  if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  View hive;
  Path path;
  uint64_t id;
  if (LONG e = write_target(ref, &hive, &path, &id)) return e;
  std::vector<BYTE> data(lpData, lpData + cbData);
  return change_key(hive, path, id, [&](HiveTree&, RegKey& k, bool* changed) -> DWORD {
    // An existing value keeps its place and name spelling and gets the new type and data; a new
    // value goes last, which is its enumeration position.
    if (RegValue* v = k.FindValue(name)) {
      v->type = dwType;
      v->data = std::move(data);
    } else {
      k.values.push_back(RegValue{name, dwType, std::move(data)});
    }
    *changed = true;
    return 0;
  });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  std::u16string name = lpValueName ? lpValueName : u"";
  KeyRef ref;
  REGSAM access;
  if (LONG e = resolve_handle(hKey, &ref, &access)) return e;
  if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  View hive;
  Path path;
  uint64_t id = ref.id;
  // For a Classes key, the value deleted is the one reads return, taken from the user's key when
  // that key has the value.
  if (ref.view == View::Classes) {
    // The value the caller sees goes: the user's when the user's key has it.
    hive = View::Machine;
    user_hive().Read([&](const HiveTree& t) {
      const RegKey* k = t.Find(classes_path(View::User, ref.path));
      if (k && k->FindValue(name)) hive = View::User;
      return 0;
    });
    path = classes_path(hive, ref.path);
    id = 0;
    // A key only the user has, without the value: the value is not there (not a deleted key).
    if (hive == View::Machine && !exists_in(View::Machine, ref.path)) return ERROR_FILE_NOT_FOUND;
  } else if (LONG e = write_target(ref, &hive, &path, &id)) {
    return e;
  }
  return change_key(hive, path, id, [&](HiveTree&, RegKey& k, bool* changed) -> DWORD {
    auto it = std::find_if(k.values.begin(), k.values.end(), [&](const RegValue& v) { return EqualsNoCase(v.name, name); });
    if (it == k.values.end()) return ERROR_FILE_NOT_FOUND;
    k.values.erase(it);
    *changed = true;
    return 0;
  });
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  // A null subkey is refused; an empty one deletes the handle's own key and needs DELETE.
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return delete_key(hKey, lpSubKey, false);
}

// A null subkey is allowed here and means the handle's own key.
LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey) { return delete_key(hKey, pszSubKey, true); }

// ---- Enumeration ------------------------------------------------------------------------------

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  REGSAM access;
  if (LONG e = resolve_handle(hKey, &ref, &access)) return e;
  if (!(access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  Snapshot s;
  if (LONG e = snapshot(ref, &s)) return e;
  // Each call takes a fresh snapshot, so a key added or removed between calls shifts the indexes.
  // The class is always empty and the write time zero.
  if (dwIndex >= s.subkeys.size()) return ERROR_NO_MORE_ITEMS;
  if (LONG e = copy_name(s.subkeys[dwIndex], lpName, lpcchName)) return e;
  if (lpClass && lpcchClass && *lpcchClass) {
    lpClass[0] = 0;
    *lpcchClass = 0;
  }
  if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
  // cchName is passed as the address of the local copy, so the caller never sees the length
  // written.
  return RegEnumKeyExW(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  REGSAM access;
  if (LONG e = resolve_handle(hKey, &ref, &access)) return e;
  if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Snapshot s;
  if (LONG e = snapshot(ref, &s)) return e;
  if (dwIndex >= s.values.size()) return ERROR_NO_MORE_ITEMS;
  const RegValue& v = s.values[dwIndex];
  // The name is copied first, so a name buffer that is too small fails before any data is written.
  if (LONG e = copy_name(v.name, lpValueName, lpcchValueName)) return e;
  if (lpType) *lpType = v.type;
  auto size = static_cast<DWORD>(v.data.size());
  if (!lpcbData) return ERROR_SUCCESS;
  if (lpData && *lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (lpData && size) memcpy(lpData, v.data.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

// Class, security descriptor size and write time come back empty or zero. The maximum name lengths
// are character counts without the NUL, and the data maximum is in bytes.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  REGSAM access;
  if (LONG e = resolve_handle(hKey, &ref, &access)) return e;
  if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Snapshot s;
  if (LONG e = snapshot(ref, &s)) return e;
  if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
  if (lpcchClass) *lpcchClass = 0;
  if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(s.subkeys.size());
  if (lpcbMaxSubKeyLen) {
    size_t m = 0;
    for (auto& k : s.subkeys) m = std::max(m, k.size());
    *lpcbMaxSubKeyLen = static_cast<DWORD>(m);
  }
  if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
  if (lpcValues) *lpcValues = static_cast<DWORD>(s.values.size());
  size_t maxName = 0, maxData = 0;
  for (auto& v : s.values) {
    maxName = std::max(maxName, v.name.size());
    maxData = std::max(maxData, v.data.size());
  }
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(maxName);
  if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(maxData);
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

// ---- The user's SID ---------------------------------------------------------------------------

namespace detail {

Hive& machine_hive() { return win::machine_hive(); }  // the file-local one above

// Built once and kept: "S-1-5-21-" followed by three numbers from the machine id and then the
// process uid. A file's first token must be at least 24 characters, read as three 8-hex-digit
// chunks, each taken modulo 1000000000. The first file whose chunks all parse ends the search, and
// the built-in numbers stay only when no file gives such a token.
std::u16string current_user_sid() {
  static const std::u16string* const sid = new std::u16string([] {
    // The machine part comes from the machine id, so it is stable and differs between machines.
    uint32_t parts[3] = {0x6A78746Fu % 1000000000u, 0x72656721u % 1000000000u, 0x5349440Au % 1000000000u};
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      std::ifstream in(file);
      std::string id;
      if (in >> id && id.size() >= 24) {
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
          char* end = nullptr;
          std::string chunk = id.substr(static_cast<size_t>(8 * i), 8);
          unsigned long v = strtoul(chunk.c_str(), &end, 16);
          // A chunk counts only when strtoul uses all 8 of its characters.
          ok = end && !*end;
          parts[i] = static_cast<uint32_t>(v % 1000000000u);
        }
        if (ok) break;
      }
    }
    char buf[96];
    snprintf(buf, sizeof buf, "S-1-5-21-%u-%u-%u-%u", parts[0], parts[1], parts[2], static_cast<unsigned>(getuid()));
    return Utf8ToUtf16(buf);
  }());
  return *sid;
}

}  // namespace detail

}  // namespace win
