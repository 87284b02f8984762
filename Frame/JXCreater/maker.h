// JXCreater's private header: the plug-in object, the frame window with its project tree and
// list, the making jobs and the disc dialog.
#pragma once

#include "project.h"

#include <kit/plugkit.h>
#include <qvkrnlui.h>

#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace maker {

using namespace QV3_Frame;

// The private messages of the tree, the list and the frame (text pointers in the parameters).
enum : UINT {
  kListShowFolder = 1124,
  kListRemoveFolder = 1125,
  kListAddInto = 1126,
  kListRenameFolder = 1127,
  kListMoveFolder = 1128,
  kTreeInsertFolder = 1224,
  kTreeDeleteChild = 1225,
  kTreeSelectChild = 1226,
  kTreeGetFolderPath = 1227,
  kTreeShowInList = 1228,
  kTreeSelectParent = 1229,
  kFrameSetFolderText = 1325,
  // Adds the paths of a NUL-separated, double-NUL-ended list into the shown folder, the tree
  // told: what Add folder, Add file and a drop on the list end in.
  kFrameAddPaths = 1424,
  // The number of making jobs still running.
  kFrameRunningJobs = 1425,
};

enum : UINT {
  kCmdAddFolder = 42041,
  kCmdAddFile = 42042,
  kCmdDeleteSelected = 42044,
  kCmdSaveAs = 42032,
  kCmdDiscImage = 42049,
  kCmdUp = 40051,
  kCmdRenameNode = 40050,
  kCmdDeleteNode = 42046,
};

kit::CLangMgr& Lang();
std::u16string Text(const WCHAR* key, const WCHAR* english);
HMODULE ResourceModule();
void SetResourceModule(HMODULE module);
const kit::PluginTraits& MakerTraits();
IUnknown* CreateMaker();

// The folder JXKrnlUI.dll is bound from: JXCreater's own (the install folder).
std::u16string KrnlUIFolder();
void SetKrnlUIFolder(const std::u16string& folder);
// The operations object of JXKrnlUI, nullptr when the library or its export is missing.
NQVKrnlUI::IQV_QuzUI* BindKrnlUI();

// The making jobs of this process: thread handles not yet seen finished.
class JobList {
 public:
  static JobList& Instance();
  void Add(HANDLE thread);
  // Closes and drops the handles of ended threads; the number still running.
  size_t Purge();
  // Waits (serving the GUI) until every job has ended.
  void WaitAll();
};

// Starts a making job for a copy of the project; the default archive path goes with it.
void StartMakingJob(const ProjectModel& project);

// The record a disc copy hands the operation.
struct DiscJob {
  WCHAR driveRoot[MAX_PATH];
  WCHAR destination[MAX_PATH];
  uint32_t speedFactor;
};
void StartDiscJob(const DiscJob& job);

// The frame window (CQVBFrameWnd): created under parent (nullptr: a window of its own).
class IMakerFrame {
 public:
  virtual ~IMakerFrame() = default;
  virtual HWND Handle() const = 0;
  virtual QWidget* Widget() const = 0;
};
std::unique_ptr<IMakerFrame> NewMakerFrame(HWND parent);

// The CD/DVD dialog (resource 144) and its command; the dialog's pieces for tests.
struct DiscDrive {
  WCHAR letter;
  std::u16string label;
};
// The drives with a disc: CD drives whose free space can be asked.
std::vector<DiscDrive> EnumerateDiscDrives();
// 0 CD-ROM, 1 DVD-ROM, 2 unknown.
int ProbeMediaType(WCHAR letter);
// The proposed destination for a label and the destination so far.
std::u16string ProposedDestination(const std::u16string& label, const std::u16string& destination);
// The dialog's answer after Start; false when cancelled.
struct DiscChoice {
  std::u16string driveRoot;
  std::u16string destination;
  uint32_t speedFactor = 0;
};
bool RunDiscDialog(QWidget* owner, DiscChoice* choice);
void RunDiscCommand(QWidget* owner);
// Stand-ins for the drive list and the probe (tests); null restores the real ones.
using DriveLister = std::vector<DiscDrive> (*)();
using MediaProber = int (*)(WCHAR letter);
void SetDiscProviders(DriveLister lister, MediaProber prober);

}  // namespace maker
