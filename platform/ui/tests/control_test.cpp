// Messages to controls, host path controls, CF_HDROP and text/uri-list.
#include "uitest.h"

#include <gtest/gtest.h>
#include <jxtest.h>
#include <ui/ui.h>
#include <win/controls.h>
#include <win/win.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QMenu>
#include <QAction>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProgressBar>
#include <QStatusBar>
#include <QUrl>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

using namespace win;

namespace {

// Hands a UTF-16 string to SendMessageW as the pointer that string-taking messages expect in their
// LPARAM.
LPARAM text(const WCHAR* s) { return reinterpret_cast<LPARAM>(s); }

// Each row runs against the state the rows before it left, so order matters: after the insert the
// combo holds first, alpha, beta, so CB_SETCURSEL 2 picks beta, the case-blind exact search for
// ALPHA finds index 1, and deleting index 0 returns the 2 items left.
TEST(Controls, MessagesReachTheirControls) {
  ASSERT_NE(uitest::Start(), nullptr);
  QWidget dialog;
  auto* combo = new QComboBox(&dialog);
  auto* list = new QListWidget(&dialog);
  auto* progress = new QProgressBar(&dialog);
  auto* status = new QStatusBar(&dialog);
  auto* edit = new QLineEdit(&dialog);
  auto* check = new QCheckBox(&dialog);
  HWND c = ui::HandleOf(combo), l = ui::HandleOf(list), p = ui::HandleOf(progress), s = ui::HandleOf(status),
       e = ui::HandleOf(edit), b = ui::HandleOf(check);
  // Shared by CB_GETLBTEXT and the short WM_GETTEXT; the edit writes last, so only "ty" is left
  // for the check after the loop.
  WCHAR buf[64] = {};
  // PBM_SETRANGE32 answers the old range with its max in the high word, so a fresh bar's 0 to 100
  // reads 100 << 16; PBM_SETPOS and PBM_DELTAPOS answer the position before the change, 0 then
  // 250, and adding 50 gives the 300 that PBM_GETPOS reports.
  struct Row {
    const char* label;
    HWND to;
    UINT msg;
    WPARAM w;
    LPARAM l;
    LRESULT expected;
  } rows[] = {
      // combo box
      {"combo add", c, CB_ADDSTRING, 0, text(u"alpha"), 0},
      {"combo add 2", c, CB_ADDSTRING, 0, text(u"beta"), 1},
      {"combo insert", c, CB_INSERTSTRING, 0, text(u"first"), 0},
      {"combo count", c, CB_GETCOUNT, 0, 0, 3},
      {"combo select", c, CB_SETCURSEL, 2, 0, 2},
      {"combo selected", c, CB_GETCURSEL, 0, 0, 2},
      {"combo bad select", c, CB_SETCURSEL, 9, 0, CB_ERR},
      {"combo find", c, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), text(u"ALPHA"), 1},
      {"combo text length", c, CB_GETLBTEXTLEN, 2, 0, 4},
      {"combo text", c, CB_GETLBTEXT, 2, reinterpret_cast<LPARAM>(buf), 4},
      {"combo delete", c, CB_DELETESTRING, 0, 0, 2},
      {"combo reset", c, CB_RESETCONTENT, 0, 0, 0},
      // list box
      {"list add", l, LB_ADDSTRING, 0, text(u"one"), 0},
      {"list add 2", l, LB_ADDSTRING, 0, text(u"two"), 1},
      {"list select", l, LB_SETCURSEL, 1, 0, 1},
      {"list selected", l, LB_GETCURSEL, 0, 0, 1},
      {"list count", l, LB_GETCOUNT, 0, 0, 2},
      {"list bad delete", l, LB_DELETESTRING, 5, 0, LB_ERR},
      // progress bar
      {"progress range", p, PBM_SETRANGE32, 0, 1000, 100 << 16},
      {"progress pos", p, PBM_SETPOS, 250, 0, 0},
      {"progress delta", p, PBM_DELTAPOS, 50, 0, 250},
      {"progress get", p, PBM_GETPOS, 0, 0, 300},
      // status bar
      {"status text", s, SB_SETTEXTW, 0, text(u"Ready"), TRUE},
      {"status length", s, SB_GETTEXTLENGTHW, 0, 0, 5},
      // edit and button
      {"edit set", e, WM_SETTEXT, 0, text(u"typed"), TRUE},
      {"edit length", e, WM_GETTEXTLENGTH, 0, 0, 5},
      {"edit get (short buffer)", e, WM_GETTEXT, 3, reinterpret_cast<LPARAM>(buf), 2},
      {"check set", b, BM_SETCHECK, BST_CHECKED, 0, 0},
      {"check get", b, BM_GETCHECK, 0, 0, BST_CHECKED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // A marker in the last error exposes any handled message that sets it; every row must leave it
    // untouched.
    SetLastError(0xdeadbeef);
    EXPECT_EQ(SendMessageW(r.to, r.msg, r.w, r.l), r.expected);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  }
  EXPECT_EQ(progress->value(), 300);
  EXPECT_EQ(status->currentMessage(), "Ready");
  EXPECT_TRUE(check->isChecked());
  // WM_GETTEXT with a 3-character buffer keeps room for the terminator, so 2 characters of "typed"
  // are copied and 2 is returned.
  EXPECT_EQ(std::u16string(buf), u"ty");
  EXPECT_EQ(list->currentItem()->text(), "two");
}

// A message no control understands is reported, never a silent 0.
TEST(Controls, UnknownMessagesFailLoudly) {
  ASSERT_NE(uitest::Start(), nullptr);
  QWidget dialog;
  auto* progress = new QProgressBar(&dialog);
  HWND p = ui::HandleOf(progress);
#ifdef NDEBUG
  // A release build returns 0 and sets ERROR_CALL_NOT_IMPLEMENTED; a debug build instead stops the
  // process with a message naming the message's code.
  SetLastError(0);
  EXPECT_EQ(SendMessageW(p, CB_ADDSTRING, 0, text(u"x")), 0);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
#else
  EXPECT_DEATH(SendMessageW(p, CB_ADDSTRING, 0, text(u"x")), "message 0x0143 is not handled");
#endif
}

TEST(Controls, HostPathControlsShowTheNativeForm) {
  ASSERT_NE(uitest::Start(), nullptr);
  std::string dir = jxtest::MakeTempDir("path dir");
  WCHAR win[1024];
  ASSERT_GT(GetFullPathNameW(Utf8ToUtf16(dir).c_str(), 1024, win, nullptr), 0u);
  // The trailing backslash checks that a folder's Windows form shows in the marked edit as the
  // native path ending in a slash.
  std::u16string windows = std::u16string(win) + u"\\";
  QWidget dialog;
  auto* marked = new QLineEdit(&dialog);
  auto* plain = new QLineEdit(&dialog);
  // Only the marked edit converts; the plain one keeps the Windows text unchanged, as the next
  // checks compare.
  ui::MarkHostPath(marked);
  EXPECT_TRUE(SetWindowTextW(ui::HandleOf(marked), windows.c_str()));
  EXPECT_TRUE(SetWindowTextW(ui::HandleOf(plain), windows.c_str()));
  EXPECT_EQ(marked->text().toStdString(), dir + "/");
  EXPECT_EQ(ui::FromQString(plain->text()), windows);  // not marked: as it stands
  // Typed in native form, read in Windows form; other text stays as typed.
  struct Row {
    std::string typed;
    std::u16string read;
  } rows[] = {{dir + "/", windows}, {dir, std::u16string(win)}, {"relative/name", u"relative/name"}, {"", u""},
              {Utf16ToUtf8(windows), windows}};
  // Reading goes the other way: native paths come back in Windows form with or without the slash,
  // while relative, empty and already Windows text read as typed.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.typed);
    marked->setText(QString::fromStdString(r.typed));
    WCHAR got[1024] = {};
    GetWindowTextW(ui::HandleOf(marked), got, 1024);
    EXPECT_EQ(std::u16string(got), r.read);
  }
}

