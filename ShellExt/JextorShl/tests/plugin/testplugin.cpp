// A shell plug-in for the server's tests. Its behaviour comes from "<its own file>.ini",
// section [plugin]:
//   priority=N  id=N (last byte of the identity; 0: a null identity)  root=0 (refuse the root)
//   classes=menu,drop,tip,pages,overlay     items=TEXT:KEY|TEXT:KEY...  help=0 (no help texts)
//   init=0 (Initialize fails)  tip=TEXT (\n becomes CR LF)  overlay=TEXT (member when the path
//   holds it)  pages=TITLE  start=1 (Invoke starts "<install>\JextorDriver.exe" -x "FILE")
// Every call is appended to $JXSHELL_TEST_LOG: "NAME CALL ARGS".
#include <jxobject.h>
#include <qvshell.h>
#include <ui/ui.h>
#include <win/file.h>
#include <win/module.h>
#include <win/process.h>
#include <win/profile.h>
#include <win/string.h>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace win;
using namespace QV3Ext;

namespace {

// Finds this plug-in's own file by looking up the module that contains this function's address.
// UNCHANGED_REFCOUNT means no FreeLibrary is owed for the lookup.
std::u16string own_path() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&own_path), &self);
  WCHAR path[MAX_PATH * 4] = {};
  GetModuleFileNameW(self, path, MAX_PATH * 4);
  return path;
}

// Rereads "<own path>.ini" on every call, for example p0.dll.ini, so each setting is read fresh. A
// missing key gives fallback, and values are cut at 2048 characters.
std::u16string setting(const WCHAR* key, const WCHAR* fallback) {
  WCHAR value[2048] = {};
  GetPrivateProfileStringW(u"plugin", key, fallback, value, 2048, (own_path() + u".ini").c_str());
  return value;
}
// GetPrivateProfileIntW returns a UINT, which is cast back to int, so negative values in the file
// come back as negative ints.
int setting_int(const WCHAR* key, int fallback) {
  return static_cast<int>(GetPrivateProfileIntW(u"plugin", key, fallback, (own_path() + u".ini").c_str()));
}
// Commas are wrapped around both the list and the class so only whole entries match: "menu,drop"
// becomes ",menu,drop," and holds ",drop,". An empty classes value gives ",," and matches no
// class.
bool serves(const char16_t* cls) {
  std::u16string list = u"," + setting(u"classes", u"") + u",";
  return list.find(u"," + std::u16string(cls) + u",") != std::u16string::npos;
}

// Returns the text after the last backslash. With no backslash, rfind's npos + 1 wraps to 0 and
// the whole path is returned.
std::string name() {
  std::u16string p = own_path();
  size_t slash = p.rfind(u'\\');
  return Utf16ToUtf8(p.substr(slash + 1));
}

// The file is opened in append mode and closed for every line, so nothing stays buffered between
// calls. When the variable is unset, nothing is logged.
void log(const std::string& line) {
  const char* file = std::getenv("JXSHELL_TEST_LOG");
  if (!file) return;
  if (FILE* f = std::fopen(file, "a")) {
    std::fprintf(f, "%s %s\n", name().c_str(), line.c_str());
    std::fclose(f);
  }
}

// The count comes from index 0xFFFFFFFF. A query with a null buffer returns the length without the
// terminator, so the string is sized length + 1 and then cut to the number of characters copied.
std::vector<std::u16string> files_of(HDROP drop) {
  std::vector<std::u16string> out;
  UINT n = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
  for (UINT i = 0; i < n; ++i) {
    std::u16string s(DragQueryFileW(drop, i, nullptr, 0) + 1, u'\0');
    s.resize(DragQueryFileW(drop, i, s.data(), static_cast<UINT>(s.size())));
    out.push_back(s);
  }
  return out;
}

class Root final : public IQV3Ext, public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out, {{&IID_IQV3Ext, this}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  int GetPriority() override { return setting_int(u"priority", 100); }
  // id=0 gives GUID_NULL. Otherwise only the low byte of id becomes the last byte, so 257 gives
  // the same identity as 1.
  HRESULT GetID(GUID* id) override {
    int last = setting_int(u"id", 1);
    *id = last ? MakeGuid(0x7E570000, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(last)) : GUID_NULL;
    return S_OK;
  }
};

