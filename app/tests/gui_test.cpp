// The windows: plug-in host, main frames and the manager, the message box, About, options.
#include "apptest.h"
#include "frames.h"

#include <gtest/gtest.h>
#include <jxtest.h>
#include <ui/ui.h>
#include <win/security.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QTimer>

#include <cstring>

using namespace jextor;

namespace {

std::string Utf8(const std::u16string& s) { return Utf16ToUtf8(s); }

// Reads an item's text by position into a 300-character buffer. Longer texts are cut, and because
// the buffer starts zeroed, a call that copies nothing gives an empty string.
std::string menu_text(HMENU m, int i) {
  WCHAR t[300] = {};
  GetMenuStringW(m, static_cast<UINT>(i), t, 300, MF_BYPOSITION);
  return Utf8(t);
}

// "File|Option|Help" for a bar, "32773|-|P:More" for a popup.
std::string describe(HMENU m) {
  std::string out;
  for (int i = 0; i < GetMenuItemCount(m); ++i) {
    if (!out.empty()) out += "|";
    // Separators are tested first. Items with a submenu are named by "P:" and their text; every
    // other item is named by its id.
    UINT state = GetMenuState(m, static_cast<UINT>(i), MF_BYPOSITION);
    if (state & MF_SEPARATOR) out += "-";
    else if (GetSubMenu(m, i)) out += "P:" + menu_text(m, i);
    else out += std::to_string(GetMenuItemID(m, i));
  }
  return out;
}

// The same shape as the fake plug-in's menu. The ids 40001 and 40002 let merged items be told
// apart from the frame's own.
HMENU plugin_menu() {
  HMENU menu = CreateMenu();
  HMENU popup = CreatePopupMenu();
  AppendMenuW(popup, MF_STRING, 40001, u"Cmd");
  AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
  HMENU sub = CreatePopupMenu();
  AppendMenuW(sub, MF_STRING, 40002, u"Nested");
  AppendMenuW(popup, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), u"More");
  AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), u"&Plugin");
  return menu;
}

// Answers the next modal dialog by pressing the button with this object name.
void AutoPress(const QString& name, std::function<void(QWidget*)> before = {}) {
  // Polls every 10 ms until an active modal widget holds the named button. It then stops and
  // schedules its own deletion before running before and clicking, so it answers exactly one
  // dialog. It must be armed before the call that opens the dialog blocks.
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, [timer, name, before] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w) return;
    auto* b = w->findChild<QAbstractButton*>(name);
    if (!b) return;
    timer->stop();
    timer->deleteLater();
    if (before) before(w);
    b->click();
  });
  timer->start(10);
}

// Asks the manager for a frame with a posted message and waits for the frame count to grow by one.
// It returns the frame at the old count's index, so a new frame must be appended last.
HWND OpenFrame() {
  HWND manager = CreateManagerWindow();
  int before = FrameCount();
  PostMessageW(manager, WM_QV_NEWFRAME, kHandOverW, kHandOverL);
  EXPECT_TRUE(apptest::WaitFor([&] { return FrameCount() == before + 1; }));
  return FrameAt(before);
}

// ---- Menu model and merging ------------------------------------------------------------------