TEST(Controls, ReadableTextShowsNativePathsAndRealCharacters) {
  ASSERT_NE(uitest::Start(), nullptr);
  std::string dir = jxtest::MakeTempDir("shown dir");
  WCHAR win[1024];
  ASSERT_GT(GetFullPathNameW(Utf8ToUtf16(dir).c_str(), 1024, win, nullptr), 0u);
  std::u16string windows(win);
  // The rows below assume the host's file system is reached through drive Z:, which is what
  // GetFullPathNameW gave for the temporary folder.
  ASSERT_EQ(windows.rfind(u"Z:\\", 0), 0u);
  struct Row {
    const char* label;
    std::u16string given;
    std::string shown;
  } rows[] = {
      // the host's drive
      {"existing folder", windows, dir},
      {"trailing backslash", windows + u"\\", dir + "/"},
      {"missing file", windows + u"\\new.zip", dir + "/new.zip"},
      {"missing folders", u"Z:\\no such\\place\\a.txt", "/no such/place/a.txt"},
      {"root", u"Z:\\", "/"},
      {"lower-case letter", u"z:\\tmp", "/tmp"},
      {"forbidden characters in names", windows + u"\\log_12\uF03A00.txt", dir + "/log_12:00.txt"},
      {"a backslash inside a name", u"Z:\\no such\\d\uF05Cx.txt", "/no such/d\\x.txt"},
      // drives of ours keep their letter
      {"drive of ours", u"Y:\\dir\\a\uF03Fb.txt", "Y:\\dir\\a?b.txt"},
      {"drive root", u"Q:\\", "Q:\\"},
      // other text
      {"name", u"a\uF02Ab\uF07C\uF001c", "a*b|\x01" "c"},
      {"relative path", u"sub\\x\uF03Ay", "sub\\x:y"},
      {"ordinary private-use character", u"\uF100\uF041", "\uF100\uF041"},
      {"UNC", u"\\\\server\\share\\a\uF022", "\\\\server\\share\\a\""},
      {"empty", u"", ""},
  };
  // Under Z: a path becomes the native one, existing or not, and each private-use character in the
  // rows turns back into the character it stands for. Other drives, relative text and UNC names
  // keep their backslashes, and U+F100 is not one of the mapped characters, so it stays.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(Utf16ToUtf8(ui::ReadableText(r.given)), r.shown);
  }
}

