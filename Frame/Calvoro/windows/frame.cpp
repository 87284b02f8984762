// The mount manager's view: the mapped-drives list with its three buttons, the history list, the
// menus and commands behind them.
#include "callback.h"
#include "windows.h"

#include <bridge/bridge.h>

#include <QAbstractListModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QFileIconProvider>
#include <QFrame>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QShowEvent>
#include <QStandardPaths>

namespace calvoro {

namespace {

// The maker's support forum; no page is published yet, so the command does nothing.
constexpr const char16_t* kForumAddress = u"";

// Builds the mount manager's frame: a tree list of mapped drives and their sources with three
// buttons below it, and a flat history list that replaces them when shown. Menus come from
// resources 119 and 120 and are trimmed to fit each context. Clicks, menu picks and double clicks
// go to CExportedFrameWnd::Command, which switches views or changes a QVT password and passes
// every other id to CMappedList::Command. Both lists reach the mount manager only through the
// table returned by Calls(). g_liveLists counts live CMappedList objects, so that only the last
// one writes column widths to the settings.
std::atomic<int> g_liveLists{0};

// Uppercases only 'a' to 'z', by subtracting 32 (for example 0x63 'c' becomes 0x43 'C'); every
// other character, including non-Latin letters, is returned unchanged.
WCHAR upper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 32) : c; }
std::u16string root_text(WCHAR letter) { return std::u16string{letter, u':', u'\\'}; }

// Loads menu resource id from this module and detaches its first popup, so destroying the menu bar
// leaves the popup alive. The caller owns the returned menu and must DestroyMenu it. Returns null
// when the resource or its first popup is missing.
HMENU first_popup(int id) {
  HMENU bar = LoadMenuW(PluginModule(), MAKEINTRESOURCEW(static_cast<uintptr_t>(id)));
  if (!bar) return nullptr;
  HMENU sub = GetSubMenu(bar, 0);
  if (sub) RemoveMenu(bar, 0, MF_BYPOSITION);
  DestroyMenu(bar);
  return sub;
}

// Deletes count items, all at the same position: each deletion shifts the later items up, so
// position 6 with count 6 removes the items originally at 6 through 11.
void delete_at(HMENU menu, int position, int count) {
  for (int i = 0; i < count; ++i) DeleteMenu(menu, static_cast<UINT>(position), MF_BYPOSITION);
}

}  // namespace

// Finds the module that contains this code from the address of this function. The
// unchanged-refcount flag means the handle is not an extra reference and must not be freed.
HINSTANCE PluginModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&PluginModule), &self);
  return self;
}