// One class serves both the explorer menu and the drop menu. files_ holds the selection from
// whichever Initialize ran last, and Invoke uses it.
class Menu final : public IQV3ShlMenuExt, public IQV3DropMenuShlExt, public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out,
                                       {{&IID_IQV3ShlMenuExt, static_cast<IQV3ShlMenuExt*>(this)},
                                        {&IID_IQV3DropMenuShlExt, static_cast<IQV3DropMenuShlExt*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT Initialize(HDROP files) override {
    files_ = files_of(files);
    log("init " + std::to_string(files_.size()));
    // The files are stored and logged before init=0 makes the call fail.
    return setting_int(u"init", 1) ? S_OK : E_FAIL;
  }
  HRESULT Initialize(LPCITEMIDLIST target, HDROP files) override {
    WCHAR folder[MAX_PATH] = {};
    // If the PIDL has no file-system path, folder stays empty and the log line gets an empty path.
    SHGetPathFromIDListW(target, folder);
    files_ = files_of(files);
    log("dropinit " + Utf16ToUtf8(folder) + " " + std::to_string(files_.size()));
    return setting_int(u"init", 1) ? S_OK : E_FAIL;
  }
  // Each '|'-separated piece is split at its last colon, so the text may itself contain colons.
  // The key comes from atoi, which gives 0 for non-digits, and index counts from 0 in listed
  // order. "A:3|B:2|C:1" calls back (A,3,0), (B,2,1), (C,1,2). An empty list makes no calls.
  HRESULT EnumItems(MenuItemCallback callback, void* context) override {
    std::u16string items = setting(u"items", u"");
    int index = 0;
    size_t pos = 0;
    while (pos < items.size()) {
      size_t end = items.find(u'|', pos);
      std::u16string item = items.substr(pos, end == std::u16string::npos ? std::u16string::npos : end - pos);
      size_t colon = item.rfind(u':');
      int key = std::atoi(Utf16ToUtf8(item.substr(colon + 1)).c_str());
      callback(context, item.substr(0, colon).c_str(), key, index++);
      if (end == std::u16string::npos) break;
      pos = end + 1;
    }
    return S_OK;
  }
  // The help text is a BSTR that the caller frees. With help=0 the text is null and the call
  // returns E_FAIL.
  HRESULT GetHelpText(BSTR* text, int commandValue) override {
    if (!setting_int(u"help", 1)) {
      *text = nullptr;
      return E_FAIL;
    }
    *text = SysAllocString((u"help " + Utf8ToUtf16(std::to_string(commandValue))).c_str());
    return S_OK;
  }
  // Every call is logged. Nothing starts unless start=1 and Initialize received files. The return
  // is S_OK except when QuotePathArg fails, which gives E_INVALIDARG.
  HRESULT Invoke(int commandValue) override {
    log("invoke " + std::to_string(commandValue));
    if (setting_int(u"start", 0) && !files_.empty()) {
      std::u16string program = own_path();
      program = program.substr(0, program.rfind(u'\\'));
      // The program path goes two folders up: "C:\inst\plugins\p0.dll" becomes "C:\inst\plugins"
      // and then "C:\inst\JextorDriver.exe".
      program = program.substr(0, program.rfind(u'\\') + 1) + u"JextorDriver.exe";
      // The value follows -x with no blank, so commandValue 1 gives "-x1 ", and then the first
      // file is appended.
      std::u16string line = u"\"" + program + u"\" -x" + Utf8ToUtf16(std::to_string(commandValue)) + u" ";
      if (!QuotePathArg(files_.front(), &line)) return E_INVALIDARG;
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        // The handles are closed at once because the plug-in never waits for the process.
        if (pi.hProcess) CloseHandle(pi.hProcess);
        if (pi.hThread) CloseHandle(pi.hThread);
      }
    }
    return S_OK;
  }

 private:
  std::vector<std::u16string> files_;
};