// A menu entry naming a file whose name holds '"' shows the quote, not the character the layer
// maps it to on the Windows side.
TEST(Menus, AnEntryShowsTheRealCharactersOfAName) {
  ASSERT_NE(uitest::Start(), nullptr);
  HMENU menu = CreatePopupMenu();
  // The text holds a mnemonic ampersand and two mapped characters; only the mapped ones may
  // change, and the ampersand is left for Qt.
  ASSERT_TRUE(AppendMenuW(menu, MF_STRING, 900, u"Br&owse \"a\uF022b\uF03Ac.zip\""));
  std::unique_ptr<QMenu> shown(ui::BuildMenu(menu, nullptr, [](UINT) {}));
  ASSERT_EQ(shown->actions().size(), 1);
  EXPECT_EQ(shown->actions()[0]->text().toStdString(), "Br&owse \"a\"b:c.zip\"");
  DestroyMenu(menu);
}

TEST(Clipboard, HDropAndUriListRoundTrip) {
  ASSERT_NE(uitest::Start(), nullptr);
  std::string dir = jxtest::MakeTempDir("drop");
  std::string a = dir + "/a file.txt", b = dir + "/ü.bin";
  QMimeData in;
  in.setUrls({QUrl::fromLocalFile(QString::fromStdString(a)), QUrl::fromLocalFile(QString::fromUtf8(b.c_str())),
              QUrl("https://example.invalid/x")});
  // MimeToHDrop keeps only local files, so the https URL is dropped and two paths remain, each in
  // the Windows form GetFullPathNameW gives.
  HGLOBAL drop = ui::MimeToHDrop(&in);
  ASSERT_NE(drop, nullptr);
  std::vector<std::u16string> paths = ui::HDropPaths(drop);
  ASSERT_EQ(paths.size(), 2u);  // the remote URL is no file
  WCHAR wa[1024];
  GetFullPathNameW(Utf8ToUtf16(a).c_str(), 1024, wa, nullptr);
  EXPECT_EQ(paths[0], std::u16string(wa));
  // And back: the block yields file URLs whose local paths are the original native ones, the
  // non-ASCII name included.
  std::unique_ptr<QMimeData> out(ui::HDropToMime(drop));
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->urls().size(), 2);
  EXPECT_EQ(out->urls()[0].toLocalFile().toStdString(), a);
  EXPECT_EQ(out->urls()[1].toLocalFile().toUtf8().toStdString(), b);
  EXPECT_TRUE(out->formats().contains("text/uri-list"));
  GlobalFree(drop);

  // A block whose list has no end, or that is too small, gives no paths.
  HGLOBAL bad = GlobalAlloc(GMEM_FIXED, 24);
  // The block follows the CF_HDROP header layout: the offset to the list in the first 4 bytes, the
  // wide-character flag at 16, and the list at 20. Here "ab" fills the last 4 bytes, leaving no
  // terminating zero inside the block.
  auto* p = static_cast<uint8_t*>(GlobalLock(bad));
  uint32_t offset = 20, wide = 1;
  std::memcpy(p, &offset, 4);
  std::memset(p + 4, 0, 12);
  std::memcpy(p + 16, &wide, 4);
  std::memcpy(p + 20, u"ab", 4);
  GlobalUnlock(bad);
  EXPECT_TRUE(ui::HDropPaths(bad).empty());
  EXPECT_EQ(ui::HDropToMime(bad), nullptr);
  GlobalFree(bad);
  // 8 bytes cannot hold even the header that comes before the list.
  HGLOBAL tiny = GlobalAlloc(GMEM_FIXED, 8);
  EXPECT_TRUE(ui::HDropPaths(tiny).empty());
  GlobalFree(tiny);
  QMimeData none;
  EXPECT_EQ(ui::MimeToHDrop(&none), nullptr);
}

