// JextorDriver, the main program: private declarations shared by its files and its tests.
#pragma once

#include <qvframe.h>
#include <qvkrnlui.h>
#include <qvlanguage.h>
#include <win/win.h>
#include <win/menu.h>
#include <win/window.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace jextor {

using namespace win;

// ---- Resources and ids ---------------------------------------------------------------------
constexpr UINT kMenuMain = 128;
constexpr UINT kMenuTray = 131;
constexpr UINT ID_APP_EXIT = 32773;
constexpr UINT ID_OPTIONS = 32784;
constexpr UINT ID_HELP_TOPICS = 32779;
constexpr UINT ID_UPDATE = 32771;
constexpr UINT ID_APP_ABOUT = 57664;
constexpr UINT ID_SWITCH_FIRST = 32785;
constexpr UINT ID_SWITCH_VIEW = 32796;
constexpr UINT ID_TRAY_SHOW = 32774;
constexpr UINT ID_TRAY_EXIT = 32778;
constexpr UINT ID_TRAY_UNMOUNT_FIRST = 32799;
constexpr UINT ID_TRAY_OPEN_FIRST = 32830;
constexpr UINT ID_TRAY_UNMOUNT_ALL = 32861;
constexpr UINT ID_FEEDBACK = 32867;
constexpr UINT kPaneId = 0xE900;

constexpr UINT WM_QV_NEWFRAME = WM_USER;
constexpr UINT WM_QV_CLOSEFRAME = WM_USER + 1;
constexpr UINT WM_QV_RELEASEFRAME = WM_USER + 2;
constexpr UINT WM_QV_FRONT = WM_USER + 3;
constexpr UINT WM_QV_RELOADVIEW = WM_USER + 4;
constexpr UINT WM_QV_TRAY = WM_USER + 10;
constexpr WPARAM kHandOverW = 0x00560051;  // "QV", first letter in the low word
constexpr LPARAM kHandOverL = 0x00330054;  // "T3"

inline constexpr const WCHAR* kVersionDefault = u"1.0.0";  // string 102
inline constexpr const WCHAR* kBanner = u"Jextor Driver - mounts archives and disc images as drives";  // string 101

// ---- Process-wide state ----------------------------------------------------------------------
struct AppState {
  bool makeMode = false;
  bool secondInstance = false;
  bool firstInstance = false;  // owns the mutex, the block and the tray
  NQVModule::IQVLanguage* language = nullptr;
  HWND manager = nullptr;
};
AppState& App();

// The language object's text for key in section (the English default when it has none).
std::u16string Tr(const WCHAR* key, const WCHAR* english, const WCHAR* section = u"//Strings");
void TranslateMenu(HMENU menu, const WCHAR* section);
void TranslateDialog(HWND window, const WCHAR* section);
void BindLanguageModule();
// The program's folder with a trailing backslash.
std::u16string ProgramFolder();
std::u16string ProgramPath();

// ---- Settings (shared with the mount manager) --------------------------------------------------
void GetSettingsFolder(WCHAR path[260]);
class CIniSettings {
 public:
  CIniSettings(const WCHAR* fileName, const WCHAR* section, const WCHAR* const* keys, int keyCount);
  int ReadInt(int index, int defaultValue) const;
  void WriteInt(int index, int value) const;
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_, section_;
  const WCHAR* const* keys_;
  int count_;
};
bool PickFolder(HWND owner, WCHAR path[260]);
bool IsFolderWritable(const WCHAR* folder);

// The main INI "Jextor Driver.ini", section "INI".
enum MainKey { kWndWidth, kWndHeight, kTheme, kPlugIndx, kAutoUpdate, kQuzOpenType, kZipOpenType, kRarOpenType,
               k7ZOpenType, kWimOpenType, kAppData, kLeftPos, kTopPos, kMainKeyCount };
const CIniSettings& MainIni();

// ---- Command line ------------------------------------------------------------------------------
struct CommandLine {
  std::u16string text;          // the private copy, cut in place
  std::vector<WCHAR*> args;     // args[0] is the program
  WCHAR mode = 0;               // upper case, 0 when none
};
CommandLine ParseCommandLine(const WCHAR* text);

