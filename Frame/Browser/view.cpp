// The browser's view until the frame window is built: a hidden widget holding the item list's
// model, so the plug-in object opens archives and answers its host.
#include "browser.h"

#include <ui/ui.h>

#include <QApplication>
#include <QWidget>

namespace browser {

namespace {

class ViewHost final : public ListHost {
 public:
  HWND window = nullptr;
  HWND Window() override { return window; }
};

class StandInFrame final : public IBrowserFrame {
 public:
  StandInFrame() : list_(&host_) {}
  ~StandInFrame() override {
    if (widget_) ui::DestroyDeferred(widget_);
  }
  HWND Create(HWND parent) override {
    if (!ui::EnsureApplication()) return nullptr;
    ui::RunOnGuiThread([&] {
      widget_ = new QWidget(ui::WidgetOf(parent));
      widget_->hide();
      handle_ = ui::HandleOf(widget_);
    });
    host_.window = handle_;
    return handle_;
  }
  HWND Handle() override { return handle_; }
  bool FolderPaneShown() override { return false; }
  CArchiveList* List() override { return &list_; }

 private:
  ViewHost host_;
  CArchiveList list_;
  QWidget* widget_ = nullptr;
  HWND handle_ = nullptr;
};

}  // namespace

std::unique_ptr<IBrowserFrame> NewStandInFrame() { return std::make_unique<StandInFrame>(); }

}  // namespace browser