TEST(PluginHost, MenuMergePlacements) {
  // Each row holds a placement, the expected bar after merging and, optionally, the frame popup
  // that changed. That popup is given as its index digit, a colon and its expected description.
  struct Row {
    int placement;
    const char* bar;
    const char* changedPopup;  // index:description
  } rows[] = {
      {0, "P:&File|P:&Plugin|P:&Option|P:&Help", nullptr},
      {1, "P:&File|P:&Option|P:&Help", "0:40001|-|P:More|32773"},
      {2, "P:&File|P:&Option|P:&Help", "2:40001|-|P:More|32779|32771|57664"},
      {3, "P:&File|P:&Option|P:&Help", "1:40001|-|P:More|32784"},
      {9, "P:&File|P:&Option|P:&Help", "0:32773"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.placement);
    // A fresh frame menu for every row, so each placement merges into the unchanged layout.
    HMENU frame = LoadMenuW(nullptr, MAKEINTRESOURCEW(kMenuMain));
    ASSERT_NE(frame, nullptr);
    HMENU plugin = plugin_menu();
    EXPECT_EQ(MenuMerge(frame, plugin, r.placement), 1);
    DestroyMenu(plugin);  // copies are deep
    EXPECT_EQ(describe(frame), r.bar);
    if (r.changedPopup) {
      // A single digit: "2:40001|..." checks popup 2 against the text after "2:".
      int index = r.changedPopup[0] - '0';
      EXPECT_EQ(describe(GetSubMenu(frame, index)), r.changedPopup + 2);
    }
    // Placement 0 inserts &Plugin as popup 1 of the bar. Item 2 of that popup is More, which must
    // hold a copy of Nested.
    if (r.placement == 0) {
      EXPECT_EQ(describe(GetSubMenu(GetSubMenu(frame, 1), 2)), "40002");
    }
    DestroyMenu(frame);
  }
  // A plug-in menu without popups gives its own items.
  HMENU frame = LoadMenuW(nullptr, MAKEINTRESOURCEW(kMenuMain));
  HMENU flat = CreatePopupMenu();
  AppendMenuW(flat, MF_STRING, 40100, u"Flat");
  MenuMerge(frame, flat, 1);
  EXPECT_EQ(describe(GetSubMenu(frame, 0)), "40100|32773");
}

// Plug-ins come sorted by order (10, 100, 200), not by name: Mount, Bravo, Alpha.
TEST(PluginHost, DiscoveryOrdersAndNames) {
  const auto& list = Plugins();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(Utf8(list[0].displayName), "Mount");
  EXPECT_EQ(Utf8(list[1].displayName), "Bravo");  // 25 characters without the prefix: accepted
  EXPECT_EQ(Utf8(list[2].displayName), "Alpha");
  EXPECT_EQ(list[0].order, 10);
  EXPECT_EQ(list[1].order, 100);
  EXPECT_EQ(list[2].order, 200);
  EXPECT_EQ(list[2].reserved, 7);
  HMENU m = CreatePopupMenu();
  // One switch item per plug-in, each carrying its display name. The index passed, here 1, is the
  // item checked.
  BuildSwitchMenu(m, 1);
  EXPECT_EQ(describe(m), "32785|32786|32787");
  EXPECT_EQ(GetMenuState(m, 1, MF_BYPOSITION) & MF_CHECKED, MF_CHECKED);
  EXPECT_EQ(menu_text(m, 2), "Alpha");
}

// IdentifyPlugin adds only when it succeeds, so the list keeps the first record for an identity
// and nothing for the others.
TEST(PluginHost, DuplicateAndShortNamesAreSkipped) {
  std::vector<PluginRecord> list;
  std::u16string dir = ProgramFolder();
  EXPECT_TRUE(IdentifyPlugin(dir + u"Frame\\FakeAlpha.dll", &list));
  EXPECT_FALSE(IdentifyPlugin(dir + u"extra\\FakeDup.dll", &list));  // same identity: the first is kept
  EXPECT_FALSE(IdentifyPlugin(dir + u"extra\\FakeShort.dll", &list));
  EXPECT_FALSE(IdentifyPlugin(dir + u"JXCommon.dll", &list));  // no identity
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Utf8(list[0].displayName), "Alpha");
}

