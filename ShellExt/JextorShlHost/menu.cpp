// The merged context menu: every context-menu handler the registry names for the first file,
// then "&Properties" when the property-sheet handler took the files.
#include "bridge.h"

#include <shellhost.h>
#include <ui/hosting.h>
#include <ui/ui.h>
#include <win/string.h>

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdio>

namespace bridge {
namespace {

using namespace win;
using namespace shellhost;

// The range of command ids one handler took in the popup, [first, first + count), used to send the
// chosen id back to that handler.
struct Part {
  ComPtr<IContextMenu> menu;
  UINT first;
  UINT count;
};

// Callback for AddPages: collects each page into the vector passed as lParam and refuses a null
// page.
BOOL add_page(HPROPSHEETPAGE page, LPARAM lParam) {
  if (!page) return FALSE;
  reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(lParam)->push_back(page);
  return TRUE;
}

// The pages in one sheet; OK applies each.
void show_sheet(IShellPropSheetExt* sheet, const std::u16string& title) {
  // The pages are owned here and deleted once the dialog closes; with no page no dialog is shown.
  std::vector<HPROPSHEETPAGE> pages;
  sheet->AddPages(&add_page, reinterpret_cast<LPARAM>(&pages));
  if (pages.empty()) return;
  QDialog dialog;
  dialog.setWindowTitle(ui::ToQString(title));
  auto* layout = new QVBoxLayout(&dialog);
  auto* tabs = new QTabWidget(&dialog);
  std::vector<QWidget*> widgets;
  for (HPROPSHEETPAGE page : pages) {
    // A page without a create function, or whose create returns null, still gets an empty tab, so
    // widgets[i] keeps matching pages[i] for apply.
    QWidget* w = page->create ? page->create(tabs) : nullptr;
    if (!w) w = new QWidget(tabs);
    w->setMinimumSize(ui::PageSize(w));  // the tabs take the pages' own size
    tabs->addTab(w, ui::ToQString(page->title));
    widgets.push_back(w);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  // Ids 1 and 2 are the Win32 values of IDOK and IDCANCEL.
  ui::SetControlId(buttons->button(QDialogButtonBox::Ok), 1);
  ui::SetControlId(buttons->button(QDialogButtonBox::Cancel), 2);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(tabs);
  layout->addWidget(buttons);
  // Apply runs only on OK, each page getting the widget built for it.
  if (dialog.exec() == QDialog::Accepted)
    for (size_t i = 0; i < pages.size(); ++i)
      if (pages[i]->apply) pages[i]->apply(widgets[i]);
  for (HPROPSHEETPAGE page : pages) delete page;
}

}  // namespace

int RunMenu(const std::u16string& installFolder, const std::vector<std::string>& files) {
  // Without a display the menu runs only when JEXTOR_UI_SCRIPT is set, and then on Qt's offscreen
  // platform; otherwise exit code 1.
  if (!ui::NoDisplayReason().empty()) {
    if (!std::getenv("JEXTOR_UI_SCRIPT")) {
      std::fprintf(stderr, "JextorShlHost: %s\n", ui::NoDisplayReason().c_str());
      return 1;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  if (!ui::EnsureApplication()) return 1;
  std::vector<std::u16string> paths;
  for (const auto& f : files) paths.push_back(WindowsPathOf(f));
  Shell shell(installFolder, true);
  // One data object holds the whole selection, but the handlers are looked up by the first path
  // only.
  ComPtr<IDataObject> selection = NewSelection(paths);
  HMENU popup = CreatePopupMenu();
  std::vector<Part> parts;
  // Each handler gets the next free ids, and its HRESULT code says how many it used: from K, a
  // handler returning 2 takes K and K+1 and the next starts at K+2.
  UINT next = kIdCmdFirst;
  std::u16string error;
  for (const auto& h : shell.Handlers(HandlerKind::ContextMenu, paths.front())) {
    ComPtr<IShellExtInit> init;
    if (FAILED(shell.Create(h, IID_IShellExtInit, init.put_void(), &error))) continue;
    if (init->Initialize(nullptr, selection.get(), nullptr) != S_OK) continue;
    ComPtr<IContextMenu> menu;
    if (FAILED(init->QueryInterface(IID_IContextMenu, menu.put_void()))) continue;
    HRESULT hr = menu->QueryContextMenu(popup, static_cast<UINT>(GetMenuItemCount(popup)), next, kIdCmdLast, CMF_NORMAL);
    if (FAILED(hr)) continue;
    UINT n = static_cast<UINT>(HRESULT_CODE(hr));
    parts.push_back({menu, next, n});
    next += n;
  }
  // The first property-sheet handler that initializes with S_OK and has IShellPropSheetExt
  // supplies the sheet.
  ComPtr<IShellPropSheetExt> sheet;
  for (const auto& h : shell.Handlers(HandlerKind::PropertySheet, paths.front())) {
    ComPtr<IShellExtInit> init;
    if (FAILED(shell.Create(h, IID_IShellExtInit, init.put_void(), &error))) continue;
    if (init->Initialize(nullptr, selection.get(), nullptr) == S_OK &&
        SUCCEEDED(init->QueryInterface(IID_IShellPropSheetExt, sheet.put_void())))
      break;
  }
  // The next id after all handler ranges, so Properties can never collide with a handler's
  // command.
  const UINT propertiesId = next;
  if (sheet) AppendMenuW(popup, MF_STRING, propertiesId, u"&Properties");
  if (GetMenuItemCount(popup) <= 0) {
    DestroyMenu(popup);
    return 0;
  }
  UINT chosen = 0;
  // The callback records the chosen id; chosen stays 0 when the menu is dismissed.
  QMenu* menu = ui::BuildMenu(popup, nullptr, [&chosen](UINT id) { chosen = id; });
  if (QGuiApplication::platformName() == QLatin1String("wayland")) {
    // Bare Wayland places no popup at the pointer without a window of ours: a small one.
    QWidget window;
    window.setWindowTitle(QStringLiteral("Jextor Driver"));
    window.resize(240, 1);
    window.show();
    QApplication::processEvents();
    menu->exec(window.mapToGlobal(QPoint(0, 0)));
  } else {
    menu->exec(QCursor::pos());
  }
  delete menu;
  DestroyMenu(popup);
  if (chosen == propertiesId && sheet) {
    // The sheet's title is the first file's last component; without a backslash, rfind gives npos
    // and npos + 1 wraps to 0, so the whole path is used.
    std::u16string name = paths.front().substr(paths.front().rfind(u'\\') + 1);
    show_sheet(sheet.get(), name);
    return 0;
  }
  // The verb is the offset in the owner's range: chosen K+3 in a part starting at K+2 with count 2
  // sends verb 1.
  for (const auto& p : parts) {
    if (chosen < p.first || chosen >= p.first + p.count) continue;
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.lpVerb = MAKEINTRESOURCEA(chosen - p.first);
    // 1 is the value of SW_SHOWNORMAL.
    info.nShow = 1;
    p.menu->InvokeCommand(&info);
  }
  return 0;
}

}  // namespace bridge