class Tip final : public IQV3QuzInfoExt, public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out, {{&IID_IQV3QuzInfoExt, this}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT Load(const WCHAR* path, DWORD) override {
    log("load " + Utf16ToUtf8(path));
    return setting_int(u"init", 1) ? S_OK : E_FAIL;
  }
  // An empty tip fails with E_FAIL. The two characters backslash and n become CR LF; the search
  // restarts from the beginning each time, which ends because the replacement has no backslash.
  // The buffer comes from CoTaskMemAlloc and includes the terminator, so the caller frees it with
  // CoTaskMemFree.
  HRESULT GetInfoTip(DWORD, WCHAR** tip) override {
    std::u16string text = setting(u"tip", u"");
    if (text.empty()) return E_FAIL;
    for (size_t p; (p = text.find(u"\\n")) != std::u16string::npos;) text.replace(p, 2, u"\r\n");
    *tip = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    std::copy(text.c_str(), text.c_str() + text.size() + 1, *tip);
    return S_OK;
  }
};

class Overlay final : public IQV3MountOverlayIcon, public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out, {{&IID_IQV3MountOverlayIcon, this}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetOverlayInfo(WCHAR*, int, int*, DWORD*) override { return S_FALSE; }
  HRESULT GetOverlayPriority(int*) override { return S_FALSE; }
  // Only membership is modelled. The result is S_OK when the path contains the overlay text, and
  // S_FALSE when it does not or when no text is set.
  HRESULT IsMemberOf(const WCHAR* path, DWORD) override {
    std::u16string mark = setting(u"overlay", u"");
    return !mark.empty() && std::u16string(path).find(mark) != std::u16string::npos ? S_OK : S_FALSE;
  }
};

class Pages final : public IQV3PropertyHandlerExt, public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out, {{&IID_IQV3PropertyHandlerExt, this}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT Initialize(HDROP files) override {
    files_ = files_of(files);
    log("pagesinit " + std::to_string(files_.size()));
    return S_OK;
  }
  // The first file, or an empty text when there are none, is captured by value, so the widget does
  // not depend on this object still living. The label gets id 1000, and the button with id 1001
  // changes the label to "pressed".
  HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, LPARAM lParam) override {
    auto* page = new ui::PropSheetPage;
    page->title = setting(u"pages", u"Test");
    std::u16string file = files_.empty() ? u"" : files_.front();
    page->create = [file](QWidget* parent) {
      auto* w = new QWidget(parent);
      auto* layout = new QVBoxLayout(w);
      auto* label = new QLabel(ui::ToQString(file), w);
      ui::SetControlId(label, 1000);
      auto* button = new QPushButton(QStringLiteral("Press"), w);
      ui::SetControlId(button, 1001);
      QObject::connect(button, &QPushButton::clicked, label, [label] { label->setText(QStringLiteral("pressed")); });
      layout->addWidget(label);
      layout->addWidget(button);
      return w;
    };
    // The sheet owns the page from here; a refused page is ours to free.
    if (!addPage(page, lParam)) delete page;
    return S_OK;
  }

 private:
  std::vector<std::u16string> files_;
};

template <class T, class I>
int make(void** out) {
  *out = static_cast<I*>(jx::NewObject<T>());
  return 0;
}

}  // namespace

// Clearing *out first leaves it null on every refusal. "root" is logged for each root request,
// even one that root=0 then refuses. The other classes are made only when classes lists them.
extern "C" __attribute__((visibility("default"))) int QueryInterface(const GUID* classId, void** out) {
  *out = nullptr;
  if (*classId == CLSID_QV3Ext) log("root");
  if (*classId == CLSID_QV3Ext && setting_int(u"root", 1)) return make<Root, IQV3Ext>(out);
  if (*classId == CLSID_QV3ExtExplorerMenu && serves(u"menu")) return make<Menu, IQV3ShlMenuExt>(out);
  if (*classId == CLSID_QV3ExtDropMenu && serves(u"drop")) return make<Menu, IQV3DropMenuShlExt>(out);
  if (*classId == CLSID_QV3ExtInfoTip && serves(u"tip")) return make<Tip, IQV3QuzInfoExt>(out);
  if (*classId == CLSID_QV3ExtPropertySheet && serves(u"pages")) return make<Pages, IQV3PropertyHandlerExt>(out);
  if (*classId == CLSID_QV3ExtOverlayIcon && serves(u"overlay")) return make<Overlay, IQV3MountOverlayIcon>(out);
  return 1;
}
