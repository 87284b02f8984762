// The dialog front end under Qt's offscreen platform, driven by control ids (object names).
#include <gtest/gtest.h>
#include <jxtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "sfxmain.h"
#include "sfxtest.h"

// fontconfig (under Qt's font database) keeps its caches to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace {

// Steps run in order whenever their widget shows up; each returns true when it acted.
struct Driver {
  std::vector<std::function<bool()>> steps;
  size_t next = 0;
  std::vector<std::string> seen;  // texts read by the steps
  // The timer lives and dies with its driver: a later test's dialog must not run these steps.
  QTimer timer;
  void Start() {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      if (next < steps.size() && steps[next]()) ++next;
    });
    timer.start(20);
  }
};

QWidget* Top(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName() == name) return w;
  return nullptr;
}

// Clicks once the current step has returned (a click may open a modal box).
void Click(QPushButton* b) { QTimer::singleShot(0, b, &QPushButton::click); }

template <class T>
T* Child(QWidget* w, const char* name) {
  return w ? w->findChild<T*>(name) : nullptr;
}

std::string Text(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
  if (auto* b = qobject_cast<QPushButton*>(w)) return b->text().toStdString();
  return {};
}

class SfxDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "sfx_dialog_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
  }
  // A self-extracting file: the stub, an empty overlay and the archive.
  std::string MakeSfx(const std::string& dir, const std::vector<sfxtest::Entry>& entries,
                      const std::u16string& password = u"") {
    EXPECT_EQ(quz::S_OK, sfxtest::WriteQuz(dir + "/a.quz", entries, password));
    std::string data = jxtest::ReadFile(jxtest::DistDir() + "/QUZ_SFX") + std::string("\x04\0\0\0\0\0\0\0", 8) +
                       jxtest::ReadFile(dir + "/a.quz");
    EXPECT_TRUE(jxtest::WriteFile(dir + "/x.sfx", data));
    return dir + "/x.sfx";
  }
  int Run(const std::string& self, Driver* d, bool chinese = false) {
    sfx::Options o;
    o.self = self;
    o.destination = u"C:\\nowhere";
    o.chinese = chinese;
    d->Start();
    return sfx::RunDialog(o, -1);
  }
};

TEST_F(SfxDialog, TypedFolderPathErrorAndExtraction) {
  std::string dir = jxtest::MakeTempDir("dlg");
  std::string self = MakeSfx(dir, {{"f.txt", "data"}});
  Driver d;
  d.steps = {
      [&] {  // Install with the preset: another drive is refused
        QWidget* m = Top("129");
        if (!m) return false;
        d.seen.push_back(m->windowTitle().toStdString());
        d.seen.push_back(Text(Child<QPushButton>(m, "1")));
        Click(Child<QPushButton>(m, "1"));
        return true;
      },
      [&] {
        auto* box = qobject_cast<QMessageBox*>(Top("pathError"));
        if (!box) return false;
        d.seen.push_back(box->text().toStdString());
        box->accept();
        return true;
      },
      [&] {
        QWidget* m = Top("129");
        Child<QComboBox>(m, "1001")->setEditText(QString::fromStdString(dir + "/typed"));
        Click(Child<QPushButton>(m, "1"));
        return true;
      },
  };
  EXPECT_EQ(0, Run(self, &d));
  EXPECT_EQ(3u, d.next);
  EXPECT_EQ(std::vector<std::string>({"Quz self-extracting archive", "Install", "path Error"}), d.seen);
  EXPECT_EQ("data", jxtest::ReadFile(dir + "/typed/f.txt"));
}

TEST_F(SfxDialog, PasswordReplaceAndCloseAfterItemError) {
  std::string dir = jxtest::MakeTempDir("dlg");
  std::string self = MakeSfx(dir, {{"big.txt", "new"}, {"s.txt", "x"}}, u"pw");
  mkdir((dir + "/o").c_str(), 0755);
  ASSERT_TRUE(jxtest::WriteFile(dir + "/o/big.txt", std::string(1234567, 'o')));
  Driver d;
  QString help;
  bool titleFits = false;
  d.steps = {
      [&] {
        QWidget* m = Top("129");
        if (!m) return false;
        help = Child<QTextEdit>(m, "1009")->toPlainText();
        Child<QComboBox>(m, "1001")->setEditText(QString::fromStdString(dir + "/o"));
        Click(Child<QPushButton>(m, "1"));
        return true;
      },
      [&] {  // the replace question comes before the item's data are decoded
        QWidget* r = Top("203");
        if (!r) return false;
        d.seen.push_back(r->windowTitle().toStdString());
        d.seen.push_back(Text(Child<QLabel>(r, "1017")));
        Click(Child<QPushButton>(r, "1012"));
        return true;
      },
      [&] {  // a wrong password: every encrypted item fails
        QWidget* p = Top("202");
        if (!p) return false;
        d.seen.push_back(Text(Child<QLabel>(p, "1020")));
        // Room for the whole title beside the frame's buttons.
        QFont bold = p->font();
        bold.setBold(true);
        titleFits = p->width() >= QFontMetrics(bold).horizontalAdvance(p->windowTitle()) + 150;
        Child<QLineEdit>(p, "1011")->setText("wrong");
        Click(Child<QPushButton>(p, "1"));
        return true;
      },
      [&] {  // finished with errors: "Close" and red lines
        QWidget* m = Top("129");
        auto* b = Child<QPushButton>(m, "1007");
        if (Text(b) != "Close") return false;
        d.seen.push_back(Child<QTextEdit>(m, "1009")->toPlainText().toStdString());
        Click(b);
        return true;
      },
  };
  EXPECT_EQ(1, Run(self, &d));
  ASSERT_EQ(4u, d.next);
  EXPECT_EQ("confirm replace files", d.seen[0]);
  EXPECT_EQ("File Size:  1,234,567 bytes", d.seen[1]);
  EXPECT_EQ("please input password:", d.seen[2]);
  EXPECT_TRUE(titleFits);
  // English sentences end with a Latin full stop: an ideographic one is a box without CJK fonts.
  EXPECT_TRUE(help.contains(QStringLiteral("button to start extraction.")));
  EXPECT_FALSE(help.contains(QChar(0x3002)));
  EXPECT_NE(std::string::npos, d.seen[3].find("*Extract error: " + dir + "/o/big.txt :CRC error(password error?)"));
  // The file the user agreed to replace is kept when its item fails.
  EXPECT_EQ(1234567u, jxtest::ReadFile(dir + "/o/big.txt").size());
}

TEST_F(SfxDialog, ChineseAndCancel) {
  std::string dir = jxtest::MakeTempDir("dlg");
  std::string self = MakeSfx(dir, {{"f.txt", "data"}});
  Driver d;
  d.steps = {
      [&] {
        QWidget* m = Top("129");
        if (!m) return false;
        for (const char* id : {"1018", "1019"}) d.seen.push_back(Text(Child<QLabel>(m, id)));
        for (const char* id : {"3", "1", "1007"}) d.seen.push_back(Text(Child<QPushButton>(m, id)));
        Click(Child<QPushButton>(m, "1007"));
        return true;
      },
  };
  EXPECT_EQ(2, Run(self, &d, true));
  EXPECT_EQ(std::vector<std::string>({"目标文件夹(如果不存在将被创建)", "安装进度", "浏览", "安装", "取消"}), d.seen);
}

}  // namespace
