// jxbrowse: the archive browser's list model from the command line (tests and benchmarks).
//   ls ARCHIVE [--folder PATH] [--sort COL,...] [-p PW]
//   select ARCHIVE NAME... [--folder PATH] [-p PW]
//   comment ARCHIVE [-p PW]
//   savepage ARCHIVE OUT
//   delpage ARCHIVE
//   plugin [PATH]...
//   ui [PATH] STEP...   (the browser window offscreen; steps in ui.cpp)
// Exit 0; 1 when the archive does not open (ui: a step failed); 64 for a bad command line.
#include "../menutext.h"
#include "browser.h"

#include <archivetype.h>
#include <qvframe.h>
#include <ui/lsan.h>  // once per program
#include <ui/ui.h>
#include <win/menu.h>
#include <win/module.h>
#include <win/path.h>
#include <win/resource.h>
#include <win/string.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace win;
using namespace browser;

// Runs the "ui" command; main passes it the arguments after "ui" and turns its usage result into
// the usage text.
int RunUi(int argc, char** argv);

// A path given on the command line, full and in Windows form (ui.cpp uses it too).
std::u16string WindowsPath(const std::string& native) {
  std::u16string in = Utf8ToUtf16(native);
  // A Linux path may be 4,095 bytes long.
  std::u16string out(32768, u'\0');
  DWORD n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
  // GetFullPathNameW returns 0 on failure, and when the buffer is too small it returns the size it
  // needs rather than a length written; in both cases the converted input is returned unchanged.
  return n && n < out.size() ? out.substr(0, n) : in;
}

namespace {

// Every command path returns one of these; 64 is the usage code from the BSD sysexits convention.
constexpr int kExitOk = 0, kExitOpen = 1, kExitUsage = 64;

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// Returning kExitUsage lets each caller write "return Usage();".
int Usage() {
  fprintf(stderr,
          "usage: jxbrowse ls ARCHIVE [--folder PATH] [--sort COL,...] [-p PW]\n"
          "       jxbrowse select ARCHIVE NAME... [--folder PATH] [-p PW]\n"
          "       jxbrowse comment ARCHIVE [-p PW]\n"
          "       jxbrowse savepage ARCHIVE OUT\n"
          "       jxbrowse delpage ARCHIVE\n"
          "       jxbrowse plugin [PATH]...\n"
          "       jxbrowse ui [PATH] STEP...\n");
  return kExitUsage;
}

// Answers the list's prompts without a person: boxes are printed, a password is given only when -p
// was passed, and a save path only after savepage sets one.
class ToolHost final : public ListHost {
 public:
  bool hasPassword = false;
  std::u16string password;
  std::u16string savePath;
  std::u16string lastBox;
  bool commentShown = false;
  std::u16string comment;

  // Every box is answered with 1. Its text is kept in lastBox so Open can print what a person
  // would have read when opening fails.
  int MessageBox(const std::u16string& text, const std::u16string&, UINT) override {
    lastBox = text;
    printf("box: %s\n", U8(text).c_str());
    return 1;
  }
  // Without -p the prompt reads as declined, so a protected archive does not open.
  bool PromptPassword(std::u16string* out) override {
    if (!hasPassword) return false;
    *out = password;
    return true;
  }
  void ShowComment(const std::u16string& text) override {
    commentShown = true;
    comment = text;
  }
  // An empty savePath declines the prompt, and only the savepage command fills it.
  bool AskSavePath(std::u16string* path) override {
    if (savePath.empty()) return false;
    *path = savePath;
    return true;
  }
};

struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::string folder;
  // Column numbers in the order given; Ls clicks them in that order.
  std::vector<int> sorts;
  bool hasPassword = false;
  std::string password;
};

