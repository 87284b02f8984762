// CQVBFrameWnd, the maker's frame: a toolbar band, the folder box, and a splitter holding the
// "File Manage" pane with the project tree and the project list.
#include "window.h"

#include <ui/ui.h>
#include <win/resource.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

namespace maker {

namespace {

// Returns an empty icon when the resource module has no PNG resource with that id.
QIcon png_icon(int id) {
  HRSRC res = FindResourceW(ResourceModule(), MAKEINTRESOURCEW(static_cast<uintptr_t>(id)), u"PNG");
  if (!res) return {};
  QPixmap pixmap;
  pixmap.loadFromData(static_cast<const uchar*>(LockResource(LoadResource(ResourceModule(), res))),
                      SizeofResource(ResourceModule(), res), "PNG");
  return QIcon(pixmap);
}

// Toolbar clicks and WM_COMMAND messages sent to the attached window handle both end in command.
class CQVBFrameWnd final : public QWidget, public IMakerFrame {
 public:
  explicit CQVBFrameWnd(QWidget* parent) : QWidget(parent) {
    setObjectName("MakerFrame");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* band = new QWidget(this);
    auto* bandLayout = new QHBoxLayout(band);
    bandLayout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QToolBar(band);
    bar->setIconSize(QSize(16, 15));
    QAction* up = bar->addAction(png_icon(142), QString());
    up->setObjectName(QString::number(kCmdUp));
    connect(up, &QAction::triggered, this, [this] { command(kCmdUp); });
    folderBox_ = new QLineEdit(band);
    folderBox_->setObjectName("FolderBox");
    // Only kFrameSetFolderText changes this text after construction.
    folderBox_->setReadOnly(true);
    bandLayout->addWidget(bar);
    bandLayout->addWidget(folderBox_, 1);
    layout->addWidget(band);

    splitter_ = new QSplitter(Qt::Horizontal, this);
    auto* pane = new QWidget(splitter_);
    auto* paneLayout = new QVBoxLayout(pane);
    paneLayout->setContentsMargins(0, 0, 0, 0);
    paneLayout->addWidget(new QLabel(ui::ToQString(Text(u"QuzContain", u"File Manage")), pane));
    tree_ = new ProjectTree(pane);
    paneLayout->addWidget(tree_);
    list_ = new ProjectList(splitter_);
    splitter_->addWidget(pane);
    splitter_->addWidget(list_);
    layout->addWidget(splitter_, 1);

    // Messages sent to handle_ reach proc. This must come before the Link calls, which take the
    // handle.
    handle_ = ui::AttachWindow(this, [this](UINT msg, WPARAM w, LPARAM l) { return proc(msg, w, l); });
    list_->Link(tree_->Handle(), handle_);
    tree_->Link(list_, handle_);
    folderBox_->setText(QStringLiteral("\\"));
    // Runs once the event loop turns, after layout has given the frame its width. For example, a
    // width of 800 gives 200 to the tree pane and 600 to the list.
    QTimer::singleShot(0, this, [this] {
      int w = width();
      splitter_->setSizes({w / 4, w - w / 4});
    });
  }

  HWND Handle() const override { return handle_; }
  QWidget* Widget() const override { return const_cast<CQVBFrameWnd*>(this); }

 private:
  LRESULT proc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      // Only the low 16 bits of wParam carry the command id.
      case WM_COMMAND: command(static_cast<UINT>(wParam & 0xFFFF)); return 0;
      case kFrameSetFolderText:
        // A null lParam clears the box.
        folderBox_->setText(lParam ? ui::ToQString(reinterpret_cast<const WCHAR*>(lParam)) : QString());
        return 0;
      case kFrameAddPaths: {
        std::vector<std::u16string> paths;
        // lParam holds strings that each end in a null, followed by an empty one. For example,
        // "a\0b\0\0" gives {a, b}, and a null lParam gives an empty list, which is still passed
        // on.
        for (auto* p = reinterpret_cast<const WCHAR*>(lParam); p && *p; p += std::u16string_view(p).size() + 1)
          paths.emplace_back(p);
        list_->AddPaths(paths);
        return 0;
      }
      // The result of Purge is returned to the sender as the message result.
      case kFrameRunningJobs: return static_cast<LRESULT>(JobList::Instance().Purge());
      default: return 0;
    }
  }

  void command(UINT id) {
    switch (id) {
      case kCmdAddFolder: {
        QString dir = QFileDialog::getExistingDirectory(this, ui::ToQString(Text(u"QuzSelFolder", u"Select Folder:")));
        // A cancelled dialog gives an empty string, and nothing is added.
        if (!dir.isEmpty()) list_->AddPaths({ui::WindowsPathText(ui::FromQString(dir))});
        break;
      }
      case kCmdAddFile: {
        // Cancelling yields an empty list, which is still handed to AddPaths.
        QStringList files = QFileDialog::getOpenFileNames(this, QString(), QString(), "All files(*.*) (*)");
        std::vector<std::u16string> paths;
        for (const QString& f : files) paths.push_back(ui::WindowsPathText(ui::FromQString(f)));
        list_->AddPaths(paths);
        break;
      }
      case kCmdDeleteSelected: {
        QWidget* focus = QApplication::focusWidget();
        // Deletion goes to whichever of the list or the tree holds focus, counting their child
        // widgets; otherwise nothing is deleted.
        if (focus == list_ || (focus && list_->isAncestorOf(focus))) list_->DeleteSelected(false);
        else if (focus == tree_ || (focus && tree_->isAncestorOf(focus))) tree_->DeleteNode();
        break;
      }
      case kCmdSaveAs: StartMakingJob(list_->Model()); break;
      case kCmdDiscImage: RunDiscCommand(this); break;
      case kCmdUp: tree_->SelectParent(); break;
      default: break;
    }
  }

  HWND handle_ = nullptr;
  QLineEdit* folderBox_ = nullptr;
  QSplitter* splitter_ = nullptr;
  ProjectTree* tree_ = nullptr;
  ProjectList* list_ = nullptr;
};

}  // namespace

// Returns null when no application can be ensured. Without a parent handle the frame has no host,
// and the holder then owns it.
std::unique_ptr<IMakerFrame> NewMakerFrame(HWND parent) {
  if (!ui::EnsureApplication()) return nullptr;
  QWidget* host = parent ? ui::WidgetOf(parent) : nullptr;
  auto* frame = new CQVBFrameWnd(host);
  if (host) frame->resize(host->size());
  // Showing it is the host's business.
  frame->hide();
  // The widget belongs to its parent; the object the plug-in keeps only points at it.
  struct Holder final : IMakerFrame {
    // A QPointer becomes null if the widget is destroyed elsewhere, so Handle and Widget then
    // return null.
    QPointer<CQVBFrameWnd> frame;
    bool owned;
    ~Holder() override {
      // A hosted frame is left to its parent; only a frame without a host is destroyed, and that
      // destruction is deferred.
      if (owned && frame) ui::DestroyDeferred(frame);
    }
    HWND Handle() const override { return frame ? frame->Handle() : nullptr; }
    QWidget* Widget() const override { return frame; }
  };
  auto holder = std::make_unique<Holder>();
  holder->frame = frame;
  holder->owned = host == nullptr;
  return holder;
}

}  // namespace maker
