// CBrowser, the maker's main plug-in object: its view, menus, toolbar buttons and the close
// test against running making jobs.
#include "maker.h"

#include <win/menu.h>
#include <win/resource.h>
#include <win/window.h>

#include <atomic>
#include <new>

namespace maker {

namespace {

// One toolbar button: its position, command, PNG resource, English label and translation key.
struct ButtonRow {
  int index;
  UINT command;
  int png;
  const WCHAR* text;
  const WCHAR* key;
};
const ButtonRow kButtons[] = {
    {0, kCmdAddFolder, 146, u"Add folder", u"QuzAddFolder"},
    {1, kCmdAddFile, 145, u"Add file", u"QuzAddFile"},
    {2, kCmdDeleteSelected, 148, u"Delete selected", u"QuzDelFile"},
    {3, kCmdSaveAs, 147, u"Save as", u"QuzMaking"},
};

// Set through SetResourceModule; menus are loaded from this module.
HMODULE g_resources = nullptr;

constexpr GUID kViewGuid = MakeGuid(0xF92A3196, 0x4BCB, 0x45F3, 0xB7, 0x71, 0x2F, 0xF5, 0xD3, 0xE3, 0xC0, 0x1D);

}  // namespace

kit::CLangMgr& Lang() {
  static kit::CLangMgr lang(kit::LangBinder::JXCreater);
  return lang;
}

std::u16string Text(const WCHAR* key, const WCHAR* english) { return Lang().Text(key, english); }
HMODULE ResourceModule() { return g_resources; }
void SetResourceModule(HMODULE module) { g_resources = module; }

// The reference count starts at 0, so the first AddRef or QueryInterface by the host takes
// ownership.
class CBrowser final : public IQVMakerPlugin {
 public:
  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // Only IUnknown and the plug-in interface are answered; any other IID gets E_NOTIMPL and a
    // null pointer.
    if (riid != IID_IUnknown && riid != IID_IQV3PluginInterface) return E_NOTIMPL;
    *out = static_cast<IQV3PluginInterface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The decremented value is kept in a local, so nothing reads a member after delete.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // IQV3PluginInterface
  HWND CreateView(HWND parent) override {
    // One frame per plug-in object; later calls return the same handle and ignore parent.
    if (frame_) return frame_->Handle();
    frame_ = NewMakerFrame(parent);
    return frame_ ? frame_->Handle() : nullptr;
  }
  int GetMenus(MenuMergeCallback merge, void* context) override {
    HMENU menu = LoadMenuW(ResourceModule(), MAKEINTRESOURCEW(static_cast<uintptr_t>(132)));
    if (!menu) return 0;
    Lang().TranslateMenu(menu, u"//QuzMainMenu");
    // merge gets the host menu from context and menu 132. The loaded copy is destroyed right
    // after, so merge has to copy what it needs.
    if (merge) merge(static_cast<HMENU>(context), menu, 0);
    DestroyMenu(menu);
    return 0;
  }
  int GetToolbarButtons(ToolbarButtonCallback add, void* context) override {
    for (const ButtonRow& row : kButtons) {
      std::u16string text = Text(row.key, row.text);
      if (add) add(context, row.index, row.command, 0, text.c_str(), row.png);
    }
    // Four is the number of rows in kButtons.
    return 4;
  }
  int SetHostCallback(HostCallback, void*) override { return 0; }
  int HandleCommandLine(WCHAR, const WCHAR*, int, WCHAR**) override { return 0; }
  int GetCommandState(UINT, BSTR*, int*) override { return 0; }
  int CanClose() override {
    // Purge closes the handles of finished jobs and returns how many are still running; only 0
    // lets the host close.
    if (JobList::Instance().Purge() == 0) return 1;
    MessageBoxW(nullptr, Text(u"Unconp", u"Being compressed, Please close it first!").c_str(),
                Text(u"Tip", u"Tips").c_str(), MB_ICONINFORMATION);
    return 0;
  }
  // IQVMakerPlugin
  int GetViewGuid(GUID* out) override {
    if (out) *out = kViewGuid;
    return 0;
  }

 private:
  ~CBrowser() = default;
  friend IUnknown* CreateMaker();
  CBrowser() = default;
  std::atomic<ULONG> refs_{0};
  std::unique_ptr<IMakerFrame> frame_;
};

// std::nothrow makes a failed allocation return nullptr instead of throwing.
IUnknown* CreateMaker() { return static_cast<IQV3PluginInterface*>(new (std::nothrow) CBrowser); }

const kit::PluginTraits& MakerTraits() {
  // Built once, from the kit's maker defaults with createMain pointed at CreateMaker.
  static const kit::PluginTraits traits = [] {
    kit::PluginTraits t = kit::kMakerTraits;
    t.createMain = CreateMaker;
    return t;
  }();
  return traits;
}

}  // namespace maker