// One table of mount operations, built on first use under the thread-safe static initialisation
// and never freed. Each entry looks up MountManager::Instance() only when it is called, not when
// the table is built.
MountCalls& Calls() {
  static MountCalls* calls = [] {
    auto* c = new MountCalls;
    c->newDrive = [](std::vector<std::u16string> files, WCHAR letter, std::u16string folder, bool folderMount) {
      CallbackParams p;
      p.folderMount = folderMount ? 1 : 0;
      MountManager::Instance().worker().QueueNewDrive(folder, NewCoreCallback(p), std::move(files), letter, true);
    };
    c->addToDrive = [](NQVCore::IQVCoreInterface* key, std::vector<std::u16string> files, std::u16string folder) {
      MountManager::Instance().worker().QueueAddToDrive(key, std::move(files), folder);
    };
    c->unmountDrive = [](NQVCore::IQVCoreInterface* key) { MountManager::Instance().UnmountDrive(key); };
    c->removeSource = [](IUnknown* source, NQVCore::IQVCoreInterface* key) { MountManager::Instance().RemoveSource(source, key); };
    c->unmountAll = [] { MountManager::Instance().UnmountAll(false); };
    c->findDrive = [](WCHAR letter) { return MountManager::Instance().FindDrive(letter); };
    // Shell open of a drive root or file path; the result of ShellExecuteW is not checked.
    c->open = [](const std::u16string& path) { ShellExecuteW(nullptr, u"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL); };
    return c;
  }();
  return *calls;
}

int LiveListCount() { return g_liveLists.load(); }

// Classifies a drive row for its context menu: 1 gets no insert item, 2 gets Insert image, 3 gets
// Insert archive (see MappedContextMenu). A folder mount is always 1.
int DriveKind(const ViewRow& drive) {
  if (drive.folderMount) return 1;
  const std::u16string root = root_text(drive.letter);
  // A CD drive takes an image only while it holds none; archives go only into an archive drive
  // (a disk or a blank disk holds its own file system).
  if (GetDriveTypeW(root.c_str()) == DRIVE_CDROM)
    return !drive.unmounted && MountManager::Instance().SourceCount(drive.key) == 0 ? 2 : 1;
  // An unmounted drive that is not a CD drive counts as an archive drive without its volume being
  // queried.
  if (drive.unmounted) return 3;
  WCHAR fileSystem[32] = {};
  // Otherwise the volume's file-system name decides: only that one name gives 3, and a volume
  // whose information cannot be read falls through to 1.
  if (GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem, 32) &&
      CompareNoCase(fileSystem, u"QUZFS") == 0)
    return 3;
  return 1;
}

HMENU FrameMenu() {
  HMENU menu = first_popup(120);
  if (!menu) return nullptr;
  TranslateMenuSection(menu, u"//MountMenu1");
  // The command line and the two folder-to-folder items are not offered in the frame.
  DeleteMenu(menu, 6, MF_BYPOSITION);
  // Position 6 is deleted before 4 so that the first deletion does not shift it; then position 4,
  // deleted twice, removes the items originally at 4 and 5.
  DeleteMenu(menu, 4, MF_BYPOSITION);
  DeleteMenu(menu, 4, MF_BYPOSITION);
  MenuMountToMap(menu);
  return menu;
}

// Context menu of the mapped list. With no row, it is resource 120's first popup cut down: six
// items from position 6, then two from 4. With a row, it is built from scratch: a drive gets Open,
// an insert item chosen by driveKind, and Unmount, while a source gets Open and Remove. The ids
// are the ones CMappedList::Command handles.
HMENU MappedContextMenu(const ViewRow* row, int driveKind) {
  if (!row) {
    HMENU menu = first_popup(120);
    if (!menu) return nullptr;
    delete_at(menu, 6, 6);
    TranslateMenuSection(menu, u"//POPUP_plug1");
    delete_at(menu, 4, 2);
    MenuMountToMap(menu);
    return menu;
  }
  HMENU menu = CreatePopupMenu();
  // A letter of '\' marks a drive without a letter; it is shown as a single backslash instead of a
  // root path.
  std::u16string root = row->letter == u'\\' ? std::u16string(u"\\") : root_text(row->letter);
  if (row->isDrive) {
    AppendMenuW(menu, MF_STRING, 40047, (Text(u"Open", u"Open") + u" " + root).c_str());
    if (driveKind == 2) AppendMenuW(menu, MF_STRING, 40075, Text(u"InstImg", u"Insert image").c_str());
    if (driveKind == 3) AppendMenuW(menu, MF_STRING, 40075, Text(u"InstArch", u"Insert archive").c_str());
    AppendMenuW(menu, MF_STRING, 40030, Format(Text(u"Unmnt", u"Unmount %s"), root).c_str());
  } else {
    AppendMenuW(menu, MF_STRING, 40047, Text(u"Open", u"Open").c_str());
    // The formatted item text is cut to 259 characters.
    AppendMenuW(menu, MF_STRING, 40073, Format(Text(u"Rmvfrm", u"Remove from %s"), root).substr(0, 259).c_str());
  }
  MenuMountToMap(menu);
  return menu;
}

// History list menu from resource 119. Without a selection, position 0 is deleted, then position 1
// twice; because each deletion shifts the rest up, these are the items originally at 0, 2 and 3.
HMENU HistoryContextMenu(bool selection) {
  HMENU menu = first_popup(119);
  if (!menu) return nullptr;
  TranslateMenuSection(menu, u"//HistoryMenu");
  if (!selection) {
    DeleteMenu(menu, 0, MF_BYPOSITION);
    DeleteMenu(menu, 1, MF_BYPOSITION);
    DeleteMenu(menu, 1, MF_BYPOSITION);
  }
  MenuMountToMap(menu);
  return menu;
}

// ---- CMappedList ------------------------------------------------------------------------------------------

namespace {
// One mapped-list column: the text key with its English fallback, the alignment, the settings
// entry for its width, and the default width that is passed to ReadInt alongside that entry.
struct Column {
  const WCHAR* key;
  const WCHAR* english;
  Qt::Alignment align;
  int setting;
  int width;
};
const Column kColumns[] = {{u"QVDrive", u"Mapped drives and files", Qt::AlignLeft, kHd1Width, 180},
                           {u"SrcPath", u"Source File Path", Qt::AlignLeft, kHd2Width, 320},
                           {u"Size", u"Size(in bytes)", Qt::AlignRight, kHd3Width, 100}};
}  // namespace

// Counts itself, builds the three columns with their translated titles and stored widths, and
// registers with the mount manager when one exists.
CMappedList::CMappedList(QWidget* parent) : CWTLTreeListView(parent) {
  ++g_liveLists;
  setObjectName(QStringLiteral("MappedList"));
  CIniSettings ini;
  std::vector<std::u16string> texts;
  std::vector<Qt::Alignment> aligns;
  std::vector<int> widths;
  for (const Column& c : kColumns) {
    texts.push_back(Text(c.key, c.english));
    aligns.push_back(c.align);
    widths.push_back(ini.ReadInt(c.width, c.setting));
  }
  SetColumns(texts, aligns, widths);
  // The widths read from the settings become the chosen widths, which apply_widths never goes
  // below.
  for (int c = 0; c < 3; ++c) chosen_[c] = columnWidth(c);
  setAcceptDrops(true);
  // Drops land on the viewport of a scroll area, so the viewport must accept them as well as the
  // widget.
  viewport()->setAcceptDrops(true);
  setDropIndicatorShown(false);
  if (MountManager* m = MountManager::Existing()) m->RegisterView(this);
}

// Widths are saved before the count drops, so this list still counts itself while SaveWidths
// decides whether it is the last.
CMappedList::~CMappedList() {
  SaveWidths();
  --g_liveLists;
}

// Runs at most once, whether from the destructor or earlier. It unregisters from the manager, then
// writes the chosen widths only when this is the only live list and its window is not minimised.
void CMappedList::SaveWidths() {
  if (saved_) return;
  saved_ = true;
  if (MountManager* m = MountManager::Existing()) m->UnregisterView(this);
  QWidget* top = window();
  // A count above 1 includes this list, so it means another list is still alive; in that case, or
  // with a minimised window, nothing is written.
  if (g_liveLists.load() > 1 || (top && top->isMinimized())) return;
  CIniSettings ini;
  // Picks up any width set since the last fit, so that width is the one stored.
  take_set_widths();
  for (int i = 0; i < 3; ++i) {
    // A column widened only for the text it showed is stored at the width chosen for it.
    int w = chosen_[i];
    // Written whenever it differs from what is stored, so dragging back to the default sticks.
    if (w != ini.ReadInt(kColumns[i].width, kColumns[i].setting)) ini.WriteInt(kColumns[i].setting, w);
  }
}

// May be called from any thread: the rows are moved into a lambda queued on the list's thread, and
// the QPointer skips the fill if the list has been destroyed by then.
void CMappedList::Post(std::vector<ViewRow> rows) {
  QPointer<CMappedList> self(this);
  QMetaObject::invokeMethod(this, [self, rows = std::move(rows)] {
    if (self) self->Fill(rows);
  }, Qt::QueuedConnection);
}

// Rebuilds the tree from a flat row list in order. Each drive row starts a root, and the non-drive
// rows after it become its children; a non-drive row before any drive has no parent and is
// discarded. The selection is restored by row number, so it stays at the same position only if
// that row still exists.
void CMappedList::Fill(const std::vector<ViewRow>& rows) {
  int selected = SelectedRow();
  setUpdatesEnabled(false);
  // rows_ maps tree nodes to their rows and is cleared with the tree, since every node is
  // recreated.
  Clear();
  rows_.clear();
  TreeListNode* drive = nullptr;
  // The icon provider is created once and kept for the life of the process.
  static QFileIconProvider* provider = new QFileIconProvider;
  for (const ViewRow& r : rows) {
    auto* data = new TreeListItemData;
    data->text = ui::ReadableText(r.text);
    data->owner[0] = reinterpret_cast<intptr_t>(r.key);
    data->owner[1] = reinterpret_cast<intptr_t>(r.source);
    data->owner[2] = r.letter;
    if (r.isDrive) {
      WCHAR label[MAX_PATH] = {};
      if (r.letter != u'\\') GetVolumeInformationW(root_text(r.letter).c_str(), label, MAX_PATH, nullptr, nullptr, nullptr, nullptr, 0);
      // A drive of ours keeps its letter; where its files are is shown beside the label. A drive
      // whose folder shows no files says why in place of its label.
      std::u16string folder = r.letter != u'\\' ? ui::NativePathText(root_text(r.letter)) : std::u16string();
      // Only a path beginning with '/' counts as a location to show; for example /mnt/x becomes
      // (/mnt/x), and anything else shows nothing.
      std::u16string where = folder.empty() || folder[0] != u'/' ? std::u16string() : u"(" + folder + u")";
      const std::string unread = r.letter != u'\\' ? detail::unread_volume_text(r.letter) : std::string();
      std::u16string shown = ui::ReadableText(label);
      // A message about an unreadable volume replaces the label entirely. Otherwise the location
      // is appended: label Data gives Data (/mnt/x), and an empty label gives just (/mnt/x).
      if (!unread.empty()) shown = Utf8ToUtf16(unread);
      else if (!where.empty()) shown = shown.empty() ? where : shown + u" " + where;
      data->subTexts = {shown, u""};
      ui::HookLog("mapped: " + Utf16ToUtf8(data->text) + " | " + Utf16ToUtf8(shown));
      data->icon = provider->icon(QFileIconProvider::Drive);
      drive = AddRoot(data);
      rows_.emplace(drive, r);
    } else if (drive) {
      // The source's drive and folder, and its size in groups of three digits.
      data->subTexts = {ui::ReadableText(r.folder), r.size ? GroupThousands(r.size) : std::u16string()};
      data->icon = SmallIconOf(r.path);
      rows_.emplace(AddChild(drive, data, true), r);
    } else {
      delete data;
    }
  }
  // The old row number is reapplied only if it is still within the new row count.
  if (selected >= 0 && selected < RowCount()) setCurrentIndex(model()->index(selected, 0));
  fit_columns();
  setUpdatesEnabled(true);
}

// Keeps any width set since the last fit as the chosen width, then fits the columns to their
// content.
void CMappedList::fit_columns() {
  take_set_widths();
  apply_widths();
}

// fitted_ holds the widths apply_widths last left; comparing against it is how a change made by
// anything else is detected.
void CMappedList::take_set_widths() {
  // A width other than the one last fitted was set since: by a person, or the stretch of the last
  // column. It is the column's chosen width from now on.
  for (int c = 0; c < 3; ++c)
    if (columnWidth(c) != fitted_[c]) chosen_[c] = columnWidth(c);
}

void CMappedList::apply_widths() {
  // A column narrower than its widest text shows it cut, and no scrolling brings the rest into
  // view: each column is as wide as its text, never narrower than its chosen width. Once that
  // text is gone it shrinks back, so one long name widens it only while it is listed.
  std::string widths;
  for (int c = 0; c < 3; ++c) {
    // The needed width is the larger of the column's widest text and the header's size hint, so
    // the title is not cut either.
    const int need = std::max(WholeTextWidth(c), header()->sectionSizeHint(c));
    // For example, chosen 180 with text needing 250 gives 250; once that text is gone and the need
    // is 120, it gives 180 again.
    const int width = std::max(chosen_[c], need);
    if (columnWidth(c) != width) setColumnWidth(c, width);
    // The width is read back after setting it, so fitted_ holds what the column actually has, and
    // take_set_widths compares against that.
    fitted_[c] = columnWidth(c);
    // Logs each column as actual width/needed width.
    widths += (c ? " " : "") + std::to_string(columnWidth(c)) + "/" + std::to_string(need);
  }
  ui::HookLog("mapped widths: " + widths);
}

// Clamps only once, on the first show where the viewport has a width; shows at zero width are
// skipped so that the clamp uses the real room.
void CMappedList::showEvent(QShowEvent* e) {
  CWTLTreeListView::showEvent(e);
  if (clamped_ || viewport()->width() <= 0) return;
  clamped_ = true;
  // A stored width wider than its default is narrowed so that the columns together fit the list
  // (never below that default): a width saved once for a wide window or a long name would
  // otherwise push the other columns out of view at every start.
  take_set_widths();
  const int room = viewport()->width();
  for (int c = 0; c < 3; ++c) {
    int others = 0;
    for (int j = 0; j < 3; ++j)
      if (j != c) others += chosen_[j];
    // chosen_ is updated inside the loop, so later columns see the narrowed earlier ones. For
    // example, with room 500 and chosen widths 300/320/100, column 0 has others 420; 720 > 500, so
    // it becomes max(180, 80) = 180.
    if (chosen_[c] > kColumns[c].width && chosen_[c] + others > room)
      chosen_[c] = std::max(kColumns[c].width, room - others);
  }
  apply_widths();
}

// The row for a visual row number, or null when that row's node is not in rows_.
const ViewRow* CMappedList::RowData(int row) const {
  auto it = rows_.find(NodeOfRow(row));
  return it == rows_.end() ? nullptr : &it->second;
}

// Runs a list command against the current selection and returns false for an id it does not know.
// Any other id with a non-empty type filter mounts files of that type.
bool CMappedList::Command(UINT id) {
  const ViewRow* sel = RowData(SelectedRow());
  std::vector<std::u16string> files;
  switch (id) {
    case 40007:
    case 40009:
      // 40009 passes kAskLetter for the letter, while 40007 passes 0.
      if (OpenFilesDialog(this, AllTypesFilter(), &files)) Calls().newDrive(files, id == 40009 ? kAskLetter : 0, u"", false);
      return true;
    case 40030:
    case 40073:
      // Unmount and Remove behave alike: the selected row decides, so a drive is unmounted and a
      // source is removed from its drive.
      if (sel && sel->isDrive) Calls().unmountDrive(sel->key);
      else if (sel) Calls().removeSource(sel->source, sel->key);
      return true;
    case 40075:
      if (sel && OpenFilesDialog(this, AllTypesFilter(), &files)) Calls().addToDrive(sel->key, files, u"");
      return true;
    case 40047: open_row(); return true;
    case 40048: Calls().unmountAll(); return true;
    case 40034: MountBlankDisk(this); return true;
    case 40052: {
      // The program's folder in a terminal; without a terminal program nothing happens.
      QString terminal = QStandardPaths::findExecutable(QStringLiteral("x-terminal-emulator"));
      if (!terminal.isEmpty())
        QProcess::startDetached(terminal, {}, ui::ToQString(ui::NativePathText(InstallFolder())));
      return true;
    }
    case 40053: mount_folder_to_drive(); return true;
    case 40077: mount_archives_to_folder(); return true;
    case 40078: MountFolderToFolder(this); return true;
    case 40076:
      if (*kForumAddress) Calls().open(kForumAddress);
      return true;
    default: break;
  }
  // An id not listed above, but with a type filter, is a mount-by-type command.
  if (!TypeFilter(id).empty()) {
    MountOfType(id);
    return true;
  }
  return false;
}

// Opens the selection: a drive at its root, a source at its path inside the drive, or the drive
// root when that path does not exist.
void CMappedList::open_row() {
  const ViewRow* sel = RowData(SelectedRow());
  if (!sel) return;
  std::u16string root = root_text(sel->letter);
  if (sel->isDrive) {
    Calls().open(root);
    return;
  }
  std::u16string inside = sel->inDrive;
  while (!inside.empty() && inside.front() == u'\\') inside.erase(0, 1);
  std::u16string path = sel->letter == u'\\' ? u"\\" + inside : root + inside;
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) path = root;
  Calls().open(path);
}

