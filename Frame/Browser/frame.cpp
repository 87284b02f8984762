// CQVBFrameWnd, the browser's view: toolbar and address bar, the splitter with the folder pane
// or the comment pane beside the item list, the two-part status bar, the folder-pane switch
// and the volumes that come and go.
#include "frame.h"

#include <archivetype.h>
#include <ui/ui.h>
#include <win/env.h>
#include <win/file.h>
#include <win/module.h>
#include <win/process.h>
#include <win/profile.h>
#include <win/window.h>

#include <QAction>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace browser {

namespace {

// Up is the toolbar's one button, Advance starts the program with -MakeQuz, and PaneClose is the
// folder pane's close button.
constexpr UINT kCmdUp = 41024, kCmdAdvance = 41100, kCmdPaneClose = 0xE152;

// What Computer shows: the drive roots and the mounted volumes.
std::set<std::u16string> ComputerSet() {
  // A set, so that CheckVolumes can tell added and removed roots apart by membership.
  std::vector<std::u16string> children = shellns::ComputerChildren();
  return {children.begin(), children.end()};
}

// Enter in the address bar's edit goes to the frame; everything else to the edit.
class EnterFilter final : public QObject {
 public:
  EnterFilter(CQVBFrameWnd* frame, QObject* parent) : QObject(parent), frame_(frame) {}
  // The key is handled synchronously through QVBM_OPENADDRESS. Returning true eats it, so the
  // combo box does not also act on Enter.
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(e);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        SendMessageW(frame_->Handle(), QVBM_OPENADDRESS, VK_RETURN, 0);
        return true;
      }
    }
    // Every other event passes on unchanged.
    return QObject::eventFilter(watched, e);
  }

 private:
  CQVBFrameWnd* frame_;
};

}  // namespace

std::unique_ptr<IBrowserFrame> NewBrowserFrame() { return std::make_unique<CQVBFrameWnd>(); }

// The first call gets the length needed including the terminator, the second fills the buffer, and
// the resize drops the terminator. For example, an expansion of 30 characters returns 31 and ends
// 30 long. A failed expansion gives an empty path.
std::u16string PlugIniPath() {
  const WCHAR* pattern = u"%APPDATA%\\Quorvel\\plug.ini";
  std::u16string path(ExpandEnvironmentStringsW(pattern, nullptr, 0), u'\0');
  DWORD n = path.empty() ? 0 : ExpandEnvironmentStringsW(pattern, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n ? n - 1 : 0);
  return path;
}

CQVBFrameWnd::CQVBFrameWnd() {
  // The folder pane switch comes from [QVBINI] bShowFolder in the plug-in ini; 0, a hidden pane,
  // when the value is missing.
  showFolder_ = static_cast<int>(GetPrivateProfileIntW(u"QVBINI", u"bShowFolder", 0, PlugIniPath().c_str()));
}

CQVBFrameWnd::~CQVBFrameWnd() {
  // The receiver goes first, so none of the lambdas connected to it can run while the widgets
  // below are being deleted.
  receiver_.reset();
  delete mounts_;
  delete enterFilter_;
  std::u16string ini = PlugIniPath();
  // The ini's folder is everything before the last backslash; CreateDirectoryW makes only that
  // last level and simply fails when it already exists.
  std::u16string folder = ini.substr(0, ini.rfind(u'\\'));
  CreateDirectoryW(folder.c_str(), nullptr);
  // The pane switch is written back as "1" or "0", including a change made by the pane's close
  // button.
  WritePrivateProfileStringW(u"QVBINI", u"bShowFolder", showFolder_ ? u"1" : u"0", ini.c_str());
  if (mountsFd_ >= 0) close(mountsFd_);
  delete list_;
  delete tree_;
  delete address_;
  if (root_) ui::DestroyDeferred(root_);
}

bool CQVBFrameWnd::Visible() { return root_ && root_->isVisible(); }