struct PreDispatchResult {
  bool handled = false;
  bool handOff = false;
  bool bringToFront = false;
  int exitCode = 0;  // of a handled command
};
PreDispatchResult PreDispatch(const WCHAR* commandLine);
void PrintHelp();
int GetOpenType(const WCHAR* path);

struct JobOptions {
  std::vector<std::array<WCHAR, 260>> items;
  std::u16string destination;
  std::u16string defaultFolder;
  int askOverwrite = 0;
  std::u16string tooLong;  // the first item path over 259 characters (refused), empty when none
};
JobOptions ParseJobOptions(int argc, WCHAR* const* argv);
// The Quz name a conversion writes for path.
std::u16string ConvertTargetName(const std::u16string& path);
int DetectArchiveSignature(const WCHAR* path);
void StartMountProcess(const WCHAR* path);
void RunIntegrationRequest();
constexpr int kIntegrationBlockSize = 0x10000;
constexpr int kIntegrationRecordSize = 72;
constexpr int kMaxIntegrationRecords = (kIntegrationBlockSize - 4) / kIntegrationRecordSize;

class CUICallback final : public NQVKrnlUI::IQV_UICallBack {
 public:
  CUICallback(int kind, int mountAfter, std::u16string source, int archiveType)
      : kind_(kind), mountAfter_(mountAfter), source_(std::move(source)), archiveType_(archiveType) {}
  const WCHAR* GetArchiveFolder() override { return nullptr; }
  const WCHAR* GetPassword() override { return nullptr; }
  int GetArchiveFormat() override { return kind_ == 4 ? archiveType_ : 0; }
  int GetFlag3() override { return 0; }
  int IsQuietOpen() override { return 0; }
  int OnResult(const WCHAR* path, const WCHAR* secondPath, int error, int kind) override;

 private:
  int kind_, mountAfter_;
  std::u16string source_;
  int archiveType_;
};
void AskDeleteSource(const WCHAR* path);

// ---- Single instance ------------------------------------------------------------------------------
inline constexpr const WCHAR* kMutexName = u"@#$JextorDriver";
inline constexpr const WCHAR* kBlockName = u"JextorDriver_ShareMem";
constexpr DWORD kBlockSize = 0x8400;
constexpr DWORD kBlockLineOffset = 536;
constexpr size_t kMaxHandOverLine = 16627;
constexpr uint32_t kBlockMagic = 0x474D584A;  // "JXMG"
// Behind the block: u32 length, then the whole working folder (the block's own field holds 259
// characters; a Linux folder may be far deeper).
constexpr DWORD kBlockFolderOffset = kBlockSize;
constexpr size_t kMaxHandOverFolder = 32767;
constexpr DWORD kHandOverMappingSize = kBlockFolderOffset + 4 + (kMaxHandOverFolder + 1) * sizeof(WCHAR);

struct CMultiWindowMgr {
  bool secondInstance = false;
  HANDLE mapping = nullptr;
  HANDLE mutex = nullptr;
};
// Step 6 of start-up. Returns false when the process must end (exitCode set).
bool CreateMultiWindowMgr(const PreDispatchResult& pre, CMultiWindowMgr* mgr, int* exitCode);
// Writes the working folder and the command line into the mapped block; false (nothing written)
// when the folder does not fit a block without the whole-folder field.
bool WriteHandOver(uint8_t* block, const WCHAR* commandLine, bool pending = true);
// The process's working folder, whole.
std::u16string CurrentFolder();
// Writes magic, manager handle and reserved 0 into the block.
void PublishManager(HWND manager);
// The pending command line (and clears pending); false when none waits.
bool TakeHandOver(std::u16string* commandLine, std::u16string* folder);
void CloseMultiWindowMgr(CMultiWindowMgr* mgr);

// ---- Plug-ins ------------------------------------------------------------------------------------
struct PluginRecord {
  std::u16string displayName;
  HMODULE module = nullptr;
  int order = 0;
  GUID identity{};
  DWORD hotKey = 0;
  int reserved = 0;
  QV3_Frame::PFN_PluginQueryInterface entry = nullptr;
};
// Discovery, once per process (make mode: JXCreater.dll first).
const std::vector<PluginRecord>& Plugins();
// For tests: forget the records (the libraries stay loaded).
void ResetPluginsForTest();
bool IdentifyPlugin(const std::u16string& path, std::vector<PluginRecord>* records);
int FindPlugin(const GUID& identity);
// A plug-in whose load gate refused it and said why (the mount manager without its mount
// service): identified again, and added after the others when it now passes. False when none
// was added.
bool RetryRefusedPlugins();
// Why the last refused plug-in stayed out; empty when none said.
std::u16string PluginRefusal();

