// The mount manager's dialogs, driven offscreen as a person would drive them.
#include "support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QTreeWidget>

using namespace calvoro;
using wintest::Click;
using wintest::Modal;
using wintest::Shot;

namespace {

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(wintest::Start(), nullptr); }
  static void SetText(QWidget* w, int id, const std::string& text) {
    auto* e = Control<QLineEdit>(w, id);
    ASSERT_NE(e, nullptr) << id;
    e->setText(QString::fromStdString(text));
  }
};

// ---- Passwords ---------------------------------------------------------------------------------------

TEST_F(Dialogs, PasswordPromptNamesTheFileAndReturnsTheEntry) {
  CPasswordDlg dlg;
  dlg.sourcePath = u"C:\\a\\b.qvt";
  Modal m;
  std::string caption;
  m.On("103", [&](QWidget* w) {
    caption = w->windowTitle().toStdString();
    EXPECT_EQ(Control<QLineEdit>(w, 1001)->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    SetText(w, 1001, "secret");
    Shot(w, "dlg103-password");
    Click(w, IDOK);
  });
  EXPECT_EQ(dlg.DoModal(nullptr), IDOK);
  EXPECT_EQ(caption, "Input Password (b.qvt)");
  EXPECT_EQ(dlg.password, u"secret");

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
  const std::string p200(200, 'x');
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
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CSetPasswordDlg dlg;
    Modal m;
    bool repeatHidden = false;
    m.On("136", [&](QWidget* w) {
      Click(w, 1063);  // a password after all
      SetText(w, 1064, row.entry);
      SetText(w, 1050, row.repeat);
      if (row.show) Click(w, 1062);
      repeatHidden = !Control<QLineEdit>(w, 1050)->isVisible();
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
      EXPECT_NE(m.boxes[0].find(row.box), std::string::npos) << m.boxes[0];
    } else {
      EXPECT_TRUE(m.boxes.empty());
    }
  }
}

TEST_F(Dialogs, ChangePasswordReadsTheOldOneAndCannotRemoveIt) {
  CSetPasswordDlg dlg;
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
  auto* tree = Control<QTreeWidget>(w, 1058);
  QStringList parts = ui::ToQString(path.substr(3)).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
  QTreeWidgetItem* at = nullptr;
  for (const QString& part : parts) {
    QTreeWidgetItem* found = nullptr;
    int n = at ? at->childCount() : tree->topLevelItemCount();
    for (int i = 0; i < n && !found; ++i) {
      QTreeWidgetItem* c = at ? at->child(i) : tree->topLevelItem(i);
      if (c->text(0) == part) found = c;
    }
    if (!found) return false;
    found->setExpanded(true);
    at = found;
  }
  if (!at) return false;
  tree->setCurrentItem(at);
  return true;
}

constexpr DWORD kAll = 0x03FFFFFF;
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
    dlg.driveMask = [&] { return row.mask; };
    dlg.isOwnDrive = [](WCHAR) { return false; };
    Modal m;
    m.On("113", [&](QWidget* w) {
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
    EXPECT_EQ(dlg.DoModal(nullptr), row.result);
    if (row.result == IDOK) {
      EXPECT_EQ(dlg.letter, row.letter);
      EXPECT_EQ(dlg.path, row.path);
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
  dlg.driveMask = [&] { return appeared ? kAll : kAll & ~bit(u'Z'); };
  dlg.isOwnDrive = [](WCHAR) { return false; };
  std::string tmp = jxtest::MakeTempDir("tree");
  Modal m;
  m.On("113", [&](QWidget* w) {
    int small = w->height();
    auto* tree = Control<QTreeWidget>(w, 1058);
    EXPECT_FALSE(tree->isVisible());
    appeared = true;
    auto* combo = Control<QComboBox>(w, 1003);
    combo->setCurrentIndex(1);
    combo->setCurrentIndex(0);  // back to Z:, which now exists
    EXPECT_TRUE(tree->isVisible());
    EXPECT_TRUE(Control<QComboBox>(w, 1036)->isVisible());
    EXPECT_FALSE(Control<QLineEdit>(w, 1004)->isVisible());
    EXPECT_GT(w->height(), small);
    std::u16string folder = ui::WindowsPathText(Utf8ToUtf16(tmp));
    // The tree is rooted at Z:\ and selects by walking down.
    ASSERT_TRUE(wintest_select(w, folder));
    EXPECT_EQ(ui::FromQString(Control<QComboBox>(w, 1036)->currentText()), folder);
    Shot(w, "dlg113-drive-existing");
    Click(w, IDOK);
  });
  EXPECT_EQ(dlg.DoModal(nullptr), IDOK);
  EXPECT_EQ(dlg.existingDrive, 1);
  EXPECT_EQ(dlg.letter, u'Z');
  EXPECT_EQ(dlg.path, ui::WindowsPathText(Utf8ToUtf16(tmp)));
}

}  // namespace
