/*
 * Tests the registry API over the sandbox's hive files: value types and their exact bytes, size
 * and buffer rules, case handling, handle rights, deletion, enumeration order and key info. It
 * also covers the administrator flag for machine keys, the merged HKEY_CLASSES_ROOT view,
 * HKEY_USERS, and damaged hive files. Every test runs in the `Registry` fixture, whose TearDown
 * removes Software\JxTest, so tests do not see each other's keys. Helpers build UTF-16 value
 * bytes, create keys, and read or write string values. Child processes check that another process
 * sees each change at once and that concurrent writers lose nothing.
 */
#include "win/hive.h"
#include "win/runtime.h"

#include <win/error.h>
#include <win/registry.h>
#include <win/security.h>
#include <win/string.h>

#include <jxtest.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

using namespace win;

namespace {

// Turns UTF-16 text into registry value bytes, low byte first, two bytes per code unit. Any NULs
// in the view are kept, so callers pass strings with their terminators included.
std::vector<BYTE> sz(std::u16string_view s) {
  std::vector<BYTE> b;
  for (WCHAR c : s) {
    b.push_back(static_cast<BYTE>(c));
    b.push_back(static_cast<BYTE>(c >> 8));
  }
  return b;
}

struct ValueRow {
  const char* label;
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
};

// Covers each value type, plus edge cases: empty and missing data, odd lengths, a DWORD of the
// wrong size, an unknown type number, non-ASCII and unpaired-surrogate names, and the unnamed
// default value. Each must come back with its exact bytes.
std::vector<ValueRow> value_rows() {
  return {
      {"REG_SZ", u"Text", REG_SZ, sz(std::u16string(u"hello\0", 6))},
      {"empty REG_SZ", u"Empty", REG_SZ, sz(std::u16string(u"\0", 1))},
      {"REG_SZ without data", u"NoData", REG_SZ, {}},
      {"REG_SZ of odd length", u"Odd", REG_SZ, {'a', 0, 'b'}},
      {"REG_EXPAND_SZ", u"ImagePath", REG_EXPAND_SZ, sz(std::u16string(u"%SystemRoot%\\x.sys\0", 19))},
      {"REG_MULTI_SZ", u"Deps", REG_MULTI_SZ, sz(std::u16string(u"RPCSS\0second\0\0", 14))},
      {"REG_BINARY with NULs", u"Blob", REG_BINARY, {0, 1, 0, 0xFF, '"', '\\', 0}},
      {"REG_DWORD", u"Start", REG_DWORD, {1, 0, 0, 0x80}},
      {"REG_QWORD", u"Big", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 0xFE}},
      {"REG_NONE", u"Nothing", REG_NONE, {}},
      {"DWORD of wrong size", u"Short", REG_DWORD, {1, 2}},
      {"odd type", u"Custom", 0x1234, {9}},
      {"non-ASCII name", u"Gr\u00F6\u00DFe \u4E2D \U0001F600", REG_SZ, sz(std::u16string(u"\u00E9\n\t\"q\"\0", 7))},
      {"unpaired surrogate", std::u16string(u"x\xD800y"), REG_SZ, sz(std::u16string(u"\xDC00\0", 2))},
      {"default value", u"", REG_SZ, sz(std::u16string(u"default\0", 8))},
  };
}

// `size` goes in as the buffer length and comes back as the stored length. Only that many bytes
// are compared, so stray padding or a lost trailing byte would both show.
void expect_values(HKEY key) {
  for (auto& r : value_rows()) {
    SCOPED_TRACE(r.label);
    DWORD type = 0xdeadbeef, size = 256;
    std::vector<BYTE> buf(256, 0xCC);
    ASSERT_EQ(RegQueryValueExW(key, r.name.c_str(), nullptr, &type, buf.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(std::vector<BYTE>(buf.begin(), buf.begin() + size), r.data);
  }
}

// Failures are reported through EXPECT, and the handle comes back null, so a test can go on and
// fail in later checks.
HKEY create(HKEY root, const char16_t* path, REGSAM sam = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, &k, disposition), ERROR_SUCCESS);
  return k;
}

std::u16string query_sz(HKEY k, const char16_t* name) {
  WCHAR buf[128] = {};
  DWORD size = sizeof buf;
  if (RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) return u"<none>";
  return std::u16string(buf);
}