bool Parse(int argc, char** argv, Args* a) {
  if (argc < 2) return false;
  a->command = argv[1];
  // Everything after "ui" is left for RunUi, which has its own step syntax.
  if (a->command == "ui") return true;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--folder" && i + 1 < argc) {
      a->folder = argv[++i];
    } else if (s == "--sort" && i + 1 < argc) {
      std::string list = argv[++i];
      size_t at = 0;
      // Splits on commas and rejects empty or non-numeric items: "3,1" gives 3 then 1, while "3,",
      // ",3" and "3x" all make Parse fail. The <= lets a trailing comma produce an empty last
      // item, which is then refused.
      while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char* end = nullptr;
        long v = strtol(item.c_str(), &end, 10);
        if (item.empty() || *end) return false;
        a->sorts.push_back(static_cast<int>(v));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (s == "-p" && i + 1 < argc) {
      a->hasPassword = true;
      a->password = argv[++i];
    } else if (s.size() > 2 && s.rfind("-p", 0) == 0) {
      a->hasPassword = true;
      a->password = s.substr(2);
    } else if (s.rfind("--", 0) == 0) {
      return false;
    } else {
      a->positional.push_back(s);
    }
  }
  return true;
}

// Splits on either slash and drops empty parts, so "a//b/" gives {a, b} and "/" gives nothing.
std::vector<std::u16string> FolderNames(const std::string& folder) {
  std::vector<std::u16string> names;
  std::u16string f = Utf8ToUtf16(folder);
  size_t at = 0;
  while (at <= f.size()) {
    size_t sep = f.find_first_of(u"/\\", at);
    std::u16string part = f.substr(at, sep == std::u16string::npos ? std::u16string::npos : sep - at);
    if (!part.empty()) names.push_back(part);
    if (sep == std::u16string::npos) break;
    at = sep + 1;
  }
  return names;
}

// Opens the archive as the list does; on failure prints the text the person would see.
bool Open(CArchiveList& list, ToolHost& host, const std::string& archive) {
  std::u16string path = WindowsPath(archive);
  int type = NQVEngine::DetectArchiveType(path.c_str());
  // OpenArchive reports success with 1 and nothing else.
  if (list.OpenArchive(path, type, 0) == 1) return true;
  // Prefers the text of the last box the list showed; otherwise it prints the OpenError text, with
  // its default wording.
  printf("error: %s\n", U8(host.lastBox.empty() ? Text(u"OpenError", u"Open Archive failed!") : host.lastBox).c_str());
  return false;
}

bool ShowFolder(CArchiveList& list, const std::string& folder) {
  // No --folder keeps the view where the archive opened.
  if (folder.empty()) return true;
  ArchiveNode* node = list.WalkFolders(FolderNames(folder));
  if (!node) {
    // The callers turn this false into exit 64, not 1.
    fprintf(stderr, "jxbrowse: no folder %s\n", folder.c_str());
    return false;
  }
  list.ShowArchiveFolder(node);
  return true;
}

// {2, 5, 7} gives "2,5,7"; an empty vector gives "".
std::string Join(const std::vector<uint32_t>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out;
}

int Ls(CArchiveList& list, const Args& a) {
  if (!ShowFolder(list, a.folder)) return kExitUsage;
  // Each number clicks that column's header the way a person would, before anything is printed.
  for (int column : a.sorts) list.ClickColumn(column);
  printf("address: %s\n", U8(list.AddressText()).c_str());
  std::u16string header;
  for (size_t c = 0; c < list.Columns().size(); ++c) header += (c ? u"\t" : u"") + list.ColumnHeader(c);
  printf("columns: %s\n", U8(header).c_str());
  for (size_t r = 0; r < list.Rows().size(); ++r) {
    std::u16string line;
    for (size_t c = 0; c < list.Columns().size(); ++c) line += (c ? u"\t" : u"") + list.CellText(r, c);
    printf("%s\n", U8(line).c_str());
  }
  // Status part 1, with no rows selected.
  printf("total: %s\n", U8(list.StatusText(1, {})).c_str());
  return kExitOk;
}

int Select(CArchiveList& list, const Args& a) {
  if (!ShowFolder(list, a.folder)) return kExitUsage;
  std::vector<size_t> rows;
  // Index 0 is the archive, so names start at 1. A name matches every row with exactly that name,
  // a name given twice adds its rows twice, and a name with no row is skipped without a message.
  for (size_t i = 1; i < a.positional.size(); ++i) {
    std::u16string name = Utf8ToUtf16(a.positional[i]);
    for (size_t r = 0; r < list.Rows().size(); ++r)
      if (list.Rows()[r]->Name() == name) rows.push_back(r);
  }
  printf("status: %s\n", U8(list.StatusText(0, rows)).c_str());
  printf("indices: %s\n", Join(list.SelectedIndices(rows)).c_str());
  printf("kept: %s\n", Join(list.KeptIndices(rows)).c_str());
  return kExitOk;
}

