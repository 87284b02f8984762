// Helpers of the window tests: an offscreen application with fixed fonts, a driver of modal
// flows keyed by window id, and pictures under build/screenshots.
#pragma once

#include "windows/windows.h"
#include "jxtest.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <functional>
#include <string>

namespace wintest {

inline QApplication* Start() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication* app = ui::EnsureApplication();
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(12);
  QApplication::setFont(f);
  return app;
}

inline std::string IdOf(QWidget* w) {
  if (qobject_cast<QMessageBox*>(w) || w->property("jxBox").toBool()) return "box";
  return w->objectName().toStdString();
}

// Steps run in order, each on the first modal window of its id that shows; a step's action may
// open further modal windows (their steps run from inside it).
class Modal : public QObject {
 public:
  using Act = std::function<void(QWidget*)>;
  Modal() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
    timer_.start();
  }
  Modal& On(const std::string& id, Act act) {
    steps_.push_back({id, std::move(act)});
    return *this;
  }
  bool Done() const { return steps_.empty(); }
  std::vector<std::string> boxes;  // texts of the boxes closed by Box steps

  // A step closing a message box and recording its text.
  Modal& Box() {
    return On("box", [this](QWidget* w) {
      if (auto* b = qobject_cast<QMessageBox*>(w)) boxes.push_back(b->text().toStdString());
      static_cast<QDialog*>(w)->accept();
    });
  }

 private:
  void poll() {
    if (steps_.empty()) return;
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible() || IdOf(w) != steps_.front().id) return;
    auto step = steps_.front();
    steps_.pop_front();
    // Outside the timer's slot: a timer is never fired again while its slot runs, and the
    // action may open a window whose step this timer must serve.
    QPointer<QWidget> target(w);
    QTimer::singleShot(0, this, [step, target] {
      if (target) step.act(target);
    });
  }
  struct Step {
    std::string id;
    Act act;
  };
  std::deque<Step> steps_;
  QTimer timer_;
};

// A core that takes every open and unmount and answers nothing: a callback keeps its file as the one
// opening, and a drive made on it unmounts cleanly.
class IdleCore final : public NQVCore::IQVCoreInterface, public jx::ObjectBase {
 public:
  win::HRESULT QueryInterface(win::REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out, {{&NQVCore::IID_IQVCoreInterface, static_cast<NQVCore::IQVCoreInterface*>(this)}});
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  win::HRESULT AddSource(win::IUnknown*, const win::WCHAR*) override { return win::S_OK; }
  win::HRESULT RemoveSource(win::IUnknown*) override { return win::S_OK; }
  win::HRESULT SetCallback(win::IUnknown*) override { return win::S_OK; }
  win::HRESULT CreateMedia() override { return win::S_OK; }
  win::HRESULT UnmountMedia(win::LONG) override { return win::S_OK; }
  win::HRESULT OpenSourceAsync(const win::WCHAR*, win::LONG) override { return win::S_OK; }
};

inline void Click(QWidget* w, int id) {
  auto* b = calvoro::Control<QAbstractButton>(w, id);
  ASSERT_NE(b, nullptr) << id;
  b->click();
}

inline void Shot(QWidget* w, const char* name) {
  QDir().mkpath(QStringLiteral(JX_SCREENSHOTS));
  EXPECT_TRUE(w->grab().save(QStringLiteral(JX_SCREENSHOTS "/%1.png").arg(QString::fromLatin1(name)), "PNG")) << name;
}

}  // namespace wintest
