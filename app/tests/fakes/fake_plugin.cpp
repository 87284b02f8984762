// A frame plug-in for the tests, built several times with different identities (compile
// definitions). It logs what the host asks of it to the file named by JX_FAKE_LOG.
#include <qvframe.h>
#include <ui/ui.h>
#include <win/string.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef PLUGIN_ORDER
// Defaults for builds that leave these undefined: order 100, no hot key and placement 0.
#define PLUGIN_ORDER 100
#endif
#ifndef PLUGIN_HOTKEY
#define PLUGIN_HOTKEY 0
#endif
#ifndef PLUGIN_PLACEMENT
#define PLUGIN_PLACEMENT 0
#endif

using namespace QV3_Frame;
using namespace win;

namespace {

// PLUGIN_GUID, PLUGIN_NAME and PLUGIN_TAG have no defaults, so every build must define them.
constexpr GUID kIdentity = MakeGuid(PLUGIN_GUID);
const char16_t kName[] = PLUGIN_NAME;
const char* kTag = PLUGIN_TAG;

void log_line(const std::string& line) {
  const char* path = getenv("JX_FAKE_LOG");
  if (!path) return;
  if (FILE* f = fopen(path, "a")) {
    // Each line is prefixed with the tag and process id, as in "MOUNT pid=1234 CreateView", so
    // builds and processes can be told apart in one shared log.
    fprintf(f, "%s pid=%d %s\n", kTag, static_cast<int>(getpid()), line.c_str());
    fclose(f);
  }
}

// Each call reads the variable afresh. atoi gives 0 for text that is not a number, so a variable
// that is set but malformed reads as 0, not as def.
int env_int(const char* name, int def) {
  const char* v = getenv(name);
  return v ? atoi(v) : def;
}

// Shared COM plumbing. Each object answers IUnknown and the one interface id it was built with,
// starts with one reference and deletes itself on the last Release.
template <typename I>
class Object : public I {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == iid_) {
      AddRef();
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (!r) delete this;
    return r;
  }
  explicit Object(const IID& iid) : iid_(iid) {}
  virtual ~Object() = default;

 protected:
  IID iid_;
  ULONG refs_ = 1;
};

class Identity final : public Object<IQV3PlugInIdentity> {
 public:
  Identity() : Object(IID_IQV3PlugInIdentity) {}
  int GetOrder() override { return PLUGIN_ORDER; }
  // Returns the claimed length, not the allocated one. With JX_FAKE_NAMELEN unset this is the
  // name's char16_t count without the terminator.
  int GetName(BSTR* name) override {
    *name = SysAllocString(kName);
    // JX_FAKE_NAMELEN claims a length longer than the string given.
    return env_int("JX_FAKE_NAMELEN", static_cast<int>(std::char_traits<char16_t>::length(kName)));
  }
  int GetGuid(GUID* id) override {
    *id = kIdentity;
    return 0;
  }
};

class Info final : public Object<IQV3PlugInInfo> {
 public:
  Info() : Object(IID_IQV3PlugInInfo) {}
  DWORD GetHotKey() override { return PLUGIN_HOTKEY; }
  // A fixed 7, which the host keeps as the plug-in's reserved value.
  int GetReserved() override { return 7; }
};

class Accelerators final : public Object<IQV3PluginAccelerator> {
 public:
  Accelerators() : Object(IID_IQV3PluginAccelerator) {}
  // Hands one accelerator to the host's callback and returns whatever the callback returns.
  int GetAccelerators(AcceleratorCallback add, void* context) override {
    ACCEL a{FVIRTKEY | FCONTROL, 'A', 40050};
    return add(context, 1, &a);
  }
};

class Core final : public Object<IQV3CoreInterface> {
 public:
  Core() : Object(IID_IQV3CoreInterface) {}
  // The count is read from JX_FAKE_MOUNTED on every call, 0 when unset, so a test can change it
  // between two closes of the frame.
  int GetMountedCount() override { return env_int("JX_FAKE_MOUNTED", 0); }
};