// ---- plugin: the host's part on the install tree's Frame/Browser.dll -----------------------

std::string GuidText(const GUID& g) {
  // A braced GUID string is 38 characters plus the terminator, so 64 fits.
  WCHAR text[64];
  StringFromGUID2(g, text, 64);
  return U8(text);
}

// The ids printed for successive OnMenu calls, in order; the fourth and later calls print 0.
std::vector<int> g_menuIds = {135, 144, 145};
size_t g_menuCall = 0;

int OnMenu(HMENU, HMENU menu, int placement) {
  std::string items;
  MenuItems(menu, &items);
  int id = g_menuCall < g_menuIds.size() ? g_menuIds[g_menuCall] : 0;
  // The counter persists across calls, so each menu the plug-in reports gets the next id.
  ++g_menuCall;
  printf("menu %d %d: %s\n", id, placement, items.c_str());
  return 1;
}

HMODULE g_plugin = nullptr;

int OnButton(void*, int index, UINT command, int, const WCHAR* text, int png) {
  // Checks that the button's PNG resource id exists in the loaded plug-in; g_plugin must already
  // be set, and Plugin sets it before any callback can run.
  bool found = FindResourceW(g_plugin, MAKEINTRESOURCEW(static_cast<uintptr_t>(png)), u"PNG") != nullptr;
  printf("button %d %u %d%s %s\n", index, command, png, found ? "" : "(missing)", U8(text).c_str());
  return 1;
}

int OnAccel(void*, int count, const ACCEL* table) {
  for (int i = 0; i < count; ++i) printf("accelerator: %d %d %d\n", table[i].fVirt, table[i].key, table[i].cmd);
  return 1;
}

