// The item list's commands that start archive jobs: extract, test, compress, add, delete,
// information, view with its update loop, drag-out and drop; and the context menus.
#include "frame.h"

#include <archivetype.h>
#include <ui/ui.h>
#include <win/file.h>
#include <win/menu.h>
#include <win/process.h>
#include <win/sync.h>
#include <win/window.h>

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileDialog>
#include <QMenu>
#include <QTableView>
#include <QUrl>

#include <chrono>
#include <cstring>
#include <cstdio>

namespace browser {

namespace {

constexpr UINT kCmdClearSelect = 41046, kCmdExtract = 41045, kCmdView = 41065, kCmdNewFolder = 41050,
               kCmdAddFiles = 41052, kCmdAddFolder = 41054, kCmdTest = 41056, kCmdDeleteFromArchive = 41018,
               kCmdDeletePage = 41043, kCmdSavePage = 41062, kCmdTestPage = 41064, kCmdOpen = 1, kCmdRename = 2,
               kCmdTrash = 3;

bool read_write_time(const std::u16string& path, FILETIME* out) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileTime(file, nullptr, nullptr, out);
  CloseHandle(file);
  return ok;
}

std::u16string format_update_question(const std::u16string& name) {
  return Text(u"File", u"File") + u" \"" + name + u"\" " + Text(u"hasmodify", u"was modified.") + u" \n" +
         Text(u"updateit", u"Do you wish to update it in archive?");
}

}  // namespace

void CIExploreListCtrl::Command(UINT id) {
  if ((id & 0xFFFF0000u) == 0xFFFF0000u) return ContextMenu(id & 0xFFFF);
  switch (id) {
    case kCmdSelectAll:
      view_->setFocus();
      view_->selectAll();
      break;
    case kCmdClearSelect: ClearSelection(); break;
    case kCmdExtract: ExtractOrTest(false); break;
    case kCmdTest: ExtractOrTest(true); break;
    case kCmdView: {
      std::vector<size_t> rows = SelectedRows();
      if (rows.empty() || archive_.Mode() != 0) break;
      ArchiveNode* node = archive_.Rows()[rows.front()];
      if (rows.front() == 0) break;
      if (node->IsFolder()) {
        archive_.ShowArchiveFolder(node);
        ResetModel();
      } else {
        ViewCommand(4);
      }
      break;
    }
    case kCmdNewFolder: break;
    case kCmdAddFiles: AddCommand(false); break;
    case kCmdAddFolder: AddCommand(true); break;
    case kCmdInfo: InformationCommand(); break;
    case kCmdDeleteFromArchive: DeleteFromArchive(); break;
    case kCmdDelete: DeleteCommand(); break;
    case kCmdCompress: Compress(0); break;
    case kCmdSfx: Compress(0x20); break;
    case kCmdComment: CommentCommand(); break;
    case kCmdDeletePage: archive_.DeleteMagicPage(); ArchiveChanged(); break;
    case kCmdSavePage: archive_.SaveMagicPage(); break;
    case kCmdTestPage: archive_.TestMagicPage(); break;
    default: break;
  }
}

void CIExploreListCtrl::CommentCommand() {
  if (archive_.Mode() == 0) return archive_.CommentCommand();
  // Folder mode reads only own-format archives, one selected.
  std::vector<std::u16string> paths = SelectedFolderPaths();
  if (paths.size() != 1) return;
  int type = NQVEngine::DetectArchiveType(paths[0].c_str());
  if (type == 1 || type == 2) archive_.ShowCommentOf(paths[0], type, false);
}

void CIExploreListCtrl::ArchiveChanged() {
  ResetModel();
  SelectionChanged();
}

std::vector<std::u16string> CIExploreListCtrl::SelectedFolderPaths() const {
  std::vector<std::u16string> out;
  if (shellns::IsVirtual(folder_)) return out;
  for (size_t r : SelectedRows()) {
    if (r >= rows_.size() || rows_[r].parent || shellns::IsVirtual(rows_[r].path)) continue;
    if (shellns::Exists(rows_[r].path)) out.push_back(rows_[r].path);
  }
  return out;
}