struct FramePlugin {
  QV3_Frame::IQV3PluginInterface* main = nullptr;
  HWND view = nullptr;
  bool viewRequested = false;
};

int MenuMerge(HMENU frameMenu, HMENU pluginMenu, int placement);
void BuildSwitchMenu(HMENU menu, int current);
// The frame's accelerator list for plug-in `current`.
std::vector<ACCEL> BuildAccelerators(const std::vector<FramePlugin>& plugins, int current);
int DispatchToPlugins(int argc, std::vector<FramePlugin>& plugins, WCHAR mode, const WCHAR* folder, WCHAR** argv,
                      int* current, bool* closeFrame);
// The command state from the plug-ins: checked (-1: leave), enabled.
void QueryCommandState(const std::vector<FramePlugin>& plugins, UINT id, int* check, bool* enabled);
bool PluginsCanClose(const std::vector<FramePlugin>& plugins);
bool HasMountedDrives();
std::vector<QV3_Frame::HPROPSHEETPAGE> CollectPluginPages();

// ---- Windows ----------------------------------------------------------------------------------------
// The manager window; creates it on first use.
class CMgrFrame;
CMgrFrame* Manager();
HWND CreateManagerWindow();
void DestroyManagerWindow();
int FrameCount();
// The first main frame's handle, nullptr when none.
HWND FirstFrame();
HWND FrameAt(int index);
// The frame's current plug-in index and plug-in list (tests).
int FrameCurrentPlugin(HWND frame);
HMENU FrameMenu(HWND frame);
std::vector<ACCEL> FrameAccelerators(HWND frame);
// The tray menu as it would be shown now.
HMENU BuildTrayMenu();
std::vector<WCHAR> ListOwnDrives();
// Session end (SIGTERM, SIGINT, logout) takes the WM_QUERYENDSESSION path.
void EndSession();
bool TrayPresent();
// Runs the loop until the manager closes; the exit code.
int RunMessageLoop();

// ---- Options --------------------------------------------------------------------------------------
// Shown without blocking; deletes itself when closed.
QDialog* ShowOptionsSheet(QWidget* parent, int startPage);
// The General page's choice of a new index folder (refused when not writable).
bool ChooseIndexFolder(QWidget* page, const WCHAR* folder);
bool IsShellExtensionRegistered();
// Registers JextorShl.dll through regsvr32 (per user without the administrator flag) and waits;
// a failure is told in a box. True when registered.
bool RegisterShellExtension(HWND owner);
void RegisterDropHandler();
void UnregisterDropHandler();
bool IsAdministrator();
inline constexpr const WCHAR* kShlExtIni = u"ShlExt.ini";

// ---- Message box with a don't-ask-again check box ------------------------------------------------
struct MessageBoxParams {
  WCHAR checkText[260] = {};
  WCHAR yesText[260] = {};
  WCHAR noText[260] = {};
  WCHAR otherText[260] = {};
  int checkOn = 0;
  int timeoutSeconds = 0;
  int disabledSeconds = 0;
  int x = 0, y = 0;
  DWORD options = 0;  // 1 don't ask again, 2 don't tell again, 4 don't show again, 0x10000 foreground, 0x40000 topmost
  UINT type = MB_YESNO;  // the buttons
};
int ShowMessageBox(HWND owner, const WCHAR* caption, const WCHAR* text, MessageBoxParams* params);
// The text Ctrl+C puts on the clipboard.
std::u16string MessageBoxClipboardText(const std::u16string& caption, const std::u16string& text,
                                       const std::vector<std::u16string>& buttons);

// ---- Crash reporting and About --------------------------------------------------------------------
void InstallCrashFilter();
std::u16string GetDisplayVersion();
void ShowAbout(QWidget* parent);
// Help Topics: the installed help page through the desktop, else where it is.
void ShowHelp(QWidget* owner);
void StartFeedback();

}  // namespace jextor
