// The GUI thread: workers' requests, GUI-thread waits, deferred destruction.
#include "uitest.h"

#include <gtest/gtest.h>
#include <jxtest.h>
#include <ui/lsan.h>
#include <ui/ui.h>
#include <win/win.h>

#include <QDialog>
#include <QEventLoop>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

using namespace win;

namespace {

std::string answer_boxes(const std::string& script) {
  std::string dir = jxtest::MakeTempDir("hook");
  jxtest::WriteFile(dir + "/script", script);
  setenv("JEXTOR_UI_SCRIPT", (dir + "/script").c_str(), 1);
  setenv("JEXTOR_UI_LOG", (dir + "/log").c_str(), 1);
  return dir + "/log";
}

int count_lines(const std::string& path, const std::string& prefix) {
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.rfind(prefix, 0) == 0;
  return n;
}

// A worker asks before the GUI thread exists: it never becomes the GUI thread.
TEST(GuiThread, AWorkerNeverMakesTheApplication) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication* fromWorker = reinterpret_cast<QApplication*>(1);
  std::thread([&] { fromWorker = ui::EnsureApplication(); }).join();
  EXPECT_EQ(fromWorker, nullptr);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  QApplication* app = ui::EnsureApplication();
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(ui::OnGuiThread());
  std::thread([&] { EXPECT_EQ(ui::EnsureApplication(), app); EXPECT_FALSE(ui::OnGuiThread()); }).join();
}

// The GUI thread waits for a worker that shows a message box: the box is served.
TEST(GuiThread, WorkerBoxWhileTheGuiThreadWaitsForIt) {
  ASSERT_NE(uitest::Start(), nullptr);
  std::string log = answer_boxes("box 6\n");
  int answer = 0;
  std::thread worker([&] { answer = MessageBoxW(nullptr, u"Go on?", u"Question", MB_YESNO); });
  ui::WaitServing([&] { worker.join(); });
  EXPECT_EQ(answer, IDYES);
  EXPECT_EQ(jxtest::ReadFile(log), "box Go on? -> 6\n");

  // The same through a thread handle.
  HANDLE t = CreateThread(nullptr, 0, [](LPVOID out) -> DWORD {
    *static_cast<int*>(out) = MessageBoxW(nullptr, u"Again?", u"Question", MB_YESNO);
    return 0;
  }, &answer, 0, nullptr);
  answer = 0;
  EXPECT_EQ(ui::WaitServing(t, static_cast<DWORD>(jxtest::kWaitLimit.count())), WAIT_OBJECT_0);
  CloseHandle(t);
  EXPECT_EQ(answer, IDNO);  // the script's only line is used up: closed as cancelled
}

TEST(GuiThread, EightWorkersAskAtOnce) {
  ASSERT_NE(uitest::Start(), nullptr);
  std::string log = answer_boxes("*box 6\n");
  std::vector<std::thread> workers;
  std::atomic<int> yes{0}, ran{0};
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      std::u16string text = u"Worker " + Utf8ToUtf16(std::to_string(i));
      if (MessageBoxW(nullptr, text.c_str(), u"Q", MB_YESNO) == IDYES) ++yes;
      ui::RunOnGuiThread([&] {
        EXPECT_TRUE(ui::OnGuiThread());
        ++ran;
      });
    });
  }
  ui::WaitServing([&] {
    for (auto& w : workers) w.join();
  });
  EXPECT_EQ(yes.load(), 8);
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(count_lines(log, "box Worker "), 8);
}

// A worker's request runs on the GUI thread, which itself waits for a second worker asking too.
TEST(GuiThread, NestedRequestsAndWaits) {
  ASSERT_NE(uitest::Start(), nullptr);
  std::string log = answer_boxes("*box 1\n");
  std::atomic<int> depth{0};
  std::thread outer([&] {
    ui::RunOnGuiThread([&] {
      ++depth;
      std::thread inner([&] {
        MessageBoxW(nullptr, u"inner", u"I", MB_OK);
        ui::RunOnGuiThread([&] { ++depth; });
      });
      ui::WaitServing([&] { inner.join(); });
      ++depth;
    });
  });
  ui::WaitServing([&] { outer.join(); });
  EXPECT_EQ(depth.load(), 3);
  EXPECT_EQ(jxtest::ReadFile(log), "box inner -> 1\n");
}

// Destroying a window from inside its own dialog, box or popup menu: the loops end first, the
// window goes later, nothing is freed twice (the sanitizer build checks).
TEST(GuiThread, DestroyUnderOpenDialogMenuAndBox) {
  ASSERT_NE(uitest::Start(), nullptr);
  enum Kind { kMenu, kBox, kDialog };
  for (Kind kind : {kMenu, kBox, kDialog}) {
    SCOPED_TRACE(kind);
    auto* frame = new QWidget;
    frame->show();
    QPointer<QWidget> alive(frame);
    HWND token = ui::AttachWindow(frame, [](UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    ASSERT_NE(token, nullptr);
    // Inside the open loop, a posted message destroys the frame.
    HWND hwnd = ui::HandleOf(frame);
    QTimer::singleShot(50, [hwnd] { DestroyWindow(hwnd); });
    int result = -1;
    if (kind == kMenu) {
      QPointer<QMenu> menu = new QMenu(frame);
      menu->addAction("one");
      menu->exec(QPoint(10, 10));
      result = menu ? 1 : 0;
      delete menu.data();
    } else if (kind == kBox) {
      result = MessageBoxW(hwnd, u"open", u"box", MB_YESNO);
    } else {
      QPointer<QDialog> dialog = new QDialog(frame);
      result = dialog->exec();
      delete dialog.data();
    }
    EXPECT_TRUE(uitest::WaitFor([&] { return alive.isNull(); }));
    if (kind == kBox) {
      EXPECT_EQ(result, IDCANCEL);
    } else if (kind == kDialog) {
      EXPECT_EQ(result, QDialog::Rejected);
    }
    EXPECT_FALSE(IsWindowVisible(hwnd));
  }
}

// The program's end takes the windows still waiting for their deferred delete. A window whose
// destruction serves events (it waits for a worker) brings the deferred delete's own timer due
// meanwhile: the window is still freed once.
TEST(GuiThread, PendingWindowWhoseEndServesEventsIsFreedOnce) {
  ASSERT_NE(uitest::Start(), nullptr);
  static int ended = 0;
  struct Waiting : QWidget {
    ~Waiting() override {
      ++ended;
      for (int i = 0; i < 60; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  };
  auto* frame = new Waiting;
  QPointer<QWidget> child = new QWidget(frame);
  // Destroyed from inside a nested loop: its delete waits for the outer loop, which has ended.
  QEventLoop outer, inner;
  QTimer::singleShot(0, [&] {
    QTimer::singleShot(0, [&] {
      ui::DestroyDeferred(frame);
      inner.quit();
    });
    inner.exec();
    outer.quit();
  });
  outer.exec();
  ui::DestroyPendingWindows();
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(child.isNull());
  // What the timer would have done later is not done either.
  uitest::WaitFor([] { return false; }, 200);
  EXPECT_EQ(ended, 1);
}

}  // namespace