void CIExploreListCtrl::ExtractOrTest(bool test) {
  auto job = std::make_unique<ArchiveJob>();
  job->operation = test ? ArchiveJob::Test : ArchiveJob::Extract;
  if (archive_.Mode() == 0) {
    job->paths = {archive_.Context().archivePath};
    if (!test) job->indices = archive_.SelectedIndices(SelectedRows());
  } else {
    for (const auto& p : SelectedFolderPaths())
      if (NQVEngine::DetectArchiveType(p.c_str()) != 0) job->paths.push_back(p);
    if (job->paths.size() == 1 && !test) {
      size_t dot = job->paths[0].rfind(u'.');
      job->defaultFolder = dot == std::u16string::npos ? job->paths[0] : job->paths[0].substr(0, dot);
    }
  }
  if (job->paths.empty()) {
    host_->MessageBox(Text(u"noarchive", u"No Archives found!"), u"", MB_OK);
    return;
  }
  StartJob(std::move(job));
}

void CIExploreListCtrl::Compress(uint32_t option) {
  if (archive_.Mode() == 0) return;
  std::vector<std::u16string> paths = SelectedFolderPaths();
  if (paths.empty()) {
    host_->MessageBox(Text(u"noselfiles", u"no file select!"), u"", MB_ICONWARNING);
    return;
  }
  auto job = std::make_unique<ArchiveJob>();
  job->operation = ArchiveJob::Compress;
  job->option = option;
  job->paths = paths;
  StartJob(std::move(job));
}

void CIExploreListCtrl::AddCommand(bool folder) {
  if (archive_.Mode() != 0 || !archive_.Modifiable()) return;
  QString chosen = folder ? QFileDialog::getExistingDirectory(view_) : QFileDialog::getOpenFileName(view_);
  if (chosen.isEmpty()) return;
  std::u16string path = ui::WindowsPathText(ui::FromQString(chosen));
  if (path.size() == 3 || !shellns::Exists(path)) {
    host_->MessageBox(u"Folder Error!", u"Quorvel3", MB_OK);
    return;
  }
  Drop({path});
}

void CIExploreListCtrl::DeleteFromArchive() {
  if (archive_.Mode() != 0) return;
  if (!archive_.Modifiable()) {
    host_->MessageBox(Text(u"nosuppdelete", u"This archive does not support delete"), u"", MB_ICONWARNING);
    return;
  }
  if (host_->MessageBox(Text(u"delfromarch", u"Are you sure want to delete selected files from archive?"),
                        u"Quorvel", MB_YESNO | MB_ICONQUESTION) != IDYES)
    return;
  std::vector<size_t> rows = SelectedRows();
  std::vector<uint32_t> indices = archive_.SelectedIndices(rows);
  if (indices.empty() || !StillListed()) return;
  std::u16string archive = archive_.Context().archivePath;
  if (indices.size() == archive_.Context().itemCount) {
    archive_.ReleaseModule();
    DeleteFileW(archive.c_str());
    LeaveArchive();
    return;
  }
  auto job = std::make_unique<ArchiveJob>();
  job->operation = ArchiveJob::Update;
  job->indices = archive_.KeptIndices(rows);
  job->destination = archive;
  archive_.ReleaseModule();
  StartListedChange(std::move(job));
}

bool CIExploreListCtrl::StillListed() {
  if (archive_.Mode() != 0 || archive_.StillListed()) return true;
  ListedArchiveChanged();
  return false;
}

void CIExploreListCtrl::ListedArchiveChanged() {
  const std::u16string path = archive_.Context().archivePath;
  // The rows of the new listing; the selection went with the old one.
  if (!archive_.OpenArchive(path, archive_.Context().type, 1)) return LeaveArchive();
  ResetModel();
  ClearSelection();
  host_->MessageBox(Text(u"ArchiveChanged", u"The archive was changed after it was listed, so nothing was done. "
                                            u"It has been read again: please choose again.") +
                        u"\n" + ui::ReadableText(path),
                    u"", MB_OK | MB_ICONWARNING);
}