// A plug-in claiming a longer name than it gave: only the string given is read.
TEST(PluginHost, ClaimedNameLengthIsBounded) {
  // Set before identifying, so the fake's GetName claims 100000 characters for a five-letter name.
  setenv("JX_FAKE_NAMELEN", "100000", 1);
  std::vector<PluginRecord> list;
  EXPECT_TRUE(IdentifyPlugin(ProgramFolder() + u"Frame\\FakeBravo.dll", &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Utf8(list[0].displayName), "Bravo");
}

// A dispatch target without its main object takes nothing, and the frame is still shown.
TEST(PluginHost, TargetWithoutMainObjectLeavesTheFrameShown) {
  // Default-made entries, one per discovered plug-in, have no main object loaded.
  std::vector<FramePlugin> plugins(Plugins().size());
  WCHAR arg[] = u"Z:\\x.iso";
  WCHAR* argv[] = {arg};
  int current = -1;
  bool close = false;
  // Mode 'M' with one ISO path makes the mount manager's index current. The call still returns 0
  // and leaves close false.
  EXPECT_EQ(DispatchToPlugins(1, plugins, u'M', u"Z:\\", argv, &current, &close), 0);
  EXPECT_EQ(current, FindPlugin(QV3_Frame::GUID_MountManager));
  EXPECT_FALSE(close);
}

TEST(PluginHost, SecondInstanceSkipsTheMountManager) {
  // The flag must be set before ResetPluginsForTest, which discovers the plug-ins anew.
  App().secondInstance = true;
  ResetPluginsForTest();
  const auto& list = Plugins();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Utf8(list[0].displayName), "Bravo");
  EXPECT_EQ(FindPlugin(QV3_Frame::GUID_MountManager), -1);
  EXPECT_FALSE(HasMountedDrives());
  // The first instance again, with its plug-ins, for the tests after this one.
  App().secondInstance = false;
  ResetPluginsForTest();
}

// ---- Frames ----------------------------------------------------------------------------------

TEST(MainFrame, MenusAcceleratorsAndCommandStates) {
  // One session of the program (its manager window, frames and end) per process.
  if (jxtest::RanAlone()) return;
  apptest::StartGui();
  apptest::StartLog();
  HWND frame = OpenFrame();
  ASSERT_NE(frame, nullptr);
  // A new frame shows plug-in 0, which is the mount fake, the one with the lowest order.
  EXPECT_EQ(FrameCurrentPlugin(frame), 0);
  HMENU menu = FrameMenu(frame);
  // The mount fake merges into the File popup; the switch items head the Option popup.
  EXPECT_EQ(describe(menu), "P:&File|P:&Option|P:&Help");
  EXPECT_EQ(describe(GetSubMenu(menu, 0)), "40011|-|P:More|32773");
  EXPECT_EQ(describe(GetSubMenu(menu, 1)), "32785|32786|32787|-|32784");
  std::vector<ACCEL> acc = FrameAccelerators(frame);
  // Five accelerators: the three switch items' entries, one of the frame's own, and last the
  // current plug-in's Ctrl+A from its accelerator object.
  ASSERT_EQ(acc.size(), 5u);
  struct Want { BYTE fVirt; WORD key, cmd; } want[] = {
      {4, 77, 32785}, {4, 0, 32786}, {4, 0x42, 32787}, {FVIRTKEY, 112, 32779}, {FVIRTKEY | FCONTROL, 'A', 40050}};
  for (size_t i = 0; i < acc.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(acc[i].fVirt, want[i].fVirt);
    EXPECT_EQ(acc[i].key, want[i].key);
    EXPECT_EQ(acc[i].cmd, want[i].cmd);
  }
  auto* f = Manager()->frameOf(frame);
  // Start values that the query must overwrite. -5 shows whether check was set at all.
  int check = -5;
  bool enabled = false;
  // 40011 reports state 1 and comes back checked and enabled. 40013 reports -1 and comes back
  // disabled. 45000 is claimed by no plug-in, so it comes back unchecked and enabled.
  QueryCommandState(f->plugins(), 40011, &check, &enabled);
  EXPECT_EQ(check, 1);
  EXPECT_TRUE(enabled);
  QueryCommandState(f->plugins(), 40013, &check, &enabled);
  EXPECT_FALSE(enabled);
  QueryCommandState(f->plugins(), 45000, &check, &enabled);
  EXPECT_EQ(check, 0);
  EXPECT_TRUE(enabled);
  // Commands reach the current view first; switching shows the other plug-in.
  SendMessageW(frame, WM_COMMAND, 40011, 0);
  // The log line carries this process's pid because the plug-in is loaded into the test process.
  EXPECT_TRUE(apptest::LogHas("MOUNT pid=" + std::to_string(getpid()) + " VIEWCMD 40011"));
  // 32787 is the third switch item. Switching rebuilds the bar and the accelerators from Alpha:
  // &Plugin at placement 0 and Ctrl+A last.
  SendMessageW(frame, WM_COMMAND, 32787, 0);
  EXPECT_EQ(FrameCurrentPlugin(frame), 2);
  EXPECT_EQ(describe(FrameMenu(frame)), "P:&File|P:&Plugin|P:&Option|P:&Help");
  EXPECT_EQ(FrameAccelerators(frame).back().cmd, 40050);
}