// Builds the whole view on the GUI thread and returns its handle, or nullptr when there is no
// application or the window cannot be attached.
HWND CQVBFrameWnd::Create(HWND parent) {
  if (!ui::EnsureApplication()) return nullptr;
  ui::RunOnGuiThread([&] {
    root_ = new QWidget(ui::WidgetOf(parent));
    receiver_ = std::make_unique<QObject>();
    root_->hide();
    root_->resize(900, 560);
    auto* layout = new QVBoxLayout(root_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Rebar: the one-button toolbar, then the address bar titled "Address".
    auto* rebar = new QWidget(root_);
    ui::SetControlId(rebar, kIdRebar);
    auto* band = new QHBoxLayout(rebar);
    band->setContentsMargins(2, 2, 2, 2);
    toolbar_ = new QToolBar(rebar);
    toolbar_->setIconSize(QSize(16, 15));
    // The action's object name holds its command id as text.
    QAction* up = toolbar_->addAction(root_->style()->standardIcon(QStyle::SP_FileDialogToParent), QStringLiteral("Up"));
    up->setObjectName(QString::number(kCmdUp));
    // Clicks go through WindowProc as WM_COMMAND, the same path as menu commands.
    QObject::connect(up, &QAction::triggered, receiver_.get(), [this] { WindowProc(WM_COMMAND, kCmdUp, 0); });
    band->addWidget(toolbar_);
    band->addWidget(new QLabel(ui::ToQString(Text(u"Address", u"Address")), rebar));
    address_ = new CIExploreCombo(rebar);
    address_->Widget()->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    band->addWidget(address_->Widget(), 1);
    layout->addWidget(rebar);

    splitter_ = new QSplitter(Qt::Horizontal, root_);
    container_ = new QWidget(splitter_);
    container_->setObjectName(QStringLiteral("Folders"));
    auto* pane = new QVBoxLayout(container_);
    pane->setContentsMargins(0, 0, 0, 0);
    pane->setSpacing(0);
    auto* title = new QHBoxLayout;
    title->addWidget(new QLabel(ui::ToQString(Text(u"Folder", u"Folders")), container_), 1);
    auto* closer = new QToolButton(container_);
    closer->setText(QStringLiteral("x"));
    closer->setAutoRaise(true);
    ui::SetControlId(closer, static_cast<int>(kCmdPaneClose));
    QObject::connect(closer, &QToolButton::clicked, receiver_.get(), [this] { WindowProc(WM_COMMAND, kCmdPaneClose, 0); });
    title->addWidget(closer);
    pane->addLayout(title);
    tree_ = new CIExploreTreeCtrl(container_);
    pane->addWidget(tree_->Widget(), 1);

    // The comment pane stays hidden until QVBM_SETPANES with 0 shows it.
    text_ = new QPlainTextEdit(splitter_);
    ui::SetControlId(text_, kIdText);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    text_->hide();
    list_ = new CIExploreListCtrl(this, this, splitter_);
    splitter_->addWidget(container_);
    splitter_->addWidget(list_->View());
    layout->addWidget(splitter_, 1);

    status_ = new QStatusBar(root_);
    ui::SetControlId(status_, kIdStatus);
    for (auto*& part : statusParts_) {
      part = new QLabel(status_);
      status_->addWidget(part, 1);
    }
    layout->addWidget(status_);

    // The three controls learn of each other before any of them starts up.
    tree_->Wire(list_, address_);
    list_->Wire(address_, tree_);
    address_->Wire(list_, tree_);
    handle_ = ui::AttachWindow(root_, [this](UINT msg, WPARAM w, LPARAM l) { return WindowProc(msg, w, l); });
    // When attaching fails, start-up, the Enter filter and the volume watch are all skipped.
    if (!handle_) return;
    list_->StartUp();
    tree_->StartUp();
    // The address bar starts at the tree's current item, so the tree must start first.
    address_->StartUp(tree_->Current());
    // The combo box keeps the keyboard focus and hands keys to its edit directly, past any
    // filter on the edit: Enter is caught on the combo box (and on the edit for the rest).
    enterFilter_ = new EnterFilter(this, address_->Widget());
    address_->Widget()->installEventFilter(enterFilter_);
    address_->Widget()->lineEdit()->installEventFilter(enterFilter_);
    // The first split gives the folder pane a quarter: a width of 900 splits as 225 and 675.
    splitter_->setSizes({root_->width() / 4, root_->width() * 3 / 4});
    ApplyShowFolder();

    // Drives and volumes: the mount table signals a change with POLLPRI; drives of ours that
    // another process mounts or unmounts change the shared drive table. Both are looked at on
    // the GUI thread.
    volumes_ = ComputerSet();
    drives_ = GetLogicalDrives();
    // The mount table reports changes to poll with POLLPRI. When it cannot be opened (-1), only
    // the drive bitmask is compared.
    mountsFd_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    mounts_ = new QTimer(root_);
    QObject::connect(mounts_, &QTimer::timeout, receiver_.get(), [this] {
      pollfd p{mountsFd_, POLLPRI, 0};
      // A timeout of 0, so the check never blocks the timer's thread.
      const bool mounts = mountsFd_ >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR));
      if (mounts || GetLogicalDrives() != drives_) SendMessageW(handle_, WM_DEVICECHANGE, 0x8000, 0);
    });
    // Checked every 500 ms.
    mounts_->start(500);
  });
  return handle_;
}

