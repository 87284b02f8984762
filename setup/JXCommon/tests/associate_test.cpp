// File associations below HKEY_CLASSES_ROOT and their mirror in the desktop's MIME defaults,
// checked with gio and desktop-file-validate.
#include "jxtest.h"
#include "setuptest.h"

#include <fileassociate.h>
#include <jxcommon.h>
#include <qvcommon.h>
#include <win/error.h>
#include <win/notify.h>
#include <win/registry.h>
#include <win/security.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

using namespace win;
using namespace NQVCommon;
namespace fs = std::filesystem;

namespace {

using setuptest::WinPath;

// Creates the key below HKEY_CLASSES_ROOT, with any missing parents, and writes its default value;
// the byte count includes the terminating null at two bytes per UTF-16 unit, so "WinRAR" writes 14
// bytes. It returns false when either call fails, and the key is closed in both cases.
bool set_default(const std::u16string& key, const std::u16string& value) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr)) return false;
  bool ok = RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           DWORD((value.size() + 1) * 2)) == ERROR_SUCCESS;
  RegCloseKey(h);
  return ok;
}

// The default value, "<none>" without one, "<no key>" without the key.
std::string get_default(const std::u16string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h)) return "<no key>";
  WCHAR buf[1024] = {};
  // Two bytes are kept back from the 1024-character buffer, so the last character stays zero and
  // even a stored value without a terminator ends in a null.
  DWORD size = sizeof(buf) - 2, type = 0;
  LSTATUS s = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(h);
  return s ? "<none>" : Utf16ToUtf8(buf);
}

// Opens for reading only, so this checks that the key exists, not that it can be written.
bool key_exists(const std::u16string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h)) return false;
  RegCloseKey(h);
  return true;
}

// The backup key the tests expect once the program is JextorDriver.exe. Each backed-up extension
// is a subkey here, and its default value holds the class the extension had before.
constexpr const char16_t* kBackup = u"JextorDriver_JextorAssociate.Origin";

// Makes the object, points it at the program through its second part and drops that part's
// reference again. The destructor releases the one reference the object was created with.
struct Assoc {
  IQVFileAssociate* a = nullptr;
  explicit Assoc(const std::u16string& program) {
    // The cast rests on the object answering as itself for both IUnknown and IQVFileAssociate.
    a = static_cast<IQVFileAssociate*>(jxcommon::NewFileAssociate());
    IQVFileAssociate2* second = nullptr;
    EXPECT_EQ(a->QueryInterface(IID_IQVFileAssociate2, reinterpret_cast<void**>(&second)), S_OK);
    // The path is set before any Associate call: the class's icon and open command are built from
    // it, and the backup key's name follows it.
    EXPECT_EQ(second->SetAppPath(program.c_str()), S_OK);
    second->Release();
  }
  ~Assoc() { a->Release(); }
};

class AssociateTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::set_admin_flag(true); }
  // Each test starts as a user without desktop files of their own: the sandbox is shared.
  void TearDown() override {
    // Everything the mirror test leaves in the shared sandbox is removed; the error_code overload
    // keeps paths that are already gone from throwing.
    detail::set_admin_flag(false);
    std::error_code ec;
    for (const char* made : {"/config/mimeapps.list", "/config/dotfiles", "/data/applications"})
      fs::remove_all(jxtest::SandboxDir() + made, ec);
  }
};