TEST(MainFrame, CloseHidesWhileDrivesAreMounted) {
  // One session of the program (its manager window, frames and end) per process.
  if (jxtest::RanAlone()) return;
  apptest::StartGui();
  apptest::StartLog();
  // Set before opening, so the mount fake reports one drive when the close is tried.
  setenv("JX_FAKE_MOUNTED", "1", 1);
  HWND frame = OpenFrame();
  ASSERT_TRUE(apptest::WaitFor([&] { return IsWindowVisible(frame); }));
  // While a drive is mounted, closing hides the frame instead of ending it. The frame count stays
  // 1 and the manager stays open.
  ui::WidgetOf(frame)->close();
  ASSERT_TRUE(apptest::WaitFor([&] { return !IsWindowVisible(frame); }));
  EXPECT_EQ(FrameCount(), 1);
  EXPECT_FALSE(Manager()->closed());
  // The tray's "Show main frame" brings it back.
  PostMessageW(App().manager, WM_COMMAND, ID_TRAY_SHOW, 0);
  ASSERT_TRUE(apptest::WaitFor([&] { return IsWindowVisible(frame); }));
  // With nothing mounted the program ends.
  setenv("JX_FAKE_MOUNTED", "0", 1);
  ui::WidgetOf(frame)->close();
  ASSERT_TRUE(apptest::WaitFor([&] { return Manager()->closed(); }));
  EXPECT_EQ(FrameCount(), 0);
}

TEST(MainFrame, TwoFramesAndARefusedExit) {
  // One session of the program (its manager window, frames and end) per process.
  if (jxtest::RanAlone()) return;
  apptest::StartGui();
  apptest::StartLog();
  HWND first = OpenFrame();
  HWND second = OpenFrame();
  ASSERT_NE(second, nullptr);
  ui::WidgetOf(second)->close();
  ASSERT_TRUE(apptest::WaitFor([&] { return FrameCount() == 1; }));
  EXPECT_EQ(FirstFrame(), first);
  // A refusing CanClose stops the tray exit. The command is posted, so the test waits for
  // "CanClose" in the log before checking that the frame is still there.
  setenv("JX_FAKE_CANCLOSE", "0", 1);
  PostMessageW(App().manager, WM_COMMAND, ID_TRAY_EXIT, 0);
  ASSERT_TRUE(apptest::WaitFor([&] { return apptest::LogHas("CanClose"); }));
  EXPECT_EQ(FrameCount(), 1);
  setenv("JX_FAKE_CANCLOSE", "1", 1);
  PostMessageW(App().manager, WM_COMMAND, ID_TRAY_EXIT, 0);
  ASSERT_TRUE(apptest::WaitFor([&] { return Manager()->closed(); }));
}

