// The mount settings page and dialog.
#include "support.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <filesystem>
#include <fstream>

// The plug-in's exported entry point: given a class id, it fills out with an object and returns an
// HRESULT; the last test calls it the way a host would.
extern "C" win::HRESULT QueryInterface(const win::GUID* classId, void** out);  // the plug-in's export

using namespace calvoro;
using wintest::Shot;

namespace {

// Each test starts the offscreen application and empties the "Calvoro" section, so reads that fall
// back to -1 or 0 show only what the code under test wrote.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(wintest::Start(), nullptr);
    // A null key name deletes the whole section, so every test begins from defaults.
    WritePrivateProfileStringW(u"Calvoro", nullptr, nullptr, CIniSettings().path());
  }
  // Converts a native path, as made by the temp-dir helper, into the Windows form that the
  // settings code stores and compares.
  static std::u16string Win(const std::string& native) { return ui::WindowsPathText(Utf8ToUtf16(native)); }
};

TEST_F(Settings, PageAndDialogDefaultsDiffer) {
  // Each row pairs a flavour with the value Apply must write for non-instant archives and with a
  // screenshot name.
  struct Row {
    bool page;
    int written;
    const char* shot;
  };
  for (Row row : {Row{true, 1, "dlg120-page"}, Row{false, 0, "dlg120-dialog"}}) {
    SCOPED_TRACE(row.shot);
    // The section is cleared again for each row, because the first row's Apply writes values that
    // the second row must not read.
    WritePrivateProfileStringW(u"Calvoro", nullptr, nullptr, CIniSettings().path());
    // The second argument picks the page (true) or the full dialog (false); the page hides the
    // index folder box 1039 and radio 1015.
    CMountSettings s(nullptr, row.page);
    s.resize(420, row.page ? 200 : 480);
    s.show();
    EXPECT_EQ(Control<QLineEdit>(&s, 1039)->isVisible(), !row.page);
    EXPECT_EQ(Control<QRadioButton>(&s, 1015)->isVisible(), !row.page);
    EXPECT_TRUE(Control<QRadioButton>(&s, 1014)->isChecked());  // ask at exit
    EXPECT_TRUE(Control<QCheckBox>(&s, 1037)->isChecked());
    EXPECT_FALSE(Control<QCheckBox>(&s, 1051)->isVisible());
    if (row.page) {
      EXPECT_EQ(Control<QRadioButton>(&s, 1011)->text().toStdString(), "&Save mapped");
      EXPECT_EQ(Control<QLabel>(&s, 1089)->text().toStdString(), "How to deal the currently mapped when exit Jextor Driver?");
    }
    Shot(&s, row.shot);
    // Apply writes the controls' state: kMountNonInstantArchive becomes 1 from the page and 0 from
    // the dialog, so the two flavours start from different defaults.
    s.Apply();
    CIniSettings ini;
    EXPECT_EQ(ini.ReadInt(-1, kMountNonInstantArchive), row.written);
    EXPECT_EQ(ini.ReadInt(-1, kDeleteNonInstantArchive), 0);
    EXPECT_EQ(ini.ReadInt(-1, kOpenNewDisk), 1);
    EXPECT_EQ(ini.ReadInt(-1, kHowToNonUnmount), -1);  // unchanged: not written
  }
}

TEST_F(Settings, NegativeExitChoiceChecksNothingUntilChosen) {
  CIniSettings ini;
  // -3 matches none of the exit radios, so none starts checked, and Apply then keeps the stored
  // value instead of writing a default.
  ini.WriteInt(kHowToNonUnmount, -3);
  {
    CMountSettings s(nullptr, true);
    for (int id : {1011, 1013, 1014}) EXPECT_FALSE(Control<QRadioButton>(&s, id)->isChecked());
    s.Apply();
    EXPECT_EQ(ini.ReadInt(0, kHowToNonUnmount), -3);
  }
  CMountSettings s(nullptr, true);
  // Once a button is chosen, Apply writes its value; 1013 stands for 1.
  Control<QRadioButton>(&s, 1013)->click();
  s.Apply();
  EXPECT_EQ(ini.ReadInt(0, kHowToNonUnmount), 1);
}

