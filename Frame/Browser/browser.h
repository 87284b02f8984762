// The archive browser plug-in's private header: the archive session and the item list's
// archive-mode model (apart from any widget), the callback objects the module and JXKrnlUI
// talk to, and the plug-in object CBrowser.
//
// The list model owns the folder tree of the archive open now. Rows are node pointers into it:
// the parent-row node ".." first, then the shown folder's children. Anything the list shows or
// asks of a person goes through ListHost, which the browser window implements (and tools and
// tests replace).
#pragma once

#include <jxcom.h>
#include <kit/langmgr.h>
#include <kit/plugkit.h>
#include <qvframe.h>
#include <qvmodule.h>
#include <qvsignature.h>
#include <win/time.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace browser {

using namespace win;
using NQVModule::PROPID;

// The language client of Browser.dll (tests and tools use it unbound: English texts).
kit::CLangMgr& Lang();
std::u16string Text(const WCHAR* key, const WCHAR* english);

// ---- Sibling libraries ----------------------------------------------------------------------
// The program's own file, whole ("" when unknown).
std::u16string ProgramFile();
// The install folder (with a trailing backslash): the program's folder unless set.
std::u16string InstallFolder();
void SetInstallFolder(const std::u16string& folder);
// A library already in the process, else loaded from the install folder; its "QueryInterface".
void* FindSiblingEntry(const WCHAR* libraryName);
// JXKrnlUI.dll loaded once for the process by the first list (kept loaded).
void LoadKrnlUIOnce();

// ---- Archive tree ---------------------------------------------------------------------------
inline constexpr ULONG kAttrDirectory = 0x10;
inline constexpr ULONG kAttrNormal = 0x80;
inline constexpr ULONG kNodeEncrypted = 1, kNodeSplitBefore = 2, kNodeSplitAfter = 4;
// The node's name is its whole stored path ("../evil"): it is no folder of the tree's.
inline constexpr ULONG kNodeStoredName = 8;

struct ArchiveNode {
  std::u16string path;  // '\' separators, no trailing one
  ULONGLONG size = 0;
  ULONGLONG packedSize = 0;
  FILETIME modified{};
  ULONG crc = 0;
  ULONG index = 0;
  ULONG attributes = 0;
  int realItem = 0;
  ULONG flags = 0;
  ArchiveNode* parent = nullptr;
  std::vector<std::unique_ptr<ArchiveNode>> folders;
  std::vector<std::unique_ptr<ArchiveNode>> files;

  bool IsFolder() const { return (attributes & kAttrDirectory) != 0; }
  // The text after the last '\'.
  std::u16string Name() const;
  // Child folder of exactly this path (case-sensitive), nullptr when none.
  ArchiveNode* FindFolder(const std::u16string& childPath) const;
  ArchiveNode* AddFolder(std::unique_ptr<ArchiveNode> node);
  ArchiveNode* AddFile(std::unique_ptr<ArchiveNode> node);

 private:
  // Folders of 100,000 children must not take quadratic time to build.
  std::unordered_map<std::u16string, ArchiveNode*> folderByPath_;
};

// Ancestor folder paths of an item path, from the top down ("a\b\c" -> "a", "a\b").
std::vector<std::u16string> AncestorPaths(std::u16string path);

// The archive file as it was listed: another program may rewrite it behind the list, and item
// numbers of the old listing would then name other items.
struct ArchiveStamp {
  bool known = false;
  DWORD volume = 0;
  ULONGLONG fileIndex = 0;
  ULONGLONG size = 0;
  FILETIME written{};
  bool operator==(const ArchiveStamp& o) const {
    return known == o.known && volume == o.volume && fileIndex == o.fileIndex && size == o.size &&
           written.dwLowDateTime == o.written.dwLowDateTime && written.dwHighDateTime == o.written.dwHighDateTime;
  }
};
// The file's stamp now (not known when it cannot be opened).
ArchiveStamp StampOf(const std::u16string& path);

