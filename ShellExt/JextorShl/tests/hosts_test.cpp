// The drop handler, info tip, overlay and property-sheet hosts.
#include "shltest.h"

#include <gtest/gtest.h>
#include <ui/ui.h>

using namespace win;
using namespace shltest;

namespace {

// Loads the server from the install and takes its drop-handler object both as IPersistFile, which
// receives the archive path, and as IDropTarget; target stays empty when either step fails.
struct Dropper {
  explicit Dropper(const Install& inst) : server(inst.Load()) {
    file = Create<IPersistFile>(server, shellhost::kDropHandler, IID_IPersistFile);
    if (file) file->QueryInterface(IID_IDropTarget, target.put_void());
  }
  HMODULE server;
  ComPtr<IPersistFile> file;
  ComPtr<IDropTarget> target;
};

TEST(DropHandler, StartsTheMainProgramWithEachPathWhole) {
  Install inst;
  Dropper d(inst);
  ASSERT_TRUE(d.target);
  // Expected prefix: the quoted program path followed by -a; each dropped path and then the
  // archive follow, each in its own quotes.
  std::u16string program = u"\"" + inst.Win("JextorDriver.exe") + u"\" -a ";
  // That is 3 + 300 + 9 = 312 characters, past MAX_PATH, so the row checks that a long path is
  // passed whole.
  std::u16string longPath = u"C:\\" + std::u16string(300, u'd') + u"\\file.txt";
  struct Row {
    const char* label;
    std::vector<std::u16string> files;
    const char16_t* archive;
    HRESULT result;
    std::u16string line;  // empty: nothing starts
  } rows[] = {
      {"two files", {u"C:\\a.txt", u"C:\\b.txt"}, u"C:\\x.quz", S_OK,
       program + u"\"C:\\a.txt\" \"C:\\b.txt\" \"C:\\x.quz\""},
      {"blanks", {u"C:\\my dir\\a b.txt"}, u"C:\\x y.quz", S_OK, program + u"\"C:\\my dir\\a b.txt\" \"C:\\x y.quz\""},
      {"longer than 260", {longPath}, u"C:\\x.quz", S_OK, program + u"\"" + longPath + u"\" \"C:\\x.quz\""},
      {"a quote smuggling an option", {u"C:\\a\" -d \"b.txt"}, u"C:\\x.quz", E_INVALIDARG, u""},
      {"a control character", {u"C:\\a\nb.txt"}, u"C:\\x.quz", E_INVALIDARG, u""},
      {"a quote in the archive", {u"C:\\a.txt"}, u"C:\\x\".quz", E_INVALIDARG, u""},
      {"nothing dropped", {}, u"C:\\x.quz", E_INVALIDARG, u""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Declared inside the loop so each row sees only its own starts.
    StartRecorder starts;
    ASSERT_EQ(d.file->Load(row.archive, 0), S_OK);
    auto data = shellhost::NewSelection(row.files);
    DWORD effect = DROPEFFECT_COPY;
    EXPECT_EQ(d.target->Drop(data.get(), 0, POINTL{0, 0}, &effect), row.result);
    // Rejected rows must start nothing at all, not even a partial line.
    if (row.line.empty()) {
      EXPECT_TRUE(starts.lines.empty());
    } else {
      ASSERT_EQ(starts.lines.size(), 1u);
      EXPECT_EQ(starts.lines[0], row.line);
    }
  }
}

// DragEnter answers copy for a selection with files and sets the effect to none with E_FAIL for an
// empty one. DragOver still reports copy right after that failed enter.
TEST(DropHandler, EnterOverAndInitialize) {
  Install inst;
  Dropper d(inst);
  auto files = shellhost::NewSelection({u"C:\\a.txt"});
  auto none = shellhost::NewSelection({});
  DWORD effect = 0xFF;
  EXPECT_EQ(d.target->DragEnter(files.get(), 0, POINTL{0, 0}, &effect), S_OK);
  EXPECT_EQ(effect, DROPEFFECT_COPY);
  EXPECT_EQ(d.target->DragEnter(none.get(), 0, POINTL{0, 0}, &effect), E_FAIL);
  EXPECT_EQ(effect, DROPEFFECT_NONE);
  effect = 0;
  EXPECT_EQ(d.target->DragOver(0, POINTL{0, 0}, &effect), S_OK);
  EXPECT_EQ(effect, DROPEFFECT_COPY);
  EXPECT_EQ(d.target->DragLeave(), S_OK);
  ComPtr<IShellExtInit> init;
  ASSERT_EQ(d.file->QueryInterface(IID_IShellExtInit, init.put_void()), S_OK);
  EXPECT_EQ(init->Initialize(nullptr, files.get(), nullptr), S_OK);
  // Initialize tells null data (E_INVALIDARG) apart from data that has no file list
  // (DV_E_FORMATETC).
  EXPECT_EQ(init->Initialize(nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(init->Initialize(nullptr, none.get(), nullptr), DV_E_FORMATETC);
  EXPECT_EQ(d.target->Drop(nullptr, 0, POINTL{0, 0}, &effect), E_INVALIDARG);
}

// Each row builds a fresh install from its plug-in ini texts; a null showTip leaves ShowTipInfo
// unset. The last row's plug-in has init=0, yet Load succeeds and its tip text is still given.
TEST(InfoTip, FirstPluginThatLoadsGivesTheTip) {
  struct Row {
    const char* label;
    std::vector<std::string> inis;
    const char16_t* showTip;
    HRESULT load;
    HRESULT tip;
    std::u16string text;
  } rows[] = {
      {"one tip", {kMountPlugin, kArchivePlugin}, nullptr, S_OK, S_OK, u"Line one\r\nLine two"},
      {"tips off", {kArchivePlugin}, u"0", E_FAIL, E_NOTIMPL, u""},
      {"no tip object", {kMountPlugin}, nullptr, E_NOTIMPL, E_NOTIMPL, u""},
      {"load fails, still asked",
       {"[plugin]\nid=4\nclasses=tip\ninit=0\ntip=Kept\n"}, nullptr, S_OK, S_OK, u"Kept"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    SetSwitch(u"ShowTipInfo", row.showTip);
    Install inst;
    for (size_t i = 0; i < row.inis.size(); ++i) inst.AddPlugin("p" + std::to_string(i) + ".dll", row.inis[i]);
    auto file = Create<IPersistFile>(inst.Load(), shellhost::kInfoExt, IID_IPersistFile);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Load(u"C:\\a.quz", 0), row.load);
    ComPtr<IQueryInfo> info;
    ASSERT_EQ(file->QueryInterface(IID_IQueryInfo, info.put_void()), S_OK);
    WCHAR* tip = nullptr;
    EXPECT_EQ(info->GetInfoTip(0, &tip), row.tip);
    // A null tip compares as empty, so rows without text also check that no string was returned.
    EXPECT_EQ(tip ? std::u16string(tip) : u"", row.text);
    CoTaskMemFree(tip);
  }
  // Resets the switch so later tests read its default.
  SetSwitch(u"ShowTipInfo", nullptr);
}

TEST(OverlayIdentifier, ReportsItselfAndAsksThePlugin) {
  Install inst;
  inst.AddPlugin("a.dll", kArchivePlugin);
  inst.AddPlugin("m.dll", kMountPlugin);
  SetSwitch(u"IntegrateShell", u"0");  // the overlay reads no switch
  auto overlay = Create<IShellIconOverlayIdentifier>(inst.Load(), shellhost::kOverIcon, IID_IShellIconOverlayIdentifier);
  ASSERT_TRUE(overlay);
  WCHAR icon[MAX_PATH];
  int index = -1, priority = -1;
  DWORD flags = 0;
  ASSERT_EQ(overlay->GetOverlayInfo(icon, MAX_PATH, &index, &flags), S_OK);
  EXPECT_EQ(std::u16string(icon), inst.Win("JextorShl.dll"));
  EXPECT_EQ(index, 0);
  // 3 is ISIOI_ICONFILE | ISIOI_ICONINDEX, the flags the overlay sets.
  EXPECT_EQ(flags, 3u);
  // A buffer one short of the path and its NUL gets nothing, never a cut path naming another file.
  const int fits = static_cast<int>(inst.Win("JextorShl.dll").size()) + 1;
  // Filling the buffer with 'x' shows whether the failing call wrote the empty string.
  std::fill(std::begin(icon), std::end(icon), u'x');
  // Here cchMax equals the path length, which the overlay rejects because the NUL needs one more
  // place.
  EXPECT_EQ(overlay->GetOverlayInfo(icon, fits - 1, &index, &flags), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::u16string(icon), u"");
  ASSERT_EQ(overlay->GetOverlayInfo(icon, fits, &index, &flags), S_OK);
  EXPECT_EQ(std::u16string(icon), inst.Win("JextorShl.dll"));
  ASSERT_EQ(overlay->GetPriority(&priority), S_OK);
  EXPECT_EQ(priority, 92);
  // With the mount plug-in installed, the mnt path is a member and other paths are not.
  EXPECT_EQ(overlay->IsMemberOf(u"Z:\\tmp\\mnt", 0x10), S_OK);
  EXPECT_EQ(overlay->IsMemberOf(u"Z:\\tmp\\other", 0x10), S_FALSE);
  SetSwitch(u"IntegrateShell", nullptr);

  // With only the archive plug-in, no overlay object is found and IsMemberOf gives S_FALSE.
  Install bare;
  bare.AddPlugin("a.dll", kArchivePlugin);
  auto none = Create<IShellIconOverlayIdentifier>(bare.Load(), shellhost::kOverIcon, IID_IShellIconOverlayIdentifier);
  EXPECT_EQ(none->IsMemberOf(u"Z:\\tmp\\mnt", 0x10), S_FALSE);
}

// AddPages callback: lParam carries the vector that collects each page handle, and returning TRUE
// accepts the page.
BOOL CollectPage(HPROPSHEETPAGE page, LPARAM lParam) {
  reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(lParam)->push_back(page);
  return TRUE;
}

TEST(PropertySheet, PagesOnlyFromPluginsThatHaveThem) {
  for (bool withPages : {true, false}) {
    SCOPED_TRACE(withPages ? "archive plug-in" : "mount plug-in only");
    Install inst;
    inst.AddPlugin("p.dll", withPages ? kArchivePlugin : kMountPlugin);
    auto init = Create<IShellExtInit>(inst.Load(), shellhost::kPropertySheet, IID_IShellExtInit);
    ASSERT_TRUE(init);
    auto files = shellhost::NewSelection({u"C:\\a.quz"});
    EXPECT_EQ(init->Initialize(nullptr, files.get(), nullptr), withPages ? S_OK : E_INVALIDARG);
    ComPtr<IShellPropSheetExt> sheet;
    ASSERT_EQ(init->QueryInterface(IID_IShellPropSheetExt, sheet.put_void()), S_OK);
    std::vector<HPROPSHEETPAGE> pages;
    EXPECT_EQ(sheet->AddPages(&CollectPage, reinterpret_cast<LPARAM>(&pages)), withPages ? S_OK : S_FALSE);
    EXPECT_EQ(pages.size(), withPages ? 1u : 0u);
    // The test plug-ins' page handles are freed here with delete.
    for (HPROPSHEETPAGE page : pages) delete page;
    EXPECT_EQ(sheet->ReplacePage(0, &CollectPage, 0), E_NOTIMPL);
  }
  // With IntegrateShell at 0, Initialize fails with E_FAIL before any plug-in is asked.
  SetSwitch(u"IntegrateShell", u"0");
  Install inst;
  inst.AddPlugin("p.dll", kArchivePlugin);
  auto init = Create<IShellExtInit>(inst.Load(), shellhost::kPropertySheet, IID_IShellExtInit);
  auto files = shellhost::NewSelection({u"C:\\a.quz"});
  EXPECT_EQ(init->Initialize(nullptr, files.get(), nullptr), E_FAIL);
  SetSwitch(u"IntegrateShell", nullptr);
}

}  // namespace