// Mounts a picked folder as a new drive. A result of three characters or fewer, such as E:\, is
// refused with an error box; otherwise its last character is dropped before mounting.
void CMappedList::mount_folder_to_drive() {
  std::u16string folder;
  if (!PickFolder(this, u"", &folder)) return;
  if (folder.size() <= 3) {
    OwnedBox(this, Text(u"CannotMTDrv", u"Cannot map mount disk!"), u"Jextor Driver", MB_OK | MB_ICONERROR);
    return;
  }
  folder.pop_back();
  Calls().newDrive({folder}, 0, u"", false);
}

// Mounts archives into a folder on the drive of the first chosen file. If a drive with that letter
// is already mapped, the files are added to it; otherwise a new folder-mount drive is created at
// that letter.
void CMappedList::mount_archives_to_folder() {
  std::vector<std::u16string> files;
  if (!OpenFilesDialog(this, ArchivesToFolderFilter(), &files)) return;
  std::u16string first = files.front();
  if (first.size() < 3 || RefusedAsTooLong(this, first)) return;
  WCHAR letter = upper(first[0]);
  // A path starting with two backslashes keeps one, so \\srv\x gives \srv\x; a drive path drops
  // its first three characters, so C:\dir\a.zip gives dir\a.zip.
  std::u16string inner = first.compare(0, 2, u"\\\\") == 0 ? first.substr(1) : first.substr(3);
  // The archives would show over their own path: Linux cannot mount over a file, so the
  // folder mount's own error reports it.
  if (NQVCore::IQVCoreInterface* key = Calls().findDrive(letter)) Calls().addToDrive(key, files, inner);
  else Calls().newDrive(files, letter, inner, true);
}