// Whole strings: a path cut to a fixed field would name another archive or folder.
struct ArchiveContext {
  std::u16string archivePath;
  std::u16string currentFolder;
  std::u16string password;
  int type = 0;
  ULONGLONG totalSize = 0;
  ULONG itemCount = 0;
  ArchiveStamp stamp;
};

// ---- What the list asks of its window and of the person ------------------------------------
class ListHost {
 public:
  virtual ~ListHost() = default;
  virtual int MessageBox(const std::u16string& text, const std::u16string& caption, UINT type);
  // CPasswordDlg: false when not confirmed with OK.
  virtual bool PromptPassword(std::u16string* password);
  // CCommentDlg.
  virtual void ShowComment(const std::u16string& text);
  // The save dialog of the magic page; false when cancelled.
  virtual bool AskSavePath(std::u16string* path);
  virtual void SetPanes(int which, const std::u16string& comment) {}
  virtual void SetAddress(const std::u16string& text) {}
  virtual void SetStatus(int part, const std::u16string& text) {}
  virtual HWND Window() { return nullptr; }
  virtual bool Visible() { return false; }
};

// ---- Callback objects ---------------------------------------------------------------------
class CArchiveList;

// Handed to the module while it opens, lists and reads the comment.
class IOpenOrTestPassInterface final : public NQVModule::IQVArchiveBaseCallback,
                                       public NQVModule::IQVArchivePasswordCallback,
                                       public NQVModule::IQVArchiveExtractCallback {
 public:
  IOpenOrTestPassInterface(const std::u16string& password, CArchiveList* errorHandler, ListHost* prompts);
  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  // IQVArchiveBaseCallback
  HRESULT SetTotal(ULONGLONG) override { return S_OK; }
  HRESULT SetCompleted(const ULONGLONG*) override { return S_OK; }
  HRESULT SetError(HRESULT code) override;
  // IQVArchivePasswordCallback
  HRESULT GetPassword(IUnknown* source, BSTR* password) override;
  // IQVArchiveExtractCallback
  HRESULT PrepareItem(ULONG, LONG) override { return S_OK; }
  HRESULT WriteData(const void*, ULONG size, ULONG* processed) override;

  const std::u16string& Password() const { return password_; }
  // The password prompt was cancelled.
  bool Cancelled() const { return promptResult_ == E_ABORT; }

 private:
  std::atomic<ULONG> refs_{0};
  std::u16string password_;
  CArchiveList* errorHandler_;
  ListHost* prompts_;
  HRESULT promptResult_ = S_OK;
};

// Hands the module the page record reduced to its text when the page is deleted. The
// magic-page object lives as long as this callback: the data it hands back is its own.
class CQVArchiveQuzModifyCallback final : public NQVModule::IQVArchiveQuzModifyCallback,
                                          public NQVModule::IQVArchivePasswordCallback {
 public:
  explicit CQVArchiveQuzModifyCallback(const std::u16string& password) : password_(password) {}
  ~CQVArchiveQuzModifyCallback();
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  HRESULT GetModifyOptions(LONG currentA, LONG currentB, LONG* newA, LONG* newB) override;
  HRESULT GetModifyData(const void* current, ULONG currentSize, const void** replacement,
                        ULONG* replacementSize) override;
  HRESULT GetPassword(IUnknown* source, BSTR* password) override;

 private:
  // 0 with the object made; 1 without JXKrnlUI in the process; 0 and no object otherwise.
  int MakeSignature();
  std::atomic<ULONG> refs_{0};
  std::u16string password_;
  QVSignatureCom::ISignatue* signature_ = nullptr;
  std::vector<uint8_t> record_;
};

// ---- The list model ------------------------------------------------------------------------
class CArchiveList {
 public:
  explicit CArchiveList(ListHost* host);
  ~CArchiveList();

