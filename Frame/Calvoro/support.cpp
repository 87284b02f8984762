// Texts, prompts, settings and the option list of a request.
#include "calvoro.h"
#include "windows/windows.h"

#include <qvlanguage.h>
#include <ui/ui.h>

#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

namespace calvoro {

// ---- Texts ------------------------------------------------------------------------------------

namespace {
// Set by BindLanguageModule; while it is null, Text returns the English texts and both translate
// calls do nothing.
NQVModule::IQVLanguage* g_language = nullptr;
HMODULE g_languageModule = nullptr;
// When not null, set through SetPrompter, it answers every prompt in place of the automatic choice
// in Prompter.
MountPrompter* g_prompter = nullptr;

}  // namespace

// The folder of the running program with a closing backslash, so a file name can be appended
// directly: C:\App\run.exe gives C:\App\.
std::u16string ProgramFolder() {
  WCHAR path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  PathRemoveFileSpecW(path);
  std::u16string out = path;
  if (!out.empty() && out.back() != u'\\') out += u'\\';
  return out;
}

// Loads Lang.dll beside the program and asks its QueryInterface export for the language interface.
// On any failure g_language stays null, so texts fall back to English. The early return keeps a
// second call from loading it again.
void BindLanguageModule() {
  if (g_language) return;
  g_languageModule = LoadLibraryW((ProgramFolder() + u"Lang.dll").c_str());
  if (!g_languageModule) return;
  auto entry = reinterpret_cast<NQVModule::PFN_LanguageQueryInterface>(GetProcAddress(g_languageModule, "QueryInterface"));
  if (!entry || entry(&NQVModule::IID_IQVLanguage, reinterpret_cast<void**>(&g_language)) != S_OK) g_language = nullptr;
}

void ReleaseLanguageModule() {
  if (g_language) g_language->Release();
  g_language = nullptr;
}

void TranslateWindow(QWidget* window, const WCHAR* section) {
  if (g_language && window) g_language->TranslateDialog(ui::HandleOf(window), section);
}

void TranslateMenuSection(HMENU menu, const WCHAR* section) {
  if (g_language && menu) g_language->TranslateMenu(menu, section);
}

// The English text is passed in as the starting string so that GetString can leave it in place for
// a key it lacks. A null result also falls back to English, and the string is freed after copying.
std::u16string Text(const WCHAR* key, const WCHAR* english) {
  if (!g_language) return english;
  BSTR text = SysAllocString(english);
  g_language->GetString(u"//Calvoro", key, &text);
  std::u16string out = text ? std::u16string(text) : std::u16string(english);
  SysFreeString(text);
  return out;
}

// Only the first %s, %C or %c takes arg; any later one is copied literally, and so is a lone % at
// the end. For example, "%s in %s" with "a" gives "a in %s".
std::u16string Format(const std::u16string& pattern, const std::u16string& arg) {
  std::u16string out;
  bool used = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (!used && pattern[i] == u'%' && i + 1 < pattern.size() &&
        (pattern[i + 1] == u's' || pattern[i + 1] == u'C' || pattern[i + 1] == u'c')) {
      out += arg;
      used = true;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The system's message for code without its closing line break. The zeroed buffer gives an empty
// text when no message is found.
std::u16string SystemText(HRESULT code) {
  WCHAR buffer[512] = {};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code), 0,
                 buffer, 512, nullptr);
  std::u16string text = buffer;
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  return text;
}

// Only a backslash splits, so a path written with "/" comes back whole, and so does one without
// any separator.
std::u16string FileNameOf(const std::u16string& path) {
  size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b) { return CompareNoCase(a, b) == 0; }

namespace {
// Read-attribute access with every sharing flag lets files that are open elsewhere still be
// identified.
bool file_identity(const std::u16string& path, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(file, info) != FALSE;
  CloseHandle(file);
  return ok;
}
}  // namespace

// Equal strings match at once. Otherwise the same volume serial and file index mean one file under
// two names, for example different case or a hard link. A file that cannot be opened never
// matches.
bool SameSource(const std::u16string& a, const std::u16string& b) {
  if (a == b) return true;
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return file_identity(a, &x) && file_identity(b, &y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// ---- Prompts ------------------------------------------------------------------------------------

int ConsolePrompter::KeepingAnswer(UINT type) {
  // The low four bits select the button set. The answer is the one that changes nothing: Cancel
  // where it is offered, No for yes/no, Abort for abort/retry/ignore, and OK otherwise.
  switch (type & 0xF) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    default: return IDOK;
  }
}

std::string ConsolePrompter::BoxLine(const std::u16string& text, const std::u16string& caption) {
  // The line is "JextorDriver: caption: text", with the caption part left out when it is empty.
  std::u16string line = u"JextorDriver: ";
  if (!caption.empty()) line += caption + u": ";
  std::u16string body = text;
  // Line breaks become single spaces: "\r\n" is one break.
  std::u16string flat;
  for (size_t i = 0; i < body.size(); ++i) {
    // The \r of a \r\n pair is skipped, so "a\r\nb" gives "a b" and not two spaces.
    if (body[i] == u'\r' && i + 1 < body.size() && body[i + 1] == u'\n') continue;
    flat += (body[i] == u'\r' || body[i] == u'\n') ? u' ' : body[i];
  }
  return Utf16ToUtf8(line + flat);
}

// Nothing is read back: the message goes to stderr, and the keeping answer for the button set is
// returned.
int ConsolePrompter::Box(const std::u16string& text, const std::u16string& caption, UINT type) {
  std::string line = BoxLine(text, caption) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return KeepingAnswer(type);
}

// Each console question is reported on stderr and answered false, so callers take it as cancelled.
bool ConsolePrompter::no_display(const WCHAR* caption) {
  std::fprintf(stderr, "JextorDriver: no display to ask: %s\n", Utf16ToUtf8(caption).c_str());
  std::fflush(stderr);
  return false;
}

bool ConsolePrompter::AskPassword(const std::u16string&, std::u16string*) {
  return no_display(Text(u"PwdCaption", u"Password").c_str());
}
bool ConsolePrompter::AskNewPassword(std::u16string*) {
  return no_display(Text(u"PwdCaption", u"Password").c_str());
}
bool ConsolePrompter::ChooseDrive(DriveChoice*) { return no_display(Text(u"SelDrv", u"Select drive").c_str()); }
bool ConsolePrompter::ChoosePartition(const NQVModule::PartitionChoiceEntry*, int, LONG*, LONG*) {
  return no_display(Text(u"SelPart", u"Select partition").c_str());
}
bool ConsolePrompter::ChooseFolder(const std::u16string&, std::u16string*) {
  return no_display(Text(u"PlsSelFolder", u"Please select a folder:").c_str());
}
bool ConsolePrompter::AskExit(int*, bool*) { return no_display(Text(u"Prmpt", u"Prompt").c_str()); }
bool ConsolePrompter::ShowPage(const std::function<int(HWND)>&) {
  return no_display(Text(u"MagicPage", u"Quorvel Magic Page").c_str());
}
bool ConsolePrompter::ChooseFile(const std::u16string& title, bool, std::u16string*) {
  return no_display(title.empty() ? u"Open" : title.c_str());
}

namespace {

// The platform name comes from the running application, else from QT_QPA_PLATFORM. Only the text
// before ':' counts, so "offscreen:x" is offscreen. With neither name, a reported no-display
// reason alone gives true.
bool console_platform() {
  QString name;
  if (QGuiApplication::instance()) name = QGuiApplication::platformName();
  else if (const char* env = std::getenv("QT_QPA_PLATFORM")) name = QString::fromUtf8(env);
  else if (!ui::NoDisplayReason().empty()) return true;
  name = name.section(QLatin1Char(':'), 0, 0);
  return name == QLatin1String("offscreen") || name == QLatin1String("minimal");
}

}  // namespace

// The order is an explicit prompter, then the console while the session ends, then the windows
// when the script hook is set, and otherwise the console on the offscreen and minimal platforms
// only.
MountPrompter& Prompter() {
  if (g_prompter) return *g_prompter;
  static ConsolePrompter console;
  // The session ends: nobody is there to answer, and the windows may be gone with the display.
  if (SessionEndCounter.load() != 0 || SessionEnded.load()) return console;
  MountPrompter& windows = WindowPrompterInstance();
  // The window layer's script hook answers the windows' boxes and dialogs like a person would,
  // so with it the window prompter is used even without a display.
  if (std::getenv("JEXTOR_UI_SCRIPT")) return windows;
  return console_platform() ? static_cast<MountPrompter&>(console) : windows;
}

// Passing null brings back the automatic choice in Prompter.
void SetPrompter(MountPrompter* prompter) { g_prompter = prompter; }

int ShowBox(const std::u16string& text, const std::u16string& caption, UINT type) {
  return Prompter().Box(text, caption, type);
}

// ---- Settings -------------------------------------------------------------------------------------

namespace {
// The position of each key is its setting index for ReadInt and WriteInt; kAppData indexes
// "AppData".
const WCHAR* const kKeys[kPlugKeyCount] = {
    u"MountNonInstantArchive", u"DeleteNonInstantArchive", u"HowToOpen", u"NewDriveSize", u"Writeback",
    u"OpenNewDisk", u"NewDiskSize", u"HowToNonUnmount", u"SavePassword", u"Hd1Width", u"Hd2Width", u"Hd3Width",
    u"HardDiskRO", u"AppData"};
}

// Fills out with the user's application data folder plus "Jextor Driver\", and creates the folder
// when it is missing. The buffer must hold 260 characters. When the lookup fails, out starts empty
// and the folder is relative.
void GetSettingsFolder(WCHAR out[260]) {
  out[0] = 0;
  if (SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, out) != S_OK) out[0] = 0;
  PathAppendW(out, u"Jextor Driver");
  PathAddBackslashW(out);
  if (!PathIsDirectoryW(out)) SHCreateDirectoryExW(nullptr, out, nullptr);
}

CIniSettings::CIniSettings() {
  GetSettingsFolder(path_);
  PathAppendW(path_, u"Plug.ini");
}

// An index outside the key table, or a key missing from the [Calvoro] section, yields
// defaultValue.
int CIniSettings::ReadInt(int defaultValue, int index) const {
  if (index < 0 || index >= kPlugKeyCount) return defaultValue;
  return static_cast<int>(GetPrivateProfileIntW(u"Calvoro", kKeys[index], defaultValue, path_));
}

// The value is stored as decimal text; an index outside the table writes nothing.
void CIniSettings::WriteInt(int index, int value) const {
  if (index < 0 || index >= kPlugKeyCount) return;
  WCHAR text[16];
  wsprintfW(text, u"%d", value);
  WritePrivateProfileStringW(u"Calvoro", kKeys[index], text, path_);
}

// The stored AppData value, or the settings folder itself when the key is absent.
std::u16string CIniSettings::AppData() const {
  WCHAR folder[260];
  GetSettingsFolder(folder);
  WCHAR text[260] = {};
  GetPrivateProfileStringW(u"Calvoro", kKeys[kAppData], folder, text, 260, path_);
  return text;
}

// ---- CMoreParameter ---------------------------------------------------------------------------------

HRESULT CMoreParameter::QueryInterface(REFIID iid, void** out) {
  // Only IUnknown is answered from the table.
  return jx::QueryInterfaceFromTable(this, iid, out, {{&IID_IUnknown, static_cast<IUnknown*>(this)}});
}

// Compares whole option texts without regard to case. ParseMountCommandLine adds each unrecognised
// "-" option here without its dash, so a name with no dash is what matches.
bool CMoreParameter::Has(const WCHAR* name) const {
  for (const auto& t : texts_)
    if (CompareNoCase(t, name) == 0) return true;
  return false;
}

}  // namespace calvoro