void CIExploreListCtrl::StartListedChange(std::unique_ptr<ArchiveJob> job) {
  job->listed = archive_.Context().stamp;
  const std::u16string archive = job->destination;
  job->stale = [this, archive] {
    ui::RunOnGuiThread([&] {
      if (!destroying_ && archive_.Mode() == 0 && archive == archive_.Context().archivePath) ListedArchiveChanged();
    });
  };
  StartJob(std::move(job));
}

void CIExploreListCtrl::DeleteCommand() {
  if (archive_.Mode() == 0) return Command(kCmdDeleteFromArchive);
  std::vector<std::u16string> paths = SelectedFolderPaths();
  if (paths.empty()) return;
  // The shell's delete asks first and moves to the trash.
  std::u16string question = paths.size() == 1
                                ? u"Are you sure you want to move \"" + shellns::DisplayName(paths[0]) + u"\" to the Trash?"
                                : u"Are you sure you want to move these " + Utf8ToUtf16(std::to_string(paths.size())) +
                                      u" items to the Trash?";
  if (host_->MessageBox(question, u"Delete", MB_YESNO | MB_ICONQUESTION) != IDYES) return;
  for (const auto& p : paths) {
    const std::u16string name = u"\"" + shellns::DisplayName(p) + u"\"";
    int error = 0;
    TrashResult moved = MoveToTrash(p, &error);
    bool failed = moved == TrashResult::Failed;
    if (moved == TrashResult::NoTrash) {
      // A trash others could read would show them what was deleted: the person decides.
      if (host_->MessageBox(u"There is no trash for " + name + u" that only you can read. Delete it permanently?",
                            u"Delete", MB_YESNO | MB_ICONWARNING) != IDYES)
        continue;
      failed = !DeletePermanently(p, &error);
    }
    if (failed)
      host_->MessageBox(name + u" could not be deleted: " + Utf8ToUtf16(strerror(error)), u"Delete",
                        MB_OK | MB_ICONERROR);
  }
  Send(QVBM_REFRESH, 0, 0);
}

void CIExploreListCtrl::InformationCommand() {
  std::vector<size_t> rows = SelectedRows();
  if (archive_.Mode() == 0) {
    // An item has no file of its own to show: our own box. Without one, the archive file.
    for (size_t r : rows)
      if (r != 0 && r < archive_.Rows().size()) {
        host_->MessageBox(archive_.PropertiesText(r), Text(u"Properties", u"Properties"), MB_ICONINFORMATION);
        return;
      }
    ShowFileProperties({archive_.Context().archivePath});
    return;
  }
  std::vector<std::u16string> paths = SelectedFolderPaths();
  if (paths.empty()) {
    host_->MessageBox(Text(u"noselfiles", u"no file select!"), u"", MB_ICONWARNING);
    return;
  }
  ShowFileProperties(paths);
}

void CIExploreListCtrl::ShowFileProperties(const std::vector<std::u16string>& paths) {
  QStringList uris;
  for (const auto& p : paths) uris << ui::UrlOfPath(p).toString(QUrl::FullyEncoded);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItemProperties"));
    call << uris << QString();
    QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    if (reply.type() == QDBusMessage::ReplyMessage) return;
  }
  // No file manager answers: what the list knows of the first item.
  host_->MessageBox(FilePropertiesText(paths.front()), Text(u"Properties", u"Properties"), MB_ICONINFORMATION);
}

// ---- Context menus ---------------------------------------------------------------------------

