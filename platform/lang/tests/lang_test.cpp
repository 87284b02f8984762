/*
 * Loads Lang.dll from the distribution directory, writes language files into a temporary directory
 * and checks through IQVLanguage that later files override keys case-insensitively while keeping
 * earlier ones. It also checks that missing keys leave the caller's default in place and that
 * malformed files load without crashing.
 */
#include <jxtest.h>
#include <qvlanguage.h>
#include <win/module.h>
#include <win/string.h>

#include <gtest/gtest.h>

using namespace NQVModule;

namespace {

// Prefixes "Z:" and turns every '/' into '\\', so "/tmp/a.xml" becomes "Z:\tmp\a.xml".
std::u16string WinPath(const std::string& native) {
  std::u16string p = u"Z:" + Utf8ToUtf16(native);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

IQVLanguage* Language() {
  HMODULE h = LoadLibraryW(WinPath(jxtest::DistDir() + "/Lang.dll").c_str());
  if (!h) return nullptr;
  auto entry = reinterpret_cast<PFN_LanguageQueryInterface>(GetProcAddress(h, "QueryInterface"));
  IQVLanguage* lang = nullptr;
  if (entry) entry(&IID_IQVLanguage, reinterpret_cast<void**>(&lang));
  return lang;
}

// Starts from a BSTR holding the English default; GetString replaces it only when the key exists,
// so the result is the translation or the default.
std::u16string Get(IQVLanguage* lang, const char16_t* section, const char16_t* key, const char16_t* english) {
  BSTR text = SysAllocString(english);
  lang->GetString(section, key, &text);
  std::u16string out(text, SysStringLen(text));
  SysFreeString(text);
  return out;
}

TEST(Language, LaterFilesAddWithoutDroppingEarlierOnes) {
  IQVLanguage* lang = Language();
  ASSERT_NE(lang, nullptr);
  std::string dir = jxtest::MakeTempDir("lang");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/qvquz936.xml",
                                "<lang><section name=\"//Strings\"><s key=\"UnmntAll\">A&#x4E2D;</s>"
                                "<s key=\"Keep\">kept</s></section></lang>"));
  // UTF-16LE with BOM, overriding one key of the first file and adding a section.
  std::u16string second = u"\uFEFF<lang><section name='//strings'><s key='unmntall'>B</s></section>"
                          u"<section name=\"//Calvoro\"><s key=\"K\">&lt;c&gt;</s></section></lang>";
  // Writes the char16_t units out as raw bytes, so the file carries the BOM and text in the host's
  // byte order.
  std::string bytes(reinterpret_cast<const char*>(second.data()), second.size() * 2);
  ASSERT_TRUE(jxtest::WriteFile(dir + "/Err936.xml", bytes));

  EXPECT_EQ(lang->LoadLanguageFile(WinPath(dir + "/qvquz936.xml").c_str()), S_OK);
  EXPECT_EQ(Get(lang, u"//Strings", u"UnmntAll", u"Unmount all"), u"A中");
  EXPECT_EQ(lang->LoadLanguageFile(WinPath(dir + "/Err936.xml").c_str()), S_OK);
  EXPECT_EQ(Get(lang, u"//Strings", u"UnmntAll", u"Unmount all"), u"B");
  EXPECT_EQ(Get(lang, u"//Strings", u"Keep", u"x"), u"kept");
  EXPECT_EQ(Get(lang, u"//Calvoro", u"K", u"x"), u"<c>");
  // Unknown keys and sections keep the caller's default.
  EXPECT_EQ(Get(lang, u"//Strings", u"Missing", u"English"), u"English");
  EXPECT_EQ(Get(lang, u"//Nowhere", u"Keep", u"English"), u"English");
  // A missing file changes nothing.
  EXPECT_NE(lang->LoadLanguageFile(WinPath(dir + "/none.xml").c_str()), S_OK);
  EXPECT_EQ(Get(lang, u"//Strings", u"Keep", u"x"), u"kept");
  // Release does not destroy the shared instance, so later tests see the same object with these
  // sections still loaded.
  lang->Release();
}

TEST(Language, DamagedFilesNeverCrash) {
  IQVLanguage* lang = Language();
  ASSERT_NE(lang, nullptr);
  std::string dir = jxtest::MakeTempDir("lang");
  const char* docs[] = {"", "<", "<lang><section name=\"", "<section name=\"//S\"><s key=\"a\">unterminated",
                        "<section name=\"//S\"><s key=\"a\">&#xFFFFFFFF;&#;&bogus;</s>", "\xFF\xFE<\x00"};
  int i = 0;
  for (const char* doc : docs) {
    std::string file = dir + "/f" + std::to_string(i++) + ".xml";
    ASSERT_TRUE(jxtest::WriteFile(file, doc));
    lang->LoadLanguageFile(WinPath(file).c_str());
  }
  // The fourth document lacks "</s>", so only the fifth sets //S a; its references stay literal
  // because the first exceeds 0x10FFFF, the second has no digits and the third is unknown.
  EXPECT_EQ(Get(lang, u"//S", u"a", u"d"), u"&#xFFFFFFFF;&#;&bogus;");
  lang->Release();
}

}  // namespace