// A box wraps a long name anywhere; its text selected and copied with Ctrl+C is the name whole,
// without the places it may break at.
TEST(Clipboard, CopiedBoxTextHasNoBreaks) {
  ASSERT_NE(uitest::Start(), nullptr);
  const std::string name = "/tmp/" + std::string(400, 'n') + ".quz";
  const std::u16string text = Utf8ToUtf16("Cannot open " + name);
  QGuiApplication::clipboard()->clear();
  std::atomic<bool> answered = false;
  // MessageBoxW blocks until answered, so it runs on another thread while this one serves events;
  // the timer looks for the modal box every 50 ms.
  std::thread asker([&] {
    MessageBoxW(nullptr, text.c_str(), u"Jextor Driver", MB_OK);
    answered = true;
  });
  QString shown, copied;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    auto* label = box ? box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")) : nullptr;
    // shown stays null until the first pass that finds the label, so the copy and the close happen
    // once.
    if (!label || !shown.isNull()) return;
    shown = label->text();
    // Making the label selectable lets the Ctrl+C sent straight to it copy the selection to the
    // clipboard.
    label->setTextInteractionFlags(label->textInteractionFlags() | Qt::TextSelectableByMouse);
    label->setSelection(0, static_cast<int>(shown.size()));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(label, &press);
    copied = QGuiApplication::clipboard()->text();
    box->done(0);
  });
  tick.start(50);
  EXPECT_TRUE(uitest::WaitFor([&] { return answered.load(); }));
  tick.stop();
  asker.join();
  // The shown text holds the break character U+200B, while the copied text must equal the message
  // without it.
  EXPECT_TRUE(shown.contains(QChar(0x200B)));  // it wraps
  EXPECT_EQ(copied.toStdString(), "Cannot open " + name);
}