void CIExploreListCtrl::ContextMenu(size_t row) {
  if (row >= RowCount()) return;
  QPoint at = QCursor::pos();
  if (archive_.Mode() == 0) {
    HMENU menu = LoadMenuW(ResourceModule(), MAKEINTRESOURCEW(108));
    if (!menu) return;
    HMENU popup = GetSubMenu(menu, 0);
    Lang().TranslateMenu(popup, u"//RIGHTMENU");
    if (!archive_.Modifiable()) {
      DeleteMenu(popup, kCmdDeleteFromArchive, MF_BYCOMMAND);
      DeleteMenu(popup, kCmdAddFiles, MF_BYCOMMAND);
      DeleteMenu(popup, kCmdAddFolder, MF_BYCOMMAND);
    }
    DeleteMenu(popup, kCmdNewFolder, MF_BYCOMMAND);
    UINT chosen = 0;
    QMenu* q = ui::BuildMenu(popup, view_, [&](UINT id) { chosen = id; });
    q->exec(at);
    delete q;
    DestroyMenu(menu);
    if (chosen) Command(chosen);
    return;
  }
  // Our own small menu in place of the file manager's.
  std::vector<std::u16string> paths = SelectedFolderPaths();
  if (paths.empty()) return;
  HMENU popup = CreatePopupMenu();
  AppendMenuW(popup, MF_STRING, kCmdOpen, u"&Open");
  AppendMenuW(popup, MF_STRING, kCmdRename, u"Rena&me");
  AppendMenuW(popup, MF_STRING, kCmdTrash, u"Move to &Trash");
  UINT chosen = 0;
  QMenu* q = ui::BuildMenu(popup, view_, [&](UINT id) { chosen = id; });
  q->exec(at);
  delete q;
  DestroyMenu(popup);
  if (chosen == kCmdOpen) OpenRow(SelectedRows().front());
  else if (chosen == kCmdRename) view_->edit(view_->currentIndex());
  else if (chosen == kCmdTrash) DeleteCommand();
}

// ---- View ------------------------------------------------------------------------------------

void CIExploreListCtrl::ViewCommand(uint32_t option) {
  std::vector<uint32_t> indices = archive_.SelectedIndices(SelectedRows());
  if (indices.empty()) return;
  // A private folder per view: two views never share one, so no clean-up takes the other's file.
  std::u16string folder = NewViewFolder();
  if (folder.empty()) return;
  KeepFolder(folder);
  viewFolder_ = folder;
  viewIndex_ = indices.front();
  auto job = std::make_unique<ArchiveJob>();
  job->operation = ArchiveJob::Extract;
  job->option = option;
  job->destination = folder;
  job->indices = {indices.front()};
  job->paths = {archive_.Context().archivePath};
  job->caller = NewCaller();
  job->caller->viewFolder = folder;
  StartJob(std::move(job));
}

namespace {

bool modifiable_type(int t) { return t == 1 || t == 2 || t == 5 || t == 7; }

// The editor is a Linux program: it gets the file in native form as one argument, whatever
// the name holds (quotes, blanks, a leading '-').
HANDLE start_editor(const std::u16string& file) {
  return StartProcess(u"notepad " + QuoteArgument(ui::NativePathText(file)));
}

}  // namespace

CIExploreListCtrl::ViewUpdate CIExploreListCtrl::OfferUpdate(const std::u16string& file, const ArchiveContext& context,
                                                              bool encrypted) {
  size_t slash = file.rfind(u'\\');
  std::u16string name = slash == std::u16string::npos ? file : file.substr(slash + 1);
  // The end of the session answers no question: the person's changes live only in this copy.
  if (ui::SessionEnds()) return KeepAtSessionEnd(file, context.archivePath);
  int answer = host_->MessageBox(format_update_question(name), Text(u"view", u"View"), MB_YESNOCANCEL | MB_ICONQUESTION);
  if (answer != IDYES && ui::SessionEnds()) return KeepAtSessionEnd(file, context.archivePath);
  if (answer != IDYES) return ViewUpdate::Declined;
  std::u16string archive = context.archivePath;
  ArchiveJob job;
  job.operation = ArchiveJob::Update;
  job.paths = {file};
  job.destination = archive;
  // Only the archive the view came from is let go; the list may show another by now.
  ReleaseOnChange(job);
  // The folder and password of the view, not of whatever the list does now.
  job.caller = std::make_unique<JobCaller>(this, context, true, encrypted);
  RunJob(job);
  if (job.outcome == 0) return ViewUpdate::PutBack;
  // The person's changes live only in this copy: it stays, and they are told where.
  host_->MessageBox(Text(u"ViewKept", u"The changed file was not put back into the archive. It stays here:") + u"\n" +
                        ui::ReadableText(file),
                    Text(u"view", u"View"), MB_OK | MB_ICONWARNING);
  return ViewUpdate::Kept;
}

