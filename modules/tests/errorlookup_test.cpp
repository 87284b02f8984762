#include "errortable.h"
#include "expected_errors.h"
#include "jxmodule.h"
#include "modtest.h"

#include <gtest/gtest.h>
#include <win/file.h>

#include <filesystem>
#include <fstream>

using namespace NQVModule;

namespace {

ComPtr<IQVModuleErrorLookup> NewLookup() {
  ComPtr<IQVModuleErrorLookup> lookup;
  auto entry = jxtest::LoadModuleEntry();
  if (entry) entry(&CLSID_QVErrorLookup, lookup.put_void());
  return lookup;
}

struct Answer {
  HRESULT hr;
  std::u16string text;
  BOOL warning;
};

Answer Ask(IQVModuleErrorLookup* lookup, HRESULT code) {
  BSTR text = nullptr;
  BOOL warning = 0x5A5A;
  Answer a{lookup->GetErrorText(code, &text, &warning), {}, warning};
  if (text) {
    a.text.assign(text, SysStringLen(text));
    SysFreeString(text);
  }
  return a;
}

TEST(ErrorLookup, EveryRowOfTheTable) {
  auto lookup = NewLookup();
  ASSERT_TRUE(lookup);
  EXPECT_EQ(std::size(kExpectedErrorRows), 68u);
  for (const auto& row : kExpectedErrorRows) {
    SCOPED_TRACE(row.name);
    Answer a = Ask(lookup.get(), static_cast<HRESULT>(row.code));
    EXPECT_EQ(a.hr, S_OK);
    EXPECT_EQ(a.text, row.text);
    EXPECT_EQ(a.warning, row.warning ? TRUE : FALSE);
  }
  // The library's own table agrees in names too (the translation keys).
  for (const auto& row : kExpectedErrorRows) {
    const auto* mine = NERR::FindErrorRow(static_cast<HRESULT>(row.code));
    ASSERT_NE(mine, nullptr) << row.name;
    EXPECT_STREQ(mine->name, row.name);
  }
}

TEST(ErrorLookup, SpecialCodes) {
  auto lookup = NewLookup();
  ASSERT_TRUE(lookup);
  // 0: success, nothing written.
  BSTR text = reinterpret_cast<BSTR>(0x1);
  BOOL warning = 7;
  EXPECT_EQ(lookup->GetErrorText(0, &text, &warning), S_OK);
  EXPECT_EQ(text, reinterpret_cast<BSTR>(0x1));
  EXPECT_EQ(warning, 7);
  // S_FALSE is an error with a text of its own.
  Answer f = Ask(lookup.get(), S_FALSE);
  EXPECT_EQ(f.text, u"Operation failed!");
  EXPECT_EQ(f.warning, FALSE);
  // A system code falls back to the system text, untranslated.
  Answer s = Ask(lookup.get(), E_ACCESSDENIED);
  EXPECT_EQ(s.hr, S_OK);
  EXPECT_EQ(s.text, u"Access is denied.\r\n");
  // A code the system has no text for: the failure of the system call, text untouched.
  text = nullptr;
  HRESULT hr = lookup->GetErrorText(static_cast<HRESULT>(0xE0039999), &text, &warning);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(text, nullptr);
  // Null arguments.
  EXPECT_EQ(lookup->GetErrorText(ERR_QVT_PASSWORD_ERROR, nullptr, &warning), E_INVALIDARG);
  text = nullptr;
  EXPECT_EQ(lookup->GetErrorText(ERR_QVT_PASSWORD_ERROR, &text, nullptr), E_INVALIDARG);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(lookup->SetLanguage(1252), S_OK);
}

// The test binary has Lang.dll beside it; a language file under its lang folder translates.
TEST(ErrorLookup, TranslationReplacesTheEnglishText) {
  std::string exe = jxtest::SelfPath();
  std::string folder = exe.substr(0, exe.rfind('/'));
  ASSERT_TRUE(std::filesystem::exists(folder + "/Lang.dll"));
  std::filesystem::create_directories(folder + "/lang");
  // A language id nobody else uses, so parallel tests never meet this file.
  const int id = 40000 + static_cast<int>(getpid() % 20000);
  std::string file = folder + "/lang/Err" + std::to_string(id) + ".xml";
  ASSERT_TRUE(jxtest::WriteFile(file,
                                "\xEF\xBB\xBF<lang>\n<section name=\"//Calvoro\">\n"
                                "<s key=\"ERR_QVT_PASSWORD_ERROR\">Mot de passe &amp; erreur</s>\n"
                                "<s key=\"err_vdi_file_lower_file_changed\">VDI chang\xC3\xA9</s>\n"
                                "</section>\n</lang>\n"));
  auto lookup = NewLookup();
  ASSERT_TRUE(lookup);
  ASSERT_EQ(lookup->SetLanguage(static_cast<ULONG>(id)), S_OK);
  std::filesystem::remove(file);
  EXPECT_EQ(Ask(lookup.get(), ERR_QVT_PASSWORD_ERROR).text, u"Mot de passe & erreur");
  // Two codes share one English text but are translated under their own names.
  EXPECT_EQ(Ask(lookup.get(), ERR_VDI_FILE_LOWER_FILE_CHANGED).text, u"VDI changé");
  EXPECT_EQ(Ask(lookup.get(), ERR_VMDK_LOWER_FILE_CHANGED).text, u"The lower snapshot or image was modified!");
  // Untranslated rows keep English; system texts are never translated.
  EXPECT_EQ(Ask(lookup.get(), ERR_QVT_HEADER_INVALID).text, u"Invalid QVT header!");
  EXPECT_EQ(Ask(lookup.get(), E_ACCESSDENIED).text, u"Access is denied.\r\n");
}

JX_CHILD(lookup_without_language) {
  auto lookup = NewLookup();
  if (!lookup) return 2;
  lookup->SetLanguage(1252);
  return Ask(lookup.get(), ERR_QVT_PASSWORD_ERROR).text == u"Password Error!" ? 0 : 1;
}

// A copy of the test binary in a folder without Lang.dll keeps every English default.
TEST(ErrorLookup, EnglishWithoutTheLanguageModule) {
  std::string dir = jxtest::MakeTempDir("nolang");
  std::string copy = dir + "/jxmodule_tests";
  std::filesystem::copy_file(jxtest::SelfPath(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  ASSERT_FALSE(std::filesystem::exists(dir + "/Lang.dll"));
  std::string cmd = copy + " --jx-child lookup_without_language";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