// The geometry restored is the one saved: the window does not grow from run to run.
TEST(MainFrame, GeometryRestoredAsSaved) {
  // One session of the program (its manager window, frames and end) per process.
  if (jxtest::RanAlone()) return;
  apptest::StartGui();
  apptest::StartLog();
  // Seeds the saved geometry. Each run checks that saving writes back exactly these values.
  MainIni().WriteInt(kLeftPos, 40);
  MainIni().WriteInt(kTopPos, 50);
  MainIni().WriteInt(kWndWidth, 640);
  MainIni().WriteInt(kWndHeight, 470);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    HWND frame = OpenFrame();
    ASSERT_TRUE(apptest::WaitFor([&] { return IsWindowVisible(frame); }));
    // Saved directly, without waiting for a close.
    static_cast<CMainFrame*>(ui::WidgetOf(frame))->SaveConfig();
    EXPECT_EQ(MainIni().ReadInt(kLeftPos, 0), 40);
    EXPECT_EQ(MainIni().ReadInt(kTopPos, 0), 50);
    EXPECT_EQ(MainIni().ReadInt(kWndWidth, 0), 640);
    EXPECT_EQ(MainIni().ReadInt(kWndHeight, 0), 470);
    // A second frame opened beside it steps down and right of it, never over it.
    HWND second = OpenFrame();
    ASSERT_TRUE(apptest::WaitFor([&] { return IsWindowVisible(second); }));
    QRect a = ui::WidgetOf(frame)->frameGeometry(), b = ui::WidgetOf(second)->frameGeometry();
    EXPECT_GT(b.x(), a.x());
    EXPECT_GT(b.y(), a.y());
    const int before = FrameCount();
    // Both frames are released through the manager, so the next run starts from the same frame
    // count.
    for (HWND f : {second, frame}) PostMessageW(App().manager, WM_QV_RELEASEFRAME, reinterpret_cast<WPARAM>(f), 0);
    ASSERT_TRUE(apptest::WaitFor([&] { return FrameCount() == before - 2; }));
  }
}

// A posted exit while the frame's options sheet has its context-menu dialog open: the dialog's
// loop ends first and the frame, the sheet and the dialog go once (the sanitizer build checks).
TEST(MainFrame, ExitWithTheOptionsDialogOpen) {
  // One session of the program (its manager window, frames and end) per process.
  if (jxtest::RanAlone()) return;
  apptest::StartGui();
  apptest::StartLog();
  HWND frame = OpenFrame();
  QPointer<QWidget> frameWidget = ui::WidgetOf(frame);
  QPointer<QDialog> sheet = ShowOptionsSheet(frameWidget, 0);
  ASSERT_NE(sheet, nullptr);
  QPointer<QWidget> inner;
  // The nested timers fire inside the modal loops. After 50 ms the button opens dialog 131; 100 ms
  // later, with that dialog active, the frame's close is posted.
  QTimer::singleShot(50, [&] {
    QTimer::singleShot(100, [&] {
      inner = QApplication::activeModalWidget();
      PostMessageW(App().manager, WM_QV_CLOSEFRAME, reinterpret_cast<WPARAM>(frame), 1000);
    });
    sheet->findChild<QWidget*>("121")->findChild<QAbstractButton*>("1046")->click();  // opens dialog 131
  });
  // A QPointer turns null when its object is deleted, so the wait checks that both the frame and
  // the sheet are gone.
  ASSERT_TRUE(apptest::WaitFor([&] { return frameWidget.isNull() && sheet.isNull(); }));
  // The manager closes after its last frame, a moment later on a loaded machine.
  EXPECT_TRUE(apptest::WaitFor([&] { return Manager()->closed(); }));
  EXPECT_TRUE(inner.isNull());
}

TEST(MainFrame, TrayMenuWithoutTheCore) {
  // One session of the program (its manager window, frames and end) per process.
  if (jxtest::RanAlone()) return;
  // Without the core module, the tray's first popup holds only its three fixed items and
  // ListOwnDrives is empty.
  HMENU menu = BuildTrayMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(describe(GetSubMenu(menu, 0)), "32774|57664|32778");
  EXPECT_TRUE(ListOwnDrives().empty());
  DestroyMenu(menu);
}

