// The mount manager's dialogs, driven offscreen as a person would drive them.
#include "support.h"

#include "callback.h"

#include <ui/lsan.h>  // once per test program

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <thread>

using namespace calvoro;
using wintest::Click;
using wintest::IdleCore;
using wintest::Modal;
using wintest::Shot;

namespace {

class Dialogs : public ::testing::Test {
 protected:
  // Each test starts the offscreen application first; if wintest::Start returns null, the
  // assertion ends the test before any dialog is built.
  void SetUp() override { ASSERT_NE(wintest::Start(), nullptr); }
  // Finds the line edit with the given control id and replaces its whole text, as typing would.
  // The id is streamed into the failure message so that a missing control names itself. A gtest
  // ASSERT inside a helper returns only from the helper, so the calling test goes on.
  static void SetText(QWidget* w, int id, const std::string& text) {
    auto* e = Control<QLineEdit>(w, id);
    ASSERT_NE(e, nullptr) << id;
    e->setText(QString::fromStdString(text));
  }
};

// ---- Passwords ---------------------------------------------------------------------------------------

TEST_F(Dialogs, PasswordPromptNamesTheFileAndReturnsTheEntry) {
  // Only the file name of sourcePath reaches the caption: C:\a\b.qvt gives "Input Password
  // (b.qvt)".
  CPasswordDlg dlg;
  dlg.sourcePath = u"C:\\a\\b.qvt";
  Modal m;
  std::string caption;
  // The handler registered under the dialog's id "103" runs while the dialog is up. It inspects
  // the dialog, types and clicks, and that click ends DoModal.
  m.On("103", [&](QWidget* w) {
    caption = w->windowTitle().toStdString();
    EXPECT_EQ(Control<QLineEdit>(w, 1001)->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    SetText(w, 1001, "secret");
    Shot(w, "dlg103-password");
    Click(w, IDOK);
  });
  // DoModal returns the id of the button that closed the dialog.
  EXPECT_EQ(dlg.DoModal(nullptr), IDOK);
  EXPECT_EQ(caption, "Input Password (b.qvt)");
  EXPECT_EQ(dlg.password, u"secret");

  // Text typed and then cancelled leaves password empty, so the entry is taken over only on OK.
  CPasswordDlg cancelled;
  Modal c;
  c.On("103", [&](QWidget* w) {
    SetText(w, 1001, "typed");
    Click(w, IDCANCEL);
  });
  EXPECT_EQ(cancelled.DoModal(nullptr), IDCANCEL);
  EXPECT_TRUE(cancelled.password.empty());
}

TEST_F(Dialogs, NewImagePasswordStartsWithoutPassword) {
  CSetPasswordDlg dlg;
  Modal m;
  // With a new image, box 1063 starts ticked and greys the two entry fields and box 1062. OK then
  // yields an empty newPassword.
  m.On("136", [&](QWidget* w) {
    EXPECT_EQ(Control<QLineEdit>(w, 1066), nullptr);  // no old password for a new image
    EXPECT_TRUE(Control<QCheckBox>(w, 1063)->isChecked());
    EXPECT_FALSE(Control<QLineEdit>(w, 1064)->isEnabled());
    EXPECT_FALSE(Control<QLineEdit>(w, 1050)->isEnabled());
    EXPECT_FALSE(Control<QCheckBox>(w, 1062)->isEnabled());
    Shot(w, "dlg136-new");
    Click(w, IDOK);
  });
  EXPECT_EQ(dlg.DoModal(nullptr), IDOK);
  EXPECT_TRUE(dlg.newPassword.empty());
}

TEST_F(Dialogs, SetPasswordChecksLengthAndRepetition) {
  struct Row {
    const char* label;
    std::string entry, repeat;
    bool show;
    bool accepted;
    const char* box;  // the message of a refusal
    std::string result;
  };
  // p200 has 200 characters, and its repeat is only the first 128. Since that row is accepted, the
  // entry is cut to 128 before the two are compared.
  const std::string p200(200, 'x');
  // Three characters are refused and four are accepted, so the lower bound is four. 128 is
  // accepted unchanged.
  const Row rows[] = {
      {"three characters", "abc", "abc", false, false, "Invalid password", ""},
      {"four characters", "abcd", "abcd", false, true, nullptr, "abcd"},
      {"128 characters", std::string(128, 'y'), std::string(128, 'y'), false, true, nullptr, std::string(128, 'y')},
      {"200 cut to 128", p200, p200.substr(0, 128), false, true, nullptr, p200.substr(0, 128)},
      // The repetition must match exactly, letter case included.
      {"case differs", "abcd", "ABCD", false, false, "Passwords do not match.", ""},
      {"differs", "abcd", "abce", false, false, "Passwords do not match.", ""},
      {"shown, not compared", "abcdef", "zzz", true, true, nullptr, "abcdef"},
  };
  // Each row gets a fresh dialog and a fresh Modal, so message boxes from one row never count for
  // the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CSetPasswordDlg dlg;
    Modal m;
    // Recorded inside the handler, because the widget is gone once DoModal returns.
    bool repeatHidden = false;
    m.On("136", [&](QWidget* w) {
      Click(w, 1063);  // a password after all
      SetText(w, 1064, row.entry);
      SetText(w, 1050, row.repeat);
      // Showing the password hides the repeat field, and a hidden repeat is not compared. That is
      // why "abcdef" against "zzz" passes.
      if (row.show) Click(w, 1062);
      repeatHidden = !Control<QLineEdit>(w, 1050)->isVisible();
      // On a refusal, a message box is expected first. The dialog stays open, and the second
      // handler for "136" closes it with Cancel, which is why refused rows expect IDCANCEL and an
      // empty newPassword.
      if (!row.accepted) {
        m.Box();
        m.On("136", [](QWidget* again) { Click(again, IDCANCEL); });
      }
      Click(w, IDOK);
    });
    int r = dlg.DoModal(nullptr);
    EXPECT_EQ(r, row.accepted ? IDOK : IDCANCEL);
    EXPECT_EQ(repeatHidden, row.show);
    EXPECT_EQ(dlg.newPassword, Utf8ToUtf16(row.result));
    if (row.box) {
      ASSERT_EQ(m.boxes.size(), 1u);
      // Matched as a substring, so the box may hold more text around the refusal message.
      EXPECT_NE(m.boxes[0].find(row.box), std::string::npos) << m.boxes[0];
    } else {
      EXPECT_TRUE(m.boxes.empty());
    }
  }
}

TEST_F(Dialogs, ChangePasswordReadsTheOldOneAndCannotRemoveIt) {
  CSetPasswordDlg dlg;
  // In change mode, box 1063 is hidden, so a password cannot be removed. Field 1066 for the old
  // password exists only here; in a new image it is null.
  dlg.changeMode = 1;
  Modal m;
  m.On("136", [&](QWidget* w) {
    EXPECT_FALSE(Control<QCheckBox>(w, 1063)->isVisible());
    EXPECT_TRUE(Control<QLineEdit>(w, 1064)->isEnabled());
    SetText(w, 1066, "oldpass");
    SetText(w, 1064, "newpass");
    SetText(w, 1050, "newpass");
    Shot(w, "dlg136-change");
    Click(w, IDOK);
  });
  EXPECT_EQ(dlg.DoModal(nullptr), IDOK);
  EXPECT_EQ(dlg.oldPassword, u"oldpass");
  EXPECT_EQ(dlg.newPassword, u"newpass");
}

// ---- Drive dialog -------------------------------------------------------------------------------------

// Selects a folder in the drive dialog's tree (rooted at the drive) as a person clicks down to it.
bool wintest_select(QWidget* w, const std::u16string& path) {
  // 1058 is the folder tree of the drive dialog.
  auto* tree = Control<QTreeWidget>(w, 1058);
  // substr(3) drops the three-character drive prefix, and the tree is rooted below it. Empty parts
  // are skipped, so doubled or trailing backslashes add no step. For example, u"Z:\\tmp\\x" gives
  // ["tmp", "x"].
  QStringList parts = ui::ToQString(path.substr(3)).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
  QTreeWidgetItem* at = nullptr;
  for (const QString& part : parts) {
    QTreeWidgetItem* found = nullptr;
    // While at is null, the search runs over the top-level items, which are the folders directly
    // under the drive.
    int n = at ? at->childCount() : tree->topLevelItemCount();
    for (int i = 0; i < n && !found; ++i) {
      QTreeWidgetItem* c = at ? at->child(i) : tree->topLevelItem(i);
      // QString == compares exactly, letter case included.
      if (c->text(0) == part) found = c;
    }
    // A missing component returns false. Items expanded on the way stay expanded.
    if (!found) return false;
    // Each matched item is expanded before its children are searched, as a click down the tree
    // would.
    found->setExpanded(true);
    at = found;
  }
  // A path naming only the drive root yields no parts, and the root is not selectable this way.
  if (!at) return false;
  tree->setCurrentItem(at);
  return true;
}

// The low 26 bits are set, one for each letter from bit(u'A') to bit(u'Z'). A set bit marks a
// letter as taken, so kAll leaves none free.
constexpr DWORD kAll = 0x03FFFFFF;
// The letter must be an uppercase A to Z. For example, u'A' gives 1 and u'X' gives 1 << 23.
DWORD bit(WCHAR l) { return 1u << (l - u'A'); }

TEST_F(Dialogs, DriveDialogOffersFreeAndOwnLetters) {
  struct Row {
    const char* label;
    DWORD mask;
    std::u16string typed;
    int result;
    WCHAR letter;
    std::u16string path;
    bool refused;
  };
  const Row rows[] = {
      {"no letter at all: OK acts as Cancel", kAll, u"", IDCANCEL, 0, u"", false},
      {"drive prefix dropped", kAll & ~bit(u'X'), u"D:\\data", IDOK, u'X', u"\\data", false},
      {"plain folder", kAll & ~bit(u'Q'), u"sub\\dir", IDOK, u'Q', u"sub\\dir", false},
      {"vertical bar refused", kAll & ~bit(u'X'), u"a|b", IDCANCEL, 0, u"", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CSelDriveName dlg;
    // The mask is read through a callback, so each test controls which letters look taken.
    dlg.driveMask = [&] { return row.mask; };
    // No letter counts as one of the application's own drives.
    dlg.isOwnDrive = [](WCHAR) { return false; };
    Modal m;
    m.On("113", [&](QWidget* w) {
      // When a letter is free, combo 1003 preselects it. The refused row frees X but expects
      // letter 0, hence the fallback to 'X'.
      if (row.mask != kAll) {
        EXPECT_EQ(Control<QComboBox>(w, 1003)->currentText().toStdString(), std::string(1, char(row.letter ? row.letter : 'X')) + ":\\");
        EXPECT_NE(Control<QLabel>(w, 1090)->text().indexOf(QStringLiteral("mapping")), -1);
        if (std::string(row.label) == "drive prefix dropped") Shot(w, "dlg113-drive");
      }
      SetText(w, 1004, Utf16ToUtf8(row.typed));
      if (row.refused) {
        m.Box();
        m.On("113", [](QWidget* again) { Click(again, IDCANCEL); });
      }
      Click(w, IDOK);
    });
    // "D:\\data" on free letter X yields path "\\data". The typed drive is dropped and the root
    // backslash is kept.
    EXPECT_EQ(dlg.DoModal(nullptr), row.result);
    if (row.result == IDOK) {
      EXPECT_EQ(dlg.letter, row.letter);
      EXPECT_EQ(dlg.path, row.path);
      // A free letter is never an existing drive.
      EXPECT_EQ(dlg.existingDrive, 0);
    }
    EXPECT_EQ(m.boxes.size(), row.refused ? 1u : 0u);
    if (row.refused) {
      EXPECT_EQ(m.boxes[0], "There is invalid characters in the path name!");
    }
  }
}

TEST_F(Dialogs, DriveDialogGrowsWithTheTreeForAnExistingDrive) {
  // Z: (the file system's root) appears under a listed letter while the dialog is open.
  bool appeared = false;
  CSelDriveName dlg;
  // The lambda reads appeared on every call, so the dialog sees Z: appear once it asks the mask
  // again.
  dlg.driveMask = [&] { return appeared ? kAll : kAll & ~bit(u'Z'); };
  dlg.isOwnDrive = [](WCHAR) { return false; };
  std::string tmp = jxtest::MakeTempDir("tree");
  Modal m;
  m.On("113", [&](QWidget* w) {
    // The height is noted before Z: exists, to show later that the dialog grows.
    int small = w->height();
    auto* tree = Control<QTreeWidget>(w, 1058);
    EXPECT_FALSE(tree->isVisible());
    appeared = true;
    auto* combo = Control<QComboBox>(w, 1003);
    // Moving away and back fires the combo's change handling, which asks the mask again and now
    // finds Z: present.
    combo->setCurrentIndex(1);
    combo->setCurrentIndex(0);  // back to Z:, which now exists
    EXPECT_TRUE(tree->isVisible());
    EXPECT_TRUE(Control<QComboBox>(w, 1036)->isVisible());
    EXPECT_FALSE(Control<QLineEdit>(w, 1004)->isVisible());
    EXPECT_GT(w->height(), small);
    std::u16string folder = ui::WindowsPathText(Utf8ToUtf16(tmp));
    // The tree is rooted at Z:\ and selects by walking down.
    ASSERT_TRUE(wintest_select(w, folder));
    // Selecting in the tree writes the full Windows path into combo 1036.
    EXPECT_EQ(ui::FromQString(Control<QComboBox>(w, 1036)->currentText()), folder);
    Shot(w, "dlg113-drive-existing");
    Click(w, IDOK);
  });
  EXPECT_EQ(dlg.DoModal(nullptr), IDOK);
  // A letter that already exists gives existingDrive 1, and the path is the folder picked in the
  // tree.
  EXPECT_EQ(dlg.existingDrive, 1);
  EXPECT_EQ(dlg.letter, u'Z');
  EXPECT_EQ(dlg.path, ui::WindowsPathText(Utf8ToUtf16(tmp)));
}

}  // namespace

namespace {

// ---- Partitions ----------------------------------------------------------------------------------------

NQVModule::PartitionChoiceEntry entry(ULONG flag, ULONG number, ULONG fs, ULONGLONG size) {
  // The entry is zero-initialised, so every field not set here is 0.
  NQVModule::PartitionChoiceEntry e{};
  e.cacheOnly = flag;
  e.partitionNumber = number;
  e.fsClass = fs;
  e.sizeBytes = size;
  return e;
}

TEST_F(Dialogs, PartitionDialogForcesFlaggedRowsAndRemembersTheBox) {
  // Row 0 is flagged, 1 GiB and fs 7, shown as NTFS. Row 1 is unflagged, 50 MiB and fs 1, shown as
  // FAT32. Sizes are shown grouped with commas.
  const NQVModule::PartitionChoiceEntry table[] = {entry(1, 1, 7, 1073741824ull), entry(0, 2, 1, 52428800ull)};
  // The stored read-only value starts at 1, so the plain row's box starts ticked.
  CIniSettings().WriteInt(kHardDiskRO, 1);
  struct Row {
    const char* label;
    int select;
    bool untick;
    int readOnly;
  };
  // Both rows share one settings file. The second row therefore starts from what the first stored.
  const Row rows[] = {{"flagged row confirmed", 0, false, 1}, {"plain row confirmed unchecked", 1, true, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CSelVHDPartitionDlg dlg;
    dlg.entries = table;
    dlg.count = 2;
    Modal m;
    m.On("122", [&](QWidget* w) {
      auto* list = Control<QTreeWidget>(w, 1022);
      ASSERT_EQ(list->topLevelItemCount(), 2);
      EXPECT_EQ(list->topLevelItem(0)->text(1).toStdString(), "1,073,741,824");
      EXPECT_EQ(list->topLevelItem(0)->text(2).toStdString(), "NTFS");
      EXPECT_EQ(list->topLevelItem(1)->text(2).toStdString(), "FAT32");
      // There is one read-only box per list row, found by its object name ro<index>.
      auto* flagged = w->findChild<QCheckBox*>(QStringLiteral("ro0"));
      auto* plain = w->findChild<QCheckBox*>(QStringLiteral("ro1"));
      EXPECT_TRUE(flagged->isChecked());
      // A flagged row is forced read-only, so its box is ticked and cannot be changed.
      EXPECT_FALSE(flagged->isEnabled());
      // The plain box mirrors the stored value, which defaults to 1 when the key is missing.
      EXPECT_EQ(plain->isChecked(), CIniSettings().ReadInt(1, kHardDiskRO) != 0);
      if (row.select == 0) Shot(w, "dlg122-partition");
      list->setCurrentItem(list->topLevelItem(row.select));
      if (row.untick) plain->setChecked(false);
      Click(w, IDOK);
    });
    EXPECT_EQ(dlg.DoModal(nullptr), IDOK);
    EXPECT_EQ(dlg.selectedIndex, row.select);
    EXPECT_EQ(dlg.readOnly, row.readOnly);
    // The choice is written back to the settings. The -1 default makes a missing key fail the
    // check.
    EXPECT_EQ(CIniSettings().ReadInt(-1, kHardDiskRO), row.readOnly);
  }
}

TEST_F(Dialogs, SingleFlaggedPartitionIsReportedReadOnlyWithoutAsking) {
  const NQVModule::PartitionChoiceEntry table[] = {entry(1, 3, 7, 1048576ull)};
  CSelVHDPartitionDlg dlg;
  dlg.entries = table;
  dlg.count = 1;
  // No handler is registered, so DoModal must return without showing anything. A single flagged
  // row is accepted at once as read-only.
  EXPECT_EQ(dlg.DoModal(nullptr), IDOK);
  EXPECT_EQ(dlg.selectedIndex, 0);
  EXPECT_EQ(dlg.readOnly, 1);
}

// ---- Blank disk --------------------------------------------------------------------------------------

TEST_F(Dialogs, BlankDiskWithoutFileTakes64To4096MB) {
  struct Row {
    const char* typed;
    bool accepted;
    uint64_t size;
  };
  // MB bounds: 63 is refused, 64 and 4096 are accepted, and 4097 and an empty field are refused.
  // An accepted size is MB << 20, so 64 gives 67108864 bytes.
  const Row rows[] = {{"63", false, 0}, {"64", true, 64ull << 20}, {"4096", true, 4096ull << 20},
                      {"4097", false, 0}, {"", false, 0}};
  // With write-back off there is no file. The NTFS choice and control 1024 are greyed, and the
  // size is typed into 1049 rather than picked from list 1035.
  CIniSettings().WriteInt(kWriteback, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    CNewDriveInfoDlg dlg;
    Modal m;
    m.On("123", [&](QWidget* w) {
      EXPECT_FALSE(Control<QRadioButton>(w, 1010)->isEnabled());  // NTFS needs a file
      EXPECT_FALSE(Control<QWidget>(w, 1024)->isEnabled());
      EXPECT_TRUE(Control<QLineEdit>(w, 1049)->isVisible());
      EXPECT_FALSE(Control<QComboBox>(w, 1035)->isVisible());
      SetText(w, 1049, row.typed);
      // A refusal shows the message box and leaves the dialog open. The second handler then
      // cancels it.
      if (!row.accepted) {
        m.Box();
        m.On("123", [](QWidget* again) { Click(again, IDCANCEL); });
      }
      Click(w, IDOK);
    });
    EXPECT_EQ(dlg.DoModal(nullptr), row.accepted ? IDOK : IDCANCEL);
    if (row.accepted) {
      EXPECT_EQ(dlg.size, row.size);
      // Without write-back, nothing is saved to a file.
      EXPECT_EQ(dlg.saveToFile, 0);
    } else {
      ASSERT_EQ(m.boxes.size(), 1u);
      EXPECT_EQ(m.boxes[0], "The non-writeback disk cannot be more than 4G or less than 64M!");
    }
  }
}

TEST_F(Dialogs, BlankDiskSavedToFile) {
  CIniSettings ini;
  ini.WriteInt(kWriteback, 1);
  ini.WriteInt(kNewDiskSize, 1);
  // 50000 is stored, but the MB field shows 32768. The size is limited there, while the settings
  // keep what was typed.
  ini.WriteInt(kNewDriveSize, 50000);
  CNewDriveInfoDlg dlg;
  Modal m;
  m.On("123", [&](QWidget* w) {
    // With write-back on, the dialog opens on NTFS.
    EXPECT_TRUE(Control<QRadioButton>(w, 1010)->isChecked());
    EXPECT_EQ(Control<QLineEdit>(w, 1049)->text().toStdString(), "32768");
    EXPECT_TRUE(Control<QComboBox>(w, 1035)->isVisible());
    Shot(w, "dlg123-blank");
    // Unchecking the file moves NTFS to FAT32 and greys NTFS; checking again does not reselect it.
    Click(w, 1023);
    EXPECT_TRUE(Control<QRadioButton>(w, 1009)->isChecked());
    EXPECT_FALSE(Control<QRadioButton>(w, 1010)->isEnabled());
    Click(w, 1023);
    EXPECT_TRUE(Control<QRadioButton>(w, 1010)->isEnabled());
    EXPECT_TRUE(Control<QRadioButton>(w, 1009)->isChecked());
    // Format index 2 is the unformatted choice, whose volume format code is 0.
    Click(w, 1011);  // unformatted: the MB field decides
    EXPECT_TRUE(Control<QLineEdit>(w, 1049)->isVisible());
    SetText(w, 1049, "40000");
    SetText(w, 1004, "Z:\\tmp\\new.qvt");
    Click(w, IDOK);
  });
  EXPECT_EQ(dlg.DoModal(nullptr), IDOK);
  // 40000 MB typed yields 32ull << 30 bytes, which is 32768 MB. The settings still record 40000.
  EXPECT_EQ(dlg.size, 32ull << 30);
  EXPECT_EQ(dlg.formatIndex, 2);
  EXPECT_EQ(VolumeFormatCode(dlg.formatIndex), 0);
  EXPECT_EQ(dlg.filePath, u"Z:\\tmp\\new.qvt");
  EXPECT_EQ(ini.ReadInt(0, kNewDriveSize), 40000);
  // The stored choice ends as 2, the same as the formatIndex picked in this run.
  EXPECT_EQ(ini.ReadInt(-1, kNewDiskSize), 2);

  // FAT32 with a file: the list decides and the MB value stays as stored.
  CNewDriveInfoDlg fat;
  Modal f;
  f.On("123", [&](QWidget* w) {
    Click(w, 1009);
    // Index 3 of list 1035 yields 4096 MB. The MB field is not used, so the stored 40000 stays.
    Control<QComboBox>(w, 1035)->setCurrentIndex(3);
    SetText(w, 1004, "Z:\\tmp\\fat.qvt");
    Click(w, IDOK);
  });
  EXPECT_EQ(fat.DoModal(nullptr), IDOK);
  EXPECT_EQ(fat.size, 4096ull << 20);
  EXPECT_EQ(ini.ReadInt(0, kNewDriveSize), 40000);
}

// ---- Exit prompt --------------------------------------------------------------------------------------

TEST_F(Dialogs, ExitPromptReadsChoiceAndRemember) {
  struct Row {
    int choice;
    bool remember;
  };
  for (Row row : {Row{0, false}, Row{1, true}}) {
    SCOPED_TRACE(row.choice);
    CExitPromptDlg dlg;
    Modal m;
    m.On("125", [&](QWidget* w) {
      // Choice 0, radio 1009, is preselected. Radio 1010 gives choice 1, and box 1052 sets
      // remember.
      EXPECT_TRUE(Control<QRadioButton>(w, 1009)->isChecked());
      EXPECT_NE(Control<QLabel>(w, 1091)->text().indexOf(QStringLiteral("Jextor Driver")), -1);
      EXPECT_NE(Control<QRadioButton>(w, 1010)->text().indexOf(QStringLiteral("Quorvel")), -1);
      if (row.choice == 0) Shot(w, "dlg125-exit");
      if (row.choice == 1) Click(w, 1010);
      if (row.remember) Click(w, 1052);
      Click(w, IDOK);
    });
    EXPECT_EQ(dlg.DoModal(nullptr), IDOK);
    EXPECT_EQ(dlg.choice, row.choice);
    EXPECT_EQ(dlg.remember, row.remember);
  }
}

// ---- Progress ---------------------------------------------------------------------------------------------

TEST_F(Dialogs, ProgressScalesLargeTotalsAndShowsOnlyLongOperations) {
  // Shift picks the right shift that keeps total >> Shift within an int range. 0x7FFFFFFE needs
  // none, 3 << 30 needs 1, and 1 << 40 needs 10 (giving 1 << 30).
  EXPECT_EQ(CIndexProgressDlg::Shift(0), 0);
  EXPECT_EQ(CIndexProgressDlg::Shift(0x7FFFFFFEull), 0);
  EXPECT_EQ(CIndexProgressDlg::Shift(3ull << 30), 1);
  EXPECT_EQ(CIndexProgressDlg::Shift(1ull << 40), 10);

  CIndexProgressDlg dlg;
  ASSERT_NE(dlg.window(), nullptr);
  dlg.SetCaption(u"Making index");
  dlg.Start(3ull << 30, u"C:\\data\\big.zip", true);
  QCoreApplication::processEvents();
  // The window stays hidden right after Start; only a Tick can show it.
  EXPECT_FALSE(dlg.window()->isVisible());
  auto* bar = Control<QProgressBar>(dlg.window(), 1005);
  // The maximum is (3 << 30) >> 1 = 1610612736.
  EXPECT_EQ(bar->maximum(), static_cast<int>((3ull << 30) >> 1));
  dlg.SetDone(2ull << 30);
  // With 2 << 30 done, this Tick shows the window and sets the bar to (2 << 30) >> 1 = 1 << 30.
  dlg.Tick();  // the first second passed
  EXPECT_TRUE(dlg.window()->isVisible());
  EXPECT_EQ(bar->value(), 1 << 30);
  // Label 1006 shows the total grouped; label 1070 shows only the file name.
  EXPECT_EQ(Control<QLabel>(dlg.window(), 1006)->text().toStdString(), "3,221,225,472");
  EXPECT_EQ(Control<QLabel>(dlg.window(), 1070)->text().toStdString(), "big.zip");
  EXPECT_EQ(dlg.window()->windowTitle().toStdString(), "Making index");
  Shot(dlg.window(), "dlg114-progress");
  // Once done reaches the total, the next Tick hides the window.
  dlg.SetDone(3ull << 30);
  dlg.Tick();
  EXPECT_FALSE(dlg.window()->isVisible());

  // Finished within the first second: never shown.
  dlg.Start(1000, u"C:\\a.zip", false);
  QCoreApplication::processEvents();
  dlg.SetDone(1000);
  dlg.Tick();
  EXPECT_FALSE(dlg.window()->isVisible());
  EXPECT_EQ(Control<QLabel>(dlg.window(), 1071)->text().toStdString(), "Completed Size(Bytes):");

  // A total of 0 never moves the bar and the timer never hides the window.
  dlg.Start(0, u"C:\\a.zip", true);
  // A total of 0 is never reached as complete. Tick shows the window, leaves the bar at 0, and
  // later Ticks keep it shown.
  QCoreApplication::processEvents();
  dlg.Tick();
  EXPECT_TRUE(dlg.window()->isVisible());
  EXPECT_EQ(bar->value(), 0);
  dlg.Tick();
  EXPECT_TRUE(dlg.window()->isVisible());

  // The close box cancels.
  EXPECT_EQ(dlg.result(), 0);
  dlg.window()->close();
  EXPECT_EQ(dlg.result(), E_ABORT);
}

// The module's calls come from a thread of its own while the GUI thread runs its loop.
template <typename Fn>
auto OnModuleThread(Fn fn) {
  // r is value-initialised, so it holds a default result if fn never returns within the wait.
  decltype(fn()) r{};
  bool done = false;
  std::thread t([&] {
    r = fn();
    done = true;
  });
  // The GUI thread runs its event loop while waiting, so work the call sends to the GUI gets done.
  // Joining at once would stop that loop for the whole call.
  EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, static_cast<int>(jxtest::kWaitLimit.count())));
  t.join();
  return r;
}

TEST_F(Dialogs, CoreCallbackShowsIndexingAndWriteBackInTheProgressWindow) {
  // With the window prompter set, the callback builds a progress window. Restore's destructor sets
  // null back even when an ASSERT leaves the test early.
  SetPrompter(&WindowPrompterInstance());
  struct Restore {
    ~Restore() { SetPrompter(nullptr); }
  } restore;
  // Attach takes over the reference the factory returned without adding another.
  ComPtr<CQVCoreCallback> cb = ComPtr<CQVCoreCallback>::Attach(NewCoreCallback(CallbackParams{}));
  auto* dlg = dynamic_cast<CIndexProgressDlg*>(cb->progress());
  ASSERT_NE(dlg, nullptr);
  ASSERT_NE(dlg->window(), nullptr);
  QDialog* w = dlg->window();
  EXPECT_FALSE(w->isVisible());  // created hidden with the object
  ComPtr<IdleCore> core = ComPtr<IdleCore>::Attach(jx::NewObject<IdleCore>());
  core->AddRef();  // the opening takes the caller's reference
  cb->StartOpening(core.get(), {u"C:\\data\\big.zip"}, u"");

  // Indexing: shown by the first progress, cancelled by the close box.
  EXPECT_EQ(OnModuleThread([&] { return cb->SetTotal(3ull << 30); }), S_OK);
  ULONGLONG step = 1ull << 30;
  EXPECT_EQ(OnModuleThread([&] { return cb->SetCompleted(&step); }), S_OK);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->isVisible(); }, static_cast<int>(jxtest::kWaitLimit.count())));
  EXPECT_TRUE(cb->progressVisible());
  EXPECT_EQ(w->windowTitle().toStdString(), "Making index");
  EXPECT_EQ(Control<QLabel>(w, 1070)->text().toStdString(), "big.zip");
  EXPECT_EQ(Control<QLabel>(w, 1071)->text().toStdString(), "Indexed Size(Bytes):");
  EXPECT_EQ(Control<QProgressBar>(w, 1005)->value(), 1 << 29);  // shifted by one bit
  EXPECT_EQ(Control<QLabel>(w, 1007)->text().toStdString(), "1,073,741,824");
  // Closing the window cancels. Later SetCompleted and WriteData calls return E_ABORT, and
  // WriteData still reports all 10 bytes as processed.
  w->close();
  EXPECT_FALSE(cb->progressVisible());
  EXPECT_EQ(OnModuleThread([&] { return cb->SetCompleted(&step); }), E_ABORT);
  ULONG processed = 0;
  EXPECT_EQ(OnModuleThread([&] { return cb->WriteData(nullptr, 10, &processed); }), E_ABORT);
  EXPECT_EQ(processed, 10u);
  QCoreApplication::processEvents();
  EXPECT_FALSE(w->isVisible());  // a cancelled window is not shown again

  // Write-back: each start clears the cancel; an unmount asked meanwhile sees the busy window.
  EXPECT_EQ(OnModuleThread([&] { return cb->BeginWriteback(nullptr, 4000); }), S_OK);
  EXPECT_EQ(OnModuleThread([&] { return cb->SetWritebackProgress(nullptr, 1000); }), S_OK);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->isVisible(); }, static_cast<int>(jxtest::kWaitLimit.count())));
  EXPECT_EQ(w->windowTitle().toStdString(), "Writing back");
  EXPECT_EQ(Control<QLabel>(w, 1071)->text().toStdString(), "Completed Size(Bytes):");
  EXPECT_EQ(Control<QLabel>(w, 1007)->text().toStdString(), "1,000");
  EXPECT_TRUE(cb->progressVisible());
  // A cancel from the GUI thread makes the next progress call on the module thread return E_ABORT.
  // SetOperationResult then hides the window.
  cb->CancelProgress();  // the forced unmount's cancel
  EXPECT_EQ(OnModuleThread([&] { return cb->SetWritebackProgress(nullptr, 2000); }), E_ABORT);
  EXPECT_EQ(cb->SetOperationResult(nullptr, 0), S_OK);
  QCoreApplication::processEvents();
  EXPECT_FALSE(w->isVisible());

  // The window goes with the object, also when the last release comes from a module thread.
  QPointer<QDialog> gone(w);
  // detach keeps the ComPtr from releasing a second time.
  CQVCoreCallback* raw = cb.detach();
  OnModuleThread([&] { return raw->Release(); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, static_cast<int>(jxtest::kWaitLimit.count())));
}

// Without a display the counts and the cancel still work, with no window.
TEST_F(Dialogs, CoreCallbackWithoutWindowsKeepsTheCountsAlone) {
  ComPtr<CQVCoreCallback> cb = ComPtr<CQVCoreCallback>::Attach(NewCoreCallback(CallbackParams{}));
  // No prompter is set here, so the callback has no progress window.
  EXPECT_EQ(cb->progress(), nullptr);  // the console prompter of the offscreen platform
  ULONGLONG step = 5;
  EXPECT_EQ(cb->SetTotal(10), S_OK);
  EXPECT_EQ(cb->SetCompleted(&step), S_OK);
  EXPECT_FALSE(cb->progressVisible());
  cb->CancelProgress();
  EXPECT_EQ(cb->SetCompleted(&step), E_ABORT);
  // SetTotal starts a new operation and clears the earlier cancel.
  EXPECT_EQ(cb->SetTotal(10), S_OK);  // a new operation starts uncancelled
}

}  // namespace
