#include <jxtest.h>
#include <kit/langmgr.h>
#include <win/module.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace kit;

namespace {

std::u16string WinPath(const std::string& native) {
  std::u16string p = u"Z:" + Utf8ToUtf16(native);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

std::string LangFile(const char* section, const char* key, const char* text) {
  return std::string("<lang><section name=\"") + section + "\"><s key=\"" + key + "\">" + text +
         "</s></section></lang>";
}

// An install folder with Frame\ (and Lang.dll unless withLang is false).
std::string MakeInstall(bool withLang) {
  std::string dir = jxtest::MakeTempDir("install");
  std::filesystem::create_directories(dir + "/Frame");
  std::filesystem::create_directories(dir + "/lang");
  if (withLang) std::filesystem::copy_file(jxtest::DistDir() + "/Lang.dll", dir + "/Lang.dll");
  return dir;
}

// Lang.dll keeps one table of texts for the process; unloading it with the client would leave
// that table without an owner (a leak to the sanitizer), so the tests keep it loaded.
void Pin(const CLangMgr& lang) {
  if (lang.LanguageModule()) LoadLibraryW((lang.Folder() + u"Lang.dll").c_str());
}

std::u16string Lookup(CLangMgr& lang, const char16_t* key, const char16_t* english, int* result = nullptr) {
  BSTR text = SysAllocString(english);
  int r = lang.GetString(key, &text);
  if (result) *result = r;
  std::u16string out(text, SysStringLen(text));
  SysFreeString(text);
  return out;
}

TEST(LangMgr, WithoutLangDllEveryTextKeepsItsDefault) {
  std::string dir = MakeInstall(false);
  CLangMgr lang(LangBinder::Browser);
  EXPECT_EQ(lang.InitFrom(WinPath(dir + "/Frame/Browser.dll").c_str()), 0);
  EXPECT_EQ(lang.Language(), nullptr);
  EXPECT_EQ(lang.LanguageModule(), nullptr);
  int result = -1;
  EXPECT_EQ(Lookup(lang, u"Browserdllname", u"Browser", &result), u"Browser");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(lang.Text(u"Browserdllname", u"Browser"), u"Browser");
  HMENU menu = CreatePopupMenu();
  EXPECT_EQ(lang.TranslateMenu(menu, u"//CmdMenu"), 0);
  DestroyMenu(menu);
  EXPECT_EQ(lang.LoadLanguageFile(u"Z:\\nowhere.xml"), 0);
}

TEST(LangMgr, BrowserLooksInTheParentOfItsFolderAndLoadsTheCodePageFile) {
  std::string dir = MakeInstall(true);
  ASSERT_TRUE(jxtest::WriteFile(dir + "/lang/qvquz1252.xml", LangFile("//Browser", "Known", "Bekannt")));
  CLangMgr lang(LangBinder::Browser);
  EXPECT_EQ(lang.InitFrom(WinPath(dir + "/Frame/Browser.dll").c_str()), 1);
  Pin(lang);
  EXPECT_NE(lang.Language(), nullptr);
  EXPECT_EQ(lang.Section(), u"//Browser");
  EXPECT_EQ(lang.Folder(), WinPath(dir + "/"));
  int result = 0;
  EXPECT_EQ(Lookup(lang, u"Known", u"Known", &result), u"Bekannt");
  EXPECT_EQ(result, 1);
  // A key the file does not have comes back unchanged.
  EXPECT_EQ(Lookup(lang, u"NoSuchKey", u"English default"), u"English default");
  EXPECT_EQ(lang.Text(u"NoSuchKey", u"Other"), u"Other");
  // A second Init binds nothing more.
  EXPECT_EQ(lang.InitFrom(WinPath(dir + "/Frame/Browser.dll").c_str()), 0);
  lang.Release();
  EXPECT_EQ(lang.Language(), nullptr);
  EXPECT_NE(lang.LanguageModule(), nullptr);
  EXPECT_EQ(Lookup(lang, u"Known", u"Known"), u"Known");
}

TEST(LangMgr, BinderTable) {
  struct Row {
    LangBinder binder;
    LangFolder folder;
    const char16_t* section;
    bool text;
  } rows[] = {
      {LangBinder::JextorDriver, LangFolder::ProgramFolder, u"//Strings", false},
      {LangBinder::JXModule, LangFolder::ProgramFolder, u"//Calvoro", false},
      {LangBinder::Browser, LangFolder::OwnParentFolder, u"//Browser", true},
      {LangBinder::Calvoro, LangFolder::ProgramFolder, u"//Calvoro", false},
      {LangBinder::JXCreater, LangFolder::OwnFolder, u"//QuzMake", true},
      {LangBinder::JXKrnlUI, LangFolder::OwnFolder, u"//QuzCoreUI", true},
      {LangBinder::Sennet, LangFolder::OwnParentFolder, u"//Sennet", true},
      {LangBinder::Olvenna, LangFolder::OwnParentFolder, u"//MNTExtStr", false},
  };
  for (const Row& row : rows) {
    const LangBinderRow& got = LangBinderInfo(row.binder);
    SCOPED_TRACE(Utf16ToUtf8(row.section));
    EXPECT_EQ(got.binder, row.binder);
    EXPECT_EQ(got.folder, row.folder);
    EXPECT_EQ(std::u16string(got.section), row.section);
    EXPECT_EQ(got.loadsTextFile, row.text);
  }
}

// A binder of its own folder (JXKrnlUI, JXCreater) finds Lang.dll beside itself; one that loads
// no text file (Olvenna) leaves the module's texts as they are.
TEST(LangMgr, OwnFolderAndNoTextFileBinders) {
  std::string dir = MakeInstall(true);
  ASSERT_TRUE(jxtest::WriteFile(dir + "/lang/qvquz1252.xml", LangFile("//QuzCoreUI", "K", "ui")));
  CLangMgr ui(LangBinder::JXKrnlUI);
  EXPECT_EQ(ui.InitFrom(WinPath(dir + "/JXKrnlUI.dll").c_str()), 1);
  Pin(ui);
  EXPECT_EQ(ui.Text(u"K", u"k"), u"ui");
  EXPECT_EQ(ui.Section(), u"//QuzCoreUI");

  CLangMgr olvenna(LangBinder::Olvenna);
  EXPECT_EQ(olvenna.InitFrom(WinPath(dir + "/ShellExt/Olvenna.dll").c_str()), 1);
  EXPECT_EQ(olvenna.Section(), u"//MNTExtStr");
  EXPECT_EQ(olvenna.Folder(), WinPath(dir + "/"));
}

TEST(LangMgr, PathWithoutFolderFails) {
  CLangMgr lang(LangBinder::Browser);
  EXPECT_EQ(lang.InitFrom(u"Browser.dll"), 0);
  CLangMgr top(LangBinder::Browser);
  EXPECT_EQ(top.InitFrom(u"Frame\\Browser.dll"), 0);
  EXPECT_EQ(top.LanguageModule(), nullptr);
}

// The code page is read once per process, so this runs in a child with JEXTOR_ACP set.
JX_CHILD(lang_acp) {
  CLangMgr lang(LangBinder::Browser);
  if (lang.InitFrom(WinPath(args.at(0) + "/Frame/Browser.dll").c_str()) != 1) return 2;
  Pin(lang);
  return lang.Text(u"Which", u"none") == u"936" ? 0 : 3;
}

TEST(LangMgr, AnsiCodePage936LoadsItsOwnFile) {
  std::string dir = MakeInstall(true);
  ASSERT_TRUE(jxtest::WriteFile(dir + "/lang/qvquz1252.xml", LangFile("//Browser", "Which", "1252")));
  ASSERT_TRUE(jxtest::WriteFile(dir + "/lang/qvquz936.xml", LangFile("//Browser", "Which", "936")));
  setenv("JEXTOR_ACP", "936", 1);
  int code = jxtest::RunChild("lang_acp", {dir});
  unsetenv("JEXTOR_ACP");
  EXPECT_EQ(code, 0);
}

// Init without a path takes the file of the module given (here the test program itself).
TEST(LangMgr, InitTakesTheModulesOwnPath) {
  CLangMgr lang(LangBinder::JXKrnlUI, GetModuleHandleW(nullptr));
  // The test program's folder has no Lang.dll beside it unless it is the install tree.
  lang.Init();
  EXPECT_FALSE(lang.Folder().empty());
  EXPECT_EQ(lang.Folder().back(), u'\\');
}

}  // namespace
