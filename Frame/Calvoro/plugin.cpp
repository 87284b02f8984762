// The plug-in's objects: identity, information, the host's core interface, the main object and
// its bare view, and the exported library entry.
#include "callback.h"
#include "windows/windows.h"

#include <ui/ui.h>

#include <QPointer>
#include <QWidget>

namespace calvoro {

using namespace QV3_Frame;

// The host callback from the latest SetHostCallback that passed a non-null function; a later null
// call leaves the earlier one here.
QV3_Frame::HostCallback g_hostCallback = nullptr;

namespace {

// ---- The view ----------------------------------------------------------------------------------

std::vector<QWidget*>& live_views() {
  // Allocated once and never freed, so the list is still valid for views destroyed late in process
  // shutdown.
  static std::vector<QWidget*>* v = new std::vector<QWidget*>;
  return *v;
}
// QPointer turns null when that widget is destroyed, so the next PluginView built takes the place
// and FirstWindow returns null until then.
QPointer<QWidget> g_firstWindow;

// The view of one main frame. Views are counted: the first is the owner of the plug-in's
// messages, and the last one's end takes the mount services down.
class PluginView final : public CExportedFrameWnd {
 public:
  explicit PluginView(QWidget* parent) : CExportedFrameWnd(parent) {
    live_views().push_back(this);
    if (!g_firstWindow) g_firstWindow = this;
  }
  ~PluginView() override {
    // Column widths are saved while the view is still registered, before the last view's end can
    // tear the mount services down.
    if (mapped()) mapped()->SaveWidths();
    auto& v = live_views();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    if (v.empty()) TearDownMountServices();
  }
};

// ---- Small objects ------------------------------------------------------------------------------

class CPluginIdentity final : public IQV3PlugInIdentity, public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out, {{&IID_IQV3PlugInIdentity, static_cast<IQV3PlugInIdentity*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  int GetOrder() override { return 10; }
  // Returns the text's length even when name is null, so a caller can learn the size without
  // receiving a string.
  int GetName(BSTR* name) override {
    std::u16string text = u"@Quorvel3PlugInFlag_" + Text(u"Mnt", u"Map");
    if (name) *name = SysAllocString(text.c_str());
    return static_cast<int>(text.size());
  }
  int GetGuid(GUID* id) override {
    // The GUID is written only when id is non-null; the result is 0 either way.
    if (id) *id = GUID_MountManager;
    return 0;
  }
};

class CPlugInInfo final : public IQV3PlugInInfo, public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out, {{&IID_IQV3PlugInInfo, static_cast<IQV3PlugInInfo*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  DWORD GetHotKey() override { return 77; }
  int GetReserved() override { return 0; }
};

// The settings page offered to the host's options sheet.
class CSheetPlugin final : public IQV3PluginPropertyPage, public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_INVALIDARG;
    // Only IUnknown and the property-page interface are answered; *out is cleared for anything
    // else, and a hit adds the caller's reference.
    if (iid != IID_IUnknown && iid != IID_IQV3PluginPropertyPage) {
      *out = nullptr;
      return E_NOTIMPL;
    }
    *out = static_cast<IQV3PluginPropertyPage*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  int AddPropertyPages(PropertyPageCallback add, void* context) override {
    HPROPSHEETPAGE page = NewMountSheetPage();
    // The page counts as handed over only when add exists and returns nonzero; otherwise it is
    // deleted here and 0 reported.
    if (add && add(context, page)) return 1;
    delete page;
    return 0;
  }
};

// The complete settings as a child window of one the host names.
class CSheetPlugin2 final : public IQV3PluginPropertyPage2, public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out,
                                       {{&IID_IQV3PluginPropertyPage2, static_cast<IQV3PluginPropertyPage2*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  int CreatePageWindow(PageWindowCallback created, HWND parent, void* context) override {
    HWND window = NewMountSheetDialog(parent);
    // Returns 1 whether or not a callback was given or the dialog window was made.
    if (created) created(context, window);
    return 1;
  }
};

class CQV3CoreInterface final : public IQV3CoreInterface, public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out, {{&IID_IQV3CoreInterface, static_cast<IQV3CoreInterface*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  int GetMountedCount() override {
    MountManager* m = MountManager::Existing();
    // With no manager yet, nothing is mounted, so the count is 0.
    return m ? m->DriveCount() : 0;
  }
};

class CCalvoro final : public IQV3PluginInterface, public jx::ObjectBase {
 public:
  // data() is null once the view has been destroyed elsewhere, and deleting null does nothing.
  ~CCalvoro() override { delete view_.data(); }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out, {{&IID_IQV3PluginInterface, static_cast<IQV3PluginInterface*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HWND CreateView(HWND parent) override {
    QWidget* p = ui::WidgetOf(parent);
    // The host's window must map to a QWidget; otherwise no view is made and null is returned.
    if (!p) return nullptr;
    // The view is built once per object; later calls only refit, show and announce it again.
    if (!view_) {
      auto* view = new PluginView(p);
      view_ = view;
      // Both callbacks hold this guard so they do nothing after the view is destroyed.
      QPointer<PluginView> guard(view);
      ui::AttachWindow(view, [guard](UINT msg, WPARAM w, LPARAM) -> LRESULT {
        if (!guard || msg != WM_COMMAND) return 0;
        // The command id is wParam's low word: w = 0x00019C47 gives 0x9C47 = 40007.
        return guard->Command(static_cast<UINT>(w & 0xFFFF)) ? 1 : 0;
      });
      view->mapped()->trackByHost = [this, guard](HMENU menu, const QPoint& at) {
        // Returns false when no host callback or context is set or the view is gone; true after
        // handing the menu to the host.
        if (!hostFn_ || !hostContext_ || !guard) return false;
        PopupMenuRequest r{};
        // The request carries handles narrowed to 32 bits.
        r.menu = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(menu));
        r.x = at.x();
        r.y = at.y();
        r.owner = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ui::HandleOf(guard.data())));
        hostFn_(hostContext_, HostTrackPopupMenu, &r);
        return true;
      };
    }
    // Fitted to the parent's client area on every call.
    view_->setGeometry(p->rect());
    view_->show();
    HWND hwnd = ui::HandleOf(view_);
    // Announced here when the host callback is already set; otherwise SetHostCallback announces
    // the view, so the host learns of it in either order.
    if (hostFn_ && hostContext_) hostFn_(hostContext_, HostViewCreated, hwnd);
    return hwnd;
  }
  int GetMenus(MenuMergeCallback fn, void* context) override {
    HMENU menu = FrameMenu();
    // The result is 3 whether or not a frame menu exists.
    if (!menu) return 3;
    // The host copies the items of the first popup it is given: the whole Map popup goes in one,
    // not only its first submenu.
    HMENU bar = CreateMenu();
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(menu), u"");
    if (fn) fn(static_cast<HMENU>(context), bar, 1);
    DestroyMenu(bar);
    return 3;
  }
  int GetToolbarButtons(ToolbarButtonCallback fn, void* context) override {
    // Each row is a command id, a default caption, a text key and an image index; the shown
    // caption comes from Text with the key and default.
    const struct { UINT command; const WCHAR* text; const WCHAR* key; int png; } buttons[] = {
        {40007, u"Map file", u"MNTNew", 142},    {40009, u"Map to", u"MNTTo", 147},
        {40034, u"Map blank", u"MNTDisk", 144},  {40049, u"Mapped list", u"MNTList", 145},
        {40013, u"Unmapped list", u"UNMNTList", 146}};
    // The loop is skipped when fn is null, yet 5 is still returned.
    for (int i = 0; fn && i < 5; ++i)
      fn(context, i, buttons[i].command, 0, Text(buttons[i].key, buttons[i].text).c_str(), buttons[i].png);
    return 5;
  }
  int SetHostCallback(HostCallback fn, void* context) override {
    hostContext_ = context;
    hostFn_ = fn;
    // The global is only overwritten by a non-null function.
    if (fn) g_hostCallback = fn;
    // A view made before the callback arrived is announced now.
    if (view_ && fn && context) fn(context, HostViewCreated, ui::HandleOf(view_));
    return 0;
  }
  int HandleCommandLine(WCHAR modeLetter, const WCHAR* workDir, int argc, WCHAR** argv) override {
    try {
      // A lone "-endsession" in any letter case ends the existing manager's session and returns
      // before any mount parsing.
      if (argc == 1 && argv && argv[0] && CompareNoCase(argv[0], u"-endsession") == 0) {
        if (MountManager* m = MountManager::Existing()) m->EndSession();
        return 1;
      }
      // Lower-case letters are raised by 32: 'm' (0x6D) becomes 'M' (0x4D); any mode other than
      // 'M' or 0 is declined with 0.
      WCHAR mode = modeLetter >= u'a' && modeLetter <= u'z' ? static_cast<WCHAR>(modeLetter - 32) : modeLetter;
      if (mode != u'M' && mode != 0) return 0;
      MountRequest r;
      ParseMountCommandLine(r, workDir, argc, argv);
      DispatchMountRequest(r);
      // With more than one frame's view alive, the host is asked to release this frame.
      if (FrameViewCount() > 1 && hostFn_) hostFn_(hostContext_, HostReleaseFrame, nullptr);
    } catch (...) {
    }
    return 1;
  }
  int GetCommandState(UINT id, BSTR*, int* state) override {
    // Without a state pointer nothing is reported.
    if (!state) return 0;
    MountManager* m = MountManager::Existing();
    auto* view = static_cast<CExportedFrameWnd*>(view_.data());
    bool selected = view && view->mapped() && view->mapped()->SelectedRow() >= 0;
    // A state is written only in these cases; otherwise the caller's value stays.
    if ((id == 40030 || id == 40047) && !selected) *state = -1;
    else if (id == 40048 && (!m || m->DriveCount() == 0)) *state = -1;
    return 0;
  }
  int CanClose() override;