CIExploreListCtrl::ViewUpdate CIExploreListCtrl::KeepAtSessionEnd(const std::u16string& file, const std::u16string& archive) {
  const std::u16string kept = KeepViewedCopy(file, archive);
  const std::u16string where = ui::ReadableText(kept.empty() ? file : kept);
  // Nobody is there to read a box: one line on stderr, and the next start says it again.
  std::u16string line = Text(u"ViewKeptAtEnd", u"The session ended before the changed file was put back into") + u" " +
                        ui::ReadableText(archive) + u". " + Text(u"ViewKeptWhere", u"It is kept here:") + u" " + where;
  std::fprintf(stderr, "JextorDriver: %s\n", Utf16ToUtf8(line).c_str());
  std::fflush(stderr);
  return ViewUpdate::Kept;
}

void CIExploreListCtrl::ViewThread(int mode, std::u16string file, std::u16string folder, ArchiveContext context,
                                   bool encrypted) {
  FILETIME before{};
  if (!read_write_time(file, &before)) return;
  HANDLE process = nullptr;
  if (mode == 4) {
    process = start_editor(file);
    if (!process) mode = 0;  // no editor on PATH: opened as a document
  }
  if (mode == 0) {
    process = ShellOpen(file, true);
  } else if (mode != 4) {
    return;
  }
  auto start = std::chrono::steady_clock::now();
  if (process) {
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }
  bool modifiable = modifiable_type(context.type);
  // Whether the view ends after an offer: a declined change goes with its folder, one that could
  // not go back stays where it is.
  auto ends_after = [&](ViewUpdate offered) {
    if (offered == ViewUpdate::PutBack) return false;
    if (offered == ViewUpdate::Declined) DeleteFolder(folder);
    ForgetFolder(folder);
    return true;
  };
  if (mode == 0) {
    // The desktop's opener returns at once and the viewer uses the copy later: the copy stays
    // while the list lives (it removes it at its end) and every saved change is offered.
    for (;;) {
      unsigned looked = jobs_.Pokes();
      FILETIME now{};
      if (modifiable && read_write_time(file, &now) && CompareFileTime(&before, &now) != 0) {
        if (ends_after(OfferUpdate(file, context, encrypted))) return;
        before = now;
        continue;
      }
      if (!jobs_.WaitForChange(looked, std::chrono::seconds(1))) {
        // The list ends with the session: a change saved since the last look is kept, not
        // deleted with the view folder.
        if (ui::SessionEnds() && modifiable && read_write_time(file, &now) && CompareFileTime(&before, &now) != 0)
          ends_after(OfferUpdate(file, context, encrypted));
        return;
      }
    }
  }
  if (modifiable) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    FILETIME after{};
    if (!read_write_time(file, &after)) return;
    if (CompareFileTime(&before, &after) != 0 && ends_after(OfferUpdate(file, context, encrypted))) return;
    // The viewer may still use the file (a program that handed it on and returned).
    if (elapsed <= 2000) return;
  }
  DeleteFolder(folder);
  ForgetFolder(folder);
}

void CIExploreListCtrl::KeepFolder(const std::u16string& folder) {
  std::lock_guard g(foldersLock_);
  ownFolders_.insert(folder);
}

void CIExploreListCtrl::ForgetFolder(const std::u16string& folder) {
  std::lock_guard g(foldersLock_);
  ownFolders_.erase(folder);
}