TEST_F(AssociateTest, EdgeCasesAndMends) {
  const std::u16string program = u"C:\\Program Files\\App\\JextorDriver.exe";
  const std::string command = "\"C:\\Program Files\\App\\JextorDriver.exe\" \"%1\"";
  // One case of the table: before seeds the registry, act drives the object and check verifies
  // both the registry and the object's answers.
  struct Row {
    const char* label;
    std::function<void()> before;
    std::function<void(IQVFileAssociate*)> act;
    std::function<void(IQVFileAssociate*)> check;
  } rows[] = {
      {"a class of another program is backed up and comes back",
       [] { set_default(u".zip", u"CompressedFolder"); },
       [](IQVFileAssociate* a) { EXPECT_EQ(a->Associate(u".zip"), 1); },
       [&](IQVFileAssociate* a) {
         // The class is "JextorDriver" plus the extension, and the extension's old class goes to
         // the backup key. The icon is the program at index 0, and the command is the quoted
         // program followed by "%1".
         EXPECT_EQ(get_default(u".zip"), "JextorDriver.zip");
         EXPECT_EQ(get_default(std::u16string(kBackup) + u"\\.zip"), "CompressedFolder");
         EXPECT_EQ(get_default(u"JextorDriver.zip"), "Jextor Driver archiver");
         EXPECT_EQ(get_default(u"JextorDriver.zip\\DefaultIcon"), "C:\\Program Files\\App\\JextorDriver.exe,0");
         EXPECT_EQ(get_default(u"JextorDriver.zip\\shell\\open\\command"), command);
         // The upper-case ".ZIP" also counts as associated, so the extension is matched without
         // regard to case.
         EXPECT_EQ(a->IsAssociated(u".ZIP"), 1);
         // Restore answers 1 when it puts back a class from the backup and 0 when the backup holds
         // the marker, as the .wim, .iso and .7z rows show.
         EXPECT_EQ(a->Restore(u".zip"), 1);
         EXPECT_EQ(get_default(u".zip"), "CompressedFolder");
         EXPECT_EQ(a->IsAssociated(u".zip"), 0);
       }},
      {"an extension without a key gets the marker and goes again",
       [] {},
       [](IQVFileAssociate* a) { EXPECT_EQ(a->Associate(u".wim"), 1); },
       [](IQVFileAssociate* a) {
         // An extension that had no key is backed up as the marker "NoAssociate.Jextor", and
         // restoring the marker deletes the extension's key again.
         EXPECT_EQ(get_default(std::u16string(kBackup) + u"\\.wim"), "NoAssociate.Jextor");
         EXPECT_EQ(get_default(u".wim"), "JextorDriver.wim");
         EXPECT_EQ(get_default(u"JextorDriver.wim"), "<none>");  // no description for .wim
         EXPECT_EQ(a->Restore(u".wim"), 0);
         EXPECT_FALSE(key_exists(u".wim"));
       }},
      {"associating twice keeps the first backup",
       [] { set_default(u".rar", u"WinRAR"); },
       [](IQVFileAssociate* a) {
         EXPECT_EQ(a->Associate(u".rar"), 1);
         set_default(u".rar", u"Other.rar");  // another program took it meanwhile
         // The second call must keep "WinRAR" as the backup rather than overwrite it with
         // "Other.rar", so restore returns to the state before the first association.
         EXPECT_EQ(a->Associate(u".rar"), 1);
       },
       [](IQVFileAssociate* a) {
         EXPECT_EQ(a->Restore(u".rar"), 1);
         EXPECT_EQ(get_default(u".rar"), "WinRAR");
       }},
      {"our class opening with explorer is not associated and is taken again",
       [] {
         set_default(u".iso", u"JextorDriver.iso");
         // The class carries our name but opens with Explorer, so IsAssociated answers 0.
         // Associate rewrites the command, and the backup gets the marker rather than our own
         // class name.
         set_default(u"JextorDriver.iso\\shell\\open\\command", u"C:\\Windows\\Explorer.exe /idlist,%1");
       },
       [](IQVFileAssociate* a) {
         EXPECT_EQ(a->IsAssociated(u".iso"), 0);
         EXPECT_EQ(a->Associate(u".iso"), 1);
       },
       [&](IQVFileAssociate* a) {
         EXPECT_EQ(get_default(u"JextorDriver.iso\\shell\\open\\command"), command);
         EXPECT_EQ(a->IsAssociated(u".iso"), 1);
         EXPECT_EQ(a->Restore(u".iso"), 0);  // the class was ours: the marker
       }},
      {"mend: another program's class that starts with our name is backed up, not marked",
       [] { set_default(u".zip", u"JextorDriverPro.zip"); },
       [](IQVFileAssociate* a) {
         // "JextorDriverPro.zip" begins with "JextorDriver" but is another program's class, so a
         // name prefix alone does not make a class ours.
         EXPECT_EQ(a->IsAssociated(u".zip"), 0);
         EXPECT_EQ(a->Associate(u".zip"), 1);
       },
       [](IQVFileAssociate* a) {
         EXPECT_EQ(a->Restore(u".zip"), 1);
         EXPECT_EQ(get_default(u".zip"), "JextorDriverPro.zip");
       }},
      {"mend: the marker's restore removes our class from a key others added to",
       [] {},
       [](IQVFileAssociate* a) {
         EXPECT_EQ(a->Associate(u".7z"), 1);
         // Another program adds a subkey after the association. Restoring the marker then clears
         // only the default value and keeps the key, because it still holds ShellNew.
         ASSERT_TRUE(set_default(u".7z\\ShellNew", u""));
       },
       [](IQVFileAssociate* a) {
         EXPECT_EQ(a->Restore(u".7z"), 0);
         EXPECT_EQ(get_default(u".7z"), "<none>");
         EXPECT_TRUE(key_exists(u".7z\\ShellNew"));
         EXPECT_EQ(a->IsAssociated(u".7z"), 0);
       }},
      {"the old DDE and CLSID keys of the class go",
       [] {
         // A stale DDE command and CLSID below the class are removed when the class is written
         // again; the description for .qvt is "Jextor Driver image file".
         set_default(u"JextorDriver.qvt\\shellex\\open\\ddeexec", u"[open]");
         set_default(u"JextorDriver.qvt\\CLSID", u"{00000000-0000-0000-0000-000000000001}");
       },
       [](IQVFileAssociate* a) { EXPECT_EQ(a->Associate(u".qvt"), 1); },
       [](IQVFileAssociate*) {
         EXPECT_FALSE(key_exists(u"JextorDriver.qvt\\shellex\\open\\ddeexec"));
         EXPECT_FALSE(key_exists(u"JextorDriver.qvt\\CLSID"));
         EXPECT_EQ(get_default(u"JextorDriver.qvt"), "Jextor Driver image file");
       }},
  };
  // Before each row, every key any row touches is deleted, the backup key included, so no row sees
  // another's state. SHDeleteKeyW removes whole subtrees, and its result is ignored, so a key that
  // is not there does no harm.
  for (Row& r : rows) {
    SCOPED_TRACE(r.label);
    for (auto* k : {u".zip", u".wim", u".rar", u".iso", u".7z", u"JextorDriver.zip", u"JextorDriver.wim",
                    u"JextorDriver.rar", u"JextorDriver.iso", u"JextorDriver.7z", u"JextorDriver.qvt", kBackup})
      SHDeleteKeyW(HKEY_CLASSES_ROOT, k);
    r.before();
    // A new object per row, made after the seeding, which recreates the backup key just deleted.
    Assoc assoc(program);
    r.act(assoc.a);
    r.check(assoc.a);
  }
}