  // Archive session.
  // 1 opened, 0 not. An item without path and name fails the open (0, module released).
  int OpenArchive(const std::u16string& path, int type, int keepFolder);
  void ReleaseModule();
  // 1 when a comment text was produced.
  int ReadComment(NQVModule::IQVModuleReadFile* reader, int type, std::u16string* text);
  int HandleError(HRESULT code);
  // The module's text of an error in a box: 1 shown, 0 no text, -1 no error lookup.
  int ShowModuleError(HRESULT code);
  void LeaveArchive();

  // Archive mode rows.
  void ShowArchiveFolder(ArchiveNode* node);
  // The node reached from the root by folder names, nullptr when a name is missing.
  ArchiveNode* WalkFolders(const std::vector<std::u16string>& names) const;
  const std::vector<ArchiveNode*>& Rows() const { return rows_; }
  const std::vector<PROPID>& Columns() const { return columns_; }
  std::u16string ColumnHeader(size_t column) const;
  std::u16string CellText(size_t row, size_t column) const;
  // The icon a row shows: "folder" or the file's extension in lower case ("" for none).
  std::u16string IconKey(size_t row) const;
  void ClickColumn(int index);
  void ResortKeepingOrder();
  std::u16string AddressText() const;
  // Part 0 for the selection, part 1 for all rows.
  std::u16string StatusText(int part, const std::vector<size_t>& selectedRows) const;
  std::vector<uint32_t> SelectedIndices(const std::vector<size_t>& selectedRows) const;
  // Every item index that a delete of the selection keeps.
  std::vector<uint32_t> KeptIndices(const std::vector<size_t>& selectedRows) const;
  bool CanBeginRename(size_t row) const;
  // The name a rename would use, or false when it is refused.
  bool FilterRename(size_t row, std::u16string* text) const;
  // The properties of a row's item, one "label: value" line each.
  std::u16string PropertiesText(size_t row) const;
  // Another item of the row's folder already has this name.
  bool NameTaken(size_t row, const std::u16string& name) const;

  // Comment and magic-page commands.
  void CommentCommand();
  // The comment dialog for an archive of that type (own format, RAR or ZIP); the remembered
  // password is used and kept only for the open archive (archiveMode).
  void ShowCommentOf(const std::u16string& path, int type, bool archiveMode);
  void SaveMagicPage();
  void TestMagicPage();
  int DeleteMagicPage();
  int PageShown() const { return pageShown_; }
  // The open archive holds a magic page (shown or not).
  int HasPage() const { return hasPage_; }
  int SortColumn() const { return sortColumn_; }
  bool SortAscending() const { return ascending_ != 0; }

  // State.
  int Mode() const { return mode_; }
  bool Modifiable() const;
  ArchiveContext& Context() { return context_; }
  ArchiveNode* Root() const { return root_.get(); }
  ArchiveNode* Shown() const { return shown_; }
  IUnknown* Module() const { return module_; }
  std::u16string LastComment() const { return comment_; }
  // Some item of the open archive has encrypted data.
  bool HasEncryptedItems() const { return encrypted_; }
  // The archive file is still the one the rows were read from.
  bool StillListed() const { return StampOf(context_.archivePath) == context_.stamp; }

 private:
  // 0 opened; else the result to answer.
  int OpenCommentModule(const std::u16string& path, int type, bool archiveMode, IUnknown** module,
                        std::u16string* password);
  void SortRows(int column, bool ascending);
  void NewTree();

  ListHost* host_;
  int mode_ = 1;
  std::unique_ptr<ArchiveNode> root_;
  ArchiveNode* shown_ = nullptr;
  ArchiveNode parentRow_;
  std::vector<ArchiveNode*> rows_;
  std::vector<PROPID> columns_;
  int sortColumn_ = 0;
  int ascending_ = 1;
  ArchiveContext context_{};
  IUnknown* module_ = nullptr;
  int showOpenError_ = 0;
  int pageShown_ = 0;
  int hasPage_ = 0;
  std::u16string comment_;
  bool encrypted_ = false;
};

