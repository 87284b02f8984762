/*
 * Tests the kit's drag-and-drop pieces: how CQVOleDataSource stores, announces and hands out
 * media, the CF_HDROP layout from BuildDropFiles, and how QueryContinueDrag decides a release
 * through an IDropPreparer. It also covers late rendering of the paths to Qt and CMyDropTarget
 * taking drags, both by direct calls and through a window registered with RegisterDragDrop.
 */
#include <jxtest.h>
#include <kit/datasource.h>
#include <ui/oledrag.h>
#include <ui/ui.h>
#include <win/memory.h>
#include <win/string.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstring>

using namespace kit;

namespace {

// A null ptd and lindex -1 ask for the whole content with no target device; one test sets ptd
// afterwards to see it refused.
FORMATETC Format(CLIPFORMAT cf, DWORD tymed = TYMED_HGLOBAL) { return FORMATETC{cf, nullptr, DVASPECT_CONTENT, -1, tymed}; }

// A medium whose release object records that it was released.
struct Owner final : IUnknown {
  // The count starts at 1 for the reference handed over with the medium; Release never deletes, so
  // the test can read the count afterwards.
  ULONG refs = 1;
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = this;
    ++refs;
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

STGMEDIUM HGlobalMedium(size_t bytes, IUnknown* owner = nullptr) {
  STGMEDIUM m{};
  m.tymed = TYMED_HGLOBAL;
  m.hGlobal = GlobalAlloc(GHND, bytes);
  m.pUnkForRelease = owner;
  return m;
}

TEST(DataSource, SetDataTwiceReplacesAndReleasesTheFirst) {
  Owner first, second;  // outlive the source, which lets go of its owner when it goes
  CQVOleDataSource source;
  FORMATETC f = Format(CF_HDROP);
  STGMEDIUM a = HGlobalMedium(4, &first);
  EXPECT_EQ(source.SetData(&f, &a, TRUE), S_OK);
  STGMEDIUM b = HGlobalMedium(8, &second);
  EXPECT_EQ(source.SetData(&f, &b, TRUE), S_OK);
  // The first medium was released through its pUnkForRelease, and then ReleaseStgMedium calls
  // Release on the owner instead of freeing hGlobal; hence the GlobalFree calls below.
  EXPECT_EQ(first.refs, 0u);
  // The source keeps the reference it was given and adds none of its own.
  EXPECT_EQ(second.refs, 1u);
  EXPECT_EQ(source.FormatCount(), 1u);
  // Only ownership is taken.
  STGMEDIUM c = HGlobalMedium(8);
  EXPECT_EQ(source.SetData(&f, &c, FALSE), E_NOTIMPL);
  GlobalFree(c.hGlobal);
  GlobalFree(a.hGlobal);
  GlobalFree(b.hGlobal);
}

TEST(DataSource, QueriesAndGetData) {
  CQVOleDataSource source;
  EXPECT_EQ(source.SetText(CF_TEXT, u"C:\\tree\\node"), 1);
  FORMATETC text = Format(CF_TEXT);
  // Held, yet only CF_HDROP is ever announced by QueryGetData.
  EXPECT_EQ(source.QueryGetData(&text), E_NOTIMPL);
  FORMATETC hdrop = Format(CF_HDROP);
  EXPECT_EQ(source.QueryGetData(&hdrop), S_OK);
  EXPECT_EQ(source.GetData(&hdrop, nullptr), E_INVALIDARG);
  STGMEDIUM m{};
  // CF_HDROP passes QueryGetData, yet nothing is stored under it, so GetData finds no entry.
  EXPECT_EQ(source.GetData(&hdrop, &m), DV_E_FORMATETC);
  FORMATETC stream = Format(CF_TEXT, TYMED_ISTREAM);
  // The text was stored as an HGLOBAL, so a stream medium is refused although the format matches.
  EXPECT_EQ(source.GetData(&stream, &m), DV_E_TYMED);
  EXPECT_EQ(source.GetData(&text, &m), S_OK);
  // The receiver's release lets go of the source only; the stored block stays.
  EXPECT_EQ(m.pUnkForRelease, static_cast<IUnknown*>(source.DataObject()));
  HGLOBAL stored = m.hGlobal;
  EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(GlobalLock(stored))), u"C:\\tree\\node");
  GlobalUnlock(stored);
  ReleaseStgMedium(&m);
  EXPECT_NE(GlobalSize(stored), 0u);
  // The enumerator lists what was set, in order.
  IEnumFORMATETC* e = nullptr;
  ASSERT_EQ(source.EnumFormatEtc(DATADIR_SET, &e), S_OK);
  FORMATETC got[3];
  ULONG n = 0;
  // Asking for 3 with 1 held fetches 1 and returns S_FALSE, the IEnumFORMATETC answer for a short
  // batch.
  EXPECT_EQ(e->Next(3, got, &n), S_FALSE);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(got[0].cfFormat, CF_TEXT);
  e->Release();
  // Any non-null ptd is refused, so the address of n serves as one.
  DVTARGETDEVICE* device = reinterpret_cast<DVTARGETDEVICE*>(&n);
  FORMATETC withDevice = Format(CF_TEXT);
  withDevice.ptd = device;
  EXPECT_EQ(source.GetData(&withDevice, &m), DV_E_DVTARGETDEVICE);
}