int Plugin(const Args& a) {
  g_plugin = LoadLibraryW((InstallFolder() + u"Frame\\Browser.dll").c_str());
  if (!g_plugin) {
    fprintf(stderr, "jxbrowse: cannot load Frame\\Browser.dll\n");
    return kExitOpen;
  }
  auto entry = reinterpret_cast<QV3_Frame::PFN_PluginQueryInterface>(GetProcAddress(g_plugin, "QueryInterface"));
  if (!entry) return kExitOpen;
  QV3_Frame::IQV3PlugInIdentity* identity = nullptr;
  // The entry returns 0 on success; on success each object is printed and then released.
  if (entry(&QV3_Frame::CLSID_QV3PlugInIdentity, reinterpret_cast<void**>(&identity)) == 0 && identity) {
    printf("order: %d\n", identity->GetOrder());
    BSTR name = nullptr;
    int length = identity->GetName(&name);
    // GetName's return value is printed beside the name.
    printf("name: %s (%d)\n", U8(std::u16string(name, SysStringLen(name))).c_str(), length);
    SysFreeString(name);
    GUID g{};
    identity->GetGuid(&g);
    printf("guid: %s\n", GuidText(g).c_str());
    identity->Release();
  }
  QV3_Frame::IQV3PlugInInfo* info = nullptr;
  if (entry(&QV3_Frame::CLSID_QV3PlugInInfo, reinterpret_cast<void**>(&info)) == 0 && info) {
    printf("hotkey: 0x%08X\n", static_cast<unsigned>(info->GetHotKey()));
    info->Release();
  }
  // A made-up class id, so the entry's result for a class it does not serve is printed alongside
  // the known ones.
  const GUID unknown = MakeGuid(0x01234567, 0x89AB, 0xCDEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF);
  for (const GUID* id : {&QV3_Frame::CLSID_QV3Plugin, &QV3_Frame::CLSID_QV3PlugInIdentity, &QV3_Frame::CLSID_QV3PlugInInfo,
                         &QV3_Frame::CLSID_QV3PluginPropertyPage, &unknown}) {
    IUnknown* object = nullptr;
    int r = entry(id, reinterpret_cast<void**>(&object));
    printf("class %s: %d\n", GuidText(*id).c_str(), r);
    // Anything returned is released even when the result is nonzero.
    if (object) object->Release();
  }
  QV3_Frame::IQV3PluginInterface* main = nullptr;
  if (entry(&QV3_Frame::CLSID_QV3Plugin, reinterpret_cast<void**>(&main)) == 0 && main) {
    // A temporary empty menu stands in for the frame's menu and is destroyed straight after
    // GetMenus.
    HMENU frameMenu = CreateMenu();
    main->GetMenus(OnMenu, frameMenu);
    DestroyMenu(frameMenu);
    main->GetToolbarButtons(OnButton, nullptr);
    QV3_Frame::IQV3PluginAccelerator* accel = nullptr;
    if (main->QueryInterface(QV3_Frame::IID_IQV3PluginAccelerator, reinterpret_cast<void**>(&accel)) == S_OK) {
      accel->GetAccelerators(OnAccel, nullptr);
      accel->Release();
    }
    main->Release();
  }
  for (size_t i = 0; i < a.positional.size(); ++i) {
    QV3_Frame::IQV3PluginInterface* object = nullptr;
    // Each path gets a fresh plug-in object; if the entry fails, that path is skipped without
    // output.
    if (entry(&QV3_Frame::CLSID_QV3Plugin, reinterpret_cast<void**>(&object)) != 0 || !object) continue;
    std::u16string path = WindowsPath(a.positional[i]);
    WCHAR* argv[] = {path.data()};
    // Called with 'B' and a one-element argument vector holding the full Windows path.
    int r = object->HandleCommandLine(u'B', nullptr, 1, argv);
    printf("commandline B %s: %d\n", a.positional[i].c_str(), r);
    object->Release();
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!Parse(argc, argv, &a)) return Usage();
  // The install folder: this program's folder's parent.
  std::u16string self = InstallFolder();
  // InstallFolder ends in a backslash, so it is dropped before cutting at the previous one:
  // "C:\x\bin\" becomes "C:\x\bin" and then "C:\x\". This must run before plugin and ui load
  // Frame\Browser.dll from it.
  if (!self.empty()) self.pop_back();
  size_t slash = self.rfind(u'\\');
  SetInstallFolder(slash == std::u16string::npos ? self : self.substr(0, slash + 1));
  // Qt reads QT_QPA_PLATFORM when the application is created, so it must be set before
  // EnsureApplication.
  if (!ui::NoDisplayReason().empty()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ui::EnsureApplication();

  if (a.command == "plugin") return Plugin(a);
  if (a.command == "ui") {
    // argv + 2 skips the program name and "ui".
    int code = RunUi(argc - 2, argv + 2);
    return code == kExitUsage ? Usage() : code;
  }
  bool known = a.command == "ls" || a.command == "select" || a.command == "comment" || a.command == "savepage" ||
               a.command == "delpage";
  // ls, comment and delpage take exactly one positional, savepage exactly two, and select one or
  // more.
  if (!known || a.positional.empty()) return Usage();
  if (a.command == "savepage" && a.positional.size() != 2) return Usage();
  if (a.command != "select" && a.command != "savepage" && a.positional.size() != 1) return Usage();

  ToolHost host;
  // The password goes to the host before the list exists, because the list may prompt while
  // opening.
  host.hasPassword = a.hasPassword;
  host.password = Utf8ToUtf16(a.password);
  CArchiveList list(&host);
  if (!Open(list, host, a.positional[0])) return kExitOpen;
  int code = kExitOk;
  if (a.command == "ls") {
    code = Ls(list, a);
  } else if (a.command == "select") {
    code = Select(list, a);
  } else if (a.command == "comment") {
    list.CommentCommand();
    // Printed only if the list actually called ShowComment.
    if (host.commentShown) printf("comment: %s\n", U8(host.comment).c_str());
    printf("page: %d\n", list.PageShown());
  } else if (a.command == "savepage") {
    // Set just before SaveMagicPage so that AskSavePath answers with it.
    host.savePath = WindowsPath(a.positional[1]);
    list.SaveMagicPage();
  } else if (a.command == "delpage") {
    printf("result: %d\n", list.DeleteMagicPage());
  }
  // Flushes before returning, so the output is complete when stdout is a pipe.
  fflush(stdout);
  return code;
}