void CMappedList::DropFiles(std::vector<std::u16string> files, const QPoint& at) {
  for (auto& f : files) {
    if (f.size() > 4 && EqualNoCase(f.substr(f.size() - 4), u".lnk")) {
      std::u16string target;
      if (ShortcutTarget(f, &target)) f = target;
    }
  }
  QModelIndex index = indexAt(at);
  const ViewRow* row = index.isValid() ? RowData(index.row()) : nullptr;
  if (!row) Calls().newDrive(files, 0, u"", false);
  else Calls().addToDrive(row->key, files, u"");
}

// Shows a menu and always destroys it afterwards. A host hook may show it instead; when there is
// none, or it returns false, a QMenu is built. The chosen id goes to the parent frame's Command
// when the parent is a CExportedFrameWnd, so frame-level ids work, and otherwise to this list.
void CMappedList::track(HMENU menu, const QPoint& global) {
  if (!menu) return;
  if (!(trackByHost && trackByHost(menu, global))) {
    QPointer<QMenu> m = ui::BuildMenu(menu, this, [this](UINT id) {
      QWidget* p = parentWidget();
      if (auto* frame = dynamic_cast<CExportedFrameWnd*>(p)) frame->Command(id);
      else Command(id);
    });
    m->exec(global);
    // Deleted through the QPointer, which is null if the menu was already destroyed during exec.
    delete m.data();
  }
  DestroyMenu(menu);
}