TEST(DataSource, BuildDropFilesTwoPaths) {
  CQVOleDataSource source;
  ASSERT_EQ(BuildDropFiles(source, {u"C:\\a.txt", u"C:\\b"}), 1);
  FORMATETC f = Format(CF_HDROP);
  STGMEDIUM m{};
  ASSERT_EQ(source.GetData(&f, &m), S_OK);
  // The 20-byte DROPFILES header plus the wide paths: "C:\a.txt" is 9 characters with its NUL,
  // "C:\b" is 5, and a final NUL makes 15 characters, or 30 bytes, for 50 in all.
  EXPECT_EQ(GlobalSize(m.hGlobal), 50u);
  const auto* bytes = static_cast<const uint8_t*>(GlobalLock(m.hGlobal));
  uint32_t header[5];
  std::memcpy(header, bytes, 20);
  // header[0] is pFiles, the offset of the list just past the header; header[4] is fWide, set for
  // UTF-16 paths.
  EXPECT_EQ(header[0], 20u);
  EXPECT_EQ(header[4], 1u);
  GlobalUnlock(m.hGlobal);
  EXPECT_EQ(ui::HDropPaths(m.hGlobal), (std::vector<std::u16string>{u"C:\\a.txt", u"C:\\b"}));
  ReleaseStgMedium(&m);
}

struct Preparer : IDropPreparer {
  bool ok = true;
  int calls = 0;
  std::vector<uint32_t> seen;
  bool PrepareDrop(const std::vector<uint32_t>& items) override {
    ++calls;
    seen = items;
    return ok;
  }
};

