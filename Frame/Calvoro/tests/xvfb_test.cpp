// The real program's windows on a virtual X server: a person's keys answer its questions, and a
// picture of the screen is kept for each. Skipped only when the X tools are not installed.
#include "instance.h"
#include "win/drive.h"
#include "xserver.h"

#include <win/path.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace calvorotest;

bool have(const char* tool) { return sh(std::string("command -v ") + tool + " >/dev/null; echo $?") == "0\n"; }

// An X server of its own on the first free display, gone with the object.
class VirtualScreen {
 public:
  const std::string& display() const { return server_.display(); }
  // xdotool on this screen; its output.
  std::string Tool(const std::string& args, int* status = nullptr) const {
    return sh("DISPLAY=" + display() + " timeout 60 xdotool " + args, status);
  }
  // The windows shown now; Answer looks past them (the main window shares the boxes' caption).
  void NoteShownWindows() { known_ = Tool("search --onlyvisible --name '.'"); }
  // Waits for a new window whose title matches, gives it the keyboard and runs the actions.
  bool Answer(const std::string& title, const std::vector<std::string>& actions) {
    std::string id;
    wait_long([&] {
      std::string ids = Tool("search --onlyvisible --name '" + title + "'");
      for (size_t at = 0, end; (end = ids.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string one = ids.substr(at, end - at);
        if (!one.empty() && known_.find(one + "\n") == std::string::npos) id = one;
      }
      return !id.empty();
    });
    if (id.empty()) return false;
    known_ += id + "\n";  // a later box of the same title is another window
    // Mapped is not yet ready for keys: let the window settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Shot(title);
    int status = 0;
    Tool("windowfocus --sync " + id, &status);
    // One xdotool per action: "type" takes every word after it as text.
    for (const std::string& action : actions) {
      if (status != 0) break;
      Tool(action, &status);
    }
    return status == 0;
  }
  // The whole screen as the person sees it.
  void Shot(const std::string& title) const {
    std::string name = "xvfb-";
    for (char c : title) name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
    sh("mkdir -p '" JX_SCREENSHOTS "'");
    sh("DISPLAY=" + display() + " import -window root '" JX_SCREENSHOTS "/" + name + ".png'");
  }
  // For a failure's message: the windows shown now, by title, and a picture of the screen.
  std::string Windows(const std::string& shot) const {
    Shot(shot);
    return "\nwindows shown: " + sh("for w in $(DISPLAY=" + display() + " timeout 60 xdotool search --onlyvisible --name .); do "
                                     "DISPLAY=" + display() + " timeout 60 xdotool getwindowname $w; done") +
           "(picture: xvfb-" + shot + ".png)";
  }

 private:
  jxtest::VirtualDisplay server_;
  std::string known_;
};

// A process of the test, ended (SIGTERM) and waited for with the object.
struct Child {
  pid_t pid = -1;
  Child() = default;
  explicit Child(pid_t p) : pid(p) {}
  Child(Child&& o) noexcept : pid(o.pid) { o.pid = -1; }
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

class CalvoroXvfbTest : public ::testing::Test {
 protected:
  // A window manager on the screen, so windows get their frames and places as a person's do.
  std::unique_ptr<jxtest::WindowManager> StartWindowManager() {
    auto manager = std::make_unique<jxtest::WindowManager>(screen_->display());
    EXPECT_TRUE(manager->WaitUp()) << manager->Fault();
    return manager;
  }
  // The program started by a command line of its own on the screen (its errors in err).
  Child StartProgram(const std::vector<std::string>& args, const std::string& err) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      setenv("DISPLAY", screen_->display().c_str(), 1);
      freopen(err.c_str(), "w", stderr);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      std::vector<std::string> all = {jxtest::DistDir() + "/JextorDriver"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return Child(pid);
  }
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "import"})
      if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
    screen_ = std::make_unique<VirtualScreen>();
    ASSERT_FALSE(screen_->display().empty()) << "Xvfb did not start";
    // A new profile, as in a process of its own: run whole, a test that failed would leave its
    // view or its kept drives to the next.
    for (const char* home : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"})
      if (const char* folder = getenv(home)) sh("find '" + std::string(folder) + "' -mindepth 1 -delete");
    dir_ = jxtest::MakeTempDir("x");
    jx7z_ = jxtest::DistDir() + "/tools/jx7z";
    ASSERT_EQ(system(("cd '" + dir_ + "' && mkdir -p src/d && echo hello > src/a.txt && head -c 70000 /dev/urandom > src/d/r.bin"
                      " && cd src && '" + jx7z_ + "' --module a -tquz ../e.quz a.txt d -p secret -mhe >/dev/null"
                      " && '" + jx7z_ + "' --module a -tquz ../q.quz a.txt d >/dev/null && 7z a -tzip ../f.zip a.txt >/dev/null").c_str()),
              0);
    first_ = std::make_unique<FirstInstance>(dir_, screen_->display());
    ASSERT_TRUE(first_->Ready()) << first_->Errors();
    // The main window shares the boxes' caption: it is on the screen before the windows are noted,
    // or a loaded machine would have it taken for a box.
    wait_for([&] { return !screen_->Tool("search --onlyvisible --name '^Jextor Driver$'").empty(); });
    screen_->NoteShownWindows();
  }
  void TearDown() override {
    if (first_) run(dir_, "-unmountall");
    first_.reset();
    screen_.reset();
  }
  std::string Errors() const { return first_ ? first_->Errors() : std::string(); }
  // Starts the first instance again with a script answering its windows (and pictures of them
  // in shots under the screenshots folder, when given), on display when given; the log's path.
  std::string StartScripted(const std::string& script, const std::string& shots, const std::string& display = "") {
    std::string log = dir_ + "/ui.log";
    jxtest::WriteFile(dir_ + "/ui.script", script);
    setenv("JEXTOR_UI_SCRIPT", (dir_ + "/ui.script").c_str(), 1);
    setenv("JEXTOR_UI_LOG", log.c_str(), 1);
    if (!shots.empty()) setenv("JEXTOR_UI_SHOTS", (JX_SCREENSHOTS "/" + shots).c_str(), 1);
    first_.reset();
    first_ = std::make_unique<FirstInstance>(dir_, display.empty() ? screen_->display() : display);
    unsetenv("JEXTOR_UI_SCRIPT");
    unsetenv("JEXTOR_UI_LOG");
    unsetenv("JEXTOR_UI_SHOTS");
    return log;
  }
  std::string SettingsFolder() const { return std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver"; }
  // Starts the first instance again, scripted (the log's path), with the mapped list's lines of
  // Plug.ini and a main window of the given width.
  std::string StartWithListSettings(const std::string& listLines, int windowWidth) {
    first_.reset();  // its end writes the list's widths: the ones given here are written after
    const std::string settings = SettingsFolder();
    EXPECT_EQ(system(("mkdir -p '" + settings + "'").c_str()), 0);
    EXPECT_TRUE(jxtest::WriteFile(settings + "/Plug.ini", "[Calvoro]\r\n" + listLines + "OpenNewDisk=0\r\n"));
    EXPECT_TRUE(jxtest::WriteFile(settings + "/Jextor Driver.ini",
                                  "[INI]\r\nWndWidth=" + std::to_string(windowWidth) + "\r\nWndHeight=420\r\n"));
    return StartScripted("", "");
  }
  // The main window's id; empty while it is not shown.
  std::string MainWindow() const {
    std::string ids = screen_->Tool("search --onlyvisible --name '^Jextor Driver$'");
    return ids.substr(0, ids.find('\n'));
  }
  // The main window alone on the screen: a first start's Options sheet, closed by the script,
  // takes the keys and clicks meant for the main window while it is there.
  bool MainWindowAlone() {
    return wait_for([&] {
      std::string main = MainWindow();
      return !main.empty() && screen_->Tool("search --onlyvisible --name '.'") == main + "\n";
    });
  }
  // Opens the File menu as a person does, with its key.
  bool OpenFileMenu() {
    if (!MainWindowAlone()) return false;
    screen_->Tool("windowfocus --sync " + MainWindow());
    screen_->Tool("key alt+f");
    return true;
  }
  // A first start's Options sheet, if it is up, closed as a person closes it: modal, it takes the
  // keys and clicks meant for the windows under it.
  void CloseOptionsSheet() {
    const std::string sheet = screen_->Tool("search --onlyvisible --name '^Jextor Driver Options$'");
    if (sheet.empty()) return;
    screen_->Tool("windowfocus --sync " + sheet.substr(0, sheet.find('\n')));
    screen_->Tool("key Escape");
  }
  // File > Exit as a person picks it, once.
  void PickExit() {
    std::string ids = screen_->Tool("search --onlyvisible --name '^Jextor Driver$'");
    std::string id = ids.substr(0, ids.find('\n'));
    if (id.empty()) return;
    screen_->Tool("windowfocus --sync " + id);
    screen_->Tool("key alt+f");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the menu opens on the next turn
    screen_->Tool("key Up");
    screen_->Tool("key Return");
  }
  // Exits through the menu; a key pressed before the menu opened (a loaded machine) is lost, so
  // the pick is made again until the program ends.
  bool ExitByMenu() {
    for (int attempt = 0; attempt < 6; ++attempt) {
      if (MainWindow().empty()) return first_->Ended();
      PickExit();
      if (first_->Ended(100 * (attempt + 1))) return true;
    }
    return first_->Ended();
  }
  std::unique_ptr<VirtualScreen> screen_;
  std::unique_ptr<FirstInstance> first_;
  std::string dir_, jx7z_;
};

TEST_F(CalvoroXvfbTest, EncryptedQuzAsksItsPasswordInAWindow) {
  EXPECT_EQ(run(dir_, "-m e.quz -drv:E -noopendisk"), 0);
  ASSERT_TRUE(screen_->Answer("Input Password \\(e.quz\\)", {"type --delay 20 secret", "key Return"})) << Errors();
  ASSERT_TRUE(wait_for([] { return exists(drive('E') + "/d/r.bin"); })) << Errors();
  EXPECT_EQ(sh("diff -r '" + dir_ + "/src' '" + drive('E') + "'"), "");
}

TEST_F(CalvoroXvfbTest, DriveDialogMountsOnTheFirstLetterOffered) {
  // The letters are offered from Z down; Z: is the host's root, so the first one offered is
  // the highest letter below it that no drive holds.
  char expected = 0;
  for (char l = 'Y'; l >= 'C' && !expected; --l)
    if (!exists(drive(l))) expected = l;
  ASSERT_NE(expected, 0);
  EXPECT_EQ(run(dir_, "-m f.zip -drv:0 -noopendisk"), 0);
  ASSERT_TRUE(screen_->Answer("Please select the wanted drive", {"key Return"})) << Errors();
  ASSERT_TRUE(wait_for([&] { return exists(drive(expected) + "/a.txt"); })) << Errors();
  EXPECT_EQ(sh("cat '" + drive(expected) + "/a.txt'"), "hello\n");
}

TEST_F(CalvoroXvfbTest, ChangedQuzIsWrittenBackWhenTheSaveQuestionIsAnsweredYes) {
  EXPECT_EQ(run(dir_, "-m q.quz -drv:Q -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('Q') + "/a.txt"); })) << Errors();
  ASSERT_EQ(system(("echo added > '" + drive('Q') + "/new.txt'").c_str()), 0);
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  ASSERT_TRUE(screen_->Answer("^Jextor Driver$", {"key Return"})) << Errors();  // Yes is the default
  ASSERT_TRUE(wait_for([] { return !exists(drive('Q')); })) << Errors() << screen_->Windows("save-yes");
  // An independent reader finds the new file in the archive.
  std::string dump;
  EXPECT_TRUE(wait_for([&] {
    dump = sh("python3 '" JX_QUZ_VERIFY "' dump '" + dir_ + "/q.quz'");
    return dump.find("new.txt") != std::string::npos;
  })) << dump;
}

TEST_F(CalvoroXvfbTest, BusyDriveIsUnmountedWhenTheForcedQuestionIsAnsweredYes) {
  EXPECT_EQ(run(dir_, "-m f.zip -drv:F -noopendisk"), 0);
  ASSERT_TRUE(wait_for([] { return exists(drive('F') + "/a.txt"); })) << Errors();
  FILE* open = fopen((drive('F') + "/a.txt").c_str(), "r");
  ASSERT_TRUE(open);
  EXPECT_EQ(run(dir_, "-unmount:F"), 0);
  // The open file keeps the archive from leaving the drive: that is told first, then the forced
  // question follows. The file stays open until both are answered, or the drive could go without force.
  bool answered = screen_->Answer("Prompt", {"key Return"}) && screen_->Answer("Prompt", {"key Return"});  // OK, then Yes
  bool gone = answered && wait_for([] { return !exists(drive('F') + "/a.txt"); });
  fclose(open);
  ASSERT_TRUE(answered) << Errors();
  EXPECT_TRUE(gone) << Errors();
}

// The save question is answered Yes but a file of the drive is open: the removal is refused and
// said so (a file is open), nothing is written back and no forced unmount is offered. Whether the
// file is closed before or after the message is answered, the drive stays whole and writable, and
// the next unmount asks again and saves every change made before and after.
TEST_F(CalvoroXvfbTest, RefusedRemovalOfAChangedQuzWritesNothingAndLosesNothing) {
  for (bool closedFirst : {false, true}) {
    SCOPED_TRACE(closedFirst ? "file closed before OK" : "file closed after OK");
    const auto started = std::chrono::steady_clock::now();
    std::string quz = dir_ + (closedFirst ? "/r2.quz" : "/r1.quz");
    ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + quz + "' && cp '" + quz + "' '" + dir_ + "/before.quz'").c_str()), 0);
    EXPECT_EQ(run(dir_, "-m '" + quz + "' -drv:Q -noopendisk"), 0);
    ASSERT_TRUE(wait_long([] { return exists(drive('Q') + "/a.txt"); })) << Errors();
    ASSERT_EQ(system(("echo one > '" + drive('Q') + "/one.txt'").c_str()), 0);
    FILE* open = fopen((drive('Q') + "/a.txt").c_str(), "r");
    ASSERT_TRUE(open);
    EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
    bool answered = screen_->Answer("^Jextor Driver$", {"key Return"}) &&  // save: Yes
                    screen_->Answer("Prompt", {});                       // "Remove ... failed": shown
    screen_->Shot("busy-unmount");
    if (closedFirst) fclose(open);
    screen_->Tool("key Return");  // OK
    std::string wrote = sh("echo two > '" + drive('Q') + "/two.txt' && echo ok");
    std::string same = sh("cmp '" + quz + "' '" + dir_ + "/before.quz' && echo same");
    std::string read = sh("cat '" + drive('Q') + "/one.txt' '" + drive('Q') + "/a.txt'");
    if (!closedFirst) fclose(open);
    ASSERT_TRUE(answered) << Errors();
    EXPECT_EQ(wrote, "ok\n");
    EXPECT_EQ(same, "same\n");
    EXPECT_EQ(read, "one\nhello\n");
    EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
    // The next window is the save question again, never a forced unmount.
    ASSERT_TRUE(screen_->Answer("^Jextor Driver$", {"key Return"})) << Errors();
    ASSERT_TRUE(wait_long([] { return !exists(drive('Q')); })) << Errors() << screen_->Windows("refused-removal-failed");
    EXPECT_EQ(screen_->Tool("search --onlyvisible --name '^Prompt$'"), "");
    std::string dump = sh("python3 '" JX_QUZ_VERIFY "' dump '" + quz + "'");
    EXPECT_NE(dump.find("one.txt"), std::string::npos) << dump;
    EXPECT_NE(dump.find("two.txt"), std::string::npos) << dump;
    std::printf("refused removal, %s: %.1f s\n", closedFirst ? "closed first" : "closed after",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}

// A save that fails for a full disk: the message says why, under no progress window, and the
// drive stays with every change; with room again the next unmount saves it all.
TEST_F(CalvoroXvfbTest, FailedSaveKeepsTheDriveAndSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system takes root";
  std::string small = dir_ + "/small";
  SmallDisk disk(small, "size=512k");
  ASSERT_TRUE(disk.mounted()) << strerror(errno);
  ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + small + "/full.quz'").c_str()), 0);
  disk.Fill();
  EXPECT_EQ(run(dir_, "-m '" + small + "/full.quz' -drv:Q -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('Q') + "/a.txt"); })) << Errors();
  ASSERT_EQ(system(("head -c 200000 /dev/urandom > '" + drive('Q') + "/big.bin'").c_str()), 0);
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  ASSERT_TRUE(screen_->Answer("^Jextor Driver$", {"key Return"})) << Errors();  // save: Yes
  ASSERT_TRUE(screen_->Answer("^Jextor Driver$", {})) << Errors();  // save failed
  screen_->Shot("save-failed-disk-full");
  screen_->Tool("key Return");
  EXPECT_EQ(screen_->Tool("search --onlyvisible --name 'Writing back'"), "");
  EXPECT_TRUE(exists(drive('Q') + "/big.bin"));
  ASSERT_EQ(unlink((small + "/fill").c_str()), 0);
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  ASSERT_TRUE(screen_->Answer("^Jextor Driver$", {"key Return"})) << Errors();
  ASSERT_TRUE(wait_long([] { return !exists(drive('Q')); })) << Errors();
  std::string dump = sh("python3 '" JX_QUZ_VERIFY "' dump '" + small + "/full.quz'");
  EXPECT_NE(dump.find("big.bin"), std::string::npos) << dump;
}

// The X server goes away (the session ends) with changed Quz drives mounted: nobody can be
// asked, every change is saved before the program ends, and the drives are gone.
TEST_F(CalvoroXvfbTest, LosingTheDisplaySavesEveryChangedArchive) {
  ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + dir_ + "/r.quz'").c_str()), 0);
  EXPECT_EQ(run(dir_, "-m q.quz -drv:Q -noopendisk"), 0);
  EXPECT_EQ(run(dir_, "-m r.quz -drv:R -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('Q') + "/a.txt") && exists(drive('R') + "/a.txt"); })) << Errors();
  ASSERT_EQ(system(("echo one > '" + drive('Q') + "/one.txt' && echo two > '" + drive('R') + "/d/two.txt'").c_str()), 0);
  screen_.reset();  // the display goes
  ASSERT_TRUE(first_->Ended()) << Errors();
  const std::string errors = Errors();
  first_.reset();
  EXPECT_FALSE(exists(drive('Q') + "/a.txt"));
  std::string one = sh("python3 '" JX_QUZ_VERIFY "' dump '" + dir_ + "/q.quz'");
  std::string two = sh("python3 '" JX_QUZ_VERIFY "' dump '" + dir_ + "/r.quz'");
  EXPECT_NE(one.find("one.txt"), std::string::npos) << one << errors;
  EXPECT_NE(two.find("two.txt"), std::string::npos) << two << errors;
}

// The X server goes away while a changed Quz cannot be saved (its archive was removed): the
// program still ends as a program ends, the whole new archive is kept, and the next start on a
// display offers it in a box; Yes puts it in place.
TEST_F(CalvoroXvfbTest, LosingTheDisplayKeepsWhatItCannotSaveAndTheNextStartOffersIt) {
  const std::string kept = std::string(getenv("XDG_DATA_HOME")) + "/Jextor Driver/Kept", archive = dir_ + "/q.quz";
  EXPECT_EQ(run(dir_, "-m q.quz -drv:Q -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('Q') + "/a.txt"); })) << Errors();
  ASSERT_EQ(system(("echo one > '" + drive('Q') + "/one.txt'").c_str()), 0);
  ASSERT_EQ(unlink(archive.c_str()), 0);
  screen_.reset();  // the display goes
  ASSERT_TRUE(first_->Ended()) << Errors();
  const std::string errors = Errors();
  // Ended by exit, every exit handler run: one that died on the way would have kept nothing.
  EXPECT_EQ(first_->HowEnded().rfind("exit ", 0), 0u) << first_->HowEnded() << errors;
  first_.reset();
  EXPECT_FALSE(exists(drive('Q') + "/a.txt"));
  EXPECT_NE(errors.find("The modifications are kept in " + kept + "/"), std::string::npos) << errors;
  EXPECT_EQ(sh("ls '" + kept + "' | sed 's/.*\\.//'"), "ini\nquz\n") << errors;
  screen_ = std::make_unique<VirtualScreen>();
  ASSERT_FALSE(screen_->display().empty()) << "Xvfb did not start";
  const std::string log = StartScripted("box 6\n", "kept-offer");
  ASSERT_TRUE(wait_long([&] {
    return jxtest::ReadFile(log).find("box The modifications of " + archive + " could not be saved (") != std::string::npos;
  })) << Errors() << jxtest::ReadFile(log);
  ASSERT_TRUE(wait_long([&] { return exists(archive) && sh("ls '" + kept + "'").empty(); })) << Errors() << jxtest::ReadFile(log);
  const std::string dump = sh("python3 '" JX_QUZ_VERIFY "' dump '" + archive + "'");
  EXPECT_NE(dump.find("one.txt"), std::string::npos) << dump;
  EXPECT_NE(dump.find("r.bin"), std::string::npos) << dump;
}

// The X server goes away while an unmount's "Writing back" runs: the save finishes without the
// display, nothing half-written is left beside the archive, and nothing needs keeping. A server
// on its way out may first stop taking requests while the program still draws: its next request
// fails there, and that too is the display's end, not the program's.
TEST_F(CalvoroXvfbTest, LosingTheDisplayDuringASaveLetsItFinish) {
  for (bool stopsTakingRequests : {false, true}) {
    SCOPED_TRACE(stopsTakingRequests ? "the server stops taking requests first" : "the server is killed");
    if (!screen_) {
      screen_ = std::make_unique<VirtualScreen>();
      ASSERT_FALSE(screen_->display().empty()) << "Xvfb did not start";
    }
    auto relay = std::make_unique<jxtest::DisplayRelay>(screen_->display());
    ASSERT_FALSE(relay->display().empty()) << "no display number was free for the relay";
    std::string log = StartScripted("box 6\n", "", stopsTakingRequests ? relay->display() : screen_->display());
    ASSERT_TRUE(first_->Ready()) << Errors();
    const std::string archive = dir_ + "/q.quz", kept = std::string(getenv("XDG_DATA_HOME")) + "/Jextor Driver/Kept";
    EXPECT_EQ(run(dir_, "-m q.quz -drv:Q -noopendisk"), 0);
    ASSERT_TRUE(wait_long([] { return exists(drive('Q') + "/a.txt"); })) << Errors();
    // Enough data that the save is still at work when the display goes.
    ASSERT_EQ(system(("head -c 60000000 /dev/urandom > '" + drive('Q') + "/big.bin' && echo small > '" + drive('Q') +
                      "/small.txt' && cp '" + drive('Q') + "/big.bin' '" + dir_ + "/big.bin'")
                         .c_str()),
              0);
    EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
    ASSERT_TRUE(wait_long([&] { return exists(archive + ".tmp0"); })) << Errors() << jxtest::ReadFile(log);
    if (stopsTakingRequests) {
      // The progress window draws on: its next request meets the closed door. A program that
      // drew nothing meanwhile meets the server's end below, as in the first case.
      relay->StopTakingRequests();
      first_->Ended(static_cast<int>(std::chrono::seconds(10) / std::chrono::milliseconds(50)));
    }
    screen_.reset();  // the display goes
    ASSERT_TRUE(first_->Ended()) << Errors();
    relay.reset();
    // How it ended says more than an empty stderr.
    const std::string errors = Errors() + "[" + first_->HowEnded() + "]\n";
    EXPECT_EQ(first_->HowEnded().rfind("exit ", 0), 0u) << errors;
    first_.reset();
    EXPECT_FALSE(exists(drive('Q') + "/a.txt"));
    EXPECT_EQ(sh("ls '" + dir_ + "' | grep -c tmp"), "0\n") << errors;
    EXPECT_EQ(sh("(ls '" + kept + "' 2>/dev/null)"), "") << errors;
    ASSERT_EQ(system(("cd '" + dir_ + "' && rm -rf out && mkdir out && '" + jx7z_ + "' x '" + archive + "' -o out >/dev/null").c_str()), 0)
        << errors;
    EXPECT_EQ(sh("cmp '" + dir_ + "/out/big.bin' '" + dir_ + "/big.bin' && echo same"), "same\n") << errors;
    EXPECT_EQ(sh("cat '" + dir_ + "/out/small.txt'"), "small\n");
    // The next round starts from the archive as it was.
    ASSERT_EQ(system(("cd '" + dir_ + "/src' && rm -f ../q.quz && '" + jx7z_ + "' --module a -tquz ../q.quz a.txt d >/dev/null").c_str()), 0);
  }
}

// Esc on the "Writing back" window cancels the save: the drive stays with every change and a box
// says so; a later unmount saves, and File > Exit then ends the program.
TEST_F(CalvoroXvfbTest, EscOnWritingBackKeepsTheDriveAndExitStillEnds) {
  auto manager = StartWindowManager();
  // The boxes are answered by the script (save: Yes; cancelled: OK; save again: Yes), which also
  // closes the first start's Options sheet; the progress window is left to the person's Esc.
  std::string log = StartScripted("box 6\nbox 1\nbox 6\n", "");
  ASSERT_TRUE(first_->Ready()) << Errors();
  ASSERT_EQ(system(("cp '" + dir_ + "/q.quz' '" + dir_ + "/before.quz'").c_str()), 0);
  EXPECT_EQ(run(dir_, "-m q.quz -drv:Q -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('Q') + "/a.txt"); })) << Errors();
  // Enough data that the save is still at work when its window shows.
  ASSERT_EQ(system(("head -c 24000000 /dev/urandom > '" + drive('Q') + "/big.bin' && echo small > '" + drive('Q') + "/small.txt'").c_str()), 0);
  screen_->NoteShownWindows();
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);
  // The person's Esc on the progress window; a key that went elsewhere (the window not yet
  // active on a loaded machine) is pressed again while the window is still there.
  std::string progress;
  ASSERT_TRUE(wait_long([&] {
    progress = screen_->Tool("search --onlyvisible --name '^Writing back$'");
    return !progress.empty();
  })) << Errors() << jxtest::ReadFile(log);
  progress = progress.substr(0, progress.find('\n'));
  auto cancelled = [&] { return jxtest::ReadFile(log).find("box The save of q.quz was cancelled") != std::string::npos; };
  screen_->Shot("writing-back");
  for (int attempt = 0; attempt < 20 && !cancelled(); ++attempt) {
    if (screen_->Tool("search --onlyvisible --name '^Writing back$'").empty()) break;
    screen_->Tool("windowactivate --sync " + progress);
    screen_->Tool("windowfocus --sync " + progress);
    screen_->Tool("key Escape");
    wait_long(cancelled, 3);
  }
  ASSERT_TRUE(wait_long(cancelled)) << Errors() << jxtest::ReadFile(log) << screen_->Windows("save-cancelled");
  EXPECT_TRUE(exists(drive('Q') + "/big.bin"));
  EXPECT_EQ(sh("cat '" + drive('Q') + "/small.txt'"), "small\n");
  EXPECT_EQ(sh("cmp '" + dir_ + "/q.quz' '" + dir_ + "/before.quz' && echo same"), "same\n");
  ASSERT_EQ(unlink((drive('Q') + "/big.bin").c_str()), 0);
  EXPECT_EQ(run(dir_, "-unmount:Q"), 0);  // asked again: Yes
  ASSERT_TRUE(wait_long([] { return !exists(drive('Q') + "/a.txt"); }, 300)) << Errors() << jxtest::ReadFile(log);
  std::string dump = sh("python3 '" JX_QUZ_VERIFY "' dump '" + dir_ + "/q.quz'");
  EXPECT_NE(dump.find("small.txt"), std::string::npos) << dump;
  ASSERT_TRUE(ExitByMenu()) << Errors() << jxtest::ReadFile(log) << screen_->Windows("exit-after-cancel");
  first_.reset();
}

// The magic page of a mounted archive is on the screen while its drive is not there yet; its
// drive appears once the person continues.
TEST_F(CalvoroXvfbTest, MagicPageIsShownBeforeTheDriveAppears) {
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/record", page_record("<html><body><h1>Welcome</h1><p>Read me first.</p></body></html>")));
  ASSERT_EQ(system(("cd '" + dir_ + "/src' && '" + jx7z_ + "' --module a -tquz ../page.quz a.txt --zrecord ../record >/dev/null").c_str()), 0);
  EXPECT_EQ(run(dir_, "-m page.quz -drv:P -noopendisk"), 0);
  ASSERT_TRUE(screen_->Answer("Quorvel Magic Page", {})) << Errors();
  EXPECT_FALSE(exists(drive('P')));
  screen_->Tool("key alt+c");
  ASSERT_TRUE(wait_for([] { return exists(drive('P') + "/a.txt"); })) << Errors();
}

// The File menu as drawn holds the whole Map menu: the script's pick of an item of its submenu
// "Map CD/DVD ROM" (eleven items) is found in the drawn menu and reaches its command.
TEST_F(CalvoroXvfbTest, FileMenuHoldsEveryMapCommand) {
  std::string log = StartScripted("menu \"Map ISO image...\"\n", "file-menu");
  ASSERT_TRUE(first_->Ready());
  ASSERT_TRUE(OpenFileMenu());
  EXPECT_TRUE(wait_for([&] { return jxtest::ReadFile(log).find("answer menu -> Map ISO image...") != std::string::npos; }))
      << jxtest::ReadFile(log);
  EXPECT_EQ(jxtest::ReadFile(log).find("missing menu"), std::string::npos) << jxtest::ReadFile(log);
}

// A blank disk's file whose path is longer than the system keeps is refused by its whole name,
// and the dialog stays for another; nothing is made under a cut name.
TEST_F(CalvoroXvfbTest, BlankDiskFileTooLongIsRefusedWholeNeverCut) {
  std::string folder = dir_ + "/" + std::string(150, 'b');
  std::string path = folder + "/" + std::string(120, 'q') + ".qvt";
  ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
  // A cut at 259 characters would fall inside the file's name, in a folder that exists.
  ASSERT_GT(win_path(path).size(), 259u);
  ASSERT_LT(win_path(folder).size() + 2, 259u);
  std::string log = StartScripted("menu \"Map blank new disk\"\n123 1023=1 1004=" + path + " 1\nbox 1\n123 2\n", "");
  ASSERT_TRUE(first_->Ready());
  ASSERT_TRUE(OpenFileMenu());
  ASSERT_TRUE(wait_for([&] { return jxtest::ReadFile(log).find("answer 123 -> 2") != std::string::npos; }))
      << jxtest::ReadFile(log) << Errors();
  EXPECT_NE(jxtest::ReadFile(log).find("box The path is too long (more than 259 characters): " + path + " -> 1"),
            std::string::npos)
      << jxtest::ReadFile(log);
  EXPECT_EQ(sh("ls -A '" + folder + "'"), "");
}

// Under a window manager, the window of a later start (-B) opens with its title bar on the screen,
// a step below and right of the first instance's instead of over it.
TEST_F(CalvoroXvfbTest, LaterStartsFrameOpensBesideTheFirstOnTheScreen) {
  if (!have("openbox")) GTEST_SKIP() << "openbox is not installed";
  auto manager = StartWindowManager();
  ASSERT_GT(manager->pid(), 0);
  StartScripted("*box 1\n", "");
  ASSERT_TRUE(first_->Ready());
  ASSERT_TRUE(wait_for([&] { return !MainWindow().empty(); }));
  // Scripted too, so its first start's Options sheet is closed and the picture shows the frames.
  setenv("JEXTOR_UI_SCRIPT", (dir_ + "/ui.script").c_str(), 1);
  FirstInstance later(dir_, screen_->display(), "-B");
  unsetenv("JEXTOR_UI_SCRIPT");
  // The corners of each "Jextor Driver" window the window manager has framed.
  auto corners = [&] {
    std::vector<std::pair<int, int>> out;
    std::string ids = screen_->Tool("search --onlyvisible --name '^Jextor Driver$'");
    for (size_t at = 0, end; (end = ids.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string id = ids.substr(at, end - at);
      if (sh("DISPLAY=" + screen_->display() + " timeout 60 xprop -id " + id + " _NET_FRAME_EXTENTS").find(" = ") == std::string::npos)
        continue;
      std::string g = screen_->Tool("getwindowgeometry --shell " + id);
      int x = 0, y = 0;
      if (std::sscanf(g.c_str() + g.find("X="), "X=%d\nY=%d", &x, &y) == 2) out.emplace_back(x, y);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // Both framed, and placed: the same corners twice running.
  std::vector<std::pair<int, int>> shown, before;
  ASSERT_TRUE(wait_for([&] {
    before = shown;
    shown = corners();
    return shown.size() == 2 && shown == before;
  })) << shown.size();
  screen_->Shot("later-start-beside-the-first");
  for (const auto& c : shown) EXPECT_GT(c.second, 0) << "a title bar above the screen";
  EXPECT_EQ(shown[1].first - shown[0].first, 32);
  EXPECT_EQ(shown[1].second - shown[0].second, 32);
}

// Unmap from the drive row's context menu and by the Unmap button: the row leaves the list at
// once, so the menu asked for again has no Open for the drive that is gone.
TEST_F(CalvoroXvfbTest, UnmappedDriveLeavesTheListAtOnce) {
  // Where a person clicks: the first row of the list, and the Unmap button below it.
  const std::string row = " 40 120", unmapButton = " 487 408", below = " 300 300";
  auto click = [&](const std::string& at, int button) {
    std::string main = MainWindow();
    screen_->Tool("windowfocus --sync " + main);
    screen_->Tool("mousemove --window " + main + at + " click " + std::to_string(button));
  };
  auto mount = [&] {
    EXPECT_EQ(run(dir_, "-m f.zip -drv:K -noopendisk"), 0);
    return wait_for([] { return exists(drive('K') + "/a.txt"); }) && wait_for([&] { return !MainWindow().empty(); });
  };
  // The drive's menu with its "Map CD/DVD ROM" submenu open, as a picture. A script without menu
  // lines leaves the menus to the person and closes the first start's Options sheet.
  StartScripted("*box 1\n", "");
  ASSERT_TRUE(first_->Ready());
  ASSERT_TRUE(mount()) << Errors();
  // Below the rows: no row is chosen, and the menu is the one of mapping.
  click(below, 1);
  click(below, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the menu opens on the next turn
  screen_->Tool("key r");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  screen_->Shot("context-menu-map-cd-dvd-rom");
  screen_->Tool("key Escape");
  screen_->Tool("key Escape");
  std::string log = StartScripted("menu Unmap K:\\\nmenu Open K:\\\nmenu Open K:\\\n", "");
  ASSERT_TRUE(first_->Ready());
  auto open_is_missing = [&](size_t times) {
    click(row, 3);
    std::string text;
    bool asked = wait_for([&] {
      text = jxtest::ReadFile(log);
      size_t n = 0;
      for (size_t at = text.find("menu Open K:\\"); at != std::string::npos; at = text.find("menu Open K:\\", at + 1)) ++n;
      return n == times;
    });
    return asked && text.find("answer menu -> Open") == std::string::npos;
  };
  ASSERT_TRUE(mount()) << Errors();
  click(row, 1);
  click(row, 3);
  ASSERT_TRUE(wait_for([&] { return jxtest::ReadFile(log).find("answer menu -> Unmap K:\\") != std::string::npos; }))
      << jxtest::ReadFile(log);
  ASSERT_TRUE(wait_for([] { return !exists(drive('K')); })) << Errors();
  screen_->Shot("list-after-unmap");
  EXPECT_TRUE(open_is_missing(1)) << jxtest::ReadFile(log);
  ASSERT_TRUE(mount()) << Errors();
  click(row, 1);
  click(unmapButton, 1);
  ASSERT_TRUE(wait_for([] { return !exists(drive('K')); })) << Errors();
  EXPECT_TRUE(open_is_missing(2)) << jxtest::ReadFile(log);
}

// Drives kept at exit come back at the next starts where they were: a folder mount, an archive
// drive, an ISO and a QVT. A drive whose source path is too long for the saved set is named at
// exit and not saved (never as a blank disk); a drive whose archive is missing at a start is named,
// kept, and back at the start after. The program is ended through its own File menu each time.
TEST_F(CalvoroXvfbTest, KeptDrivesComeBackAtTheNextStarts) {
  std::string settings = std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver";
  std::string longDir = dir_ + "/" + std::string(120, 'l') + "/" + std::string(120, 'm');
  ASSERT_EQ(system(("mkdir -p '" + settings + "' '" + dir_ + "/mnt' '" + longDir + "' && cd '" + dir_ +
                    "' && cp f.zip g.zip && cp f.zip '" + longDir + "/long.zip' && genisoimage -quiet -J -o t.iso src 2>/dev/null")
                       .c_str()),
            0);
  ASSERT_GE(win_path(longDir + "/long.zip").size(), 260u);
  ASSERT_TRUE(jxtest::WriteFile(settings + "/Plug.ini", "[Calvoro]\r\nHowToNonUnmount=0\r\nOpenNewDisk=0\r\n"));
  // Every box is answered OK and logged.
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/ui.script", "*box 1\n"));
  std::string log = dir_ + "/ui.log";
  setenv("JEXTOR_UI_SCRIPT", (dir_ + "/ui.script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", log.c_str(), 1);
  struct Unset {
    ~Unset() {
      unsetenv("JEXTOR_UI_SCRIPT");
      unsetenv("JEXTOR_UI_LOG");
    }
  } unset;
  auto start = [&] {
    first_ = std::make_unique<FirstInstance>(dir_, screen_->display());
    return first_->Ready();
  };
  std::string mnt = win_path(dir_ + "/mnt");
  auto all_back = [&] {
    return exists(drive('K') + "/a.txt") && exists(drive('I') + "/a.txt") && exists(drive('N') + "/disk.img") &&
           exists(dir_ + "/mnt/a.txt");
  };
  first_.reset();
  ASSERT_TRUE(start());
  EXPECT_EQ(run(dir_, "-m f.zip -drv:K -noopendisk"), 0);
  EXPECT_EQ(run(dir_, "-m -attach: '-drv:" + mnt + "' g.zip -noopendisk"), 0);
  EXPECT_EQ(run(dir_, "-m t.iso -drv:I -noopendisk"), 0);
  EXPECT_EQ(run(dir_, "new.qvt -m -sectors:0x4000000 -Part:0 -drv:N -noopendisk"), 0);
  EXPECT_EQ(run(dir_, "-m '" + longDir + "/long.zip' -drv:L -noopendisk"), 0);
  ASSERT_TRUE(wait_for([&] { return all_back() && exists(drive('L') + "/a.txt"); })) << Errors();
  ASSERT_TRUE(ExitByMenu()) << Errors() << jxtest::ReadFile(log);
  EXPECT_NE(jxtest::ReadFile(log).find("long.zip is too long to be listed"), std::string::npos) << jxtest::ReadFile(log);
  EXPECT_FALSE(exists(drive('K')));
  // Two starts: everything comes back where it was, the long path never (not as a blank disk either).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for(all_back)) << Errors() << jxtest::ReadFile(log);
    EXPECT_EQ(sh("cat '" + dir_ + "/mnt/a.txt' '" + drive('K') + "/a.txt'"), "hello\nhello\n");
    EXPECT_FALSE(exists(drive('L')));
    EXPECT_EQ(first_->Errors().find("Unspecified error"), std::string::npos) << first_->Errors();
    EXPECT_EQ(jxtest::ReadFile(log).find("system sensitive path"), std::string::npos) << jxtest::ReadFile(log);
    ASSERT_TRUE(ExitByMenu()) << Errors() << jxtest::ReadFile(log);
  }
  // A start without the archive of K: it is named and kept; the start after brings it back.
  ASSERT_EQ(rename((dir_ + "/f.zip").c_str(), (dir_ + "/f.away").c_str()), 0);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for([&] { return jxtest::ReadFile(log).find("kept for the next start") != std::string::npos; }))
      << Errors() << jxtest::ReadFile(log);
  EXPECT_NE(jxtest::ReadFile(log).find(dir_ + "/f.zip"), std::string::npos) << jxtest::ReadFile(log);
  EXPECT_TRUE(exists(drive('I') + "/a.txt"));
  EXPECT_FALSE(exists(drive('K')));
  ASSERT_TRUE(ExitByMenu()) << Errors() << jxtest::ReadFile(log);
  ASSERT_EQ(rename((dir_ + "/f.away").c_str(), (dir_ + "/f.zip").c_str()), 0);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for(all_back)) << Errors() << jxtest::ReadFile(log);
}

// A first start through a command line (a file opened from the file manager) leaves a whole
// main frame: shown later by a second start it has its size (not the strip an earlier fault
// saved) and its mapped-drives list, and File > Exit asks the exit prompt and then the
// question about the changed archive; No to that keeps the program and the change.
TEST_F(CalvoroXvfbTest, FirstStartByCommandLineLeavesAWholeFrame) {
  if (!have("openbox")) GTEST_SKIP() << "openbox is not installed";
  auto manager = StartWindowManager();
  ASSERT_GT(manager->pid(), 0);
  first_.reset();
  std::string settings = std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver";
  ASSERT_EQ(system(("mkdir -p '" + settings + "'").c_str()), 0);
  ASSERT_TRUE(jxtest::WriteFile(settings + "/Jextor Driver.ini", "[INI]\r\nWndWidth=506\r\nWndHeight=113\r\n"));
  ASSERT_TRUE(jxtest::WriteFile(settings + "/Plug.ini", "[Calvoro]\r\nOpenNewDisk=0\r\n"));
  std::string log = dir_ + "/ui.log";
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/ui.script", "125 1010=1 1\nbox 7\n"));
  setenv("JEXTOR_UI_SCRIPT", (dir_ + "/ui.script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", log.c_str(), 1);
  Child program = StartProgram({"-m", "q.quz", "-drv:Q"}, dir_ + "/first.err");
  unsetenv("JEXTOR_UI_SCRIPT");
  unsetenv("JEXTOR_UI_LOG");
  auto errors = [&] { return jxtest::ReadFile(dir_ + "/first.err") + jxtest::ReadFile(log); };
  ASSERT_TRUE(wait_for([] { return exists(drive('Q') + "/a.txt"); })) << errors();
  ASSERT_EQ(system(("echo changed > '" + drive('Q') + "/new.txt'").c_str()), 0);
  EXPECT_TRUE(MainWindow().empty());
  // A second start without arguments shows the first instance's frame.
  EXPECT_EQ(run(dir_, ""), 0);
  ASSERT_TRUE(wait_for([&] { return !MainWindow().empty(); })) << errors();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string g = screen_->Tool("getwindowgeometry --shell " + MainWindow());
  int width = 0, height = 0;
  ASSERT_EQ(std::sscanf(g.c_str() + g.find("WIDTH="), "WIDTH=%d\nHEIGHT=%d", &width, &height), 2) << g;
  EXPECT_GE(width, 600) << g;
  EXPECT_GE(height, 400) << g;
  screen_->Shot("first-start-frame-shown-by-a-second-start");
  EXPECT_NE(jxtest::ReadFile(log).find("view Map: "), std::string::npos) << errors();
  // File > Exit: the exit prompt (unmount all), then the question about the changed archive.
  bool asked = false;
  for (int attempt = 0; attempt < 6 && !asked; ++attempt) {
    screen_->Tool("windowfocus --sync " + MainWindow());
    screen_->Tool("key alt+f");
    std::this_thread::sleep_for(std::chrono::milliseconds(300 * (attempt + 1)));
    screen_->Tool("key Up");
    screen_->Tool("key Return");
    asked = wait_for([&] { return jxtest::ReadFile(log).find("answer 125 -> 1") != std::string::npos; });
  }
  ASSERT_TRUE(asked) << errors();
  EXPECT_TRUE(wait_for([&] { return jxtest::ReadFile(log).find("is modified") != std::string::npos; })) << errors();
  EXPECT_NE(jxtest::ReadFile(log).find("Would you like to exit? -> 7"), std::string::npos) << errors();
  // No: the program, the drive and the change stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(kill(program.pid, 0), 0);
  EXPECT_EQ(sh("cat '" + drive('Q') + "/new.txt'"), "changed\n");
}

// Keys of the main frame: in the browser's list a plain m is the list's (type-ahead), Shift+M
// switches to the map view; F1 opens the installed help page through the desktop's opener.
TEST_F(CalvoroXvfbTest, MainFrameKeysHelpAndTheMapHotKey) {
  std::string settings = std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver";
  ASSERT_EQ(system(("mkdir -p '" + settings + "' '" + dir_ + "/bin' '" + dir_ + "/list' && touch '" + dir_ +
                    "/list/mine.txt' '" + dir_ + "/list/other.txt'").c_str()),
            0);
  // The browser's view first (the plug-ins in order: Map, Browser); the fixture's first start
  // ends before, as its end writes its own view.
  first_.reset();
  ASSERT_TRUE(jxtest::WriteFile(settings + "/Jextor Driver.ini", "[INI]\r\nPlugIndx=1\r\n"));
  std::string opened = dir_ + "/opened.txt";
  ASSERT_TRUE(jxtest::WriteFile(dir_ + "/bin/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n"));
  ASSERT_EQ(chmod((dir_ + "/bin/xdg-open").c_str(), 0755), 0);
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir_ + "/bin:" + path).c_str(), 1);
  std::string log = StartScripted("*box 1\n", "");
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(first_->Ready());
  ASSERT_TRUE(wait_for([&] { return !MainWindow().empty(); })) << Errors();
  ASSERT_TRUE(wait_for([&] { return jxtest::ReadFile(log).find("view Browser: ") != std::string::npos; }))
      << jxtest::ReadFile(log);
  auto map_shown = [&] { return jxtest::ReadFile(log).find("view Map: ") != std::string::npos; };
  EXPECT_FALSE(map_shown());
  ASSERT_TRUE(MainWindowAlone()) << screen_->Tool("search --onlyvisible --name '.' getwindowname %@");
  // Into the browser's list (the right pane), then the plain letter.
  std::string main = MainWindow();
  screen_->Tool("windowfocus --sync " + main);
  screen_->Tool("mousemove --window " + main + " 450 250 click 1");
  screen_->Tool("key m");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  screen_->Shot("browser-after-plain-m");
  EXPECT_FALSE(map_shown()) << jxtest::ReadFile(log);
  screen_->Tool("key shift+m");
  EXPECT_TRUE(wait_for(map_shown)) << jxtest::ReadFile(log);
  // F1: the help page, which the install put in place.
  screen_->Tool("windowfocus --sync " + MainWindow());
  screen_->Tool("key F1");
  std::string help;
  EXPECT_TRUE(wait_for([&] { return !(help = jxtest::ReadFile(opened)).empty(); })) << Errors();
  EXPECT_EQ(help, jxtest::DistDir() + "/help/README.md\n");
  EXPECT_TRUE(exists(jxtest::DistDir() + "/help/README.md"));
}

// A typed path of an existing image in the blank-disk dialog: the replacement is asked first;
// No leaves the image as it was and the dialog open (its Cancel then touches nothing); Yes
// replaces it with the new disk, leaving no file of the making behind.
TEST_F(CalvoroXvfbTest, BlankDiskAsksBeforeReplacingAnExistingImage) {
  std::string image = dir_ + "/old.qvt";
  ASSERT_TRUE(jxtest::WriteFile(image, "old image"));
  const std::string question = "box " + image + " already exists. Do you want to replace it? -> ";
  std::string log = StartScripted("menu \"Map blank new disk\"\n123 1023=1 1004=" + image + " 1\nbox 7\n123 2\n", "blank-replace");
  ASSERT_TRUE(first_->Ready());
  ASSERT_TRUE(OpenFileMenu());
  ASSERT_TRUE(wait_for([&] { return jxtest::ReadFile(log).find("answer 123 -> 2") != std::string::npos; }))
      << jxtest::ReadFile(log) << Errors();
  EXPECT_NE(jxtest::ReadFile(log).find(question + "7"), std::string::npos) << jxtest::ReadFile(log);
  EXPECT_EQ(jxtest::ReadFile(image), "old image");
  log = StartScripted("menu \"Map blank new disk\"\n123 1023=1 1004=" + image + " 1\nbox 6\n", "");
  ASSERT_TRUE(first_->Ready());
  ASSERT_TRUE(OpenFileMenu());
  EXPECT_TRUE(wait_for([&] { return jxtest::ReadFile(log).find(question + "6") != std::string::npos; })) << jxtest::ReadFile(log);
  EXPECT_TRUE(wait_for([&] { return sh("head -c 9 '" + image + "'") != "old image"; })) << Errors();
  EXPECT_TRUE(wait_for([&] { return sh("ls -A '" + dir_ + "' | grep -c tmp") == "0\n"; })) << sh("ls -A '" + dir_ + "'");
}

// The partition choice of a disk with two partitions: every column header whole (the picture
// is kept), and Cancel mounts nothing.
TEST_F(CalvoroXvfbTest, PartitionDialogShowsItsHeadersWhole) {
  ASSERT_EQ(system(("cd '" + dir_ + "' && truncate -s 64M d.img && printf 'label: dos\\n,30M,c\\n,,83\\n' | sfdisk -q d.img"
                    " && qemu-img convert -O vpc d.img d.vhd").c_str()),
            0);
  std::string log = StartScripted("122 2\n", "partition");
  ASSERT_TRUE(first_->Ready());
  EXPECT_EQ(run(dir_, "-m d.vhd -drv:V -noopendisk"), 0);
  ASSERT_TRUE(wait_for([&] { return jxtest::ReadFile(log).find("answer 122 -> 2") != std::string::npos; }))
      << jxtest::ReadFile(log) << Errors();
  EXPECT_TRUE(exists(JX_SCREENSHOTS "/partition/122-1.png"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(exists(drive('V')));
}

// A keep-drives exit called off (a file of a drive is open, the forced unmount refused) keeps no
// saved set; "Unmount all and exit" then leaves none either: no drive comes back at a next start.
TEST_F(CalvoroXvfbTest, ExitCalledOffAndUnmountAllKeepNoDrivesForTheNextStart) {
  std::string settings = std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver";
  std::string saved = settings + "/UnmountedInfo.dat";
  ASSERT_EQ(system(("mkdir -p '" + settings + "'").c_str()), 0);
  ASSERT_TRUE(jxtest::WriteFile(settings + "/Plug.ini", "[Calvoro]\r\nHowToNonUnmount=0\r\nOpenNewDisk=0\r\n"));
  // "Remove ... failed": OK; the forced unmount: No.
  std::string log = StartScripted("box 1\nbox 7\n", "");
  ASSERT_TRUE(first_->Ready());
  EXPECT_EQ(run(dir_, "-m f.zip -drv:K -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('K') + "/a.txt"); })) << Errors();
  ASSERT_TRUE(wait_long([&] { return !MainWindow().empty(); }));
  FILE* open = fopen((drive('K') + "/a.txt").c_str(), "r");
  ASSERT_TRUE(open);
  // A key lost before the menu opened (a loaded machine) is picked again, but only until the exit
  // has begun (its first box answered): a second pick then would start a second exit whose boxes
  // nobody answers.
  bool begun = false;
  for (int attempt = 0; attempt < 6 && !begun; ++attempt) {
    PickExit();
    begun = wait_long([&] { return jxtest::ReadFile(log).find("box ") != std::string::npos; }, 10 * (attempt + 1));
  }
  bool refused = begun && wait_long([&] { return jxtest::ReadFile(log).find("forcibly? -> 7") != std::string::npos; });
  fclose(open);
  ASSERT_TRUE(refused) << jxtest::ReadFile(log) << Errors();
  EXPECT_TRUE(first_->Alive());
  EXPECT_TRUE(exists(drive('K') + "/a.txt"));
  // The set is saved before the unmount is tried and dropped once the answer has called it off.
  EXPECT_TRUE(wait_for([&] { return !exists(saved); }));
  ASSERT_TRUE(jxtest::WriteFile(settings + "/Plug.ini", "[Calvoro]\r\nHowToNonUnmount=1\r\nOpenNewDisk=0\r\n"));
  ASSERT_TRUE(ExitByMenu()) << Errors() << jxtest::ReadFile(log);
  first_.reset();  // ended: nothing for the tear-down to hand over to
  EXPECT_FALSE(exists(drive('K')));
  EXPECT_FALSE(exists(saved));
}

// Every letter taken (by drives of other programs): the mount says that no letter is free, in a
// box whose title shows whole, never a bare "Operation failed!".
TEST_F(CalvoroXvfbTest, EveryLetterTakenIsSaidSoWhole) {
  auto manager = StartWindowManager();
  // The box is answered by the script once its picture is taken.
  std::string log = StartScripted("box 1\n", "no-free-letter");
  ASSERT_TRUE(first_->Ready());
  ASSERT_EQ(mkdir((dir_ + "/taken").c_str(), 0755), 0);
  struct Taken {
    std::vector<win::WCHAR> letters;
    ~Taken() {
      for (win::WCHAR l : letters) win::detail::remove_drive(l);
    }
  } taken;
  const win::DWORD used = win::GetLogicalDrives();
  for (win::WCHAR l = u'B'; l <= u'Y'; ++l) {
    if (used & (1u << (l - u'A'))) continue;
    ASSERT_TRUE(win::detail::define_drive(l, dir_ + "/taken", u"\\Device\\Other\\Disk", win::DRIVE_FIXED, u"", u"NTFS"))
        << static_cast<char>(l);
    taken.letters.push_back(l);
  }
  EXPECT_EQ(run(dir_, "-m f.zip -noopendisk"), 0);
  const std::string said = "box No drive letter is free: every letter from B: to Z: is in use. -> 1";
  EXPECT_TRUE(wait_for([&] { return jxtest::ReadFile(log).find(said) != std::string::npos; })) << jxtest::ReadFile(log);
  EXPECT_TRUE(exists(JX_SCREENSHOTS "/no-free-letter/box-1.png"));
  EXPECT_EQ(jxtest::ReadFile(log).find("Operation failed"), std::string::npos) << jxtest::ReadFile(log);
  EXPECT_TRUE(first_->Alive());
}

// A box asked without a caption shows the program's name as its title, whole: a short text
// ("Password Error!" after a wrong password for a QVT image) made the box too narrow for it.
TEST_F(CalvoroXvfbTest, PasswordErrorBoxShowsItsWholeTitle) {
  if (!have("openbox") || !have("convert")) GTEST_SKIP() << "openbox and ImageMagick are not installed";
  auto manager = StartWindowManager();
  first_.reset();  // started again under the window manager, so its boxes are framed as a person's
  first_ = std::make_unique<FirstInstance>(dir_, screen_->display());
  ASSERT_TRUE(first_->Ready());
  // The box names the image: a short path, or its text alone would make the box wide enough.
  char folder[] = "/tmp/jxXXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  struct Gone {
    std::string path;
    ~Gone() { sh("rm -rf '" + path + "'"); }
  } gone{folder};
  ASSERT_EQ(sh("'" + jxtest::DistDir() + "/tools/jxmount' --create-qvt '" + gone.path + "/p.qvt' 64M --password secret >/dev/null; echo $?"),
            "0\n");
  screen_->NoteShownWindows();
  EXPECT_EQ(run(dir_, "-m '" + gone.path + "/p.qvt' -drv:P -noopendisk"), 0);
  ASSERT_TRUE(screen_->Answer("Input Password \\(p.qvt\\)", {"type --delay 20 wrong", "key Return"})) << Errors();
  // The box's title as the window manager shows it (the toolkit names the window only in
  // _NET_WM_NAME, which xdotool's search by name does not read), and the framed box.
  const std::string title = "JextorDriver";
  std::string box;
  int width = 0;
  ASSERT_TRUE(wait_long([&] {
    std::string ids = screen_->Tool("search --onlyvisible --classname '^JextorDriver$'");
    for (size_t at = 0, end; (end = ids.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string id = ids.substr(at, end - at);
      const std::string x = "DISPLAY=" + screen_->display() + " timeout 60 ";
      if (sh(x + "xprop -id " + id + " _NET_WM_NAME").find("= \"" + title + "\"\n") == std::string::npos) continue;
      if (sh(x + "xprop -id " + id + " _NET_FRAME_EXTENTS").find(" = ") == std::string::npos) continue;
      const std::string info = sh(x + "xwininfo -frame -id " + id);
      const size_t at_width = info.find("Width:");
      if (info.find("IsViewable") == std::string::npos || at_width == std::string::npos) continue;
      box = id;
      width = std::atoi(info.c_str() + at_width + 6);
      return true;
    }
    return false;
  })) << Errors() << screen_->Windows("password-error-missing");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // drawn, as a person sees it
  screen_->Shot("password-error-box");
  // Openbox showed this title cut in a frame 106 px wider than the title's text (179 px): its
  // icon, three buttons and their padding take more than that.
  const int drawn = std::atoi(sh("convert -font DejaVu-Sans-Bold -pointsize 10.667 label:'" + title + "' -format %w info:").c_str());
  ASSERT_GT(drawn, 0);
  EXPECT_GE(width, drawn + 135) << "picture: xvfb-password-error-box.png";
  screen_->Tool("windowactivate --sync " + box);
  screen_->Tool("key Return");
  EXPECT_FALSE(exists(drive('P')));
}

// On the exit prompt Alt+U picks "Unmount all" at once: Enter typed right after it, as fast as
// keys come, confirms that choice, and no drive is kept for the next start.
TEST_F(CalvoroXvfbTest, ExitPromptEnterRightAfterAltUUnmountsAll) {
  const std::string saved = std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver/UnmountedInfo.dat";
  EXPECT_EQ(run(dir_, "-m f.zip -drv:K -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('K') + "/a.txt"); })) << Errors();
  std::string prompt;
  // A key lost before the menu opened (a loaded machine, a first start's Options sheet still up)
  // is pressed again.
  for (int attempt = 0; attempt < 6 && prompt.empty(); ++attempt) {
    CloseOptionsSheet();
    PickExit();
    wait_long([&] {
      prompt = screen_->Tool("search --onlyvisible --name '^Prompt$'");
      return !prompt.empty();
    }, 10 * (attempt + 1));
  }
  ASSERT_FALSE(prompt.empty()) << Errors() << screen_->Windows("exit-prompt-missing");
  prompt = prompt.substr(0, prompt.find('\n'));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // mapped is not yet ready for keys
  screen_->Shot("exit-prompt");
  screen_->Tool("windowfocus --sync " + prompt);
  screen_->Tool("key --delay 0 alt+u Return");
  ASSERT_TRUE(first_->Ended()) << Errors() << screen_->Windows("exit-prompt-stays");
  EXPECT_EQ(first_->HowEnded(), "exit 0") << Errors();
  first_.reset();
  EXPECT_FALSE(exists(drive('K') + "/a.txt"));
  EXPECT_FALSE(exists(saved));
}

// The mapped list in a window narrower than its columns, so that it scrolls sideways: each
// column is as wide as its widest text, so scrolling shows every text whole: the size of a large
// image (372,736,512) where the saved width of its column was narrower, and a source folder
// longer than its column.
TEST_F(CalvoroXvfbTest, MappedListColumnsHoldTheirWholeTextWhenTheListScrolls) {
  const std::string folder = dir_ + "/" + std::string(100, 'l');
  ASSERT_EQ(system(("mkdir -p '" + folder + "' && cd '" + dir_ + "' && genisoimage -quiet -J -o '" + folder +
                    "/t.iso' src 2>/dev/null && truncate -s 372736512 '" + folder + "/t.iso'").c_str()),
            0);
  auto manager = StartWindowManager();
  // A window narrower than the columns: the last one is not stretched to the window's edge.
  std::string log = StartWithListSettings("Hd3Width=60\r\n", 520);
  ASSERT_TRUE(first_->Ready());
  EXPECT_EQ(run(dir_, "-m '" + folder + "/t.iso' -drv:I -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('I') + "/a.txt"); })) << Errors();
  // The widths of the list once it shows the image: "shown/needed" per column.
  std::string widths;
  ASSERT_TRUE(wait_for([&] {
    const std::string now = jxtest::ReadFile(log);
    const size_t row = now.find("mapped: I:\\");
    const size_t at = row == std::string::npos ? row : now.rfind("mapped widths: ");
    if (at == std::string::npos || at < row) return false;
    widths = now.substr(at + 15, now.find('\n', at) - at - 15);
    return true;
  })) << jxtest::ReadFile(log);
  int shown[3] = {}, needed[3] = {};
  ASSERT_EQ(std::sscanf(widths.c_str(), "%d/%d %d/%d %d/%d", &shown[0], &needed[0], &shown[1], &needed[1], &shown[2],
                        &needed[2]),
            6)
      << widths;
  for (int c = 0; c < 3; ++c) EXPECT_GE(shown[c], needed[c]) << "column " << c << ": " << widths;
  EXPECT_GT(needed[2], 60) << widths;
  EXPECT_GT(needed[1], 320) << widths;
  // A person's view of it: the list scrolled to its right end.
  ASSERT_TRUE(MainWindowAlone());
  const std::string main = MainWindow();
  screen_->Tool("mousemove --window " + main + " 250 200");
  screen_->Tool("click --repeat 80 --delay 5 7");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  screen_->Shot("mapped-list-scrolled");
}

// A width stored for a wide window or a long name (Hd1Width=2845): at the next start every column
// shows in the list. A long name widens its column only while it is listed, and what is stored at
// the end is the width the column shrank back to.
TEST_F(CalvoroXvfbTest, MappedListWidthsFitTheWindowAndShrinkBackAfterALongName) {
  const std::string longName = std::string(200, 'n') + ".zip";
  ASSERT_EQ(system(("cd '" + dir_ + "' && cp f.zip '" + longName + "'").c_str()), 0);
  auto manager = StartWindowManager();
  std::string log = StartWithListSettings("Hd1Width=2845\r\n", 700);
  ASSERT_TRUE(first_->Ready());
  // The list's widths the last time it was filled after `from` in the log: "shown/needed" per
  // column.
  struct Widths {
    int shown[3], needed[3];
  };
  auto latest = [&](size_t from, Widths* w) {
    const std::string now = jxtest::ReadFile(log);
    const size_t at = now.rfind("mapped widths: ");
    if (at == std::string::npos || at < from || now.find('\n', at) == std::string::npos) return false;
    return std::sscanf(now.c_str() + at + 15, "%d/%d %d/%d %d/%d", &w->shown[0], &w->needed[0], &w->shown[1],
                       &w->needed[1], &w->shown[2], &w->needed[2]) == 6;
  };
  // The list is as wide as the main window.
  ASSERT_TRUE(MainWindowAlone());
  const std::string geometry = screen_->Tool("getwindowgeometry " + MainWindow());
  const int room = std::atoi(geometry.c_str() + geometry.find("Geometry: ") + 10);
  auto text = [&](const Widths& w) {
    return std::to_string(w.shown[0]) + " " + std::to_string(w.shown[1]) + " " + std::to_string(w.shown[2]) + " in " +
           std::to_string(room);
  };
  EXPECT_EQ(run(dir_, "-m f.zip -drv:K -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('K') + "/a.txt"); })) << Errors();
  Widths start{};
  ASSERT_TRUE(wait_for([&] {
    const size_t row = jxtest::ReadFile(log).find("mapped: K:\\");
    return row != std::string::npos && latest(row, &start);
  })) << jxtest::ReadFile(log);
  screen_->Shot("mapped-list-stored-wide");
  // The defaults fit this window, so the columns together do too: none is pushed out of view.
  ASSERT_GT(room, 180 + 320 + 100) << geometry;
  EXPECT_LE(start.shown[0] + start.shown[1] + start.shown[2], room) << text(start);
  EXPECT_GE(start.shown[0], 180) << text(start);

  // A long name widens the first column while it is listed.
  size_t mark = jxtest::ReadFile(log).size();
  EXPECT_EQ(run(dir_, "-m '" + longName + "' -drv:L -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('L') + "/a.txt"); })) << Errors();
  Widths wide{};
  ASSERT_TRUE(wait_for([&] { return latest(mark, &wide) && wide.needed[0] > room; })) << jxtest::ReadFile(log);
  EXPECT_GE(wide.shown[0], wide.needed[0]) << text(wide);
  screen_->Shot("mapped-list-long-name");
  // Gone again, the column is as wide as before it came.
  mark = jxtest::ReadFile(log).size();
  EXPECT_EQ(run(dir_, "-unmount:L"), 0);
  Widths after{};
  ASSERT_TRUE(wait_for([&] { return latest(mark, &after) && after.needed[0] < room; })) << jxtest::ReadFile(log);
  EXPECT_LT(after.shown[0], wide.needed[0]) << text(after);
  EXPECT_EQ(after.shown[0], start.shown[0]) << text(after);
  screen_->Shot("mapped-list-long-name-gone");

  // Stored at the end: the width it shrank back to, which fits the window.
  first_.reset();
  const std::string ini = jxtest::ReadFile(SettingsFolder() + "/Plug.ini");
  const size_t at = ini.find("Hd1Width=");
  ASSERT_NE(at, std::string::npos) << ini;
  EXPECT_LT(std::atoi(ini.c_str() + at + 9), room - 320 - 100) << ini;
  EXPECT_EQ(std::atoi(ini.c_str() + at + 9), start.shown[0]) << ini;
}

// The maker's CD/DVD-to-ISO dialog with a destination of 212 characters: framed, it fits the
// screen's work area, and its own layout shows every button whole with its margin below (no
// line of a frame or button cut at its edges).
TEST_F(CalvoroXvfbTest, IsoDialogWithALongDestinationFitsTheScreenWhole) {
  if (!have("openbox") || !have("convert")) GTEST_SKIP() << "openbox and ImageMagick are not installed";
  ASSERT_EQ(system(("cd '" + dir_ + "' && genisoimage -quiet -J -V DISC -o t.iso src 2>/dev/null").c_str()), 0);
  std::string docs = dir_;
  while (docs.size() < 212 - 9) docs += "/" + std::string(std::min<size_t>(60, 212 - 9 - docs.size() - 1), 'd');
  const std::string destination = docs + "/DISC.iso";
  ASSERT_EQ(destination.size(), 212u);
  ASSERT_EQ(system(("mkdir -p '" + docs + "'").c_str()), 0);
  auto manager = StartWindowManager();
  first_.reset();  // started again under the window manager
  first_ = std::make_unique<FirstInstance>(dir_, screen_->display());
  ASSERT_TRUE(first_->Ready());
  EXPECT_EQ(run(dir_, "-m t.iso -drv:I -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('I') + "/a.txt"); })) << Errors();
  screen_->NoteShownWindows();
  setenv("XDG_DOCUMENTS_DIR", docs.c_str(), 1);
  Child maker = StartProgram({"-MakeQuz"}, dir_ + "/maker.err");
  unsetenv("XDG_DOCUMENTS_DIR");
  const std::string x = "DISPLAY=" + screen_->display() + " timeout 60 ";
  // The maker's window: the one of its process.
  std::string frame;
  ASSERT_TRUE(wait_long([&] {
    std::string ids = screen_->Tool("search --onlyvisible --name '^Jextor Driver$'");
    for (size_t at = 0, end; (end = ids.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string id = ids.substr(at, end - at);
      if (sh(x + "xprop -id " + id + " _NET_WM_PID").find("= " + std::to_string(maker.pid) + "\n") != std::string::npos) frame = id;
    }
    return !frame.empty();
  })) << jxtest::ReadFile(dir_ + "/maker.err");
  // Commands > Create ISO from CD/DVD Rom, the menu's last entry, clicked as a person picks it
  // once the menu is up; again while no menu came (a first start's Options sheet or a loaded
  // machine took the click).
  auto popups = [&] { return screen_->Tool("search --onlyvisible --classname '^JextorDriver$'"); };
  std::string dialog;
  for (int attempt = 0; attempt < 6 && dialog.empty(); ++attempt) {
    CloseOptionsSheet();
    const std::string before = popups();
    screen_->Tool("windowactivate --sync " + frame);
    screen_->Tool("mousemove --window " + frame + " --sync 78 10 click 1");
    std::string menu;
    wait_long([&] {
      const std::string now = popups();
      for (size_t at = 0, end; (end = now.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string id = now.substr(at, end - at);
        if (before.find(id + "\n") == std::string::npos &&
            sh(x + "xwininfo -id " + id).find("Override Redirect State: yes") != std::string::npos)
          menu = id;
      }
      return !menu.empty();
    }, 10 * (attempt + 1));
    if (menu.empty()) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // drawn and taking clicks
    const std::string info = sh(x + "xwininfo -id " + menu);
    const int height = std::atoi(info.c_str() + info.find("Height:") + 7);
    screen_->Tool("mousemove --window " + menu + " --sync 30 " + std::to_string(height - 12) + " click 1");
    wait_long([&] {
      dialog = screen_->Tool("search --onlyvisible --name '^CD/DVD Rom Image$'");
      return !dialog.empty();
    }, 10 * (attempt + 1));
    if (dialog.empty()) screen_->Tool("key Escape");  // a menu still up is closed before the next try
  }
  ASSERT_FALSE(dialog.empty()) << jxtest::ReadFile(dir_ + "/maker.err") << screen_->Windows("iso-dialog-missing");
  dialog = dialog.substr(0, dialog.find('\n'));
  // Framed and placed: its frame and the work area.
  std::vector<int> extents;
  ASSERT_TRUE(wait_long([&] {
    const std::string text = sh(x + "xprop -id " + dialog + " _NET_FRAME_EXTENTS");
    int l, r, t, b;
    if (text.find(" = ") == std::string::npos || std::sscanf(text.c_str() + text.find(" = ") + 3, "%d, %d, %d, %d", &l, &r, &t, &b) != 4)
      return false;
    extents = {l, r, t, b};
    return true;
  })) << sh(x + "xprop -id " + dialog + " _NET_FRAME_EXTENTS") << screen_->Windows("iso-dialog-unframed");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // drawn, as a person sees it
  screen_->Shot("iso-dialog");
  const std::string info = sh(x + "xwininfo -id " + dialog);
  auto field = [&](const char* name) { return std::atoi(info.c_str() + info.find(name) + std::strlen(name)); };
  const int left = field("Absolute upper-left X:") - extents[0], top = field("Absolute upper-left Y:") - extents[2];
  const int width = field("Width:"), height = field("Height:");
  int area[4] = {};
  const std::string work = sh(x + "xprop -root _NET_WORKAREA");
  ASSERT_EQ(std::sscanf(work.c_str() + work.find(" = ") + 3, "%d, %d, %d, %d", &area[0], &area[1], &area[2], &area[3]), 4) << work;
  EXPECT_GE(left, area[0]) << info;
  EXPECT_GE(top, area[1]) << info;
  EXPECT_LE(left + width + extents[0] + extents[1], area[0] + area[2]) << info;
  EXPECT_LE(top + height + extents[2] + extents[3], area[1] + area[3]) << info;
  // The dialog's own picture: its last rows and columns are its plain margin.
  const std::string own = dir_ + "/iso-dialog.png";
  sh(x + "import -window " + dialog + " '" + own + "'");
  for (const std::string& edge : {std::to_string(width) + "x4+0+" + std::to_string(height - 4), "4x" + std::to_string(height) + "+" + std::to_string(width - 4) + "+0"})
    EXPECT_EQ(sh("convert '" + own + "' -crop " + edge + " +repage -format %k info:"), "1") << edge << "; picture: xvfb-iso-dialog.png";
  // Closed as a person closes it.
  screen_->Tool("windowactivate --sync " + dialog);
  screen_->Tool("key Escape");
  EXPECT_TRUE(wait_for([&] { return screen_->Tool("search --onlyvisible --name '^CD/DVD Rom Image$'").empty(); }));
}

// Shift+F10 opens the mapped list's menu for the selected drive, as the Menu key does; it offers
// an insert only where one works: an archive into an archive drive, an image into an empty CD
// drive, nothing into a blank disk or a CD drive that holds a disc. A drive mapped with
// -noopendisk gets its label and folder in the list's second column all the same.
TEST_F(CalvoroXvfbTest, ShiftF10OpensTheDrivesMenuWhichOffersOnlyInsertsThatWork) {
  ASSERT_EQ(system(("cd '" + dir_ + "' && genisoimage -quiet -J -o t.iso src 2>/dev/null").c_str()), 0);
  auto manager = StartWindowManager();
  std::string log = StartScripted("", "");  // menus are left to the keys, and logged
  ASSERT_TRUE(first_->Ready());
  auto logged = [&] { return jxtest::ReadFile(log); };
  // The menu Shift+F10 opens on the list's first row, once it came; it is closed again.
  auto first_row_menu = [&]() -> std::string {
    std::string found;
    for (int attempt = 0; attempt < 6 && found.empty(); ++attempt) {
      if (!MainWindowAlone()) break;
      const size_t before = logged().size();
      const std::string main = MainWindow();
      screen_->Tool("windowfocus --sync " + main);
      screen_->Tool("mousemove --window " + main + " 300 300 click 1");
      screen_->Tool("key Home");
      screen_->Tool("key shift+F10");
      wait_for([&] {
        const std::string now = logged();
        const size_t at = now.find("menu: ", before);
        if (at == std::string::npos) return false;
        found = now.substr(at + 6, now.find('\n', at) - at - 6);
        return true;
      });
    }
    screen_->Tool("key Escape");
    return found;
  };
  EXPECT_EQ(run(dir_, "-m f.zip -drv:K -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('K') + "/a.txt"); })) << Errors();
  EXPECT_TRUE(wait_for([&] { return logged().find("mapped: K:\\ | f (" + drive('K')) != std::string::npos; }))
      << logged();
  std::string menu = first_row_menu();
  EXPECT_NE(menu.find("Insert archive"), std::string::npos) << menu << logged();
  EXPECT_EQ(run(dir_, "-unmount:K"), 0);
  ASSERT_TRUE(wait_for([] { return !exists(drive('K')); })) << Errors();
  // A blank disk holds its own file system.
  EXPECT_EQ(run(dir_, "-m -sectors:100000000 -drv:L -noopendisk"), 0);
  ASSERT_TRUE(wait_long([&] { return logged().find("mapped: L:\\") != std::string::npos; })) << logged() << Errors();
  menu = first_row_menu();
  EXPECT_NE(menu.find("Unmap L:"), std::string::npos) << menu << logged();
  EXPECT_EQ(menu.find("Insert"), std::string::npos) << menu;
  EXPECT_EQ(run(dir_, "-unmount:L"), 0);
  ASSERT_TRUE(wait_for([&] { return !exists(drive('L')); })) << Errors();
  // A CD drive with its disc in, then emptied.
  EXPECT_EQ(run(dir_, "-m t.iso -drv:M -noopendisk"), 0);
  ASSERT_TRUE(wait_long([] { return exists(drive('M') + "/a.txt"); })) << Errors();
  menu = first_row_menu();
  EXPECT_NE(menu.find("Unmap M:"), std::string::npos) << menu << logged();
  EXPECT_EQ(menu.find("Insert"), std::string::npos) << menu;
  EXPECT_EQ(run(dir_, "-reomveimage:M"), 0);
  ASSERT_TRUE(wait_long([] { return !exists(drive('M') + "/a.txt"); })) << Errors();
  // The list follows the removal: its menu is asked again until it does.
  EXPECT_TRUE(wait_long([&] { return (menu = first_row_menu()).find("Insert image") != std::string::npos; }))
      << menu << logged();
  EXPECT_EQ(menu.find("Insert archive"), std::string::npos) << menu;
}

// A saved size larger than the screen (from a larger screen) opens fitted to it, frame and all:
// the status bar and the Unmap All button stay on the screen.
TEST_F(CalvoroXvfbTest, ASavedSizeLargerThanTheScreenOpensFitted) {
  auto manager = StartWindowManager();
  first_.reset();
  std::string settings = std::string(getenv("XDG_CONFIG_HOME")) + "/Jextor Driver";
  ASSERT_EQ(system(("mkdir -p '" + settings + "'").c_str()), 0);
  ASSERT_TRUE(jxtest::WriteFile(settings + "/Jextor Driver.ini",
                                "[INI]\r\nPlugIndx=0\r\nWndWidth=3000\r\nWndHeight=2000\r\nLeftPos=0\r\nTopPos=0\r\n"));
  StartScripted("*box 1\n", "");
  ASSERT_TRUE(first_->Ready());
  ASSERT_TRUE(MainWindowAlone()) << screen_->Windows("saved-size");
  // Framed and placed: the same geometry twice running. The frame's extents (left, right, top,
  // bottom) go around the window's own area.
  std::string shown, before;
  ASSERT_TRUE(wait_for([&] {
    before = shown;
    const std::string id = MainWindow();
    if (id.empty()) return false;
    const std::string extents = sh("DISPLAY=" + screen_->display() + " timeout 60 xprop -id " + id + " _NET_FRAME_EXTENTS");
    if (extents.find(" = ") == std::string::npos) return false;
    shown = extents + sh("DISPLAY=" + screen_->display() + " timeout 60 xwininfo -id " + id);
    return shown == before;
  })) << shown;
  auto value = [&](const std::string& key) {
    const size_t at = shown.find(key);
    return at == std::string::npos ? -100000 : std::atoi(shown.c_str() + at + key.size());
  };
  int frame[4] = {};
  ASSERT_EQ(std::sscanf(shown.c_str() + shown.find(" = ") + 3, "%d, %d, %d, %d", &frame[0], &frame[1], &frame[2], &frame[3]),
            4)
      << shown;
  const int left = value("Absolute upper-left X:") - frame[0], top = value("Absolute upper-left Y:") - frame[2];
  const int right = value("Absolute upper-left X:") + value("Width:") + frame[1];
  const int bottom = value("Absolute upper-left Y:") + value("Height:") + frame[3];
  screen_->Shot("saved-size-larger-than-the-screen");
  EXPECT_GE(left, 0) << shown;
  EXPECT_GE(top, 0) << shown;
  EXPECT_LE(right, 1024) << shown;
  EXPECT_LE(bottom, 768) << shown;
}

}  // namespace
