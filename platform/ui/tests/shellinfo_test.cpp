/*
 * These tests check the type names that SHGetFileInfoW reports with SHGFI_TYPENAME. For a zip
 * file, the expected name is the comment Qt's MIME database gives. An unknown extension gives the
 * extension in capitals followed by " File", and no extension gives "File". A call with no flags
 * returns 0, and so does one with a too-small size.
 */
#include <ui/shellinfo.h>

#include <gtest/gtest.h>

#include <QMimeDatabase>

using namespace win;

namespace {

std::u16string TypeName(const char16_t* path) {
  SHFILEINFOW info = {};
  // A failed call returns "<failed>", so a failure shows up as a mismatch in the expectation.
  if (SHGetFileInfoW(path, 0, &info, sizeof info, SHGFI_TYPENAME) != 1) return u"<failed>";
  return info.szTypeName;
}

TEST(ShellInfo, TypeNameByName) {
  QString zip = QMimeDatabase().mimeTypeForName("application/zip").comment();
  ASSERT_FALSE(zip.isEmpty());
  EXPECT_EQ(TypeName(u"Z:\\nowhere\\a.ZIP"), std::u16string(reinterpret_cast<const char16_t*>(zip.utf16())));
  struct Row {
    const char16_t* path;
    const char16_t* type;
  } rows[] = {
      {u"Z:\\d\\a.qqxz", u"QQXZ File"},
      {u"Z:\\d\\noext", u"File"},
      {u"a.Qqxz", u"QQXZ File"},
  };
  for (const Row& r : rows) EXPECT_EQ(TypeName(r.path), r.type);
  SHFILEINFOW info = {};
  EXPECT_EQ(SHGetFileInfoW(u"a.zip", 0, &info, sizeof info, 0), 0u);
  // Size 10 is smaller than SHFILEINFOW, so the call must fail and return 0.
  EXPECT_EQ(SHGetFileInfoW(u"a.zip", 0, &info, 10, SHGFI_TYPENAME), 0u);
}

}  // namespace