// ---- Message box ------------------------------------------------------------------------------

TEST(MessageBox, CheckedYesAndTheClipboardText) {
  apptest::StartGui();
  MessageBoxParams p;
  // Byte counts include the terminator: 16 characters plus one, at two bytes each, is 34. "&Yes"
  // gives 10 and "&No" gives 8.
  std::memcpy(p.checkText, u"Don't ask again!", 34);
  std::memcpy(p.yesText, u"&Yes", 10);
  std::memcpy(p.noText, u"&No", 8);
  p.checkOn = 1;
  p.options = 1;
  QString copied;
  // Inside the box, the check box is ticked and Ctrl+C copies the box's text before button 6 is
  // pressed.
  AutoPress("6", [&](QWidget* box) {
    box->findChild<QCheckBox*>("5555")->setChecked(true);
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(box, &copy);
    copied = QGuiApplication::clipboard()->text();
  });
  EXPECT_EQ(ShowMessageBox(nullptr, u"Prompt", u"Delete it?", &p), 6 | 0x1000000);
  // The copied text puts dashed lines between title, message and button captions, with CRLF line
  // ends. The captions lose their & markers.
  EXPECT_EQ(ui::FromQString(copied), u"---------------------------\r\nPrompt\r\n---------------------------\r\nDelete it?\r\n"
                                     u"---------------------------\r\nYes No \r\n---------------------------\r\n");
  QString title;
  AutoPress("7", [&](QWidget* box) { title = box->windowTitle(); });
  // A null title is shown as "Error".
  EXPECT_EQ(ShowMessageBox(nullptr, nullptr, u"x", &p), 7);
  EXPECT_EQ(title, "Error");
}

TEST(MessageBox, FromAWorkerThread) {
  apptest::StartGui();
  AutoPress("1");
  int result = -1;
  // The box is asked for from a worker thread while this thread's wait lets AutoPress answer it
  // with button "1". The join comes only after the result has arrived.
  std::thread worker([&] { result = MessageBoxW(nullptr, u"text", u"caption", MB_OKCANCEL); });
  ASSERT_TRUE(apptest::WaitFor([&] { return result != -1; }));
  worker.join();
  EXPECT_EQ(result, IDOK);
}

// ---- About ------------------------------------------------------------------------------------

TEST(About, OneDialogWithTheVersion) {
  apptest::StartGui();
  // Two calls leave one visible About, so the second call does not make another dialog.
  ShowAbout(nullptr);
  ShowAbout(nullptr);
  // A condition that never holds, used as a 50 ms pause.
  apptest::WaitFor([] { return false; }, 50);
  int count = 0;
  QWidget* about = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "100" && w->isVisible()) ++count, about = w;
  ASSERT_EQ(count, 1);
  EXPECT_EQ(about->findChild<QLabel*>("1003")->text(), "Version 1.0.0");
  EXPECT_EQ(Utf8(GetDisplayVersion()), "1.0.0");
  // Closed, it goes: a later About is made anew (in the language then chosen).
  QPointer<QWidget> shown(about);
  about->close();
  EXPECT_TRUE(apptest::WaitFor([&] {
    // Posted deferred deletes are sent by hand, so the closed dialog's deletion can make the
    // QPointer null within the wait.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return shown.isNull();
  }));
}

// ---- Options ----------------------------------------------------------------------------------

QWidget* find_page(QDialog* sheet, int id) { return sheet->findChild<QWidget*>(QString::number(id)); }