void CMappedList::ShowContextMenu(const QPoint& global) {
  const ViewRow* sel = RowData(SelectedRow());
  // The drive kind is computed only for a drive row; a source row or no selection passes 0.
  track(MappedContextMenu(sel, sel && sel->isDrive ? DriveKind(*sel) : 0), global);
}

void CMappedList::contextMenuEvent(QContextMenuEvent* e) { ShowContextMenu(e->globalPos()); }

// A double click first selects the row under the cursor; on empty space, open_row acts on the
// current selection.
void CMappedList::mouseDoubleClickEvent(QMouseEvent* e) {
  QModelIndex index = indexAt(e->position().toPoint());
  if (index.isValid()) setCurrentIndex(index);
  open_row();
}

// Only drags that carry URLs are accepted, on enter and on every move.
void CMappedList::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void CMappedList::dragMoveEvent(QDragMoveEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void CMappedList::dropEvent(QDropEvent* e) {
  // As the system's drop block: the Windows paths of the dropped files.
  HGLOBAL drop = ui::MimeToHDrop(e->mimeData());
  // The block is freed as soon as its paths have been copied out.
  if (!drop) return;
  std::vector<std::u16string> files = ui::HDropPaths(drop);
  GlobalFree(drop);
  e->acceptProposedAction();
  if (!files.empty()) DropFiles(files, e->position().toPoint());
}

// ---- CHistoryListView -----------------------------------------------------------------------------------

// Rows are the history's entries as last taken; icons are looked up when a row is first drawn.
class HistoryModel final : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  // Replaces all rows under a model reset and drops the cached icons, since the row numbers now
  // point at other paths.
  void Take(std::vector<std::u16string> entries) {
    beginResetModel();
    entries_ = std::move(entries);
    icons_.clear();
    endResetModel();
  }
  // A flat list: only the invisible root has children.
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : static_cast<int>(entries_.size()); }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= static_cast<int>(entries_.size())) return {};
    const std::u16string& path = entries_[static_cast<size_t>(index.row())];
    if (role == Qt::DisplayRole) return ui::ToQString(ui::ReadableText(path));
    if (role == Qt::DecorationRole) {
      auto it = icons_.find(index.row());
      // The icon is looked up on the first request for a row and cached; icons_ is mutable because
      // data() is const.
      if (it == icons_.end()) it = icons_.emplace(index.row(), SmallIconOf(path)).first;
      return it->second;
    }
    return {};
  }
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (section == 0 && o == Qt::Horizontal && role == Qt::DisplayRole)
      return ui::ToQString(Text(u"UnmtedFiles", u"Unmapped file(s)"));
    return {};
  }

 private:
  std::vector<std::u16string> entries_;
  // Row number to icon, filled lazily and cleared by each Take.
  mutable std::map<int, QIcon> icons_;
};