// The size passed counts the terminating NUL: "abcd" is (4 + 1) * 2 = 10 bytes.
LONG set_sz(HKEY k, const char16_t* name, std::u16string_view v) {
  std::u16string s(v);
  return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                        static_cast<DWORD>((s.size() + 1) * 2));
}

std::vector<std::u16string> enum_keys(HKEY k) {
  std::vector<std::u16string> out;
  // `n` is reset on each pass because the call overwrites it with the name's length. An error
  // other than ERROR_NO_MORE_ITEMS is recorded as a failure and stops the loop.
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD n = 256;
    LONG e = RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(e, ERROR_SUCCESS);
    if (e) break;
    out.emplace_back(name, n);
  }
  return out;
}

JX_CHILD(registry_check_values) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\JxTest\\Types", 0, KEY_READ, &k)) return 1;
  expect_values(k);
  RegCloseKey(k);
  // The value checks run in this child process and record gtest failures there, so the failures
  // become exit code 2 for the parent.
  return ::testing::Test::HasFailure() ? 2 : 0;
}

// The tests' keys live in the sandbox's hive, which every test of the process shares: each test
// starts without them.
class Registry : public ::testing::Test {
 protected:
  // SHDeleteKeyW removes the whole subtree, including keys left by a failed test.
  void TearDown() override { SHDeleteKeyW(HKEY_CURRENT_USER, u"Software\\JxTest"); }
};

TEST_F(Registry, EveryValueTypeRoundTrips) {
  HKEY k = create(HKEY_CURRENT_USER, u"Software\\JxTest\\Types");
  for (auto& r : value_rows()) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(RegSetValueExW(k, r.name.c_str(), 0, r.type, r.data.data(), static_cast<DWORD>(r.data.size())),
              ERROR_SUCCESS);
  }
  expect_values(k);
  // Another process parses the hive file afresh.
  EXPECT_EQ(jxtest::RunChild("registry_check_values"), 0);
  // And the text form parses back to itself.
  std::string text = jxtest::ReadFile(detail::layer_config_dir() + "/registry/user.reg");
  detail::HiveTree tree;
  ASSERT_TRUE(detail::parse_hive(text, &tree));
  EXPECT_EQ(detail::serialize_hive(tree), text);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(Registry, QuerySizeRules) {
  HKEY k = create(HKEY_CURRENT_USER, u"Software\\JxTest");
  // The query with null data must report the 10 bytes that set_sz stored.
  ASSERT_EQ(set_sz(k, u"Name", u"abcd"), ERROR_SUCCESS);  // 10 bytes with the NUL
  SetLastError(0xdeadbeef);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(type, REG_SZ);
  // With no type, data or size pointers, the call only checks that the value exists.
  EXPECT_EQ(RegQueryValueExW(k, u"name", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  struct Row {
    const char* label;
    DWORD size;
    LONG result;
  } rows[] = {{"large", 64, ERROR_SUCCESS}, {"exact", 10, ERROR_SUCCESS}, {"one short", 9, ERROR_MORE_DATA}, {"zero", 0, ERROR_MORE_DATA}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::vector<BYTE> buf(64, 0xCC);
    DWORD n = r.size;
    EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, &type, buf.data(), &n), r.result);
    // The needed size comes back in `n` whether the call succeeds or returns ERROR_MORE_DATA.
    EXPECT_EQ(n, 10u);
    if (r.result == ERROR_SUCCESS) {
      EXPECT_EQ(std::u16string(reinterpret_cast<WCHAR*>(buf.data())), u"abcd");
      // The byte right after the 10 data bytes must still hold the 0xCC fill.
      EXPECT_EQ(buf[10], 0xCC);
    }
  }
  DWORD n = 64;
  BYTE buf[64];
  EXPECT_EQ(RegQueryValueExW(k, u"missing", nullptr, nullptr, buf, &n), ERROR_FILE_NOT_FOUND);
  // A null name means the default value, which does not exist yet.
  EXPECT_EQ(RegQueryValueExW(k, nullptr, nullptr, nullptr, buf, &n), ERROR_FILE_NOT_FOUND);
  // Data without a size pointer is refused.
  EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(set_sz(k, nullptr, u"dflt"), ERROR_SUCCESS);
  // Both an empty name and a null name address the default value.
  EXPECT_EQ(query_sz(k, u""), u"dflt");
  EXPECT_EQ(query_sz(k, nullptr), u"dflt");
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);  // registry calls leave the last error alone
  RegCloseKey(k);
}