TEST_F(Settings, IndexFolderMovesFromTheFolderReadAtOpening) {
  std::string old = jxtest::MakeTempDir("old"), a = jxtest::MakeTempDir("a"), b = jxtest::MakeTempDir("b");
  std::ofstream(old + "/ZipIndex") << "zip";
  std::filesystem::create_directories(old + "/RarIndex");
  // AppData is stored in Windows form with a trailing backslash, and the dialog reads it when it
  // is built.
  WritePrivateProfileStringW(u"Calvoro", u"AppData", (Win(old) + u"\\").c_str(), CIniSettings().path());
  CMountSettings s(nullptr, false);
  // Shown and typed as a native path; kept in the Windows form.
  EXPECT_EQ(ui::FromQString(Control<QLineEdit>(&s, 1039)->text()), Utf8ToUtf16(old + "/"));
  Control<QLineEdit>(&s, 1039)->setText(QString::fromStdString(a + "/"));
  // Apply moves the ZipIndex file and the RarIndex folder into the new folder and exports that
  // folder, without a trailing separator, as QUORVEL3_INDEXPATH.
  s.Apply();
  EXPECT_TRUE(std::filesystem::exists(a + "/ZipIndex"));
  EXPECT_TRUE(std::filesystem::is_directory(a + "/RarIndex"));
  EXPECT_FALSE(std::filesystem::exists(old + "/ZipIndex"));
  EXPECT_EQ(std::string(getenv("QUORVEL3_INDEXPATH")), a);
  Control<QLineEdit>(&s, 1039)->setText(QString::fromStdString(b + "/"));
  s.Apply();  // moves from the old folder again: nothing there, nothing moved
  EXPECT_TRUE(std::filesystem::exists(a + "/ZipIndex"));
  EXPECT_FALSE(std::filesystem::exists(b + "/ZipIndex"));
  // Even though nothing moved, the latest folder is stored in Windows form with a trailing
  // backslash.
  EXPECT_EQ(CIniSettings().AppData(), Win(b) + u"\\");

  // "Set Default" names the roaming settings folder's "Quorvel" folder.
  Control<QPushButton>(&s, 1040)->click();
  WCHAR appData[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appData);
  // The default is the CSIDL_APPDATA folder plus "Quorvel", shown in native form with a trailing
  // separator.
  EXPECT_EQ(ui::FromQString(Control<QLineEdit>(&s, 1039)->text()), ui::NativePathText(std::u16string(appData) + u"\\Quorvel\\"));
}

TEST_F(Settings, WritabilityTestTakesTheFirstFreeNumber) {
  std::string dir = jxtest::MakeTempDir("write");
  // Because number 0 is taken, the probe has to step on to the next free name.
  std::ofstream(dir + "/QuorvelTestFile0.txt") << "taken";
  std::u16string used;
  // On success the probe's full Windows path is returned through used.
  EXPECT_TRUE(WritableFolderTest(Win(dir), &used));
  EXPECT_EQ(used, Win(dir) + u"\\QuorvelTestFile1.txt");
  EXPECT_FALSE(std::filesystem::exists(dir + "/QuorvelTestFile1.txt"));  // deleted on close
  // With the owner's write bit gone, the probe cannot create its file unless it runs as root.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  bool root = geteuid() == 0;
  // Root writes anywhere; the layer's refusal is what counts for a user.
  if (!root) {
    EXPECT_FALSE(WritableFolderTest(Win(dir), &used));
  }
  // Write access is restored so the temporary folder can be removed. A folder that does not exist
  // also fails the probe.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  EXPECT_FALSE(WritableFolderTest(Win(dir + "/missing"), &used));
}