// The status-bar text of counted rows: part 0 the selection, part 1 all rows.
std::u16string StatusTextOf(int part, long long folders, long long files, ULONGLONG bytes);

// FormatThousands of the list: digits with ',' between groups; 0 gives "0" or "" (showZero).
std::u16string FormatThousands(ULONGLONG value, bool showZero);

// ---- The plug-in object ------------------------------------------------------------------
// What CBrowser needs of the browser window (the window issue supplies CQVBFrameWnd).
class IBrowserFrame {
 public:
  virtual ~IBrowserFrame() = default;
  // Creates the window hidden as a child of parent; its handle or nullptr.
  virtual HWND Create(HWND parent) = 0;
  virtual HWND Handle() = 0;
  virtual bool FolderPaneShown() = 0;
  virtual CArchiveList* List() = 0;
  // Shows a folder of the disk in folder mode.
  virtual void ShowFolder(const std::u16string&) {}
};
using BrowserFrameFactory = std::function<std::unique_ptr<IBrowserFrame>()>;
// The browser window unless a factory was set (tests).
void SetBrowserFrameFactory(BrowserFrameFactory factory);
std::unique_ptr<IBrowserFrame> NewBrowserFrame();

inline constexpr IID IID_IQV3PlugAccelerator =
    MakeGuid(0xEB2084AF, 0x74ED, 0x4A71, 0xA9, 0x84, 0x68, 0x98, 0x65, 0xF5, 0xC1, 0x54);

// The same slots as the host's accelerator interface; the object answers under both ids so
// that Ctrl+A reaches the host's table.
using IQV3PlugAccelerator = QV3_Frame::IQV3PluginAccelerator;

class CBrowser final : public QV3_Frame::IQV3PluginInterface, public IQV3PlugAccelerator {
 public:
  CBrowser();
  ~CBrowser();
  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  // IQV3PluginInterface
  HWND CreateView(HWND parentFrame) override;
  int GetMenus(QV3_Frame::MenuMergeCallback merge, void* context) override;
  int GetToolbarButtons(QV3_Frame::ToolbarButtonCallback add, void* context) override;
  int SetHostCallback(QV3_Frame::HostCallback host, void* context) override;
  int HandleCommandLine(WCHAR modeLetter, const WCHAR* workingFolder, int argc, WCHAR** argv) override;
  int GetCommandState(UINT id, BSTR* text, int* state) override;
  int CanClose() override { return 1; }
  // IQV3PlugAccelerator
  int GetAccelerators(QV3_Frame::AcceleratorCallback add, void* context) override;

  bool PendingOpen() const { return pendingOpen_ != 0; }
  int PendingType() const { return pendingType_; }
  const std::u16string& PendingPath() const { return pendingPath_; }
  IBrowserFrame* Frame() const { return frame_.get(); }

 private:
  ULONG refs_ = 0;
  std::unique_ptr<IBrowserFrame> frame_;
  int pendingOpen_ = 0;
  int pendingType_ = 0;
  std::u16string pendingPath_;
  std::u16string pendingFolder_;
  QV3_Frame::HostCallback host_ = nullptr;
  void* hostContext_ = nullptr;
};

IUnknown* CreateBrowser();
// The module whose menu and PNG resources the plug-in loads (Browser.dll, or a test's).
HMODULE ResourceModule();
void SetResourceModule(HMODULE module);
const kit::PluginTraits& BrowserTraits();

struct ToolbarButtonRow {
  int index;
  UINT command;
  const WCHAR* text;
  int png;
};
extern const ToolbarButtonRow kToolbarButtons[7];

// Menu command ids that the frame, the list's jobs and the plug-in share.
constexpr UINT kCmdInfo = 41020, kCmdFoldersTree = 41036, kCmdCompress = 41037, kCmdSfx = 41039,
               kCmdDelete = 41041, kCmdComment = 41042, kCmdSelectAll = 41048;

}  // namespace browser