// ---- Drag-out and drop -------------------------------------------------------------------

namespace {

class DragSource final : public kit::CQVOleDataSource {};

}  // namespace

bool CIExploreListCtrl::PrepareDrop(const std::vector<uint32_t>& items) {
  if (dragFolder_.empty()) return false;
  auto job = std::make_unique<ArchiveJob>();
  job->operation = ArchiveJob::Extract;
  job->destination = dragFolder_;
  job->indices = items;
  job->paths = {archive_.Context().archivePath};
  job->caller = NewCaller();
  return jobs_.RunAndWait(std::move(job)) == 0;
}

std::vector<std::u16string> CIExploreListCtrl::DragOut() {
  if (archive_.Mode() != 0) return {};
  // A folder of this drag's own: the previous drag's files go, other views and windows keep theirs.
  if (!dragFolder_.empty()) {
    DeleteFolder(dragFolder_);
    ForgetFolder(dragFolder_);
  }
  dragFolder_ = NewViewFolder();
  if (dragFolder_.empty()) return {};
  KeepFolder(dragFolder_);
  std::u16string base = dragFolder_;
  std::vector<size_t> rows;
  std::vector<std::u16string> files;
  for (size_t r : SelectedRows()) {
    if (r == 0 || r >= archive_.Rows().size()) continue;
    // A stored path with "..", "." or a root names a file outside the folder: never offered,
    // and not extracted for the drag either.
    std::u16string path = JoinInside(base, archive_.Rows()[r]->path);
    if (path.empty()) continue;
    files.push_back(path);
    rows.push_back(r);
  }
  std::vector<uint32_t> indices = archive_.SelectedIndices(rows);
  if (indices.empty() || files.empty()) return {};
  DragSource source;
  source.SetOwner(this, indices);
  if (!kit::BuildDropFiles(source, files)) return {};
  if (dragTarget_) {
    // A target of our own (tools, tests): the release happens at once.
    if (!source.PrepareDrop()) return {};
    FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (source.GetData(&format, &medium) != S_OK) return {};
    std::vector<std::u16string> dropped = ui::HDropPaths(medium.hGlobal);
    ReleaseStgMedium(&medium);
    dragTarget_(dropped);
    return dropped;
  }
  DWORD effect = DROPEFFECT_NONE;
  DoDragDrop(source.DataObject(), source.DropSource(), DROPEFFECT_COPY, &effect);
  return effect != DROPEFFECT_NONE ? files : std::vector<std::u16string>{};
}

int CIExploreListCtrl::IsDropDisabled() {
  if (archive_.Mode() == 1 || archive_.Modifiable()) return 0;
  return static_cast<int>(E_FAIL);
}

void CIExploreListCtrl::OnDrop(UINT format, HGLOBAL data) {
  if (format != CF_HDROP) return;
  Drop(ui::HDropPaths(data));
}

void CIExploreListCtrl::Drop(const std::vector<std::u16string>& files) {
  if (files.empty()) return;
  if (archive_.Mode() == 1) {
    int type = files.size() == 1 ? NQVEngine::DetectArchiveType(files[0].c_str()) : 0;
    if (type != 0) {
      size_t slash = files[0].rfind(u'\\');
      if (tree_ && slash != std::u16string::npos) tree_->NavigateTo(files[0].substr(0, slash + 1), false);
      OpenArchive(files[0], type);
      return;
    }
    auto job = std::make_unique<ArchiveJob>();
    job->operation = ArchiveJob::Compress;
    job->paths = files;
    StartJob(std::move(job));
    return;
  }
  if (!archive_.Modifiable() || !StillListed()) return;
  auto job = std::make_unique<ArchiveJob>();
  job->operation = ArchiveJob::Update;
  job->paths = files;
  job->destination = archive_.Context().archivePath;
  archive_.ReleaseModule();
  StartListedChange(std::move(job));
}

}  // namespace browser
