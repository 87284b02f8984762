// jxmake: hosts the install tree's JXCreater.dll as make mode does (a frame of its own,
// offscreen) and drives its window step by step (tests and benchmarks).
//   jxmake plugin
//   jxmake STEP...   (add PATH[|PATH...], drop PATH[|...], droptree NODE PATH[|...], select NODE,
//                     up, open NAME, rename NODE TEXT, move NODE TARGET, delete NAME[|...],
//                     delkey NAME[|...], command ID, wait, close, folder, rows, tree, shot FILE)
// NODE: a folder path, names joined by '\' or '/', '\' the root. Steps run back to back on the
// GUI thread; a job a step starts runs on while the next ones do. At the end it waits for jobs.
// Exit 0; 1 when a step cannot run ("error: STEP: REASON"); 64 for a bad command line.
#include "../menutext.h"
#include <qvframe.h>
#include <ui/lsan.h>
#include <ui/ui.h>
#include <win/menu.h>
#include <win/module.h>
#include <win/path.h>
#include <win/resource.h>
#include <win/string.h>
#include <win/window.h>

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QTreeWidget>
#include <QUrl>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace win;
using namespace QV3_Frame;

namespace {

// Step failures return 1 and command-line mistakes return 64; main stops at the first result that
// is not kExitOk.
constexpr int kExitOk = 0, kExitStep = 1, kExitUsage = 64;
// The frame's messages and the node drag's type (the maker's own).
constexpr UINT kFrameAddPaths = 1424, kFrameRunningJobs = 1425, kCmdDeleteSelected = 42044;
constexpr const char* kNodeMime = "application/x-jextor-maker-node";

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }
std::string U8(const QString& s) { return s.toStdString(); }

// The 32768-unit buffer is used only when the call returns a nonzero length that fits; otherwise
// the converted input is returned unchanged.
std::u16string WindowsPath(const std::string& native) {
  std::u16string in = Utf8ToUtf16(native);
  // A Linux path may be 4,095 bytes long.
  std::u16string out(32768, u'\0');
  DWORD n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
  return n && n < out.size() ? out.substr(0, n) : in;
}

