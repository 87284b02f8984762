// Helpers of the window layer's tests.
#pragma once

#include <ui/ui.h>
#include "jxtest.h"

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace uitest {

inline QApplication* Start() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return ui::EnsureApplication();
}

// Pumps events until cond holds; false after timeoutMs.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = static_cast<int>(jxtest::kWaitLimit.count())) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (qApp) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace uitest