CHistoryListView::CHistoryListView(QWidget* parent) : QTreeView(parent), model_(new HistoryModel(this)) {
  setObjectName(QStringLiteral("HistoryList"));
  setModel(model_);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFrameShadow(QFrame::Sunken);
  setColumnWidth(0, 600);
  // Changes come from any thread; the list takes them on its own, one reload per burst.
  QPointer<CHistoryListView> guard(this);
  // The shared flag coalesces notifications. The first one sets it and queues one reload; later
  // ones see it set and return. The queued call clears the flag before reloading, so a change
  // arriving during the reload queues another.
  auto queued = std::make_shared<std::atomic<bool>>(false);
  registration_ = HistoryRegisterView([guard, queued] {
    // Without an application object there is no event loop to queue on, so the change is dropped.
    if (!qApp || queued->exchange(true)) return;
    // Queued on qApp rather than on the view, so the QPointer guard decides whether the view still
    // exists when it runs.
    QMetaObject::invokeMethod(qApp, [guard, queued] {
      queued->store(false);
      if (guard) guard->Reload();
    }, Qt::QueuedConnection);
  });
  Reload();
}

// Stops the history from calling back; a reload already queued is skipped by the guard once the
// view is gone.
CHistoryListView::~CHistoryListView() { HistoryUnregisterView(registration_); }