 private:
  QPointer<QWidget> view_;
  HostCallback hostFn_ = nullptr;
  void* hostContext_ = nullptr;
};

// Unmounts everything for an exit; 1 when nothing remains.
int unmount_for_exit() {
  // ExitingCounter is held for the whole unmount, during which CanClose refuses with 0.
  BusyScope exiting(ExitingCounter);
  MountManager* m = MountManager::Existing();
  if (m) m->UnmountAll(false);
  // With drives still mounted the services stay up and 0 is returned.
  if (m && m->DriveCount() != 0) return 0;
  TearDownMountServices();
  return 1;
}

int CCalvoro::CanClose() {
  // A close during an exit or an unmount in progress is refused.
  if (ExitingCounter.load() != 0 || UnmountBusyCounter.load() != 0) return 0;
  // Another frame's view stays: this close is not the exit. No view at all is the last frame.
  int views = FrameViewCount();
  if (views > 1) return 1;
  MountManager* m = MountManager::Existing();
  if (!m || m->DriveCount() == 0) {
    TearDownMountServices();
    return 1;
  }
  CIniSettings ini;
  // The stored answer defaults to 2, so with nothing saved the user is asked; only a saved 0 or 1
  // skips the prompt.
  int choice = ini.ReadInt(2, kHowToNonUnmount);
  if (choice != 0 && choice != 1) {
    bool remember = false;
    if (!Prompter().AskExit(&choice, &remember)) return 0;  // Cancel: nothing saved or unmounted
    // Written only when the user asked to remember, so later closes skip the prompt.
    if (remember) ini.WriteInt(kHowToNonUnmount, choice);
  }
  // Saved once per close, before the unmount empties the table.
  if (choice == 0) m->SaveMountSet();
  const int closed = unmount_for_exit();
  // An exit called off keeps nothing for a start that is not coming; unmounting all keeps nothing at all.
  if (choice == 0 && !closed) m->ForgetMountSet();
  if (choice == 1 && closed) DeleteMountSet();
  // 0 keeps the frame open because drives remain mounted.
  return closed;
}

}  // namespace

// Counts PluginView objects of every frame, not only this plug-in object's view.
int FrameViewCount() { return static_cast<int>(live_views().size()); }

// The handle of the earliest surviving view, or null once it is destroyed.
HWND FirstWindow() { return g_firstWindow ? ui::HandleOf(g_firstWindow.data()) : nullptr; }

}  // namespace calvoro

using namespace calvoro;

extern "C" __attribute__((visibility("default"))) HRESULT QueryInterface(const GUID* classId, void** out) {
  try {
    // *out is cleared before the lookup, so every failure leaves it null.
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!classId) return 1;
    const GUID& id = *classId;
    if (id == QV3_Frame::CLSID_QV3Plugin) *out = static_cast<QV3_Frame::IQV3PluginInterface*>(jx::NewObject<CCalvoro>());
    else if (id == QV3_Frame::CLSID_QV3PlugInInfo) *out = static_cast<QV3_Frame::IQV3PlugInInfo*>(jx::NewObject<CPlugInInfo>());
    else if (id == QV3_Frame::CLSID_QV3PluginPropertyPage)
      *out = static_cast<QV3_Frame::IQV3PluginPropertyPage*>(jx::NewObject<CSheetPlugin>());
    else if (id == QV3_Frame::CLSID_QV3PluginPropertyPage2)
      *out = static_cast<QV3_Frame::IQV3PluginPropertyPage2*>(jx::NewObject<CSheetPlugin2>());
    else if (id == QV3_Frame::CLSID_QV3CoreInterface)
      *out = static_cast<QV3_Frame::IQV3CoreInterface*>(jx::NewObject<CQV3CoreInterface>());
    else if (id == QV3_Frame::CLSID_QV3PlugInIdentity && PassLoadGate())
      *out = static_cast<QV3_Frame::IQV3PlugInIdentity*>(jx::NewObject<CPluginIdentity>());
    // S_OK only when an object was made; an unknown class id gives 1.
    return *out ? S_OK : 1;
  } catch (...) {
    return 1;
  }
}
