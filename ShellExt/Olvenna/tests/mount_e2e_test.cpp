// Olvenna.dll of the install tree with a running first JextorDriver: its items really mount and
// unmount.
#include <firstinstance.h>
#include <jxtest.h>
#include <qvshell.h>
#include <testpaths.h>
#include <win/file.h>
#include <win/memory.h>
#include <win/module.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

using namespace win;
using namespace QV3Ext;

namespace {

using shelltest::N;
using shelltest::Collect;
using shelltest::Item;
using shelltest::Win;

std::string sh(const std::string& cmd, int* status = nullptr) { return jxtest::CommandOutput(cmd + " 2>&1", status); }

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

bool wait_for(const std::function<bool()>& fn) { return jxtest::WaitUntil(fn, std::chrono::milliseconds(50)); }

std::string drive(char letter) { return std::string(getenv("XDG_RUNTIME_DIR")) + "/jextor/drives/" + letter; }

std::string q(const std::string& s) { return "'" + s + "'"; }

// The texts of the merged menu jxshell lists for a path (its lines are "ID<TAB>TEXT...").
std::vector<std::string> shell_menu(const std::string& path) {
  std::vector<std::string> texts;
  std::istringstream in(jxtest::CommandOutput("QT_QPA_PLATFORM=offscreen " + q(jxtest::DistDir() + "/tools/jxshell") +
                                              " menu " + q(path) + " 2>&1"));
  for (std::string l; std::getline(in, l);) {
    size_t tab = l.find('\t');
    if (tab == std::string::npos) continue;
    texts.push_back(l.substr(tab + 1, l.find('\t', tab + 1) - tab - 1));
  }
  return texts;
}

// The file managers' entry with the test hook picking `item`; registered for the call.
std::string entry_menu(const std::string& dir, const std::string& path, const std::string& item) {
  std::string dist = jxtest::DistDir();
  sh("JEXTOR_ADMIN=1 " + q(dist + "/regsvr32") + " /s " + q(dist + "/JextorShl.dll"));
  jxtest::WriteFile(dir + "/entry.script", "menu " + item + "\n");
  std::string out = sh("QT_QPA_PLATFORM=offscreen JEXTOR_UI_SCRIPT=" + q(dir + "/entry.script") + " JEXTOR_UI_LOG=" +
                       q(dir + "/entry.log") + " " + q(dist + "/JextorShlHost") + " menu -- " + q(path));
  sh("JEXTOR_ADMIN=1 " + q(dist + "/regsvr32") + " /s /u " + q(dist + "/JextorShl.dll"));
  return out + jxtest::ReadFile(dir + "/entry.log");
}

class FirstInstance {
 public:
  // With a script, the first instance's dialogs are answered by it; else nobody answers them.
  explicit FirstInstance(const std::string& dir, const std::string& script = {}) : dir_(dir) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    pid_ = fork();
    if (pid_ == 0) {
      std::string err = dir + "/first.err";
      if (!freopen(err.c_str(), "w", stderr)) _exit(126);
      if (script.empty()) unsetenv("JEXTOR_UI_SCRIPT");
      else setenv("JEXTOR_UI_SCRIPT", script.c_str(), 1);
      unsetenv("JEXTOR_UI_LOG");
      execl((jxtest::DistDir() + "/JextorDriver").c_str(), "JextorDriver", nullptr);
      _exit(127);
    }
    // The first instance publishes itself before it takes hand-overs.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    jxtest::WaitFirstInstance(pid_);
  }
  ~FirstInstance() {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  std::string Errors() { return jxtest::ReadFile(dir_ + "/first.err"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

class OlvennaDist : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = jxtest::MakeTempDir("e2e");
    dll_ = LoadLibraryW(Win(jxtest::DistDir() + "/ShellExt/Olvenna.dll").c_str());
    ASSERT_NE(dll_, nullptr);
    entry_ = reinterpret_cast<PFN_ShellPluginQueryInterface>(GetProcAddress(dll_, "QueryInterface"));
  }
  void TearDown() override {
    if (dll_) FreeLibrary(dll_);
  }
  // Right-click on path: the items, and the one named `choose` invoked.
  std::vector<Item> Menu(const std::string& path, const std::u16string& choose = {}) {
    void* out = nullptr;
    EXPECT_EQ(entry_(&CLSID_QV3ExtExplorerMenu, &out), 0);
    auto* menu = static_cast<IQV3ShlMenuExt*>(out);
    HGLOBAL h = CreateHDrop({Win(path)});
    menu->Initialize(GlobalLock(h));
    std::vector<Item> items;
    menu->EnumItems(Collect, &items);
    for (const Item& i : items)
      if (i.text == choose) menu->Invoke(i.value);
    GlobalFree(h);
    menu->Release();
    return items;
  }
  bool Overlay(const std::string& folder) {
    void* out = nullptr;
    EXPECT_EQ(entry_(&CLSID_QV3ExtOverlayIcon, &out), 0);
    auto* o = static_cast<IQV3MountOverlayIcon*>(out);
    bool on = o->IsMemberOf(Win(folder).c_str(), FILE_ATTRIBUTE_DIRECTORY) == S_OK;
    o->Release();
    return on;
  }
  std::string dir_;
  HMODULE dll_ = nullptr;
  PFN_ShellPluginQueryInterface entry_ = nullptr;
};

TEST_F(OlvennaDist, QuickMapAndUnmountTheFolder) {
  ASSERT_EQ(system(("cd '" + dir_ + "' && mkdir src && echo hello > src/a.txt && cd src && 7z a -tzip ../a.zip a.txt >/dev/null").c_str()), 0);
  FirstInstance first(dir_);
  auto items = Menu(dir_ + "/a.zip", u"&Quick map");
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(wait_for([&] { return exists(dir_ + "/a/a.txt"); })) << first.Errors();
  EXPECT_EQ(sh("cat '" + dir_ + "/a/a.txt'"), "hello\n");
  ASSERT_TRUE(wait_for([&] { return Overlay(dir_ + "/a"); })) << first.Errors();
  EXPECT_FALSE(Overlay(dir_ + "/src"));
  // Another program keeps looking up names in the folder while it goes: each lookup pins the
  // mount until it is answered, which must not keep the folder mounted.
  std::jthread probe([&](std::stop_token stop) {
    for (int n = 0; !stop.stop_requested(); ++n) access((dir_ + "/a/x" + std::to_string(n)).c_str(), F_OK);
  });
  items = Menu(dir_ + "/a", u"&Unmount a");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(N(items[0].text), "&Unmount a");
  ASSERT_TRUE(wait_for([&] { return !exists(dir_ + "/a/a.txt"); })) << first.Errors();
  probe.request_stop();
  probe.join();
  EXPECT_TRUE(wait_for([&] { return !Overlay(dir_ + "/a"); }));
  // The folder stays, empty: quick map is offered again.
  EXPECT_TRUE(exists(dir_ + "/a"));
  EXPECT_EQ(Menu(dir_ + "/a.zip").size(), 3u);
}

TEST_F(OlvennaDist, MapOptionLikeNameLeavesOtherDrivesMounted) {
  ASSERT_EQ(system(("cd '" + dir_ + "' && mkdir src iso && echo hello > src/a.txt && echo disc > iso/d.txt"
                    " && cd src && 7z a -tzip ../u.zip a.txt >/dev/null && cd .. && genisoimage -quiet -J -o ./-unmountall.iso iso")
                       .c_str()),
            0);
  FirstInstance first(dir_);
  EXPECT_EQ(sh("cd '" + dir_ + "' && '" + jxtest::DistDir() + "/JextorDriver' -m u.zip -drv:K -noopendisk"), "");
  ASSERT_TRUE(wait_for([] { return exists(drive('K') + "/a.txt"); })) << first.Errors();
  auto items = Menu(dir_ + "/-unmountall.iso", u"&Map to new drive");
  ASSERT_EQ(items.size(), 2u);
  // The image gets a drive of its own; K stays.
  ASSERT_TRUE(wait_for([] {
    std::string n = jxtest::CommandOutput("ls '" + std::string(getenv("XDG_RUNTIME_DIR")) + "/jextor/drives' | grep -v '^\\.' | wc -l");
    return n == "2\n";
  })) << first.Errors();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(exists(drive('K') + "/a.txt")) << first.Errors();
  sh("'" + jxtest::DistDir() + "/JextorDriver' -unmountall");
  wait_for([] { return !exists(drive('K')); });
}

// A mounted image's drive root is its letter to the shell: the drive items, never an archive
// item that would write into the drives' folder.
TEST_F(OlvennaDist, DriveItemsOnAMountedImageDrive) {
  ASSERT_EQ(system(("cd '" + dir_ + "' && mkdir iso && echo disc > iso/d.txt && genisoimage -quiet -J -o disc.iso iso").c_str()), 0);
  FirstInstance first(dir_);
  EXPECT_EQ(sh("cd '" + dir_ + "' && '" + jxtest::DistDir() + "/JextorDriver' -m disc.iso -drv:Y -noopendisk"), "");
  ASSERT_TRUE(wait_for([] { return exists(drive('Y') + "/d.txt"); })) << first.Errors();
  auto texts = shell_menu(drive('Y'));
  EXPECT_EQ(texts, (std::vector<std::string>{"Eject image", "&Unmount Y:"}));
  EXPECT_EQ(shell_menu(drive('Y') + "/"), texts);
  // A file on the drive is a file of Y: (no archive items on a folder of the drive itself).
  std::string out = entry_menu(dir_, drive('Y'), "Unmount Y:");
  EXPECT_NE(out.find("answer menu -> Unmount Y:"), std::string::npos) << out;
  EXPECT_TRUE(wait_for([] { return !exists(drive('Y') + "/d.txt"); })) << first.Errors();
  EXPECT_FALSE(exists(drive('Y') + ".zip"));
  EXPECT_FALSE(exists(dir_ + "/Y.zip"));
}

// A CD drive whose image was ejected has no medium: its root is not ready, so the shell offers
// to insert an image, and the image it inserts is shown again.
TEST_F(OlvennaDist, EmptyCdDriveOffersInsertImage) {
  ASSERT_EQ(system(("cd '" + dir_ + "' && mkdir one two && echo first > one/a.txt && echo second > two/b.txt"
                    " && genisoimage -quiet -J -o one.iso one && genisoimage -quiet -J -o two.iso two")
                       .c_str()),
            0);
  jxtest::WriteFile(dir_ + "/first.script", "QFileDialog fileNameEdit=" + dir_ + "/two.iso 1\n");
  FirstInstance first(dir_, dir_ + "/first.script");
  EXPECT_EQ(sh("cd '" + dir_ + "' && '" + jxtest::DistDir() + "/JextorDriver' -m one.iso -drv:K -noopendisk"), "");
  ASSERT_TRUE(wait_for([] { return exists(drive('K') + "/a.txt"); })) << first.Errors();
  EXPECT_EQ(shell_menu(drive('K')), (std::vector<std::string>{"Eject image", "&Unmount K:"}));

  EXPECT_EQ(sh("'" + jxtest::DistDir() + "/JextorDriver' -M -reomveimage:K"), "");
  ASSERT_TRUE(wait_for([] { return !exists(drive('K') + "/a.txt"); })) << first.Errors();
  // The drive stays, without a disc: its raw device file holds nothing of the old one.
  std::string raw = std::string(getenv("XDG_RUNTIME_DIR")) + "/jextor/drives/.devices/K/cdrom.iso";
  EXPECT_TRUE(wait_for([&] { return sh("stat -c %s '" + raw + "'") == "0\n"; })) << sh("stat -c %s '" + raw + "'");
  std::vector<std::string> empty{"Insert image", "&Unmount K:"};
  ASSERT_TRUE(wait_for([&] { return shell_menu(drive('K')) == empty; })) << sh("QT_QPA_PLATFORM=offscreen '" + jxtest::DistDir() + "/tools/jxshell' menu '" + drive('K') + "'");

  // The user's route: the menu's item starts the program, whose file dialog picks the image.
  std::string out = sh("QT_QPA_PLATFORM=offscreen '" + jxtest::DistDir() + "/tools/jxshell' --run invoke 'Insert image' '" + drive('K') + "'");
  EXPECT_NE(out.find("-insertimage:K"), std::string::npos) << out;
  ASSERT_TRUE(wait_for([] { return exists(drive('K') + "/b.txt"); })) << out << first.Errors();
  EXPECT_EQ(sh("cat '" + drive('K') + "/b.txt'"), "second\n");
  EXPECT_EQ(shell_menu(drive('K')), (std::vector<std::string>{"Eject image", "&Unmount K:"}));
  sh("'" + jxtest::DistDir() + "/JextorDriver' -unmountall");
  wait_for([] { return !exists(drive('K')); });
}

// A folder with an archive mounted into it: the unmount item through jxshell and the entry.
TEST_F(OlvennaDist, FolderMountThroughTheFileManagerEntry) {
  ASSERT_EQ(system(("cd '" + dir_ + "' && mkdir src && echo hello > src/a.txt && cd src && 7z a -tzip ../a.zip a.txt >/dev/null").c_str()), 0);
  FirstInstance first(dir_);
  std::string out = entry_menu(dir_, dir_ + "/a.zip", "Quick map");
  ASSERT_TRUE(wait_for([&] { return exists(dir_ + "/a/a.txt"); })) << out << first.Errors();
  auto texts = shell_menu(dir_ + "/a");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "&Unmount a"), texts.end());
  out = entry_menu(dir_, dir_ + "/a", "Unmount a");
  EXPECT_NE(out.find("answer menu -> Unmount a"), std::string::npos) << out;
  EXPECT_TRUE(wait_for([&] { return !exists(dir_ + "/a/a.txt"); })) << out << first.Errors();
}

}  // namespace