TEST(DataSource, QueryContinueDrag) {
  struct Row {
    const char* label;
    BOOL escape;
    DWORD keys;
    DWORD feedback;
    bool prepares;
    HRESULT result;
    int calls;
  } rows[] = {
      {"button down", FALSE, MK_LBUTTON, DROPEFFECT_MOVE, true, S_OK, 0},
      {"escape then release", TRUE, 0, DROPEFFECT_MOVE, true, DRAGDROP_S_CANCEL, 0},
      {"escape while down", TRUE, MK_LBUTTON, DROPEFFECT_COPY, true, DRAGDROP_S_CANCEL, 0},
      {"release over a target", FALSE, 0, DROPEFFECT_COPY, true, DRAGDROP_S_DROP, 1},
      {"release over nothing", FALSE, 0, DROPEFFECT_NONE, true, DRAGDROP_S_CANCEL, 0},
      {"preparing fails", FALSE, 0, DROPEFFECT_MOVE, false, DRAGDROP_S_CANCEL, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CQVOleDataSource source;
    Preparer owner;
    owner.ok = row.prepares;
    source.SetOwner(&owner, {4, 7});
    // In every row the effect given to GiveFeedback decides whether a later release drops or
    // cancels.
    EXPECT_EQ(source.GiveFeedback(row.feedback), DRAGDROP_S_USEDEFAULTCURSORS);
    // Escape cancels with or without the button and prepares nothing; a release over a target
    // calls PrepareDrop once with {4, 7}, and a false answer turns the drop into a cancel.
    EXPECT_EQ(source.QueryContinueDrag(row.escape, row.keys), row.result);
    EXPECT_EQ(owner.calls, row.calls);
    if (row.calls) {
      EXPECT_EQ(owner.seen, (std::vector<uint32_t>{4, 7}));
    }
  }
}

// What DoDragDrop hands Qt: the URIs of the CF_HDROP, rendered only when asked; after the
// release the source decides once.
TEST(DataSource, LateRenderingAsksTheSourceOnceAfterRelease) {
  for (bool prepares : {true, false}) {
    SCOPED_TRACE(prepares ? "prepared" : "preparing fails");
    CQVOleDataSource source;
    Preparer owner;
    owner.ok = prepares;
    source.SetOwner(&owner, {1});
    std::string file = jxtest::MakeTempDir("drag") + "/a.txt";
    ASSERT_TRUE(jxtest::WriteFile(file, "a"));
    // This is a Windows path on drive Z: that the test expects to resolve back to the native file.
    std::u16string windows = u"Z:" + Utf8ToUtf16(file);
    for (auto& c : windows)
      if (c == u'/') c = u'\\';
    ASSERT_EQ(BuildDropFiles(source, {windows}), 1);
    source.GiveFeedback(DROPEFFECT_COPY);
    QMimeData* mime = ui::NewLateDropMime(source.DataObject(), source.DropSource());
    ASSERT_NE(mime, nullptr);
    EXPECT_TRUE(mime->hasFormat("text/uri-list"));
    EXPECT_EQ(owner.calls, 0);
    ui::MarkDropReleased(mime);
    QList<QUrl> urls = mime->urls();
    EXPECT_EQ(owner.calls, 1);
    if (prepares) {
      ASSERT_EQ(urls.size(), 1);
      EXPECT_EQ(urls[0].toLocalFile().toStdString(), file);
    } else {
      EXPECT_TRUE(urls.isEmpty());
    }
    // A second read keeps the first answer and asks the source no more.
    mime->urls();
    EXPECT_EQ(owner.calls, 1);
    delete mime;
  }
}

struct Target : CMyDropTarget {
  int disabled = 0;
  int drops = 0;
  UINT format = 0;
  std::u16string text;
  int IsDropDisabled() override { return disabled; }
  void OnDrop(UINT f, HGLOBAL data) override {
    ++drops;
    format = f;
    if (f == CF_TEXT) text = static_cast<const WCHAR*>(GlobalLock(data));
  }
};

TEST(DropTarget, TakesHDropOrTextAsAMove) {
  CQVOleDataSource source;
  ASSERT_EQ(source.SetText(CF_TEXT, u"node"), 1);
  Target target;
  DWORD effect = DROPEFFECT_COPY;
  EXPECT_EQ(target.DragEnter(source.DataObject(), MK_LBUTTON, POINTL{1, 2}, &effect), S_OK);
  // The target turns a requested copy into a move.
  EXPECT_EQ(effect, DROPEFFECT_MOVE);
  EXPECT_EQ(target.ChosenFormat(), CF_TEXT);
  effect = DROPEFFECT_COPY;
  EXPECT_EQ(target.DragOver(MK_LBUTTON, POINTL{3, 4}, &effect), S_OK);
  EXPECT_EQ(effect, DROPEFFECT_MOVE);
  EXPECT_EQ(target.Drop(source.DataObject(), 0, POINTL{3, 4}, &effect), S_OK);
  EXPECT_EQ(target.drops, 1);
  EXPECT_EQ(target.text, u"node");

  target.disabled = 1;
  // A disabled target refuses with E_FAIL and no effect, even though the data holds a usable
  // format.
  EXPECT_EQ(target.DragEnter(source.DataObject(), MK_LBUTTON, POINTL{1, 2}, &effect), E_FAIL);
  EXPECT_EQ(effect, DROPEFFECT_NONE);

  CQVOleDataSource empty;
  Target other;
  // A source with no media offers neither CF_HDROP nor text, so DragEnter refuses.
  EXPECT_EQ(other.DragEnter(empty.DataObject(), MK_LBUTTON, POINTL{1, 2}, &effect), E_FAIL);
  EXPECT_EQ(effect, DROPEFFECT_NONE);
  // Nothing accepted: a drop calls no hook.
  other.Drop(empty.DataObject(), 0, POINTL{0, 0}, &effect);
  EXPECT_EQ(other.drops, 0);
  void* out = nullptr;
  // The target answers E_NOINTERFACE for other interfaces.
  EXPECT_EQ(other.QueryInterface(IID_IDataObject, &out), E_NOINTERFACE);
  EXPECT_EQ(other.QueryInterface(IID_IDropTarget, &out), S_OK);
  EXPECT_EQ(out, static_cast<IDropTarget*>(&other));
}

struct PathTarget : CMyDropTarget {
  std::vector<std::u16string> dropped;
  int leaves = 0;
  void OnDragLeave() override { ++leaves; }
  void OnDrop(UINT f, HGLOBAL data) override {
    if (f == CF_HDROP) dropped = ui::HDropPaths(data);
  }
};

// A drag from another program reaches a registered window as IDropTarget calls, with CF_HDROP
// built from its URIs.
TEST(DropTarget, RegisteredWindowHearsQtDrags) {
  // The offscreen platform lets Qt run without a display; the 0 keeps any value already set.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ASSERT_NE(ui::EnsureApplication(), nullptr);
  std::string file = jxtest::MakeTempDir("drop") + "/in.txt";
  ASSERT_TRUE(jxtest::WriteFile(file, "in"));
  QWidget widget;
  HWND window = ui::AttachWindow(&widget, [](UINT, WPARAM, LPARAM) { return LRESULT(0); });
  ASSERT_NE(window, nullptr);
  PathTarget target;
  // Registration needs OLE initialised on the thread first.
  EXPECT_EQ(RegisterDragDrop(window, &target), CO_E_NOTINITIALIZED);
  ASSERT_EQ(OleInitialize(nullptr), S_OK);
  ASSERT_EQ(RegisterDragDrop(window, &target), S_OK);
  EXPECT_EQ(RegisterDragDrop(window, &target), DRAGDROP_E_ALREADYREGISTERED);

  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(file))});
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&widget, &enter);
  EXPECT_TRUE(enter.isAccepted());
  // The target's forced move reaches Qt as the drop action, and CF_HDROP was chosen from the URIs.
  EXPECT_EQ(enter.dropAction(), Qt::MoveAction);
  EXPECT_EQ(target.ChosenFormat(), CF_HDROP);
  QDropEvent drop(QPointF(6, 6), Qt::CopyAction | Qt::MoveAction, &mime, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&widget, &drop);
  std::u16string windows = u"Z:" + Utf8ToUtf16(file);
  for (auto& c : windows)
    if (c == u'/') c = u'\\';
  EXPECT_EQ(target.dropped, (std::vector<std::u16string>{windows}));

  // Text without URIs is nothing this target takes.
  QMimeData text;
  text.setText("plain");
  QDragEnterEvent other(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  // The flag is cleared first, so acceptance could only come from the target.
  other.setAccepted(false);
  QCoreApplication::sendEvent(&widget, &other);
  EXPECT_FALSE(other.isAccepted());

  EXPECT_EQ(RevokeDragDrop(window), S_OK);
  EXPECT_EQ(RevokeDragDrop(window), DRAGDROP_E_NOTREGISTERED);
  OleUninitialize();
}

}  // namespace