TEST_F(Registry, NamesIgnoreCaseAndKeepIt) {
  DWORD disp = 0;
  HKEY k = create(HKEY_CURRENT_USER, u"Software\\JxTest\\MixedCase\\Deep\\Er", KEY_ALL_ACCESS, &disp);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  // The same path in other cases, with a trailing backslash, opens the existing key.
  HKEY again = create(HKEY_CURRENT_USER, u"SOFTWARE\\jxtest\\MIXEDCASE\\deep\\er\\", KEY_READ, &disp);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(set_sz(k, u"ValName", u"1"), ERROR_SUCCESS);
  // The name differs only in case, so this overwrites the first value. The enumeration below must
  // still show the first spelling, "ValName".
  ASSERT_EQ(set_sz(again == k ? k : k, u"VALNAME", u"2"), ERROR_SUCCESS);
  WCHAR name[32];
  DWORD n = 32;
  EXPECT_EQ(RegEnumValueW(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"ValName");
  EXPECT_EQ(query_sz(again, u"valname"), u"2");
  HKEY parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\JXTEST", 0, KEY_READ, &parent), ERROR_SUCCESS);
  // Only the first component under JxTest is a direct subkey. It keeps the case it was created
  // with.
  EXPECT_EQ(enum_keys(parent), std::vector<std::u16string>{u"MixedCase"});
  RegCloseKey(parent);
  RegCloseKey(again);
  RegCloseKey(k);
}

TEST_F(Registry, BadPathsAndHandles) {
  HKEY k = reinterpret_cast<HKEY>(0x1234);
  // A path starting with a backslash is a bad path name, and the output handle, seeded with
  // 0x1234, must be reset to null.
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"\\Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(k, nullptr);
  // An empty component from a doubled backslash is refused the same way.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\\\X", 0, KEY_READ, &k), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Missing\\Deeper", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(k, nullptr);
  // Null and handles the registry never issued fail on both open and close.
  for (HKEY bad : {static_cast<HKEY>(nullptr), reinterpret_cast<HKEY>(0x40000), reinterpret_cast<HKEY>(0x80000009)}) {
    EXPECT_EQ(RegOpenKeyExW(bad, u"x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(bad), ERROR_INVALID_HANDLE);
  }
  HKEY real = create(HKEY_CURRENT_USER, u"Software\\JxTest");
  EXPECT_EQ(RegCloseKey(real), ERROR_SUCCESS);
  // A handle can be closed only once.
  EXPECT_EQ(RegCloseKey(real), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // predefined keys stay usable
  // The 32-bit form of a predefined key is the same key.
  HKEY sw;
  EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(uintptr_t{0x80000001}), u"Software", 0, KEY_READ, &sw), ERROR_SUCCESS);
  RegCloseKey(sw);
  // The old forms give back the handle itself for an empty path.
  HKEY same = nullptr;
  // With an empty path, RegOpenKeyW returns the very handle it was given, not a new one.
  EXPECT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, u"", &same), ERROR_SUCCESS);
  EXPECT_EQ(same, HKEY_CURRENT_USER);
}