TEST(Options, AdministratorAssociatesDirectly) {
  apptest::StartGui();
  apptest::StartLog();
  // The administrator flag is set, so changes go straight to the file-associate object. It is
  // cleared again at the end of the test.
  win::detail::set_admin_flag(true);
  // .zip and .iso count as associated before the sheet opens, so box 1010 starts checked.
  setenv("JX_FAKE_ASSOCIATED", ",.zip,.iso,", 1);
  QDialog* sheet = ShowOptionsSheet(nullptr, 0);
  ASSERT_NE(sheet, nullptr);
  QWidget* page = find_page(sheet, 121);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->findChild<QCheckBox*>("1010")->isChecked());
  // Every extension is queried, in upper case, when the page loads, as the ".7Z" line shows.
  EXPECT_TRUE(apptest::LogHas("IsAssociated .7Z"));
  page->findChild<QCheckBox*>("1010")->setChecked(false);
  page->findChild<QCheckBox*>("1004")->setChecked(true);
  page->findChild<QCheckBox*>("1036")->setChecked(false);
  sheet->findChild<QAbstractButton*>("1")->click();
  std::vector<std::string> changes;
  for (const auto& l : apptest::LogLines())
    if (l.rfind("IsAssociated", 0) != 0) changes.push_back(l);
  EXPECT_EQ(changes, (std::vector<std::string>{"Associate .quz", "Restore .zip"}));
  WCHAR folder[260];
  GetSettingsFolder(folder);
  // 9 is the fallback, so reading 0 shows the value was written.
  EXPECT_EQ(GetPrivateProfileIntW(u"INI", u"IntegrateShell", 9, (std::u16string(folder) + u"ShlExt.ini").c_str()), 0u);
  win::detail::set_admin_flag(false);
}

TEST(Options, UserGetsOneElevationWithSixteenRecords) {
  apptest::StartGui();
  apptest::StartLog();
  int prompts = 0;
  std::vector<uint32_t> changed;
  // The stub reads the shared mapping that the sheet fills before it asks: a 4-byte count followed
  // by 72-byte records. The first 4-byte field of each record is collected.
  win::detail::set_elevation_prompt([&](const std::u16string&, const std::u16string& params) {
    ++prompts;
    EXPECT_EQ(params, u"-setup_integration");
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, u"quorvel_config_integration");
    if (auto* v = h ? static_cast<const uint8_t*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0)) : nullptr) {
      uint32_t count;
      std::memcpy(&count, v, 4);
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t c;
        std::memcpy(&c, v + 4 + i * 72, 4);
        changed.push_back(c);
      }
      UnmapViewOfFile(v);
    }
    if (h) CloseHandle(h);
    return false;  // declined: nothing is applied
  });
  QDialog* sheet = ShowOptionsSheet(nullptr, 0);
  find_page(sheet, 121)->findChild<QCheckBox*>("1012")->setChecked(true);
  sheet->findChild<QAbstractButton*>("1")->click();
  EXPECT_EQ(prompts, 1);
  // Ticking 1012 gives sixteen records, each starting with 1, through a single prompt. Because the
  // prompt is declined, no Associate or Restore line appears.
  EXPECT_EQ(changed, std::vector<uint32_t>(16, 1));
  for (const auto& l : apptest::LogLines()) EXPECT_EQ(l.rfind("IsAssociated", 0), 0u) << l;
  win::detail::set_elevation_prompt({});  // it holds this test's locals
}

TEST(Options, UnwritableIndexFolderIsRefused) {
  apptest::StartGui();
  // The sheet opened at index 1 holds page 103.
  QDialog* sheet = ShowOptionsSheet(nullptr, 1);
  QWidget* page = find_page(sheet, 103);
  ASSERT_NE(page, nullptr);
  QString before = page->findChild<QWidget*>("1039")->property("text").toString();
  QString warning;
  AutoPress("1", [&](QWidget* box) { warning = box->findChild<QLabel*>("qt_msgbox_label")->text(); });
  // A folder that cannot be written is refused with a warning box, answered here with button 1.
  // The edit keeps its old text.
  EXPECT_FALSE(ChooseIndexFolder(page, u"Z:\\no\\such\\folder\\"));
  EXPECT_EQ(warning, "New folder is not writable!");
  EXPECT_EQ(page->findChild<QWidget*>("1039")->property("text").toString(), before);
}