void CHistoryListView::Reload() { model_->Take(HistoryEntries()); }

// Sorted ascending so that removals can run from the highest row down.
std::vector<int> CHistoryListView::SelectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& i : selectionModel()->selectedRows()) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Works on one snapshot of the entries and the selection. 40060 mounts the selected entries as one
// new drive and keeps the selection; the other known ids change the history, then clear the
// selection and reload. An unknown id returns false.
bool CHistoryListView::Command(UINT id) {
  std::vector<std::u16string> entries = HistoryEntries();
  std::vector<int> rows = SelectedRows();
  switch (id) {
    case 40060: {
      std::vector<std::u16string> paths;
      for (int r : rows)
        if (r < static_cast<int>(entries.size())) paths.push_back(entries[r]);
      if (!paths.empty()) Calls().newDrive(paths, 0, u"", false);
      return true;
    }
    case 40081: HistoryClear(); break;
    case 40059:
      // Highest row first, so each removal leaves the lower indices valid: removing 2 and then 0
      // from [a, b, c] removes c and a.
      for (auto it = rows.rbegin(); it != rows.rend(); ++it) HistoryRemoveAt(static_cast<size_t>(*it));
      break;
    case 40065:
      // Runs from the end for the same reason, removing each entry whose file no longer exists.
      for (size_t i = entries.size(); i-- > 0;)
        if (GetFileAttributesW(entries[i].c_str()) == INVALID_FILE_ATTRIBUTES) HistoryRemoveAt(i);
      break;
    default: return false;
  }
  clearSelection();
  Reload();
  return true;
}

// Mounts one entry as a new drive and then asks the frame to show the mapped list; a missing file
// is reported and removed from the history instead.
void CHistoryListView::OpenEntry(int row) {
  std::vector<std::u16string> entries = HistoryEntries();
  if (row < 0 || row >= static_cast<int>(entries.size())) return;
  const std::u16string& path = entries[row];
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    OwnedBox(this, Format(Text(u"NoFind", u"Canot find file %s. Maybe it was deleted!"), ui::ReadableText(path)), u"",
             MB_OK | MB_ICONWARNING);
    HistoryRemoveAt(static_cast<size_t>(row));
    clearSelection();
    Reload();
    return;
  }
  Calls().newDrive({path}, 0, u"", false);
  if (showMapped) showMapped();
}

void CHistoryListView::contextMenuEvent(QContextMenuEvent* e) {
  // The menu depends on whether anything is selected, and its ids go only to this view.
  HMENU menu = HistoryContextMenu(!SelectedRows().empty());
  if (!menu) return;
  QPointer<QMenu> m = ui::BuildMenu(menu, this, [this](UINT id) { Command(id); });
  m->exec(e->globalPos());
  delete m.data();
  DestroyMenu(menu);
}

void CHistoryListView::mouseDoubleClickEvent(QMouseEvent* e) {
  QModelIndex index = indexAt(e->position().toPoint());
  if (index.isValid()) OpenEntry(index.row());
}

// ---- CExportedFrameWnd -------------------------------------------------------------------------------------