TEST_F(Registry, HandleRightsAreChecked) {
  HKEY w = create(HKEY_CURRENT_USER, u"Software\\JxTest");
  HKEY r;
  // A handle's rights come from the mask it was opened with. KEY_WOW64_32KEY does not prevent the
  // open.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\JxTest", 0, KEY_READ | KEY_WOW64_32KEY, &r), ERROR_SUCCESS);
  EXPECT_EQ(set_sz(r, u"v", u"x"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(r, u"v"), ERROR_ACCESS_DENIED);
  HKEY q;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\JxTest", 0, KEY_SET_VALUE, &q), ERROR_SUCCESS);
  // KEY_SET_VALUE alone allows writing, but the next two checks show it allows neither querying
  // nor enumerating.
  EXPECT_EQ(set_sz(q, u"v", u"x"), ERROR_SUCCESS);
  DWORD n = 0;
  EXPECT_EQ(RegQueryValueExW(q, u"v", nullptr, nullptr, nullptr, &n), ERROR_ACCESS_DENIED);
  WCHAR name[16];
  n = 16;
  EXPECT_EQ(RegEnumKeyExW(q, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  // The read-only handle sees the value written through the other handle.
  EXPECT_EQ(query_sz(r, u"v"), u"x");
  RegCloseKey(q);
  RegCloseKey(r);
  RegCloseKey(w);
}

TEST_F(Registry, DeleteRulesAndDeletedHandles) {
  HKEY top = create(HKEY_CURRENT_USER, u"Software\\JxTest\\Tree");
  RegCloseKey(create(top, u"a\\b\\c"));
  HKEY b = create(top, u"a\\b");
  ASSERT_EQ(set_sz(b, u"v", u"1"), ERROR_SUCCESS);
  // RegDeleteKeyW removes only keys without subkeys. The differently cased path below deletes the
  // leaf c.
  EXPECT_EQ(RegDeleteKeyW(top, u"a"), ERROR_ACCESS_DENIED);  // has subkeys
  EXPECT_EQ(RegDeleteKeyW(top, u"nosuch"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(top, u"A\\B\\C"), ERROR_SUCCESS);
  // SHDeleteKeyW removes the rest of the subtree, including b, which is still open.
  EXPECT_EQ(SHDeleteKeyW(top, u"a"), ERROR_SUCCESS);
  EXPECT_EQ(enum_keys(top), std::vector<std::u16string>{});
  // The open handle's key is gone, and stays gone when a key of the same name is made again.
  EXPECT_EQ(query_sz(b, u"v"), u"<none>");
  DWORD n = 0;
  EXPECT_EQ(RegQueryValueExW(b, u"v", nullptr, nullptr, nullptr, &n), ERROR_KEY_DELETED);
  RegCloseKey(create(top, u"a\\b"));
  // The handle stays bound to the deleted key. A new key at the same path does not revive it.
  EXPECT_EQ(RegQueryValueExW(b, u"v", nullptr, nullptr, nullptr, &n), ERROR_KEY_DELETED);
  EXPECT_EQ(set_sz(b, u"v", u"2"), ERROR_KEY_DELETED);
  HKEY sub;
  EXPECT_EQ(RegCreateKeyExW(b, u"x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
  // Closing a handle to a deleted key still succeeds.
  EXPECT_EQ(RegCloseKey(b), ERROR_SUCCESS);
  // Values.
  ASSERT_EQ(set_sz(top, u"gone", u"x"), ERROR_SUCCESS);
  // Value names ignore case on delete, and a second delete finds nothing.
  EXPECT_EQ(RegDeleteValueW(top, u"GONE"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(top, u"gone"), ERROR_FILE_NOT_FOUND);
  // The root of a predefined key cannot be deleted.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);
  RegCloseKey(top);
}

TEST_F(Registry, EnumerationOrderAndInfo) {
  HKEY k = create(HKEY_CURRENT_USER, u"Software\\JxTest\\Enum");
  for (const char16_t* s : {u"beta", u"Alpha", u"gamma", u"_under", u"Zeta"}) RegCloseKey(create(k, s));
  // Sorted by the upper-cased names, as Windows does: '_' comes after the letters.
  EXPECT_EQ(enum_keys(k), (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma", u"Zeta", u"_under"}));
  for (const char16_t* s : {u"zz", u"aa", u"mm"}) ASSERT_EQ(set_sz(k, s, u"12345"), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[16];
    DWORD n = 16, type, size = 0;
    LONG e = RegEnumValueW(k, i, name, &n, nullptr, &type, nullptr, &size);
    if (e == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(e, ERROR_SUCCESS);
    // Each value is "12345" plus its NUL, (5 + 1) * 2 = 12 bytes.
    EXPECT_EQ(size, 12u);
    names.emplace_back(name, n);
  }
  // Values come back in the order they were written, not sorted.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"zz", u"aa", u"mm"}));
  // Buffers: a name needs room for its NUL; data too small says how much is needed.
  WCHAR name[8];
  DWORD n = 2;
  // "zz" needs 3 characters with its NUL, so room for 2 is too small.
  EXPECT_EQ(RegEnumValueW(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  BYTE data[4];
  DWORD size = sizeof data;
  n = 8;
  // The 4-byte data buffer is short of the 12 bytes needed, and the needed size is reported.
  EXPECT_EQ(RegEnumValueW(k, 0, name, &n, nullptr, nullptr, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  n = 5;
  // Subkey 0 is "Alpha": 5 characters need 6 with the NUL. On success, `n` returns 5 without the
  // NUL.
  EXPECT_EQ(RegEnumKeyExW(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  n = 6;
  EXPECT_EQ(RegEnumKeyExW(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(n, 5u);
  // Index 4 is the last of the five subkeys.
  EXPECT_EQ(RegEnumKeyW(k, 4, name, 8), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"_under");
  EXPECT_EQ(RegEnumKeyW(k, 5, name, 8), ERROR_NO_MORE_ITEMS);
  DWORD subs, maxSub, values, maxName, maxData;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subs, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subs, 5u);
  // The longest subkey name is "_under", 6 characters. The longest value name is 2 and the largest
  // data is 12 bytes, both counted without NULs.
  EXPECT_EQ(maxSub, 6u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(maxName, 2u);
  EXPECT_EQ(maxData, 12u);
  RegCloseKey(k);
}

// Sets the administrator flag for a scope. The destructor always clears it, whatever the flag was
// before.
struct AdminGuard {
  explicit AdminGuard(bool on) { detail::set_admin_flag(on); }
  ~AdminGuard() { detail::set_admin_flag(false); }
};

TEST_F(Registry, MachineWritesNeedTheAdministratorFlag) {
  detail::set_admin_flag(false);
  const char16_t* path = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Jextor Driver_is1";
  HKEY k = reinterpret_cast<HKEY>(0x1234);
  // Creating a machine key is a write even when only KEY_READ is asked for. The output handle must
  // come back null.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(k, nullptr);
  {
    AdminGuard admin(true);
    k = create(HKEY_LOCAL_MACHINE, path);
    EXPECT_EQ(set_sz(k, u"Inno Setup: App Path", u"Z:\\opt\\jextor"), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // Reading is always allowed; writing, and opening for writing, are not.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  EXPECT_EQ(query_sz(k, u"Inno Setup: App Path"), u"Z:\\opt\\jextor");
  RegCloseKey(k);
  HKEY w;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &w),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &w, nullptr),
            ERROR_ACCESS_DENIED);
  HKEY existing;
  DWORD disp = 0;
  // With read-only rights, RegCreateKeyExW just opens the existing key, so it is allowed without
  // the flag.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_READ, nullptr, &existing, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  RegCloseKey(existing);
  // Through the predefined handle and through a handle opened for writing while an administrator.
  HKEY run;
  {
    AdminGuard admin(true);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_ALL_ACCESS, &run),
              ERROR_SUCCESS);
  }
  // Rights are checked again at write time: a handle opened for writing while the flag was on
  // cannot write once it is off.
  EXPECT_EQ(set_sz(run, u"Jextor Driver", u"x"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, path), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
            ERROR_ACCESS_DENIED);
  {
    AdminGuard admin(true);
    EXPECT_EQ(set_sz(run, u"Jextor Driver", u"x"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(run, u"Jextor Driver"), ERROR_SUCCESS);
    // The key has no subkeys, so RegDeleteKeyW removes it once the flag is on.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
  }
  RegCloseKey(run);
}

// The machine key has subkeys "a" and "shared"; the user key has "b" and "Shared". The merged view
// lists one entry per name, ignoring case, with the user's spelling.
TEST_F(Registry, ClassesRootMergesUserOverMachine) {
  {
    AdminGuard admin(true);
    HKEY m = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.jxt");
    ASSERT_EQ(set_sz(m, nullptr, u"Machine"), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(m, u"OnlyMachine", u"m"), ERROR_SUCCESS);
    RegCloseKey(create(m, u"a"));
    RegCloseKey(create(m, u"shared"));
    RegCloseKey(m);
    RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.mach"));
  }
  HKEY u = create(HKEY_CURRENT_USER, u"Software\\Classes\\.jxt");
  ASSERT_EQ(set_sz(u, nullptr, u"User"), ERROR_SUCCESS);
  RegCloseKey(create(u, u"b"));
  RegCloseKey(create(u, u"Shared"));
  HKEY c;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".JXT", 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &c),
            ERROR_SUCCESS);
  EXPECT_EQ(query_sz(c, nullptr), u"User");           // the user's value shadows the machine's
  EXPECT_EQ(query_sz(c, u"OnlyMachine"), u"m");       // others show through
  EXPECT_EQ(enum_keys(c), (std::vector<std::u16string>{u"a", u"b", u"Shared"}));
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // Two values: the default, where the user's value wins, and OnlyMachine.
  EXPECT_EQ(values, 2u);
  // A value of a key only the user has: not found, not a deleted key.
  HKEY userOnly = create(HKEY_CURRENT_USER, u"Software\\Classes\\.onlyuser");
  RegCloseKey(userOnly);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".onlyuser", 0, KEY_READ | KEY_SET_VALUE, &userOnly), ERROR_SUCCESS);
  // When only the user hive has the key, a missing value gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegDeleteValueW(userOnly, nullptr), ERROR_FILE_NOT_FOUND);
  RegCloseKey(userOnly);
  // Writes go to the user's key, which exists.
  ASSERT_EQ(set_sz(c, u"New", u"n"), ERROR_SUCCESS);
  EXPECT_EQ(query_sz(u, u"New"), u"n");
  HKEY sub = create(c, u"b\\deeper");
  RegCloseKey(sub);
  HKEY check;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\.jxt\\b\\deeper", 0, KEY_READ, &check), ERROR_SUCCESS);
  RegCloseKey(check);
  RegCloseKey(c);
  // A key only the machine has: writing it needs the administrator flag.
  detail::set_admin_flag(false);
  // `.mach` exists only in the machine hive, so any write right needs the administrator flag.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".mach", 0, KEY_WRITE, &c), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".mach", 0, KEY_READ | KEY_SET_VALUE, &c), ERROR_ACCESS_DENIED);
  HKEY created;
  // A key neither hive has is created under the machine's classes, as the check under the flag
  // shows, so creating it is refused without the flag.
  EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u".newext", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr),
            ERROR_ACCESS_DENIED);
  {
    AdminGuard admin(true);
    DWORD disp = 0;
    created = create(HKEY_CLASSES_ROOT, u".newext\\shell", KEY_ALL_ACCESS, &disp);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    RegCloseKey(created);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.newext\\shell", 0, KEY_READ, &check), ERROR_SUCCESS);
    RegCloseKey(check);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".mach", 0, KEY_ALL_ACCESS, &c), ERROR_SUCCESS);
    EXPECT_EQ(set_sz(c, nullptr, u"machine class"), ERROR_SUCCESS);
    RegCloseKey(c);
    // Deleting through the merged view takes the user's key first.
    EXPECT_EQ(SHDeleteKeyW(HKEY_CLASSES_ROOT, u".jxt"), ERROR_SUCCESS);
  }
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".jxt", 0, KEY_READ, &c), ERROR_SUCCESS);
  EXPECT_EQ(query_sz(c, nullptr), u"Machine");
  RegCloseKey(c);
  RegCloseKey(u);
}

TEST_F(Registry, UsersHoldsTheUserHiveUnderItsSid) {
  std::u16string sid = detail::current_user_sid();
  // The SID has the "S-1-5-21-" form, and its last part is the process's uid.
  EXPECT_EQ(sid.rfind(u"S-1-5-21-", 0), 0u);
  EXPECT_EQ(Utf16ToUtf8(sid.substr(sid.rfind(u'-') + 1)), std::to_string(getuid()));
  HKEY k = create(HKEY_CURRENT_USER, u"Software\\JxTest");
  ASSERT_EQ(set_sz(k, u"v", u"via HKCU"), ERROR_SUCCESS);
  HKEY viaUsers;
  // The same hive is reachable through HKEY_USERS under the SID, so a value written through
  // HKEY_CURRENT_USER reads back there.
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (sid + u"\\Software\\JxTest").c_str(), 0, KEY_READ, &viaUsers), ERROR_SUCCESS);
  EXPECT_EQ(query_sz(viaUsers, u"v"), u"via HKCU");
  auto keys = enum_keys(HKEY_USERS);
  // HKEY_USERS holds exactly .DEFAULT and the current user's SID, in that order.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], u".DEFAULT");
  EXPECT_EQ(keys[1], sid);
  HKEY def;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u".default", 0, KEY_READ, &def), ERROR_SUCCESS);
  EXPECT_TRUE(enum_keys(def).empty());
  RegCloseKey(def);
  RegCloseKey(viaUsers);
  RegCloseKey(k);
}

// Opens the shared key in a separate process and either sets `v` to the argument or deletes the
// key. Exit codes 1 to 3 tell which step failed.
JX_CHILD(registry_child_change) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\JxTest\\Shared", 0, KEY_ALL_ACCESS, &k)) return 1;
  if (args.at(0) == "delete") {
    RegCloseKey(k);
    return RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\JxTest\\Shared") ? 3 : 0;
  }
  LONG e = set_sz(k, u"v", Utf8ToUtf16(args.at(0)));
  RegCloseKey(k);
  return e ? 2 : 0;
}

TEST_F(Registry, ChangesOfAChildAreSeenAtOnce) {
  HKEY k = create(HKEY_CURRENT_USER, u"Software\\JxTest\\Shared");
  ASSERT_EQ(set_sz(k, u"v", u"parent"), ERROR_SUCCESS);
  for (const char* v : {"one", "two", "three"}) {
    SCOPED_TRACE(v);
    ASSERT_EQ(jxtest::RunChild("registry_child_change", {v}), 0);
    // The parent's handle, opened before the child ran, must show each new value right away.
    EXPECT_EQ(query_sz(k, u"v"), Utf8ToUtf16(v));
  }
  ASSERT_EQ(jxtest::RunChild("registry_child_change", {"delete"}), 0);
  DWORD n = 0;
  // The key deleted by the other process is also gone through this process's open handle.
  EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, &n), ERROR_KEY_DELETED);
  RegCloseKey(k);
}

