// CBrowser, the browser's main plug-in object: its view, menus, toolbar buttons, accelerator,
// "-B" command lines and command states.
#include "browser.h"
#include "frame.h"

#include <archivetype.h>
#include <ui/hosting.h>
#include <ui/ui.h>
#include <win/file.h>
#include <win/path.h>
#include <win/window.h>
#include <win/menu.h>
#include <win/resource.h>

#include <atomic>
#include <new>

namespace browser {

using namespace QV3_Frame;

const ToolbarButtonRow kToolbarButtons[7] = {
    {0, 41037, u"Compress", 153}, {1, 41045, u"Extract To", 155}, {2, 41039, u"SFX", 157},
    {3, 41020, u"Info", 156},     {4, 41041, u"Delete", 154},     {5, 41042, u"Comment", 152},
    {6, 41100, u"Advance", 158},
};

namespace {

struct MenuRow {
  int id;
  const WCHAR* section;
  int placement;
};
const MenuRow kMenus[] = {{135, u"//QVBVIEWMENU_POPUP", 3}, {144, u"//CmdMenu", 0}, {145, u"//FileMenu", 1}};

HMODULE g_resources = nullptr;

// A path given relative to the sender's folder (./a.zip typed in a terminal) is made whole there,
// so the archive stays that file whatever folder the program is in later, and its name is its own.
std::u16string whole_path(const std::u16string& path, const WCHAR* folder) {
  bool rooted = !path.empty() && (path[0] == u'/' || path[0] == u'\\' || (path.size() >= 2 && path[1] == u':'));
  if (path.empty() || rooted || !folder || !*folder || path.find(u"://") != std::u16string::npos) return path;
  std::u16string joined = folder;
  if (joined.back() != u'\\') joined += u'\\';
  joined += path;
  // A folder may be 4,095 bytes deep: the path left relative would name a file of another folder.
  std::u16string full(32768, u'\0');
  DWORD got = GetFullPathNameW(joined.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  return got > 0 && got < full.size() ? full.substr(0, got) : path;
}

// Built on first use: a namespace-scope std::function would be reset by its own initialiser after
// the library's constructor had set it.
BrowserFrameFactory& frame_factory() {
  static BrowserFrameFactory factory;
  return factory;
}

}  // namespace

HMODULE ResourceModule() { return g_resources; }
void SetResourceModule(HMODULE module) { g_resources = module; }
void SetBrowserFrameFactory(BrowserFrameFactory factory) { frame_factory() = std::move(factory); }

const kit::PluginTraits& BrowserTraits() {
  static const kit::PluginTraits traits = [] {
    kit::PluginTraits t = kit::kBrowserTraits;
    t.createMain = CreateBrowser;
    return t;
  }();
  return traits;
}

IUnknown* CreateBrowser() { return static_cast<IQV3PluginInterface*>(new (std::nothrow) CBrowser); }

CBrowser::CBrowser() = default;
CBrowser::~CBrowser() = default;

HRESULT CBrowser::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_IQV3PluginInterface) *out = static_cast<IQV3PluginInterface*>(this);
  else if (riid == IID_IQV3PlugAccelerator || riid == IID_IQV3PluginAccelerator)
    *out = static_cast<IQV3PlugAccelerator*>(this);
  else return E_NOTIMPL;
  AddRef();
  return S_OK;
}

