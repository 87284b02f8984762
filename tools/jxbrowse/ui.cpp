// jxbrowse ui [PATH] STEP...: the browser window offscreen, hosted as the main program hosts the
// plug-in (a frame of its own, CreateView into it), driven step by step.
//   actions: select NAME[/NAME...], open NAME, enter, up, command ID, key C|Home|End,
//            rename OLD NEW, drop PATH[|PATH...], drag DIR, address TEXT (typed, then Enter),
//            click N (the header of column N), choose TEXT (the address drop-down's entry),
//            wait (jobs ended, viewed files looked at), pause (until a line on stdin),
//            appears TEXT / goes TEXT (until a row's name holds TEXT, or none does; 120 s)
//   prints:  rows (as the list shows them), entries (the address drop-down's), status, panes,
//            tree (its current item), mode,
//            selected, sort (the header's arrow: column, up or down), shot FILE
// Dialogs and boxes are answered by JEXTOR_UI_SCRIPT. Exit 0; 1 when a step fails
// ("error: STEP: REASON"); 64 usage.
#include "frame.h"

#include <qvframe.h>
#include <ui/ui.h>
#include <win/module.h>
#include <win/names.h>
#include <win/path.h>
#include <win/string.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QThread>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTreeWidget>
#include <QUrl>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace win;
using namespace browser;

std::u16string WindowsPath(const std::string& native);

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 64;

std::string UiU8(const std::u16string& s) { return Utf16ToUtf8(s); }


std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t next = text.find(sep, at);
    out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return out;
}

const std::map<std::string, int> kSteps = {
    {"select", 1}, {"open", 1}, {"enter", 0}, {"up", 0},     {"command", 1}, {"key", 1},  {"rename", 2}, {"drop", 1},
    {"drag", 1},   {"address", 1}, {"wait", 0}, {"pause", 0}, {"rows", 0}, {"status", 0}, {"panes", 0}, {"mode", 0},  {"selected", 0}, {"shot", 1},
    {"tree", 0},   {"click", 1},   {"sort", 0},  {"choose", 1}, {"entries", 0}, {"appears", 1}, {"goes", 1}};

void Settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// A folder target as a file manager is one: each dropped path is copied into the folder.
void CopyInto(const std::vector<std::u16string>& dropped, const std::string& dir) {
  namespace fs = std::filesystem;
  for (const auto& p : dropped) {
    fs::path source = UiU8(ui::NativePathText(p));
    std::error_code ec;
    fs::copy(source, fs::path(dir) / source.filename(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing, ec);
  }
}

class Runner {
 public:
  explicit Runner(CQVBFrameWnd* frame) : frame_(frame), list_(frame->ItemList()) {}

  // "" on success, else the reason.
  std::string Run(const std::string& step, const std::vector<std::string>& args) {
    if (step == "select") {
      list_->ClearSelection();
      std::vector<size_t> rows;
      for (const auto& name : Split(args[0], '/')) {
        size_t row = Find(name);
        if (row == SIZE_MAX) return "no row " + name;
        rows.push_back(row);
      }
      list_->SelectRows(rows);
    } else if (step == "open") {
      size_t row = Find(args[0]);
      if (row == SIZE_MAX) return "no row " + args[0];
      list_->OpenRow(row);
    } else if (step == "enter") {
      list_->KeyDown(VK_RETURN);
    } else if (step == "up") {
      SendMessageW(frame_->Handle(), WM_COMMAND, 41024, 0);
    } else if (step == "command") {
      char* end = nullptr;
      unsigned long id = strtoul(args[0].c_str(), &end, 10);
      if (args[0].empty() || *end) return "bad command id";
      SendMessageW(frame_->Handle(), WM_COMMAND, static_cast<WPARAM>(id), 0);
    } else if (step == "key") {
      if (args[0] == "Home" || args[0] == "End") {
        QKeyEvent press(QEvent::KeyPress, args[0] == "Home" ? Qt::Key_Home : Qt::Key_End, Qt::NoModifier);
        QApplication::sendEvent(list_->View(), &press);
        Settle();
        fflush(stdout);
        return {};
      }
      if (args[0].size() != 1) return "one character";
      char c = args[0][0];
      int key = c >= 'a' && c <= 'z' ? c - 32 : c;
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(QChar(c)));
      QApplication::sendEvent(list_->View(), &press);
    } else if (step == "rename") {
      size_t row = Find(args[0]);
      if (row == SIZE_MAX) return "no row " + args[0];
      list_->ClearSelection();
      list_->SelectRows({row});
      QAbstractItemModel* model = list_->View()->model();
      QModelIndex index = model->index(static_cast<int>(row), 0);
      bool ok = (model->flags(index) & Qt::ItemIsEditable) && model->setData(index, QString::fromStdString(args[1]), Qt::EditRole);
      printf("rename: %s\n", ok ? "accepted" : "refused");
    } else if (step == "drop") {
      QList<QUrl> urls;
      for (const auto& p : Split(args[0], '|')) urls.push_back(ui::UrlOfPath(WindowsPath(p)));
      QMimeData mime;
      mime.setUrls(urls);
      HGLOBAL drop = ui::MimeToHDrop(&mime);
      if (!drop) return "no paths";
      if (list_->IsDropDisabled() == 0) list_->OnDrop(CF_HDROP, drop);
      GlobalFree(drop);
    } else if (step == "drag") {
      std::string dir = args[0];
      list_->SetDragTarget([dir](const std::vector<std::u16string>& dropped) { CopyInto(dropped, dir); });
      std::vector<std::u16string> dropped = list_->DragOut();
      list_->SetDragTarget({});
      printf("drag: %zu\n", dropped.size());
    } else if (step == "address") {
      // Typed, then Enter on the combo box, which holds the keyboard focus of the address bar.
      QComboBox* combo = frame_->Address()->Widget();
      // As the bar holds a path it shows: a name's bytes that are not UTF-8 as lone surrogates.
      combo->lineEdit()->setText(ui::ToQString(Utf8ToUtf16(args[0])));
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
      QApplication::sendEvent(combo, &press);
    } else if (step == "wait") {
      list_->Jobs().WaitIdle();
      Settle();
    } else if (step == "pause") {
      printf("paused\n");
      fflush(stdout);
      // Jobs keep showing their windows meanwhile.
      char line[64];
      bool got = false;
      ui::WaitServing([&] { got = fgets(line, sizeof line, stdin) != nullptr; });
      if (!got) return "no line on stdin";
    } else if (step == "rows") {
      Rows();
    } else if (step == "entries") {
      QComboBox* combo = frame_->Address()->Widget();
      for (int i = 0; i < combo->count(); ++i) printf("entry: %s\n", combo->itemText(i).toStdString().c_str());
    } else if (step == "choose") {
      QComboBox* combo = frame_->Address()->Widget();
      int index = -1;
      for (int i = 0; i < combo->count() && index < 0; ++i)
        if (combo->itemText(i).trimmed() == QString::fromStdString(args[0])) index = i;
      if (index < 0) return "no entry " + args[0];
      frame_->Address()->Choose(index);
    } else if (step == "appears" || step == "goes") {
      // The list follows changes made by other processes: wait for it, serving events.
      const bool want = step == "appears";
      const QString text = QString::fromStdString(args[0]);
      QAbstractItemModel* model = list_->View()->model();
      auto shown = [&] {
        for (int r = 0; r < model->rowCount(); ++r)
          if (model->data(model->index(r, 0), Qt::DisplayRole).toString().contains(text)) return true;
        return false;
      };
      QElapsedTimer waited;
      waited.start();
      while (shown() != want) {
        if (waited.elapsed() > 120000) return want ? "no row shows " + args[0] : "a row still shows " + args[0];
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        QThread::msleep(20);
      }
    } else if (step == "click") {
      QHeaderView* header = list_->View()->horizontalHeader();
      int column = std::atoi(args[0].c_str());
      if (column < 0 || column >= header->count()) return "no such column";
      emit header->sectionClicked(column);
    } else if (step == "sort") {
      QHeaderView* header = list_->View()->horizontalHeader();
      // As drawn: Qt's descending order is the up arrow.
      printf("sort: %d %s\n", header->sortIndicatorSection(),
             header->sortIndicatorOrder() == Qt::DescendingOrder ? "up" : "down");
    } else if (step == "status") {
      printf("status0: %s\nstatus1: %s\n", UiU8(frame_->StatusPart(0)).c_str(), UiU8(frame_->StatusPart(1)).c_str());
    } else if (step == "panes") {
      std::string panes;
      auto add = [&](QWidget* w, const char* name) {
        if (w->isVisibleTo(frame_->Widget())) panes += panes.empty() ? name : std::string(" ") + name;
      };
      add(frame_->Container(), "tree");
      add(list_->View(), "list");
      add(frame_->TextPane(), "text");
      printf("panes: %s\n", panes.c_str());
      printf("text: %s\n", frame_->TextPane()->toPlainText().toStdString().c_str());
    } else if (step == "mode") {
      if (list_->Mode() == 0)
        printf("mode: archive %s\n", UiU8(ui::NativePathText(list_->Archive().Context().archivePath)).c_str());
      else
        printf("mode: folder %s\n", UiU8(ui::NativePathText(list_->FolderPath())).c_str());
    } else if (step == "selected") {
      std::string names;
      for (size_t r : list_->SelectedRows()) names += (names.empty() ? "" : "|") + UiU8(ui::ReadableText(list_->RowName(r)));
      printf("selected: %s\n", names.c_str());
    } else if (step == "tree") {
      QTreeWidgetItem* item = frame_->Tree()->Populated() ? frame_->Tree()->Widget()->currentItem() : nullptr;
      printf("tree: %s\n", item ? item->text(0).toStdString().c_str() : "-");
    } else if (step == "shot") {
      if (!frame_->Widget()->grab().save(QString::fromStdString(args[0]), "PNG")) return "cannot write " + args[0];
    }
    Settle();
    fflush(stdout);
    return {};
  }

 private:
  size_t Find(const std::string& name) const {
    std::u16string n = Utf8ToUtf16(name);
    // A name with a character Windows forbids is held in the layer's private-use form.
    const std::u16string mapped = win::detail::name_to_windows(n);
    for (size_t r = 0; r < list_->RowCount(); ++r)
      if (list_->RowName(r) == n || list_->RowName(r) == mapped) return r;
    return SIZE_MAX;
  }

  // What the widgets show.
  void Rows() const {
    // Printed through the layer: a name's bytes that are not UTF-8 come out as those bytes.
    printf("address: %s\n", UiU8(ui::FromQString(frame_->Address()->Widget()->lineEdit()->text())).c_str());
    QAbstractItemModel* model = list_->View()->model();
    QString header;
    for (int c = 0; c < model->columnCount(); ++c)
      header += (c ? QStringLiteral("\t") : QString()) + model->headerData(c, Qt::Horizontal).toString();
    printf("columns: %s\n", header.toStdString().c_str());
    for (int r = 0; r < model->rowCount(); ++r) {
      QString line;
      for (int c = 0; c < model->columnCount(); ++c)
        line += (c ? QStringLiteral("\t") : QString()) + model->data(model->index(r, c), Qt::DisplayRole).toString();
      printf("%s\n", UiU8(ui::FromQString(line)).c_str());
    }
    printf("total: %s\n", UiU8(frame_->StatusPart(1)).c_str());
  }

  CQVBFrameWnd* frame_;
  CIExploreListCtrl* list_;
};