// A file dialog starts where Qt can name the path: a name holding bytes that are not UTF-8 would
// be opened as one with U+FFFD, another folder or none.
TEST(DialogStart, StartsAtTheNearestFolderQtCanName) {
  const std::string dir = jxtest::MakeTempDir("dialogstart");
  // One folder name is valid UTF-8, and the other two hold a byte that is not, the second nested
  // inside the first.
  for (const char* folder : {"/caf\xc3\xa9 \xe6\x97\xa5", "/d\xff", "/d\xff/sub"}) mkdir((dir + folder).c_str(), 0755);
  WCHAR win[1024];
  DWORD n = GetFullPathNameW(Utf8ToUtf16(dir).c_str(), 1024, win, nullptr);
  ASSERT_GT(n, 0u);
  const std::u16string base(win, n);
  struct Row {
    const char* label;
    std::u16string path;
    std::string start;
  } rows[] = {
      {"plain file", base + u"\\a.zip", dir + "/a.zip"},
      {"text names", base + u"\\caf\u00e9 \u65e5\\a.zip", dir + "/caf\xc3\xa9 \xe6\x97\xa5/a.zip"},
      {"byte in the file name", base + u"\\caf\xdce9.quz", dir},
      {"byte in a folder", base + u"\\d\xdcff\\sub\\a.zip", dir},
      {"no path", u"", ""},
  };
  // A path Qt can name starts the dialog at its native form. A byte that is not UTF-8, in the file
  // name or in any folder, sends the dialog to the nearest folder above that Qt can name, and an
  // empty path gives an empty start.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(ui::DialogStartPath(row.path).toStdString(), row.start);
  }
}

// text/uri-list carries a name's bytes percent-encoded, as file managers send it: every name comes
// back as its own bytes both ways, never as U+FFFD (which names another file, or none).
TEST(Clipboard, UriListKeepsNameBytes) {
  ASSERT_NE(uitest::Start(), nullptr);
  std::string dir = jxtest::MakeTempDir("dropbytes");
  struct Row {
    const char* label;
    std::string name;
    const char* encoded;  // the name as the URL carries it
  } rows[] = {
      {"stray byte", "bad\xff.zip", "bad%FF.zip"},
      {"latin-1", "caf\xe9", "caf%E9"},
      {"cut sequence", "x\xc3", "x%C3"},
      {"utf-8", "\xc3\xbc.bin", "%C3%BC.bin"},
      {"percent and blank", "100% a#b", "100%25%20a%23b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string path = dir + "/" + row.name;
    jxtest::WriteFile(path, "x");
    // What a file manager sends.
    QMimeData in;
    // The URL carries the name percent-encoded exactly as the row gives it, ended by CRLF as
    // text/uri-list lines are.
    in.setData("text/uri-list", QByteArray(("file://" + dir + "/" + row.encoded + "\r\n").c_str()));
    HGLOBAL drop = ui::MimeToHDrop(&in);
    ASSERT_NE(drop, nullptr);
    std::vector<std::u16string> paths = ui::HDropPaths(drop);
    ASSERT_EQ(paths.size(), 1u);
    std::string native;
    // native_path_of must recover the exact bytes, which holds only if the decoded name was never
    // replaced with U+FFFD.
    ASSERT_TRUE(detail::native_path_of(paths[0].c_str(), &native));
    EXPECT_EQ(native, path);
    EXPECT_NE(GetFileAttributesW(paths[0].c_str()), INVALID_FILE_ATTRIBUTES);
    // And back: the URL a target reads holds the same bytes.
    std::unique_ptr<QMimeData> out(ui::HDropToMime(drop));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->urls().size(), 1);
    // The URL built from the Windows path decodes to the same native path and holds the same
    // percent-encoding, so the bytes were re-encoded rather than read as text.
    EXPECT_EQ(ui::NativePathOfUrl(out->urls()[0]), path);
    EXPECT_TRUE(out->data("text/uri-list").contains(row.encoded)) << out->data("text/uri-list").toStdString();
    GlobalFree(drop);
  }
}

}  // namespace