class Plugin final : public Object<IQV3PluginInterface> {
 public:
  Plugin() : Object(IID_IQV3PluginInterface) {}
  // Each query for the accelerator interface makes a separate object that carries the one
  // reference handed to the caller. Its IUnknown is its own, not this object's.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IQV3PluginAccelerator) {
      *out = new Accelerators;
      return S_OK;
    }
    return Object::QueryInterface(riid, out);
  }
  // Keeps the frame handle for the box-now message box, then wraps a label with the plug-in's name
  // as the view window.
  HWND CreateView(HWND frame) override {
    frame_ = frame;
    auto* label = new QLabel(QString::fromUtf16(kName));
    // The view's procedure acts only on WM_COMMAND. It logs the low 16 bits of wParam and returns
    // 1 only when they equal PLUGIN_COMMAND; every other message gives 0.
    HWND view = ui::AttachWindow(label, [](UINT msg, WPARAM w, LPARAM) -> LRESULT {
      if (msg != WM_COMMAND) return 0;
      log_line("VIEWCMD " + std::to_string(w & 0xFFFF));
      return (w & 0xFFFF) == PLUGIN_COMMAND ? 1 : 0;
    });
    log_line("CreateView");
    return view;
  }
  // Builds a bar with one &Plugin popup holding the command, a separator and a More submenu with
  // PLUGIN_COMMAND + 1. The bar goes to the merge callback with the context's menu as target and
  // PLUGIN_PLACEMENT as placement.
  int GetMenus(MenuMergeCallback merge, void* context) override {
    HMENU menu = CreateMenu();
    HMENU popup = CreatePopupMenu();
    AppendMenuW(popup, MF_STRING, PLUGIN_COMMAND, u"Plugin command");
    AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
    HMENU sub = CreatePopupMenu();
    AppendMenuW(sub, MF_STRING, PLUGIN_COMMAND + 1, u"Nested");
    AppendMenuW(popup, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), u"More");
    AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), u"&Plugin");
    merge(static_cast<HMENU>(context), menu, PLUGIN_PLACEMENT);
    // The bar is destroyed right after merging, so the merge must copy what it keeps. DestroyMenu
    // also frees the nested popups.
    DestroyMenu(menu);
    return 0;
  }
  int GetToolbarButtons(ToolbarButtonCallback add, void* context) override {
    // One toolbar button bound to PLUGIN_COMMAND, whose text holds two parts separated by a
    // newline.
    return add(context, 0, PLUGIN_COMMAND, 0, u"A tip\nCaption", 1);
  }
  // Stores the callback and its context for popup-now. Until this runs, host_ is null.
  int SetHostCallback(HostCallback host, void* context) override {
    host_ = host;
    context_ = context;
    log_line("SetHostCallback");
    return 0;
  }
  int HandleCommandLine(WCHAR mode, const WCHAR* folder, int argc, WCHAR** argv) override {
    std::string line = "HCL mode=" + std::string(1, mode ? static_cast<char>(mode) : '0') + " folder=" +
                       (folder ? Utf16ToUtf8(folder) : std::string("(null)")) + " argc=" + std::to_string(argc);
    for (int i = 0; i < argc; ++i) line += " [" + Utf16ToUtf8(argv[i]) + "]";
    log_line(line);
    // argv[0] is compared case-insensitively with each trigger word. crash-stack points the stack
    // registers at a low address before the fault, so the host's crash handling runs with no
    // usable stack.
    if (argc > 0 && CompareNoCase(argv[0], u"crash-stack") == 0) {
      // The stack pointer itself is damaged when the fault comes.
      asm volatile("movq $0x1000, %%rsp\n\tmovq $0x1000, %%rbp\n\tmovl $1, 0x8\n" ::: "memory");
    }
    // A zero-delay timer opens the box after this call returns, from the event loop. The frame
    // handle is copied so the lambda does not depend on this object.
    if (argc > 0 && CompareNoCase(argv[0], u"box-now") == 0) {
      // A message box owned by the frame, open from the main loop.
      HWND frame = frame_;
      QTimer::singleShot(0, qApp, [frame] {
        log_line("BOX open");
        int r = MessageBoxW(frame, u"Frame box", u"Fake", MB_YESNO);
        log_line("BOX answered " + std::to_string(r));
      });
    }
    // The same deferral for a popup asked of the host. host_ and context_ are copied now, so
    // SetHostCallback must have run before this.
    if (argc > 0 && CompareNoCase(argv[0], u"popup-now") == 0) {
      HostCallback host = host_;
      void* context = context_;
      QTimer::singleShot(0, qApp, [host, context] {
        HMENU menu = CreatePopupMenu();
        AppendMenuW(menu, MF_STRING, PLUGIN_COMMAND, u"Plugin command");
        PopupMenuRequest request{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(menu)), 0, 10, 10, 0, 0, 0};
        log_line("POPUP open");
        // "POPUP closed" is logged only after the host's call returns, so the log shows whether
        // the call blocked until the menu went.
        host(context, HostTrackPopupMenu, &request);
        log_line("POPUP closed");
        DestroyMenu(menu);
      });
    }
    if (argc > 0 && CompareNoCase(argv[0], u"crash-now") == 0) {
      // An unmapped address rather than null, which the undefined-behaviour checker stops first.
      volatile uintptr_t address = 8;
      *reinterpret_cast<volatile int*>(address) = 1;
    }
    // "JX_FAKE_HCL_" PLUGIN_TAG is joined at compile time, giving JX_FAKE_HCL_MOUNT for the build
    // tagged MOUNT, so PLUGIN_TAG must be a string literal. The result is 0 when the variable is
    // unset.
    return env_int("JX_FAKE_HCL_" PLUGIN_TAG, 0);
  }
  // Returns 1 for PLUGIN_COMMAND (state 1) and PLUGIN_COMMAND + 2 (state -1). Any other id returns
  // 0 and leaves *state untouched; text is never set.
  int GetCommandState(UINT id, BSTR* text, int* state) override {
    if (id == PLUGIN_COMMAND) {
      *state = 1;
      return 1;
    }
    if (id == PLUGIN_COMMAND + 2) {
      *state = -1;
      return 1;
    }
    return 0;
  }
  // Every question is logged. JX_FAKE_CANCLOSE set to 0 refuses; unset gives 1.
  int CanClose() override {
    log_line("CanClose");
    return env_int("JX_FAKE_CANCLOSE", 1);
  }

 private:
  HostCallback host_ = nullptr;
  void* context_ = nullptr;
  HWND frame_ = nullptr;
};

}  // namespace

// The class id picks the object. The identity is always given. Info is given only to builds with a
// non-zero hot key. The main plug-in is given unless JX_FAKE_NOMAIN_<tag> is non-zero. The core
// object is given only to the build whose identity is GUID_MountManager. Anything else returns 1
// with *out null.
extern "C" __attribute__((visibility("default"))) HRESULT QueryInterface(const GUID* classId, void** out) {
  *out = nullptr;
  if (*classId == CLSID_QV3PlugInIdentity) *out = static_cast<IQV3PlugInIdentity*>(new Identity);
  else if (*classId == CLSID_QV3PlugInInfo && PLUGIN_HOTKEY) *out = static_cast<IQV3PlugInInfo*>(new Info);
  else if (*classId == CLSID_QV3Plugin && !env_int("JX_FAKE_NOMAIN_" PLUGIN_TAG, 0)) *out = static_cast<IQV3PluginInterface*>(new Plugin);
  else if (*classId == CLSID_QV3CoreInterface && kIdentity == GUID_MountManager) *out = static_cast<IQV3CoreInterface*>(new Core);
  return *out ? 0 : 1;
}