TEST_F(Settings, SheetPageIsMadeByTheHostAndApplied) {
  // The host-made page has a title, a factory that builds the widget, and an apply callback that
  // writes the settings.
  ui::PropSheetPage* page = NewMountSheetPage();
  EXPECT_EQ(page->title, u"Map Setting");
  QWidget* w = page->create(nullptr);
  ASSERT_NE(w, nullptr);
  Control<QRadioButton>(w, 1011)->click();
  // Radio 1011 stores 0 as the exit choice.
  page->apply(w);
  EXPECT_EQ(CIniSettings().ReadInt(-1, kHowToNonUnmount), 0);
  delete w;
  delete page;
}

// The complete dialog inside a window the host names, saved on the host's apply request.
TEST_F(Settings, ChildDialogIsMadeInTheHostsWindowAndSavesOnItsApplyRequest) {
  ComPtr<QV3_Frame::IQV3PluginPropertyPage2> sheet;
  // Only the second property-page interface is served: asking for the first returns E_NOTIMPL,
  // while IUnknown still succeeds.
  ASSERT_EQ(QueryInterface(&QV3_Frame::CLSID_QV3PluginPropertyPage2, sheet.put_void()), S_OK);
  ComPtr<QV3_Frame::IQV3PluginPropertyPage> other;
  EXPECT_EQ(sheet->QueryInterface(QV3_Frame::IID_IQV3PluginPropertyPage, other.put_void()), E_NOTIMPL);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(sheet->QueryInterface(IID_IUnknown, unknown.put_void()), S_OK);

  QWidget host;
  // Gives the host widget a window handle whose handler answers 0 to every message.
  HWND hostWindow = ui::AttachWindow(&host, [](UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  struct Seen {
    HWND window = nullptr;
    void* context = nullptr;
  } seen;
  // The callback records the window and the context it receives, which shows that the context
  // pointer comes back unchanged.
  auto created = [](void* ctx, HWND window) -> int {
    auto* s = static_cast<Seen*>(ctx);
    s->window = window;
    s->context = ctx;
    return 0;
  };
  // Returns 1 after calling back with the dialog's window. That dialog is parented on the host
  // widget and named "120".
  EXPECT_EQ(sheet->CreatePageWindow(created, hostWindow, &seen), 1);
  EXPECT_EQ(seen.context, &seen);
  QWidget* dialog = ui::WidgetOf(seen.window);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->parentWidget(), &host);
  EXPECT_EQ(dialog->objectName().toStdString(), "120");
  EXPECT_TRUE(Control<QWidget>(dialog, 1039)->isVisibleTo(dialog));  // every group, the index folder too
  EXPECT_TRUE(Control<QRadioButton>(dialog, 1015)->isChecked());  // the dialog's default, not the page's

  // Clicks store nothing by themselves; only kPageApplyMessage saves and returns 1, writing 2 for
  // radio 1020 and 1 for radio 1013.
  Control<QRadioButton>(dialog, 1020)->click();
  Control<QRadioButton>(dialog, 1013)->click();
  EXPECT_EQ(CIniSettings().ReadInt(-1, kMountNonInstantArchive), -1);  // nothing before the request
  EXPECT_EQ(SendMessageW(seen.window, QV3_Frame::kPageApplyMessage, 0, 0), 1);
  EXPECT_EQ(CIniSettings().ReadInt(-1, kMountNonInstantArchive), 2);
  EXPECT_EQ(CIniSettings().ReadInt(-1, kHowToNonUnmount), 1);
  EXPECT_EQ(SendMessageW(seen.window, WM_USER, 0, 0), 0);  // other messages are not an apply

  // Without a host window nothing is made, and the answer is still 1.
  seen = {};
  // With no host window the callback is never called, so seen keeps its cleared values.
  EXPECT_EQ(sheet->CreatePageWindow(created, nullptr, &seen), 1);
  EXPECT_EQ(seen.window, nullptr);
}

}  // namespace