// Reading the mount table to its end from the start clears the pending change, so the next poll
// waits for a new one.
void CQVBFrameWnd::CheckVolumes() {
  if (mountsFd_ >= 0) {
    char buffer[4096];
    lseek(mountsFd_, 0, SEEK_SET);
    while (read(mountsFd_, buffer, sizeof buffer) > 0) {}
  }
  drives_ = GetLogicalDrives();
  std::set<std::u16string> now = ComputerSet();
  for (const std::u16string& root : now)
    if (!volumes_.count(root)) tree_->Send(QVBM_TREEDEVICECHANGE, 0, reinterpret_cast<LPARAM>(&root));
  for (const std::u16string& root : volumes_)
    if (!now.count(root)) tree_->Send(QVBM_TREEDEVICECHANGE, 100, reinterpret_cast<LPARAM>(&root));
  volumes_ = std::move(now);
}

// Left goes to index 0 and right to index 1. Left is shown only when both is true, right always.
void CQVBFrameWnd::ShowPanes(QWidget* left, QWidget* right, bool both) {
  splitter_->insertWidget(0, left);
  splitter_->insertWidget(1, right);
  left->setVisible(both);
  right->setVisible(true);
  // The item list keeps the larger part: three quarters beside the folder or comment pane.
  int list = root_->width() * 3 / 4, other = root_->width() / 4;
  // The list takes three quarters on whichever side it sits: a width of 800 gives 600 and 200, as
  // {600, 200} when the list is on the left beside the comment pane.
  if (both) splitter_->setSizes(left == list_->View() ? QList<int>{list, other} : QList<int>{other, list});
}

// The tree is populated only when it is about to be shown.
void CQVBFrameWnd::ApplyShowFolder() {
  if (showFolder_) {
    tree_->Populate();
    ShowPanes(container_, list_->View(), true);
  } else {
    ShowPanes(container_, list_->View(), false);
  }
}

void CQVBFrameWnd::SetPanes(int which, const std::u16string& comment) {
  // The text is passed by address; this is valid because SendMessageW returns only after the
  // message is handled. Without a handle the call does nothing.
  if (handle_) SendMessageW(handle_, QVBM_SETPANES, static_cast<WPARAM>(which), reinterpret_cast<LPARAM>(&comment));
}

// The list is told its rows changed even when the address widget is absent.
void CQVBFrameWnd::SetAddress(const std::u16string& text) {
  if (address_) address_->SetItem(text);
  // The archive session shows another folder (also when the plug-in object opened it).
  if (list_) list_->RowsChanged();
}

void CQVBFrameWnd::SetStatus(int part, const std::u16string& text) {
  // Sent by address like SetPanes; it is ignored before the window exists.
  if (handle_) SendMessageW(handle_, QVBM_SETSTATUSTEXT, static_cast<WPARAM>(part), reinterpret_cast<LPARAM>(&text));
}