int OnHost(void*, int code, void*) {
  if (code == QV3_Frame::HostReleaseFrame) printf("host: release frame\n");
  return 0;
}

}  // namespace

int RunUi(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  size_t at = 0;
  std::string open;
  if (at < args.size() && !kSteps.count(args[at])) open = args[at++];
  std::vector<std::pair<std::string, std::vector<std::string>>> steps;
  while (at < args.size()) {
    auto it = kSteps.find(args[at]);
    if (it == kSteps.end() || at + 1 + static_cast<size_t>(it->second) > args.size()) return kUsage;
    steps.push_back({args[at], std::vector<std::string>(args.begin() + static_cast<long>(at) + 1,
                                                        args.begin() + static_cast<long>(at) + 1 + it->second)});
    at += 1 + static_cast<size_t>(it->second);
  }
  if (!ui::EnsureApplication()) {
    printf("error: ui: no display\n");
    return kFailed;
  }
  // The plug-in's resources come from the install tree's Browser.dll.
  HMODULE dll = LoadLibraryW((InstallFolder() + u"Frame\\Browser.dll").c_str());
  if (!dll) {
    printf("error: ui: cannot load Frame\\Browser.dll\n");
    return kFailed;
  }
  SetResourceModule(dll);

  QWidget host;
  host.resize(1000, 640);
  host.show();
  auto* plugin = static_cast<QV3_Frame::IQV3PluginInterface*>(CreateBrowser());
  plugin->AddRef();
  plugin->SetHostCallback(OnHost, nullptr);
  HWND view = plugin->CreateView(ui::HandleOf(&host));
  auto* frame = view ? dynamic_cast<CQVBFrameWnd*>(static_cast<CBrowser*>(plugin)->Frame()) : nullptr;
  if (!frame) {
    printf("error: ui: no view\n");
    plugin->Release();
    return kFailed;
  }
  frame->Widget()->resize(host.size());
  frame->Widget()->show();
  Settle();
  Runner runner(frame);
  int code = kOk;
  if (!open.empty()) {
    std::string reason = runner.Run("address", {open});
    if (!reason.empty()) {
      printf("error: %s: %s\n", open.c_str(), reason.c_str());
      code = kFailed;
    }
  }
  for (const auto& [step, stepArgs] : steps) {
    if (code != kOk) break;
    std::string reason = runner.Run(step, stepArgs);
    if (!reason.empty()) {
      std::string whole = step;
      for (const auto& a : stepArgs) whole += " " + a;
      printf("error: %s: %s\n", whole.c_str(), reason.c_str());
      code = kFailed;
    }
  }
  frame->ItemList()->Jobs().WaitIdle();
  fflush(stdout);
  plugin->Release();
  Settle();
  return code;
}