TEST_F(AssociateTest, RetargetingDropsTheOldEmptyBackupKey) {
  auto* a = static_cast<IQVFileAssociate*>(jxcommon::NewFileAssociate());
  // A new object backs up under the running program's name.
  EXPECT_TRUE(key_exists(u"jxcommon_tests_JextorAssociate.Origin"));
  IQVFileAssociate2* second = nullptr;
  ASSERT_EQ(a->QueryInterface(IID_IQVFileAssociate2, reinterpret_cast<void**>(&second)), S_OK);
  // The backup key is named from the program's file name without its extension: "JextorDriver.exe"
  // gives kBackup, and the test binary gives the "jxcommon_tests" name.
  EXPECT_EQ(second->SetAppPath(u"C:\\App\\JextorDriver.exe"), S_OK);
  EXPECT_FALSE(key_exists(u"jxcommon_tests_JextorAssociate.Origin"));
  EXPECT_TRUE(key_exists(kBackup));
  second->Release();
  a->Release();
}

// A program path that does not fit MAX_PATH is refused with its own name, never cut into another
// program's path: nothing is associated, and the error output names the whole path.
TEST_F(AssociateTest, LongProgramPathIsRefusedByName) {
  // Two folder names of 200 and 60 characters put the path past 259 characters before the sandbox
  // prefix and the file name are even added.
  std::string folder = jxtest::SandboxDir() + "/" + std::string(200, 'd') + "/" + std::string(60, 'e');
  fs::create_directories(folder);
  std::u16string program = WinPath(folder + "/JextorDriver.exe");
  auto* a = static_cast<IQVFileAssociate*>(jxcommon::NewFileAssociate());
  IQVFileAssociate2* second = nullptr;
  ASSERT_EQ(a->QueryInterface(IID_IQVFileAssociate2, reinterpret_cast<void**>(&second)), S_OK);
  // Stderr is captured before SetAppPath, so the refusal message it writes is caught.
  testing::internal::CaptureStderr();
  EXPECT_EQ(second->SetAppPath(program.c_str()), E_FAIL);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  // After the refusal the object associates nothing and reports nothing as associated.
  EXPECT_EQ(a->Associate(u".zip"), 0);
  EXPECT_EQ(a->IsAssociated(u".zip"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  // The message names the whole native path, not a shortened one.
  EXPECT_NE(err.find("too long (more than 259 characters): " + folder + "/JextorDriver.exe"), std::string::npos) << err;
  EXPECT_EQ(get_default(u".zip"), "<no key>");
  EXPECT_FALSE(key_exists(u"JextorDriver.zip"));
  second->Release();
  a->Release();
}

// ---- The desktop mirror --------------------------------------------------------------------------
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!fs::exists(root, ec)) return files;
  for (auto& e : fs::recursive_directory_iterator(root, ec)) {
    std::string rel = e.path().string().substr(root.size());
    if (rel.rfind("/jextor", 0) == 0) continue;  // the layer's own data (drive C:)
    files[rel] = e.is_symlink() ? "link:" + fs::read_symlink(e.path()).string()
                 : e.is_directory() ? "dir"
                                    : jxtest::ReadFile(e.path().string());
  }
  return files;
}

