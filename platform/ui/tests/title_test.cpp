// Window titles on a real window manager (openbox on a virtual X server): a window never shows
// its title cut. Skipped only when the X tools are not installed.
#include "uitest.h"
#include "xserver.h"

#include <ui/lsan.h>
#include <win/window.h>

#include <QTimer>

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QWindow>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

std::string out(const std::string& command) { return jxtest::CommandOutput(command + " 2>/dev/null"); }
bool installed(const char* tool) { return out(std::string("command -v ") + tool).size() > 0; }

// The width of `title` as openbox's title bar draws it (Debian's theme: sans, bold, 8 points).
int drawn_title_width(const std::string& title) {
  return std::atoi(out("convert -font DejaVu-Sans-Bold -pointsize 10.667 label:'" + title + "' -format %w info:").c_str());
}

// One X server with openbox for the whole run: the application keeps its connection to it.
class WholeTitleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"Xvfb", "openbox", "xprop", "convert", "import"})
      if (!installed(tool)) return;
    server_ = std::make_unique<jxtest::VirtualDisplay>();
    if (server_->display().empty()) return;
    display_ = server_->display();
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    manager_ = std::make_unique<jxtest::WindowManager>(display_);
    if (!manager_->WaitUp()) manager_fault_ = manager_->Fault();
    ui::EnsureApplication();
  }
  static void TearDownTestSuite() {
    delete qApp;
    manager_.reset();
    server_.reset();
    unsetenv("DISPLAY");
  }
  void SetUp() override {
    if (display_.empty()) GTEST_SKIP() << "the X tools (Xvfb, openbox, xprop, ImageMagick) are not installed";
    ASSERT_TRUE(manager_fault_.empty()) << manager_fault_;
    ASSERT_TRUE(qApp);
  }
  // The frame's extents the window manager set on the window (left, right, top, bottom), empty
  // until it framed it. Read from the server: the toolkit's own frame geometry can be measured
  // while the frame is still being sized and is then kept.
  static std::vector<int> Extents(QWidget* w) {
    const std::string text = out("DISPLAY=" + display_ + " xprop -id " + std::to_string(w->winId()) + " _NET_FRAME_EXTENTS");
    std::vector<int> extents;
    const size_t equals = text.find(" = ");
    if (equals == std::string::npos) return extents;
    for (const char* p = text.c_str() + equals + 3; *p;) {
      char* end = nullptr;
      const long v = std::strtol(p, &end, 10);
      if (end == p) break;
      extents.push_back(static_cast<int>(v));
      p = end;
      while (*p == ',' || *p == ' ') ++p;
    }
    if (extents.size() != 4) extents.clear();
    return extents;
  }
  // Waits for the window manager to frame the window and keeps a picture of the screen; the
  // framed width (the title bar's). The window's own loop keeps running meanwhile.
  static int Look(QWidget* w, const std::string& shot) {
    std::vector<int> extents;
    auto asked = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const bool framed = uitest::WaitFor([&] {
      if (!w->windowHandle() || !w->windowHandle()->isExposed()) return false;
      if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(100)) return false;
      asked = std::chrono::steady_clock::now();
      extents = Extents(w);
      return !extents.empty();
    });
    if (!framed) {
      const QRect g = w->geometry();
      ADD_FAILURE() << "the window manager did not frame the window: visible " << w->isVisible() << ", exposed "
                    << (w->windowHandle() && w->windowHandle()->isExposed()) << ", geometry " << g.width() << "x"
                    << g.height() << "+" << g.x() << "+" << g.y() << "\nwindows: "
                    << out("DISPLAY=" + display_ + " xwininfo -root -tree | head -n 80");
      return 0;
    }
    uitest::WaitFor([] { return false; }, 500);  // drawn, as a person sees it
    std::atomic<bool> taken = false;
    std::thread camera([&] {
      out("mkdir -p '" JX_SCREENSHOTS "' && DISPLAY=" + display_ + " import -window root '" JX_SCREENSHOTS "/title-" +
          shot + ".png'");
      taken = true;
    });
    uitest::WaitFor([&] { return taken.load(); });
    camera.join();
    return w->width() + extents[0] + extents[1];
  }
  static inline std::string display_, manager_fault_;
  static inline std::unique_ptr<jxtest::VirtualDisplay> server_;
  static inline std::unique_ptr<jxtest::WindowManager> manager_;
};

// A title bar holds the title beside the frame's icon and its three buttons (16 pixels each).
constexpr int kTitleBarRoom = 4 * 16 + 16;

// Message boxes with a short text, asked from a worker as the system's code asks them.
TEST_F(WholeTitleTest, MessageBoxesShowTheirWholeTitle) {
  struct Row {
    const char* caption;
    const char* text;
    win::UINT type;
    const char* shot;
  } rows[] = {
      {"Jextor Driver", "Done.", MB_OK | MB_ICONWARNING, "box-short"},
      {"Jextor Driver", "OK?", MB_YESNO, "box-question"},
      {"Please select the wanted drive", "No.", MB_OK | MB_ICONERROR, "box-long-title"},
  };
  for (const Row& row : rows) {
    const std::string title = row.caption;
    SCOPED_TRACE(title + " / " + row.text);
    const std::u16string caption = QString::fromUtf8(row.caption).toStdU16String();
    const std::u16string text = QString::fromUtf8(row.text).toStdU16String();
    std::atomic<bool> answered = false;
    std::thread asker([&] {
      win::MessageBoxW(nullptr, text.c_str(), caption.c_str(), row.type);
      answered = true;
    });
    // The box runs its own loop on this thread: a timer there looks at it once and closes it.
    int width = 0;
    bool looking = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || looking) return;
      looking = true;
      width = Look(box, row.shot);
      box->done(0);
    });
    tick.start(100);
    EXPECT_TRUE(uitest::WaitFor([&] { return answered.load(); }));
    tick.stop();
    asker.join();
    EXPECT_GE(width, drawn_title_width(title) + kTitleBarRoom);
  }
}

// A dialog whose contents are narrower than its title.
TEST_F(WholeTitleTest, SmallDialogShowsItsWholeTitle) {
  QDialog dialog;
  dialog.setWindowTitle("Please select the wanted drive");
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel("Y:"));
  dialog.show();
  const int width = Look(&dialog, "dialog");
  EXPECT_GE(width, drawn_title_width("Please select the wanted drive") + kTitleBarRoom);
}

// A window manager or program started while a probe (xprop, xdotool) connects and leaves must find
// the display: the test server does not reset, which would drop it mid-connection, when its last
// client leaves. What a client set on the root window is still there after it left.
TEST(VirtualDisplayTest, KeepsWhatAClientSetAfterTheLastClientLeft) {
  if (!installed("Xvfb") || !installed("xprop")) GTEST_SKIP() << "Xvfb and xprop are not installed";
  jxtest::VirtualDisplay server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  const std::string xprop = "DISPLAY=" + server.display() + " timeout 60 xprop -root ";
  out(xprop + "-f JX_MARK 8s -set JX_MARK kept");
  EXPECT_NE(out(xprop + "JX_MARK").find("\"kept\""), std::string::npos);
}

}  // namespace