// The index folder is shown and typed in native form, stored in Windows form and published to
// the index engine in native form.
TEST(Options, IndexFolderInNativeForm) {
  apptest::StartGui();
  QDialog* sheet = ShowOptionsSheet(nullptr, 1);
  QWidget* page = find_page(sheet, 103);
  ASSERT_NE(page, nullptr);
  auto* edit = page->findChild<QLineEdit*>("1039");
  WCHAR folder[260];
  GetSettingsFolder(folder);
  std::string native;
  // The edit shows the settings folder in native form with a trailing slash.
  win::detail::native_path_of(folder, &native);
  EXPECT_EQ(edit->text().toStdString(), native + "/");
  std::string typed = jxtest::MakeTempDir("index here") + "/";
  edit->setText(QString::fromStdString(typed));
  sheet->findChild<QAbstractButton*>("1")->click();
  const char* published = getenv("QUORVEL3_INDEXPATH");
  ASSERT_NE(published, nullptr);
  std::string p = published;
  // The published value may lack the trailing slash, so one is added before comparing, except for
  // a one-character path.
  if (p.size() > 1 && p.back() != '/') p += '/';
  EXPECT_EQ(p, typed);
  WCHAR stored[MAX_PATH] = {};
  GetPrivateProfileStringW(u"INI", u"APPDATA", u"", stored, MAX_PATH, MainIni().path().c_str());
  WCHAR expected[MAX_PATH];
  // The stored form is the full Windows path of the typed folder, with a backslash added when
  // missing.
  GetFullPathNameW(Utf8ToUtf16(typed).c_str(), MAX_PATH, expected, nullptr);
  std::u16string e = expected;
  if (e.back() != u'\\') e += u'\\';
  EXPECT_EQ(Utf8(stored), Utf8(e));
}

// ---- Language module ---------------------------------------------------------------------------

TEST(Language, TranslatesMenusAndDialogsByIds) {
  apptest::StartGui();
  std::string dir = jxtest::MakeTempDir("lang");
  // A small language file. The TrayMenu section maps item 32778 and key p0, and the AbtDlg section
  // maps the caption and label 1003, whose text comes before the version.
  jxtest::WriteFile(dir + "/t.xml",
                    "<lang><section name=\"//TrayMenu\"><s key=\"32778\">Beenden</s><s key=\"p0\">Leiste</s></section>"
                    "<section name=\"//AbtDlg\"><s key=\"Caption\">Info</s><s key=\"1003\">Fassung </s></section></lang>");
  HMODULE lang = LoadLibraryW(Utf8ToUtf16(jxtest::DistDir() + "/Lang.dll").c_str());
  ASSERT_NE(lang, nullptr);
  // Lang.dll's exported QueryInterface fills App().language, from which the menus and dialogs
  // built afterwards take their texts.
  auto entry = reinterpret_cast<NQVModule::PFN_LanguageQueryInterface>(GetProcAddress(lang, "QueryInterface"));
  entry(&NQVModule::IID_IQVLanguage, reinterpret_cast<void**>(&App().language));
  ASSERT_NE(App().language, nullptr);
  WCHAR file[600];
  GetFullPathNameW(Utf8ToUtf16(dir + "/t.xml").c_str(), 600, file, nullptr);
  App().language->LoadLanguageFile(file);
  HMENU tray = BuildTrayMenu();
  EXPECT_EQ(menu_text(tray, 0), "Leiste");
  EXPECT_EQ(menu_text(GetSubMenu(tray, 0), 2), "Beenden");
  // An item with no entry keeps its built-in text.
  EXPECT_EQ(menu_text(GetSubMenu(tray, 0), 0), "Show main frame");
  ShowAbout(nullptr);
  QWidget* about = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "100") about = w;
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->windowTitle(), "Info");
  // The label's translation is followed by the version.
  EXPECT_EQ(about->findChild<QLabel*>("1003")->text(), "Fassung 1.0.0");
}

}  // namespace