TEST_F(Registry, DamagedHiveIsReportedAndLeftAlone) {
  std::string path = detail::layer_config_dir() + "/registry/user.reg";
  struct Row {
    const char* label;
    std::string text;
  } rows[] = {
      {"not a hive", "hello\n"},
      {"unterminated string", "JXREG 1\nnext 5\nkey 1\nkey 2 \"Software\nval\n"},
      {"child before parent", "JXREG 1\nnext 5\nkey 1\nkey 2 \"a\" \"b\"\n"},
      {"duplicate key", "JXREG 1\nnext 5\nkey 1\nkey 2 \"a\"\nkey 3 \"A\"\n"},
      {"bad hex", "JXREG 1\nnext 5\nkey 1\nval \"x\" REG_BINARY hex 0g\n"},
      {"id beyond next", "JXREG 1\nnext 2\nkey 1\nkey 7 \"a\"\n"},
      {"empty", ""},
  };
  // Creates the registry folder so each hive text can be written, even if no registry call has
  // made the folder yet.
  ASSERT_TRUE(detail::make_dirs(detail::layer_config_dir() + "/registry"));
  for (auto& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_TRUE(jxtest::WriteFile(path, r.text));
    HKEY k = reinterpret_cast<HKEY>(0x1234);
    // Each damaged text makes opening fail with ERROR_REGISTRY_CORRUPT, and the output handle,
    // seeded with 0x1234, is set to null.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &k), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(k, nullptr);
    // Writes are refused too.
    EXPECT_EQ(set_sz(HKEY_CURRENT_USER, u"v", u"x"), ERROR_REGISTRY_CORRUPT);
    // The damaged file must be left untouched, byte for byte.
    EXPECT_EQ(jxtest::ReadFile(path), r.text);
  }
  // Repaired by hand: read again at once.
  ASSERT_TRUE(jxtest::WriteFile(path, "JXREG 1\nnext 3\nkey 1\nkey 2 \"Software\"\nval \"v\" REG_DWORD dword 0x00000007\n"));
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD v = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);
  RegCloseKey(k);
}

}  // namespace

namespace {

// Each writer stores 25 values named after its argument, for example a-0 to a-24, in one shared
// key.
JX_CHILD(registry_writer) {
  HKEY k;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\JxTest\\Race", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr))
    return 1;
  for (int i = 0; i < 25; ++i) {
    std::u16string name = Utf8ToUtf16(args.at(0) + "-" + std::to_string(i));
    if (set_sz(k, name.c_str(), u"x")) return 2;
  }
  RegCloseKey(k);
  return 0;
}

// Four writers of 25 distinct names each must leave 100 values. Fewer would mean that one
// process's save dropped another's values.
TEST_F(Registry, ConcurrentWritersLoseNothing) {
  std::vector<pid_t> pids;
  for (const char* w : {"a", "b", "c", "d"}) pids.push_back(jxtest::SpawnChild("registry_writer", {w}));
  for (pid_t p : pids) EXPECT_EQ(jxtest::WaitChild(p), 0);
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\JxTest\\Race", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD values = 0;
  EXPECT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 100u);
  RegCloseKey(k);
}

}  // namespace