// Every character in seps separates, and empty pieces are dropped, so "a||b" gives {"a","b"} and
// "\\" gives nothing, which makes Node return the root.
std::vector<std::string> Split(const std::string& s, const std::string& seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (seps.find(c) != std::string::npos) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// StringFromGUID2 writes the braced text form, which fits easily in 64 units.
std::string GuidText(const GUID& g) {
  WCHAR text[64] = {};
  StringFromGUID2(g, text, 64);
  return U8(text);
}

// Set by Load and read by OnButton to look up button images in the plug-in module.
HMODULE g_plugin = nullptr;

// Called by the plug-in for each menu it offers; the items are printed with the placement the
// plug-in passes in.
int OnMenu(HMENU, HMENU menu, int placement) {
  std::string items;
  MenuItems(menu, &items);
  printf("menu 132 %d: %s\n", placement, items.c_str());
  return 1;
}

// Looks for a PNG resource with the id png in the plug-in module and marks the line "(missing)"
// when there is none.
int OnButton(void*, int index, UINT command, int, const WCHAR* text, int png) {
  bool found = FindResourceW(g_plugin, MAKEINTRESOURCEW(static_cast<uintptr_t>(png)), u"PNG") != nullptr;
  printf("button %d %u %d%s %s\n", index, command, png, found ? "" : "(missing)", U8(text).c_str());
  return 1;
}

// A nonzero result from the entry point gives nullptr; on success the returned pointer is cast to
// T unchecked.
template <class T>
T* Create(PFN_PluginQueryInterface entry, const GUID& classId) {
  void* out = nullptr;
  if (entry(&classId, &out) != 0) return nullptr;
  return static_cast<T*>(out);
}

class Host {
 public:
  // The view belongs to the host window, so releasing the plug-in object leaves the widgets alone.
  ~Host() {
    if (main_) main_->Release();
  }

  // The install tree is found two levels above the executable, so /x/tools/jxmake gives /x.
  // readlink writes no terminator, which is why one is added after the count.
  bool Load() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = 0;
    std::string dir(self);
    dir = dir.substr(0, dir.find_last_of('/'));  // tools
    dir = dir.substr(0, dir.find_last_of('/'));  // the install tree
    g_plugin = LoadLibraryW(WindowsPath(dir + "/JXCreater.dll").c_str());
    if (!g_plugin) return false;
    entry_ = reinterpret_cast<PFN_PluginQueryInterface>(GetProcAddress(g_plugin, "QueryInterface"));
    return entry_ != nullptr;
  }

  // Creates the identity, info and main objects only to print what they report, then releases each
  // of them.
  int Plugin() {
    auto* identity = Create<IQV3PlugInIdentity>(entry_, CLSID_QV3PlugInIdentity);
    auto* info = Create<IQV3PlugInInfo>(entry_, CLSID_QV3PlugInInfo);
    auto* main = Create<IQVMakerPlugin>(entry_, CLSID_QV3Plugin);
    if (!identity || !info || !main) {
      printf("error: plugin: an object is missing\n");
      return kExitStep;
    }
    printf("order: %d\n", identity->GetOrder());
    BSTR name = nullptr;
    int len = identity->GetName(&name);
    printf("name: %s (%d)\n", name ? U8(std::u16string(name, SysStringLen(name))).c_str() : "", len);
    SysFreeString(name);
    GUID g{};
    identity->GetGuid(&g);
    printf("guid: %s\n", GuidText(g).c_str());
    printf("hotkey: 0x%08X\n", static_cast<unsigned>(info->GetHotKey()));
    main->GetViewGuid(&g);
    printf("viewguid: %s\n", GuidText(g).c_str());
    main->GetMenus(OnMenu, nullptr);
    printf("buttons: %d\n", main->GetToolbarButtons(OnButton, nullptr));
    main->Release();
    info->Release();
    identity->Release();
    return kExitOk;
  }

  // main_ stays alive for CanClose and is released in the destructor. The parent window's
  // procedure answers 0 to every message. Start fails unless all three named widgets are found in
  // the view.
  bool Start() {
    main_ = Create<IQV3PluginInterface>(entry_, CLSID_QV3Plugin);
    if (!main_) return false;
    host_ = new QWidget;
    host_->resize(900, 600);
    HWND parent = ui::AttachWindow(host_, [](UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    view_ = main_->CreateView(parent);
    if (!view_) return false;
    frame_ = ui::WidgetOf(view_);
    if (!frame_) return false;
    host_->show();
    frame_->show();
    QApplication::setActiveWindow(host_);
    list_ = frame_->findChild<QTreeWidget*>("ProjectList");
    tree_ = frame_->findChild<QTreeWidget*>("ProjectTree");
    box_ = frame_->findChild<QLineEdit*>("FolderBox");
    return list_ && tree_ && box_;
  }

  // The arg helper moves *i onto each argument it takes, so main's loop goes on after them; a
  // missing argument prints a message on stderr and returns 64.
  int Step(const std::vector<std::string>& args, size_t* i) {
    const std::string& step = args[*i];
    auto arg = [&](const char* what) -> const std::string* {
      if (*i + 1 >= args.size()) {
        fprintf(stderr, "jxmake: %s needs %s\n", step.c_str(), what);
        return nullptr;
      }
      return &args[++*i];
    };
    if (step == "add" || step == "drop") {
      const std::string* paths = arg("PATH");
      if (!paths) return kExitUsage;
      std::vector<std::string> list = Split(*paths, "|");
      for (const std::string& p : list)
        if (access(p.c_str(), F_OK) != 0) return Fail(step, "no such path " + p);
      if (step == "add") {
        std::u16string block;
        // Each path is ended by a null and the whole block by one more, giving "a\0b\0\0".
        for (const std::string& p : list) block += WindowsPath(p) + u'\0';
        block += u'\0';
        SendMessageW(view_, kFrameAddPaths, 0, reinterpret_cast<LPARAM>(block.c_str()));
      } else {
        // The files are dropped at the centre of the list's viewport.
        Drop(list_, list_->viewport()->rect().center(), UrlMime(list));
      }
      return kExitOk;
    }
    if (step == "droptree") {
      const std::string* node = arg("NODE");
      const std::string* paths = node ? arg("PATH") : nullptr;
      if (!paths) return kExitUsage;
      QTreeWidgetItem* target = Node(*node);
      if (!target) return Fail(step, "no such node " + *node);
      DropOnNode(target, UrlMime(Split(*paths, "|")));
      return kExitOk;
    }
    if (step == "select") {
      const std::string* node = arg("NODE");
      if (!node) return kExitUsage;
      QTreeWidgetItem* item = Node(*node);
      if (!item) return Fail(step, "no such node " + *node);
      tree_->setCurrentItem(item);
      return kExitOk;
    }
    if (step == "up") {
      auto* up = frame_->findChild<QAction*>("40051");
      if (!up) return Fail(step, "no button 40051");
      up->trigger();
      return kExitOk;
    }
    if (step == "open") {
      const std::string* name = arg("NAME");
      if (!name) return kExitUsage;
      QTreeWidgetItem* row = Row(*name);
      if (!row) return Fail(step, "no such row " + *name);
      // The double-click signal is emitted directly, without any mouse events.
      emit list_->itemDoubleClicked(row, 0);
      return kExitOk;
    }
    if (step == "rename") {
      const std::string* node = arg("NODE");
      const std::string* text = node ? arg("TEXT") : nullptr;
      if (!text) return kExitUsage;
      QTreeWidgetItem* item = Node(*node);
      if (!item) return Fail(step, "no such node " + *node);
      // editItem opens the editor, which is then fetched as the item's widget; with no editor or a
      // read-only item, the step reports refused.
      tree_->editItem(item, 0);
      // The editor of this edit (an earlier one may still wait for its deferred delete).
      auto* editor = qobject_cast<QLineEdit*>(tree_->itemWidget(item, 0));
      bool accepted = false;
      // A node's own name is refused too: accepted means the text changed to TEXT.
      const QString before = item->text(0);
      if (editor && (item->flags() & Qt::ItemIsEditable)) {
        editor->setText(QString::fromStdString(*text));
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(editor, &enter);
        // The delegate commits the edit through a queued call of its own: only that is delivered.
        QCoreApplication::sendPostedEvents(tree_->itemDelegate(), QEvent::MetaCall);
        // The rename counts as accepted only when the text changed and now equals TEXT exactly.
        accepted = before != item->text(0) && item->text(0) == QString::fromStdString(*text);
      }
      printf("rename: %s\n", accepted ? "accepted" : "refused");
      return kExitOk;
    }
    if (step == "move") {
      const std::string* node = arg("NODE");
      const std::string* target = node ? arg("TARGET") : nullptr;
      if (!target) return kExitUsage;
      QTreeWidgetItem* from = Node(*node);
      QTreeWidgetItem* to = Node(*target);
      if (!from) return Fail(step, "no such node " + *node);
      if (!to) return Fail(step, "no such node " + *target);
      std::u16string path = FolderPath(from);
      auto* mime = new QMimeData;
      // The source folder path is carried as its raw UTF-16 bytes, two per unit, ending in the
      // backslash FolderPath adds.
      mime->setData(kNodeMime, QByteArray(reinterpret_cast<const char*>(path.data()), static_cast<int>(path.size() * 2)));
      DropOnNode(to, mime);
      return kExitOk;
    }
    if (step == "delete" || step == "delkey") {
      const std::string* names = arg("NAME");
      if (!names) return kExitUsage;
      // The selection is cleared first, then each named row is selected; if a name is missing, the
      // rows before it stay selected when the step fails.
      list_->clearSelection();
      for (const std::string& n : Split(*names, "|")) {
        QTreeWidgetItem* row = Row(n);
        if (!row) return Fail(step, "no such row " + n);
        row->setSelected(true);
      }
      // A box shown before leaves no window active: the frame is made active again first.
      QApplication::setActiveWindow(host_);
      list_->setFocus();
      if (step == "delete") {
        // delete sends the frame's command, while delkey sends a Delete key press to the list.
        SendMessageW(view_, WM_COMMAND, kCmdDeleteSelected, 0);
      } else {
        QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        QApplication::sendEvent(list_, &del);
      }
      return kExitOk;
    }
    if (step == "command") {
      const std::string* id = arg("ID");
      if (!id) return kExitUsage;
      char* end = nullptr;
      unsigned long v = strtoul(id->c_str(), &end, 10);
      // The ID must be a plain decimal from 1 to 65535.
      if (!end || *end || v == 0 || v > 0xFFFF) return kExitUsage;
      SendMessageW(view_, WM_COMMAND, static_cast<WPARAM>(v), 0);
      return kExitOk;
    }
    if (step == "wait") {
      WaitJobs();
      return kExitOk;
    }
    if (step == "close") {
      // Prints the plug-in's CanClose result as a number.
      printf("close: %d\n", main_->CanClose());
      return kExitOk;
    }
    if (step == "folder") {
      printf("folder: %s\n", U8(ui::FromQString(box_->text())).c_str());
      return kExitOk;
    }
    if (step == "rows") {
      std::string line = "columns: ";
      // The header line comes first, then one line per top-level row, with the columns separated
      // by tabs.
      for (int c = 0; c < list_->columnCount(); ++c) line += (c ? "\t" : "") + U8(list_->headerItem()->text(c));
      printf("%s\n", line.c_str());
      for (int r = 0; r < list_->topLevelItemCount(); ++r) {
        line.clear();
        for (int c = 0; c < list_->columnCount(); ++c) line += (c ? "\t" : "") + U8(list_->topLevelItem(r)->text(c));
        printf("%s\n", line.c_str());
      }
      return kExitOk;
    }
    if (step == "tree") {
      PrintNodes(tree_->topLevelItem(0));
      return kExitOk;
    }
    if (step == "shot") {
      const std::string* file = arg("FILE");
      if (!file) return kExitUsage;
      // Captures the whole host widget, frame included, as a PNG.
      if (!host_->grab().save(QString::fromStdString(*file), "PNG")) return Fail(step, "cannot write " + *file);
      return kExitOk;
    }
    fprintf(stderr, "jxmake: unknown step %s\n", step.c_str());
    return kExitUsage;
  }

  void WaitJobs() {
    while (SendMessageW(view_, kFrameRunningJobs, 0, 0) > 0) ui::WaitServing([] { usleep(20000); });
  }

  void End() {
    // The wait runs even after a failed step, so no job is still running when the process exits.
    WaitJobs();
    fflush(stdout);
  }

 private:
  // Failures go to stdout, next to the other step output, and give exit code 1.
  int Fail(const std::string& step, const std::string& reason) {
    printf("error: %s: %s\n", step.c_str(), reason.c_str());
    return kExitStep;
  }

  // A node's name in the project (its text is that name as a person reads it).
  static std::u16string NodeName(QTreeWidgetItem* node) {
    // Data stored under UserRole comes before the shown text.
    QVariant name = node->data(0, Qt::UserRole);
    return ui::FromQString(name.isValid() ? name.toString() : node->text(0));
  }

  std::u16string FolderPath(QTreeWidgetItem* node) {
    std::u16string path;
    // The root adds nothing, and each node below it adds its name and a backslash, so b under a
    // under the root gives u"a\\b\\"; the root gives an empty path.
    for (; node && node->parent(); node = node->parent()) path = NodeName(node) + u"\\" + path;
    return path;
  }

  QTreeWidgetItem* Node(const std::string& path) {
    // The search starts at the first top-level item, the root. A child matches by its shown text
    // or its project name, and when several match the last one wins; a name with no match gives
    // nullptr.
    QTreeWidgetItem* node = tree_->topLevelItem(0);
    for (const std::string& name : Split(path, "\\/")) {
      QTreeWidgetItem* next = nullptr;
      for (int i = 0; node && i < node->childCount(); ++i)
        if (node->child(i)->text(0) == QString::fromStdString(name) || NodeName(node->child(i)) == Utf8ToUtf16(name))
          next = node->child(i);
      node = next;
    }
    return node;
  }

  QTreeWidgetItem* Row(const std::string& name) {
    for (int r = 0; r < list_->topLevelItemCount(); ++r)
      if (list_->topLevelItem(r)->text(0) == QString::fromStdString(name)) return list_->topLevelItem(r);
    return nullptr;
  }

  void PrintNodes(QTreeWidgetItem* node) {
    if (!node) return;
    std::u16string path = FolderPath(node);
    // The trailing backslash is cut and a leading one printed, so u"a\\b\\" prints as \a\b and the
    // root prints as a lone backslash.
    printf("node: \\%s\n", U8(path.empty() ? path : path.substr(0, path.size() - 1)).c_str());
    for (int i = 0; i < node->childCount(); ++i) PrintNodes(node->child(i));
  }

  static QMimeData* UrlMime(const std::vector<std::string>& paths) {
    QList<QUrl> urls;
    for (const std::string& p : paths) {
      char full[PATH_MAX];
      // realpath resolves the path to an absolute one when it can; otherwise the path is used as
      // given.
      urls.push_back(ui::UrlOfNativePath(realpath(p.c_str(), full) ? full : p));
    }
    auto* mime = new QMimeData;
    mime->setUrls(urls);
    return mime;
  }

  void DropOnNode(QTreeWidgetItem* node, QMimeData* mime) {
    tree_->scrollToItem(node);
    // Expanded parents are laid out at the next paint: now, so the node has its place.
    tree_->doItemsLayout();
    Drop(tree_, tree_->visualItemRect(node).center(), mime);
  }

  // A drag entering the widget, moving to pos and dropped there, as a file manager's drop comes.
  static void Drop(QAbstractItemView* view, QPoint pos, QMimeData* mime) {
    // Enter, move and drop are delivered in that order and synchronously. The mime data is deleted
    // afterwards, so callers pass ownership and must not reuse it.
    QWidget* target = view->viewport();
    QDragEnterEvent enter(pos, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDragMoveEvent move(pos, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(pos), Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    delete mime;
  }

  PFN_PluginQueryInterface entry_ = nullptr;
  IQV3PluginInterface* main_ = nullptr;
  QWidget* host_ = nullptr;
  QWidget* frame_ = nullptr;
  HWND view_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QLineEdit* box_ = nullptr;
};

int Usage() {
  fprintf(stderr, "usage: jxmake plugin | STEP...\n");
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  // The offscreen platform has to be set before the application exists.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!ui::EnsureApplication()) {
    fprintf(stderr, "jxmake: %s\n", ui::NoDisplayReason().c_str());
    return kExitStep;
  }
  Host host;
  if (!host.Load()) {
    fprintf(stderr, "jxmake: JXCreater.dll does not load\n");
    return kExitStep;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // plugin must be the only argument; it runs without a view.
  if (args[0] == "plugin") return args.size() == 1 ? host.Plugin() : Usage();
  if (!host.Start()) {
    fprintf(stderr, "jxmake: the view was not made\n");
    return kExitStep;
  }
  int result = kExitOk;
  // Step moves i past the arguments it used, and the loop stops at the first result that is not
  // kExitOk.
  for (size_t i = 0; i < args.size() && result == kExitOk; ++i) {
    result = host.Step(args, &i);
    fflush(stdout);
  }
  // End runs on failure too, so jobs that were started get to finish.
  host.End();
  return result;
}