// Returns the "Default application" line of gio's answer, up to the next newline or to the end.
// When that line is missing it returns the whole output, so a failed check shows what gio said.
std::string default_app(const std::string& type) {
  std::string out = jxtest::CommandOutput("gio mime " + type + " 2>&1");
  size_t at = out.find("Default application");
  return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
}

TEST_F(AssociateTest, MirrorFollowsTheRegistryAndGivesTheDesktopBack) {
  std::string config = jxtest::SandboxDir() + "/config";
  std::string data = jxtest::SandboxDir() + "/data";
  // The user's own default, in a mimeapps.list that is a link into a dotfiles folder.
  fs::create_directories(config + "/dotfiles");
  // The exact text the user's file must have again after the give-back.
  const std::string user = "[Added Associations]\ntext/plain=org.example.Editor.desktop;\n\n"
                           "[Default Applications]\napplication/zip=org.example.Archiver.desktop\n"
                           "text/plain=org.example.Editor.desktop\n";
  ASSERT_TRUE(jxtest::WriteFile(config + "/dotfiles/mimeapps.list", user));
  // The link is relative, so mimeapps.list resolves into dotfiles; the test checks that edits go
  // through the link and leave the link in place.
  fs::create_symlink("dotfiles/mimeapps.list", config + "/mimeapps.list");
  fs::create_directories(data + "/applications");
  for (const char* app : {"Archiver", "Editor"})
    ASSERT_TRUE(jxtest::WriteFile(data + "/applications/org.example." + std::string(app) + ".desktop",
                                  "[Desktop Entry]\nType=Application\nName=" + std::string(app) +
                                      "\nExec=true %f\nMimeType=application/zip;text/plain;\n"));
  // Taken after the user's two entries are written, so the give-back has to leave exactly these
  // files.
  auto dataBefore = snapshot(data);

  // The installed program, in a folder with a blank in its name.
  std::string folder = jxtest::MakeTempDir("inst") + "/Jextor Driver";
  fs::create_directories(folder);
  ASSERT_TRUE(jxtest::WriteFile(folder + "/JextorDriver", "#!/bin/sh\nexit 0\n"));
  // The mirror needs a runnable program file, so this is a shell script made executable.
  chmod((folder + "/JextorDriver").c_str(), 0755);
  jxcommon::AssociateFolder(WinPath(folder), true);
  {
    // The registry names JextorDriver.exe, while the mirror's link points at the file
    // JextorDriver, as checked below. The scope releases the object before the notification.
    Assoc more(WinPath(folder + "/JextorDriver.exe"));
    EXPECT_EQ(more.a->Associate(u".quz"), 1);
    EXPECT_EQ(more.a->Associate(u".vhd"), 1);  // held in the registry, never mirrored
  }
  // Every mirror check below comes after this association-changed notification.
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);

  std::string desktop = data + "/applications/jextor-JextorDriver.desktop";
  ASSERT_TRUE(fs::exists(desktop));
  int status = 0;
  std::string report = jxtest::CommandOutput("desktop-file-validate '" + desktop + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << report;
  std::string entry = jxtest::ReadFile(desktop);
  // A blank in the folder: the entry starts the program through a link of plain characters, which
  // Debian's xdg-open without a desktop can run (it cannot run a quoted path).
  const std::string link = data + "/jextor/bin/JextorDriver";
  EXPECT_NE(entry.find("Exec=" + link + " %f\n"), std::string::npos) << entry;
  EXPECT_EQ(fs::read_symlink(link).string(), folder + "/JextorDriver");
  EXPECT_NE(entry.find("NoDisplay=true\n"), std::string::npos);
  // .vhd was associated in the registry, yet the word never appears in the desktop entry.
  EXPECT_EQ(entry.find("vhd"), std::string::npos);
  for (const char* type : {"application/zip", "application/vnd.rar", "application/x-7z-compressed",
                           "application/x-cd-image", "application/x-jextor-quz"}) {
    SCOPED_TRACE(type);
    EXPECT_NE(default_app(type).find("jextor-JextorDriver.desktop"), std::string::npos) << default_app(type);
  }
  // A type the mirror does not take keeps the user's default.
  EXPECT_NE(default_app("text/plain").find("org.example.Editor.desktop"), std::string::npos);
  // Our own type is known to the desktop by its name.
  std::string sample = jxtest::MakeTempDir("f") + "/a.quz";
  ASSERT_TRUE(jxtest::WriteFile(sample, "QUZ?"));
  EXPECT_NE(jxtest::CommandOutput("gio info -a standard::content-type '" + sample + "'").find("application/x-jextor-quz"),
            std::string::npos);
  // The link is kept, the other lines byte for byte, the replaced default remembered.
  EXPECT_TRUE(fs::is_symlink(config + "/mimeapps.list"));
  // Read through the link's target: the head of the file is unchanged byte for byte, and only the
  // zip default is replaced.
  std::string now = jxtest::ReadFile(config + "/dotfiles/mimeapps.list");
  EXPECT_EQ(now.rfind("[Added Associations]\ntext/plain=org.example.Editor.desktop;\n\n[Default Applications]\n", 0), 0u)
      << now;
  EXPECT_NE(now.find("application/zip=jextor-JextorDriver.desktop\n"), std::string::npos);
  // The replaced default is kept in jextor/mime-defaults so the give-back can restore it.
  EXPECT_NE(jxtest::ReadFile(config + "/jextor/mime-defaults").find("application/zip=org.example.Archiver.desktop\n"),
            std::string::npos);

  // Given back: the user's default returns and the desktop folders are as they were.
  jxcommon::AssociateFolder(WinPath(folder), false);
  EXPECT_TRUE(fs::is_symlink(config + "/mimeapps.list"));
  EXPECT_EQ(jxtest::ReadFile(config + "/dotfiles/mimeapps.list"), user);
  EXPECT_NE(default_app("application/zip").find("org.example.Archiver.desktop"), std::string::npos);
  // symlink_status makes a dangling link count as still there, so the link really has to be gone.
  EXPECT_EQ(snapshot(data), dataBefore);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(config + "/jextor/mime-defaults"));
}

TEST_F(AssociateTest, MirrorSkipsWhatIsNotARunnableProgram) {
  std::string folder = jxtest::MakeTempDir("inst");
  // No program file at the path, then explorer as the opener.
  jxcommon::AssociateFolder(WinPath(folder), true);
  // With no program file in the folder, neither the applications folder nor mimeapps.list is
  // created.
  EXPECT_FALSE(fs::exists(jxtest::SandboxDir() + "/data/applications"));
  EXPECT_FALSE(fs::exists(jxtest::SandboxDir() + "/config/mimeapps.list"));
  ASSERT_TRUE(jxtest::WriteFile(folder + "/explorer", "#!/bin/sh\n"));
  set_default(u".zip", u"Folder.zip");
  // A class that opens with a file named explorer is also left out of the mirror after the
  // notification.
  set_default(u"Folder.zip\\shell\\open\\command", WinPath(folder + "/explorer") + u" %1");
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  EXPECT_FALSE(fs::exists(jxtest::SandboxDir() + "/data/applications"));
}

}  // namespace