std::u16string CQVBFrameWnd::StatusPart(int part) const {
  // Parts other than 0 and 1 read as empty.
  return part == 0 || part == 1 ? ui::FromQString(statusParts_[part]->text()) : std::u16string();
}

// A missing path gives a warning; a folder is opened in the tree; an archive opens the tree at its
// folder and then opens the archive in the list; anything else is opened by the shell.
void CQVBFrameWnd::OpenAddress() {
  std::u16string text = ui::FromQString(address_->Widget()->lineEdit()->text());
  std::u16string path = ui::WindowsPathText(text);
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    MessageBox(Text(u"Pathnoexist", u"path does not exist!"), u"", MB_ICONWARNING);
    return;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    tree_->NavigateTo(path, true);
    return;
  }
  if (int type = NQVEngine::DetectArchiveType(path.c_str())) {
    // "C:\a\b.zip" gives the folder "C:\a\"; with no backslash, npos + 1 wraps to 0 and the folder
    // is empty.
    size_t slash = path.rfind(u'\\');
    tree_->NavigateTo(path.substr(0, slash + 1), false);
    list_->OpenArchive(path, type);
    return;
  }
  ShellOpen(path, false);
}

void CQVBFrameWnd::Advance() {
  std::u16string line = MakeCommandLine(ProgramFile(), {u"-MakeQuz"});
  // Nothing is reported when the start fails.
  if (line.empty()) return;
  // The process handle is closed at once: the new process is never waited for.
  if (HANDLE process = StartProcess(line)) CloseHandle(process);
}

LRESULT CQVBFrameWnd::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_COMMAND: {
      // The command id is the low word; the high word is ignored.
      UINT id = static_cast<UINT>(wParam & 0xFFFF);
      switch (id) {
        case kCmdUp: list_->Send(QVBM_GOUP, 0, 0); break;
        case kCmdFoldersTree:
          showFolder_ = !showFolder_;
          // In archive mode (mode 0) only the switch changes; it is applied later by QVBM_SETPANES
          // with 2.
          if (list_->Mode() != 0) ApplyShowFolder();
          break;
        case kCmdCompress: list_->Command(kCmdCompress); break;
        case kCmdSfx: list_->Command(kCmdSfx); break;
        case kCmdDelete: list_->Command(kCmdDelete); break;
        case kCmdComment: list_->Command(kCmdComment); break;
        case kCmdInfo:
        // These ids go to the list exactly as the default case would send them.
        case 41043:
        case 41045:
        case 41048:
        case 41056:
        case 41062:
        case 41064: list_->Command(id); break;
        case kCmdAdvance: Advance(); break;
        case kCmdPaneClose:
          // Closing the pane also clears the switch that the destructor saves.
          ShowPanes(container_, list_->View(), false);
          showFolder_ = 0;
          break;
        default: list_->Command(id); break;
      }
      return 0;
    }
    case QVBM_SETSTATUSTEXT: {
      int part = static_cast<int>(wParam & 0xFFFF);
      // Only parts 0 and 1 are set, and only with a text given; the text passes through
      // ReadableText first.
      if ((part == 0 || part == 1) && lParam)
        statusParts_[part]->setText(ui::ToQString(ui::ReadableText(*reinterpret_cast<const std::u16string*>(lParam))));
      return 0;
    }
    case QVBM_SETPANES:
      // With 0 the folder pane is hidden and the list goes left, beside the comment on the right.
      // With 1 the comment is hidden and the folder pane stays hidden; with 2 the folder switch is
      // applied again.
      if (wParam == 0) {
        container_->hide();
        ShowPanes(list_->View(), text_, true);
        text_->show();
        text_->setPlainText(lParam ? ui::ToQString(*reinterpret_cast<const std::u16string*>(lParam)) : QString());
      } else {
        text_->hide();
        ShowPanes(container_, list_->View(), false);
        if (wParam == 2) ApplyShowFolder();
      }
      return 0;
    case QVBM_OPENADDRESS:
      OpenAddress();
      return 0;
    case WM_DEVICECHANGE:
      CheckVolumes();
      return 0;
    default:
      return 0;
  }
}

}  // namespace browser