CExportedFrameWnd::CExportedFrameWnd(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("CExportedFrameWnd"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  // The background is painted in the button color.
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  mapped_ = new CMappedList(this);
  history_ = new CHistoryListView(this);
  // Called after a history entry is mounted. If FirstWindow returns a window, 40049 is posted to
  // it as WM_COMMAND; otherwise this frame switches back to the mapped view directly.
  history_->showMapped = [this] {
    if (HWND first = FirstWindow()) PostMessageW(first, WM_COMMAND, 40049, 0);
    else ShowHistory(false);
  };
  // "MS Shell Dlg" in its character set does not exist here: the default UI font at 12 pixels.
  QFont f = font();
  f.setPixelSize(12);
  f.setWeight(QFont::Normal);
  const struct { UINT id; const WCHAR* key; const WCHAR* english; } buttons[] = {
      {40047, u"OpenDrv", u"Open Drive"}, {40030, u"Unmnt", u"Unmap"}, {40048, u"UnmountAll", u"Unmap All"}};
  for (int i = 0; i < 3; ++i) {
    auto* b = new QPushButton(ui::ToQString(Text(buttons[i].key, buttons[i].english)), this);
    // Each button's control id is its command id, and a click runs the same Command as the
    // matching menu item.
    ui::SetControlId(b, static_cast<int>(buttons[i].id));
    b->setFont(f);
    b->resize(80, 26);
    UINT id = buttons[i].id;
    QObject::connect(b, &QPushButton::clicked, this, [this, id] { Command(id); });
    buttons_[i] = b;
  }
  // "Unmount %s" is the context menu's; the button reads plainly.
  buttons_[1]->setText(ui::ToQString(ReplaceText(Text(u"Unmnt", u"Unmap"), u" %s", u"", false)));
  separator_ = new QFrame(this);
  separator_->setFrameShape(QFrame::HLine);
  separator_->setFrameShadow(QFrame::Sunken);
  // Starts on the mapped view; ShowHistory also lays it out.
  ShowHistory(false);
}

CExportedFrameWnd::~CExportedFrameWnd() {
  // The list goes first: its widths are saved while the window still says whether it is minimised.
  delete mapped_;
  // Nulled because resizeEvent and Command check mapped_ before using it.
  mapped_ = nullptr;
}

// Switches between the two views, reloading the history each time it is shown. A resize event at
// the current size is sent by hand so the newly shown view is laid out at once.
void CExportedFrameWnd::ShowHistory(bool on) {
  showHistory_ = on;
  if (on) history_->Reload();
  history_->setVisible(on);
  mapped_->setVisible(!on);
  for (auto* b : buttons_) b->setVisible(!on);
  separator_->setVisible(!on);
  QResizeEvent e(size(), size());
  resizeEvent(&e);
}

// The history view fills the frame. The mapped view leaves its bottom 38 pixels to a 2-pixel line
// at h-37 and to buttons at h-32: Open at x 8, and Unmap and Unmap All at w-172 and w-88. For
// example, w 400 puts those two at 228 and 312.
void CExportedFrameWnd::resizeEvent(QResizeEvent*) {
  int w = width(), h = height();
  if (showHistory_) {
    history_->setGeometry(0, 0, w, h);
    return;
  }
  if (mapped_) mapped_->setGeometry(0, 0, w, std::max(0, h - 38));
  separator_->setGeometry(0, h - 37, w, 2);
  buttons_[0]->move(8, h - 32);
  buttons_[1]->move(w - 172, h - 32);
  buttons_[2]->move(w - 88, h - 32);
}

// Frame ids switch views or change a QVT password; any other id goes to the mapped list, and the
// result is false when that list is gone or does not handle the id.
bool CExportedFrameWnd::Command(UINT id) {
  switch (id) {
    case 40013: ShowHistory(true); return true;
    case 40049: ShowHistory(false); return true;
    case 40083: ChangeQvtPassword(this); return true;
    default: return mapped_ && mapped_->Command(id);
  }
}

// ---- QVT password --------------------------------------------------------------------------------------

void ChangeQvtPassword(QWidget* owner) {
  std::u16string path;
  // Picks a .qvt file, opens it for modification through the module's object, asks for the old and
  // new passwords in change mode, and applies them. Every step needs exactly S_OK; any other
  // result is shown and stops the chain.
  if (!OpenFileDialog(owner, {{u"qvt files(*.qvt)", u"*.qvt"}}, u"", &path)) return;
  ComPtr<IUnknown> object;
  HRESULT hr = CreateModuleObject(NQVModule::CLSID_QVQvtImage, object.put());
  ComPtr<NQVModule::IQVModuleModifyQVT> modify;
  if (hr == S_OK) hr = object->QueryInterface(NQVModule::IID_IQVModuleModifyQVT, modify.put_void());
  if (hr == S_OK) hr = modify->OpenForModify(path.c_str());
  if (hr != S_OK) {
    ShowModuleError(hr);
    return;
  }
  CSetPasswordDlg dlg;
  // Change mode keeps the old-password field and hides No password.
  dlg.changeMode = 1;
  // Cancelling stops before ChangePassword is called.
  if (dlg.DoModal(owner) != IDOK) return;
  hr = modify->ChangePassword(dlg.oldPassword.c_str(), dlg.newPassword.c_str());
  if (hr != S_OK) {
    ShowModuleError(hr);
    return;
  }
  OwnedBox(owner, Format(Text(u"MPFmt", u"The password of %s was modified successfully!"), FileNameOf(path)),
           u"Jextor Driver", MB_OK | MB_ICONINFORMATION);
}

}  // namespace calvoro