ULONG CBrowser::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HWND CBrowser::CreateView(HWND parentFrame) {
  // Copies an earlier session ended on are told once, at the first browser of a start.
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    for (const KeptView& v : TakeKeptViews()) {
      std::u16string text = Text(u"ViewKeptBefore", u"A changed file viewed from") + u" " + ui::ReadableText(v.archive) + u" " +
                            Text(u"ViewKeptNotBack", u"was not put back into it when the session ended. It is kept here:") +
                            u"\n" + ui::ReadableText(v.kept);
      if (!ui::TellNobody(text)) MessageBoxW(nullptr, text.c_str(), Text(u"view", u"View").c_str(), MB_OK | MB_ICONWARNING);
    }
  if (frame_ && frame_->Handle()) {
    if (host_) host_(hostContext_, HostViewCreated, frame_->Handle());
    return frame_->Handle();
  }
  frame_ = frame_factory() ? frame_factory()() : NewBrowserFrame();
  if (!frame_ || !frame_->Create(parentFrame)) {
    frame_.reset();
    return nullptr;
  }
  if (!pendingFolder_.empty()) {
    frame_->ShowFolder(pendingFolder_);
    pendingFolder_.clear();
  }
  if (pendingOpen_) {
    pendingOpen_ = 0;
    CArchiveList* list = frame_->List();
    if (!list || !list->OpenArchive(pendingPath_, pendingType_, 0)) {
      if (host_) host_(hostContext_, HostReleaseFrame, nullptr);
      return nullptr;
    }
  }
  return frame_->Handle();
}

int CBrowser::GetMenus(MenuMergeCallback merge, void* context) {
  for (const MenuRow& row : kMenus) {
    HMENU menu = LoadMenuW(ResourceModule(), MAKEINTRESOURCEW(static_cast<uintptr_t>(row.id)));
    if (!menu) continue;
    Lang().TranslateMenu(menu, row.section);
    if (merge) merge(static_cast<HMENU>(context), menu, row.placement);
    DestroyMenu(menu);
  }
  return 0;
}

int CBrowser::GetToolbarButtons(ToolbarButtonCallback add, void* context) {
  for (const ToolbarButtonRow& row : kToolbarButtons) {
    WCHAR key[] = u"mainmenuA";
    key[8] = static_cast<WCHAR>(u'A' + row.index);
    std::u16string text = Text(key, row.text);
    if (add) add(context, row.index, row.command, 0, text.c_str(), row.png);
  }
  return 0;
}

int CBrowser::SetHostCallback(HostCallback host, void* context) {
  host_ = host;
  hostContext_ = context;
  return 0;
}

int CBrowser::HandleCommandLine(WCHAR modeLetter, const WCHAR* folder, int argc, WCHAR** argv) {
  if (modeLetter != 0 && modeLetter != u'B') return 0;
  if (argc < 1 || !argv || !argv[0]) return 1;
  std::u16string path = whole_path(argv[0], folder);
  pendingOpen_ = 1;
  pendingPath_ = path;
  pendingType_ = NQVEngine::DetectArchiveType(path.c_str());
  if (pendingType_ != 0) return 0;
  pendingOpen_ = 0;
  // A folder is shown as folders are; anything else is said, and the frame that would stay
  // hidden with nothing in it goes (the program ends when it was its only one).
  DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    pendingFolder_ = path;
    return 0;
  }
  std::u16string text = attributes == INVALID_FILE_ATTRIBUTES ? Text(u"Pathnoexist", u"path does not exist!")
                                                               : Text(u"OpenError", u"Open Archive failed!");
  text += u"\n" + (path.empty() ? std::u16string(u"\"\"") : ui::ReadableText(path));
  if (!ui::TellNobody(text)) MessageBoxW(nullptr, text.c_str(), u"", MB_OK | MB_ICONWARNING);
  if (host_) host_(hostContext_, HostReleaseFrame, nullptr);
  return 1;
}

int CBrowser::GetCommandState(UINT id, BSTR*, int* state) {
  if (id == kCmdFoldersTree) {
    if (state) *state = frame_ && frame_->FolderPaneShown() ? 1 : 0;
    return 1;
  }
  if (id == 41043 || id == 41062 || id == 41064) {
    CArchiveList* list = frame_ ? frame_->List() : nullptr;
    // Offered only for an archive that holds a page (a page shown for an archive before stays
    // shown while another is opened).
    if ((!list || list->PageShown() == 0 || !list->HasPage()) && state) *state = -1;
    return 0;
  }
  return 0;
}

int CBrowser::GetAccelerators(AcceleratorCallback add, void* context) {
  ACCEL accel{FVIRTKEY | FCONTROL, u'A', kCmdSelectAll};
  if (add) add(context, 1, &accel);
  return 1;
}

}  // namespace browser
