// Library support: own folder, the language module, settings file, engine binding, strings.
#include "krnlui.h"

#include <kit/langmgr.h>
#include <ui/hosting.h>
#include <ui/ui.h>

#include <QComboBox>
#include <QLineEdit>
#include <QWidget>

#include <cwctype>

namespace jxkrnlui {
namespace {

// Gives OwnFolder an address inside this module, so it can find the module that holds this code.
void anchor() {}

// Bound on first use and kept for the life of the process.
kit::CLangMgr& language() {
  // A function-local static runs this lambda once, even when threads race; the manager is never
  // deleted.
  static kit::CLangMgr* l = [] {
    auto* m = new kit::CLangMgr(kit::LangBinder::JXKrnlUI);
    m->Init();
    return m;
  }();
  return *l;
}

// Guards the test factory fields and the binding in BindEngine.
std::mutex g_engineLock;
NQVEngine::PFN_GetIQV_QuzCore g_testFactory = nullptr;
bool g_testReplace = false;
std::atomic<bool> g_somebodyForTest{false};

}  // namespace

// The folder of the module holding this code, with a trailing backslash. The result is empty on
// failure or when the path fills the 260-character buffer.
std::u16string OwnFolder() {
  HMODULE self = nullptr;
  WCHAR path[260] = {};
  // UNCHANGED_REFCOUNT looks the module up without adding a reference to it.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&anchor), &self))
    return u"";
  DWORD n = GetModuleFileNameW(self, path, 260);
  if (n == 0 || n >= 260) return u"";
  std::u16string p(path, n);
  size_t slash = p.rfind(u'\\');
  return slash == std::u16string::npos ? u"" : p.substr(0, slash + 1);
}

// Returns english when no language is loaded or the key is empty. The BSTR starts as english and
// replaces the result only when the lookup succeeds with a non-null string; it is freed in every
// case.
std::u16string TrIn(const WCHAR* section, const WCHAR* key, const WCHAR* english) {
  NQVModule::IQVLanguage* lang = language().Language();
  if (!lang || !key || !*key) return english;
  BSTR text = SysAllocString(english);
  std::u16string out = english;
  if (lang->GetString(section, key, &text) == S_OK && text) out = text;
  SysFreeString(text);
  return out;
}

std::u16string Tr(const WCHAR* key, const WCHAR* english) { return TrIn(u"//QuzCoreUI", key, english); }

void TranslateWidget(QWidget* w, const WCHAR* section) {
  language().TranslateDialog(ui::HandleOf(w), section);
}

std::u16string SettingsFile() {
  WCHAR buf[260] = {};
  // An unexpanded variable leaves a '%' in the text; then the shell is asked for the application
  // data folder.
  ExpandEnvironmentStringsW(u"%APPDATA%\\Quorvel", buf, 260);
  std::u16string dir = buf;
  if (dir.empty() || dir.find(u'%') != std::u16string::npos) {
    WCHAR appdata[260] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appdata);
    dir = std::u16string(appdata) + u"\\Quorvel";
  }
  return dir + u"\\QVQuzCore.ini";
}

// Trailing CR and LF are removed; an unknown code gives "error N".
std::u16string SystemMessage(DWORD error) {
  WCHAR buf[520] = {};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buf, 520,
                           nullptr);
  std::u16string message(buf, n);
  while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r')) message.pop_back();
  return message.empty() ? FormatW(u"error %u", error) : message;
}

bool WriteSetting(const WCHAR* section, const WCHAR* key, const WCHAR* value) {
  std::u16string file = SettingsFile();
  std::u16string folder = file.substr(0, file.rfind(u'\\'));
  // The folder, with any missing parents, is created before writing; a folder that already exists
  // counts as success.
  if (!PathIsDirectoryW(folder.c_str())) {
    int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return false;
  }
  return WritePrivateProfileStringW(section, key, value, file.c_str()) != FALSE;
}

void ReportSettingsNotSaved(QWidget* owner, DWORD error) {
  std::u16string reason = SystemMessage(error);
  std::u16string text = FormatW(Tr(u"SaveCfgErr", u"The settings cannot be saved in %s: %s").c_str(),
                                ui::ReadableText(SettingsFile()).c_str(), reason.c_str());
  MessageBoxW(owner ? ui::HandleOf(owner) : nullptr, text.c_str(), u"Quorvel", MB_OK | MB_ICONERROR);
}

int ProcessorCount() {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  // Never returns less than 1.
  return si.dwNumberOfProcessors > 0 ? static_cast<int>(si.dwNumberOfProcessors) : 1;
}

// A test factory set with replace wins. Otherwise a module already loaded is used, or one is
// loaded from OwnFolder; the result is null when neither works or the export is missing.
NQVEngine::PFN_GetIQV_QuzCore BindEngine() {
  std::lock_guard g(g_engineLock);
  if (g_testReplace) return g_testFactory;
  // Never unloaded: jobs of other threads may use it at any time.
  HMODULE m = GetModuleHandleW(u"JXKrnl.dll");
  if (!m) m = LoadLibraryW((OwnFolder() + u"JXKrnl.dll").c_str());
  if (!m) return nullptr;
  return reinterpret_cast<NQVEngine::PFN_GetIQV_QuzCore>(GetProcAddress(m, "GetIQV_QuzCore"));
}

void SetEngineFactoryForTest(NQVEngine::PFN_GetIQV_QuzCore factory, bool replace) {
  std::lock_guard g(g_engineLock);
  g_testFactory = factory;
  g_testReplace = replace;
}

void SetPathText(QComboBox* combo, const QString& text) {
  // The length limit is raised first, because the edit field would cut a longer text to its
  // maximum length.
  if (QLineEdit* edit = combo->lineEdit(); edit && text.size() > edit->maxLength()) edit->setMaxLength(text.size());
  combo->setEditText(text);
}

// Returns true, after a warning, when the path is longer than 259 characters.
bool RefuseLongPath(QWidget* owner, const std::u16string& path) {
  if (path.size() <= 259) return false;
  std::u16string text =
      Tr(u"PathTooLong", u"The path is too long (more than 259 characters):") + u"\n" + ui::NativePathText(path);
  MessageBoxW(owner ? ui::HandleOf(owner) : nullptr, text.c_str(), u"", MB_OK | MB_ICONWARNING);
  return true;
}

// The test flag makes this always false, so the test runs as if somebody can answer.
bool TellNobody(const std::u16string& text) { return !g_somebodyForTest && ui::TellNobody(text); }

void SetSomebodyAnswersForTest(bool somebody) { g_somebodyForTest = somebody; }

// field must hold at least 260 characters, 259 plus the terminator.
bool CopyPath(WCHAR* field, const std::u16string& path) {
  // Cut, a path would name another file: one that does not fit leaves the field empty.
  if (path.size() > 259) {
    field[0] = 0;
    return false;
  }
  std::char_traits<char16_t>::copy(field, path.data(), path.size());
  field[path.size()] = 0;
  return true;
}

void SetPathText(QLineEdit* edit, const QString& text) {
  if (text.size() > edit->maxLength()) edit->setMaxLength(text.size());
  edit->setText(text);
}

std::u16string ToLower(std::u16string s) {
  for (auto& c : s) c = static_cast<WCHAR>(std::towlower(c));
  return s;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) { return CompareNoCase(a, b) == 0; }

// Any readable attributes count, so a folder exists too.
bool FileExists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsFolder(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}


}  // namespace jxkrnlui
