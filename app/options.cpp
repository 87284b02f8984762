// The options sheet: the plug-ins' pages, then File Association and General.
#include "jextor.h"

#include <qvcommon.h>
#include <ui/hosting.h>
#include <ui/ui.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdio>
#include <cstring>
#include <memory>

namespace jextor {
namespace {

using NQVCommon::IQVFileAssociate;

// Describes one associable extension: its text, the id of its check box, and the id of the
// open-type combo that the first five entries have.
struct Extension {
  const WCHAR* ext;
  int box;
  int combo;  // 0: none
};
// The order matters elsewhere: indices 0 to 4 are the entries with combos and their own rows,
// index 3 is queried under a different spelling, and create_association_page builds the grid
// positions from the index.
constexpr Extension kExtensions[] = {
    {u".quz", 1004, 1009}, {u".zip", 1010, 1011}, {u".rar", 1012, 1013}, {u".7z", 1017, 1021}, {u".wim", 1037, 1025},
    {u".iso", 1014, 0},    {u".isz", 1018, 0},    {u".img", 1022, 0},    {u".mdf", 1042, 0},    {u".mds", 1038, 0},
    {u".nrg", 1015, 0},    {u".ccd", 1019, 0},    {u".cue", 1023, 0},    {u".vcd", 1043, 0},    {u".bin", 1039, 0},
    {u".qvt", 1020, 0}};
// Must match the entry count of kExtensions, because AssocState::boxes and the loops over
// kExtensions use this count.
constexpr int kExtensionCount = 16;

// The four shell settings in the [INI] section of the shell-extension INI. These three arrays are
// parallel, and index 0 (IntegrateShell) is the one whose change also registers or unregisters the
// drop handler.
const WCHAR* const kShlIniKeys[] = {u"IntegrateShell", u"CascadedMenu", u"IconMenu", u"ShowTipInfo"};
constexpr int kShlIniDefaults[] = {1, 0, 1, 1};
constexpr int kShlIniBoxes[] = {1036, 1040, 1044, 1041};

// Thirteen [ContextMenu] keys. The context menu dialog reaches them by index through its Row::key,
// so reordering this array changes which setting each check box edits.
const WCHAR* const kContextKeys[] = {u"MountNew",     u"MountTo",           u"Unmount",    u"ExtractTo",
                                     u"ExtractHere",  u"ExtractToFolder",   u"SmartExtract", u"CompressTo",
                                     u"CompressToArchive", u"ConvertTo",    u"BrowseArchive", u"CompressToArchiveZip",
                                     u"QuickMount"};

// Rebuilt on every call from the settings folder, so a changed settings folder is picked up by the
// next read or write.
std::u16string shl_ini_path() {
  WCHAR folder[260];
  GetSettingsFolder(folder);
  return std::u16string(folder) + kShlExtIni;
}

int shl_read(const WCHAR* section, const WCHAR* key, int def) {
  // Missing keys and a missing file both give def, and a non-numeric value gives 0.
  return static_cast<int>(GetPrivateProfileIntW(section, key, def, shl_ini_path().c_str()));
}

void shl_write(const WCHAR* section, const WCHAR* key, int value) {
  // Writes the value as decimal text, creating the section or file if needed.
  WritePrivateProfileStringW(section, key, FormatW(u"%d", value).c_str(), shl_ini_path().c_str());
}

template <typename T>
T* child(QWidget* page, int id) {
  // Widgets are found by the object name that ui::SetControlId gives them from the numeric id. A
  // missing id gives nullptr, and most callers dereference the result without checking.
  return page->findChild<T*>(QString::number(id));
}

QCheckBox* add_check(QWidget* parent, QGridLayout* grid, int id, const QString& text, int row, int col) {
  auto* b = new QCheckBox(text, parent);
  ui::SetControlId(b, id);
  grid->addWidget(b, row, col);
  return b;
}

// ---- File Association --------------------------------------------------------------------------

struct AssocState {
  // The library that supplies the association object. It is kept loaded as long as assoc is alive,
  // which is why the destructor releases assoc before freeing it.
  HMODULE common = nullptr;
  IQVFileAssociate* assoc = nullptr;
  // The association state as read when the page was built. Apply compares against these values and
  // then overwrites them, so a second apply sees only the newer changes.
  bool boxes[kExtensionCount] = {};
  // The last known values of the four shell settings, in kShlIniKeys order.
  int shl[4] = {};
  ~AssocState() {
    if (assoc) assoc->Release();
    if (common) FreeLibrary(common);
  }
};

// Only the first five extensions have combos. Each combo is enabled only while its extension's box
// is checked.
void set_combos_enabled(QWidget* page) {
  for (int i = 0; i < 5; ++i) {
    auto* box = child<QCheckBox>(page, kExtensions[i].box);
    auto* combo = child<QComboBox>(page, kExtensions[i].combo);
    if (box && combo) combo->setEnabled(box->isChecked());
  }
}

void show_context_menu_dialog(QWidget* parent) {
  // On the heap behind a guard: the sheet may be destroyed while this dialog is open.
  QPointer<QDialog> guard = new QDialog(parent);
  // Both the reference and the guard point at the same dialog. After exec returns, only the guard
  // may be trusted.
  QDialog& dlg = *guard;
  ui::SetControlId(&dlg, 131);
  dlg.setWindowTitle(QStringLiteral("Context menu items"));
  auto* grid = new QGridLayout(&dlg);
  struct Row { int id; int key; const char* text; };
  const Row rows[] = {{1047, 0, "Mount to new drive"}, {1048, 1, "Mount to..."},        {1049, 2, "Unmount"},
                      {1050, 3, "Extract to..."},     {1051, 4, "Extract here"},       {1052, 5, "Extract to folder"},
                      {1053, 6, "Smart extract"},     {1054, 7, "Compress to..."},     {1057, 10, "Browse archive"},
                      {1058, 11, "Compress to zip"},  {1059, 12, "Quick mount"}};
  // All thirteen keys are read so that values[] can be indexed by Row::key. Keys 8 and 9 have no
  // row, so they are only read and never written. Every key defaults to 1 except ExtractToFolder
  // (index 5), which defaults to 0.
  int values[13];
  for (int k = 0; k < 13; ++k) values[k] = shl_read(u"ContextMenu", kContextKeys[k], k == 5 ? 0 : 1);
  int r = 0;
  // Rows go down a single column in table order.
  for (const Row& row : rows) add_check(&dlg, grid, row.id, row.text, r++, 0)->setChecked(values[row.key] != 0);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
  ui::SetControlId(buttons->button(QDialogButtonBox::Ok), IDOK);
  ui::SetControlId(buttons->button(QDialogButtonBox::Cancel), IDCANCEL);
  grid->addWidget(buttons, r, 0);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
  TranslateDialog(ui::HandleOf(&dlg), u"//ContextMenuItems");
  // exec spins a nested event loop. While it runs, the parent sheet can be destroyed, and the
  // dialog with it.
  int result = dlg.exec();
  // If the dialog died with its parent, it must not be touched again, not even to delete it.
  if (!guard) return;
  if (result == QDialog::Accepted) {
    for (const Row& row : rows) {
      int v = child<QCheckBox>(&dlg, row.id)->isChecked() ? 1 : 0;
      // Only changed keys are written, so an untouched key keeps whatever is on disk, including a
      // missing key that still reads as its default.
      if (v != values[row.key]) shl_write(u"ContextMenu", kContextKeys[row.key], v);
    }
  }
  // The dialog is parented to the page but is deleted here explicitly, so that repeated openings
  // do not pile up hidden dialogs.
  delete guard.data();
}

// The state is shared with the apply callback of the same page record, so the library and
// association object it holds live as long as that record.
QWidget* create_association_page(QWidget* parent, std::shared_ptr<AssocState> state) {
  auto* page = new QWidget(parent);
  ui::SetControlId(page, 121);
  auto* grid = new QGridLayout(page);
  for (int i = 0; i < kExtensionCount; ++i) {
    // The first five extensions get one row each in column 0. The rest fill rows 5 to 7, four per
    // row in columns 1 to 4. For example, i = 9 gives row 5 + 4/4 = 6 and column 1 + 4%4 = 1.
    add_check(page, grid, kExtensions[i].box, ui::ToQString(kExtensions[i].ext), i < 5 ? i : 5 + (i - 5) / 4, i < 5 ? 0 : 1 + (i - 5) % 4);
    if (kExtensions[i].combo) {
      auto* combo = new QComboBox(page);
      ui::SetControlId(combo, kExtensions[i].combo);
      // Item data is the value stored for the extension: 1 for Browse and 0 for Map new drive. The
      // .wim entry (index 4) offers only Map new drive.
      if (i != 4) combo->addItem(ui::ToQString(Tr(u"Brs", u"Browse")), 1);
      // Map new drive is inserted in front, so where both items exist the index equals the data.
      // The .7z entry (index 3) offers only Browse, at index 0.
      if (i != 3) combo->insertItem(0, ui::ToQString(Tr(u"MntDrv", u"Map new drive")), 0);
      grid->addWidget(combo, i, 1);
    }
  }
  // The shell boxes take rows 9 to 12 below the extension rows, and the buttons take row 13.
  int row = 9;
  const char* shlTexts[] = {"Integrate into the shell", "Cascaded context menu", "Icons in the context menu", "Show info tips"};
  for (int k = 0; k < 4; ++k) add_check(page, grid, kShlIniBoxes[k], shlTexts[k], row + k, 0);
  auto* buttons = new QHBoxLayout;
  auto add_button = [&](int id, const char* text) {
    auto* b = new QPushButton(text, page);
    ui::SetControlId(b, id);
    buttons->addWidget(b);
    return b;
  };
  QPushButton* all = add_button(1016, "Select All");
  QPushButton* none = add_button(1045, "Deselect All");
  QPushButton* items = add_button(1046, "Context menu items...");
  grid->addLayout(buttons, row + 4, 0, 1, 4);

  // If the library or its entry is missing, or the object cannot be made, assoc stays null. The
  // boxes then stay unchecked, and apply saves only the combos.
  state->common = LoadLibraryW((ProgramFolder() + u"JXCommon.dll").c_str());
  auto entry = state->common ? reinterpret_cast<NQVCommon::PFN_QueryInterface>(GetProcAddress(state->common, "QueryInterface")) : nullptr;
  void* out = nullptr;
  // The entry returns 0 on success.
  if (entry && entry(&NQVCommon::CLSID_QVFileAssociate, &out) == 0) state->assoc = static_cast<IQVFileAssociate*>(out);
  TranslateDialog(ui::HandleOf(page), u"//SetFileAssociateDlg1");
  if (state->assoc) {
    for (int i = 0; i < kExtensionCount; ++i) {
      // Index 3 (.7z) is asked about as ".7Z". The Associate and Restore calls in apply use the
      // table spelling.
      const WCHAR* asked = i == 3 ? u".7Z" : kExtensions[i].ext;
      state->boxes[i] = state->assoc->IsAssociated(asked) != 0;
      child<QCheckBox>(page, kExtensions[i].box)->setChecked(state->boxes[i]);
    }
  }
  // The zip combo's default comes from kZipOpenType. The other four combos default to 1.
  int zip = MainIni().ReadInt(kZipOpenType, 1);
  const int defaults[5] = {1, 1, zip, 1, 1};
  for (int i = 0; i < 5; ++i) {
    auto* combo = child<QComboBox>(page, kExtensions[i].combo);
    int v = MainIni().ReadInt(kQuzOpenType + i, defaults[i]);
    // The stored value is used as an index and falls back to 0 when it is out of range. For
    // example, .7z has only one item, so a stored 1 shows index 0, which is its only choice,
    // Browse.
    combo->setCurrentIndex(v >= 0 && v < combo->count() ? v : 0);
  }
  for (int k = 0; k < 4; ++k) {
    state->shl[k] = shl_read(u"INI", kShlIniKeys[k], kShlIniDefaults[k]);
    child<QCheckBox>(page, kShlIniBoxes[k])->setChecked(state->shl[k] != 0);
  }
  // The cascade and icon options and the Context menu items button mean something only while shell
  // integration is on, so they follow box 1036.
  auto integrate_changed = [page] {
    bool on = child<QCheckBox>(page, 1036)->isChecked();
    for (int id : {1040, 1044, 1046}) child<QWidget>(page, id)->setEnabled(on);
  };
  // Run once by hand, because the toggled signals are connected only after the initial setChecked
  // calls.
  integrate_changed();
  set_combos_enabled(page);
  QObject::connect(child<QCheckBox>(page, 1036), &QCheckBox::toggled, page, integrate_changed);
  for (int i = 0; i < 5; ++i)
    QObject::connect(child<QCheckBox>(page, kExtensions[i].box), &QCheckBox::toggled, page, [page] { set_combos_enabled(page); });
  // Affects all sixteen boxes. It refreshes the combos itself because only the first five boxes
  // have toggled connections.
  auto set_all = [page](bool on) {
    for (const Extension& e : kExtensions) child<QCheckBox>(page, e.box)->setChecked(on);
    set_combos_enabled(page);
  };
  QObject::connect(all, &QPushButton::clicked, page, [set_all] { set_all(true); });
  QObject::connect(none, &QPushButton::clicked, page, [set_all] { set_all(false); });
  QObject::connect(items, &QPushButton::clicked, page, [page] { show_context_menu_dialog(page); });
  return page;
}

// Hands the association records to an elevated copy of the program and waits for it.
void apply_elevated(const bool* boxes, bool integrateChanged, bool integrate) {
  // A page-file-backed section under a fixed name. The elevated copy opens it by that name while
  // this handle stays open, and a newly created section starts zero-filled.
  HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT, 0, kIntegrationBlockSize,
                                    u"quorvel_config_integration");
  if (!block) return;
  // If the view cannot be mapped, nothing is launched and only the handle is closed.
  auto* view = static_cast<uint8_t*>(MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (view) {
    uint32_t count = 0;
    // Every extension is written, changed or not, so the elevated copy receives the full wanted
    // state.
    for (int i = 0; i < kExtensionCount; ++i, ++count) {
      // Layout: a 4-byte record count at offset 0, then fixed-size records from offset 4. Record n
      // starts at 4 + n * kIntegrationRecordSize.
      uint8_t* r = view + 4 + count * kIntegrationRecordSize;
      uint32_t changed = 1, value = boxes[i] ? 1 : 0;
      std::memcpy(r, &changed, 4);
      // The UTF-16 extension is copied without its terminator and relies on the zero-filled
      // section to end it. The text lies between offset 4 and the value at offset 68.
      std::memcpy(r + 4, kExtensions[i].ext, std::char_traits<char16_t>::length(kExtensions[i].ext) * 2);
      // Extension records carry tag 1 at offset 0 and the wanted state at offset 68.
      std::memcpy(r + 68, &value, 4);
    }
    // An integration record, with tag 2 and its value at offset 4, follows only when that setting
    // changed. The count is then 17 instead of 16.
    if (integrateChanged) {
      uint8_t* r = view + 4 + count * kIntegrationRecordSize;
      uint32_t changed = 2, value = integrate ? 1 : 0;
      std::memcpy(r, &changed, 4);
      std::memcpy(r + 4, &value, 4);
      ++count;
    }
    // The count is written last, after the records it counts are in place.
    std::memcpy(view, &count, 4);
    UnmapViewOfFile(view);
    std::u16string program = ProgramPath();
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    sei.fMask = SEE_MASK_NOCLOSEPROCESS;
    // The runas verb asks for elevation. If the user declines or the launch fails, ShellExecuteExW
    // returns false and nothing is applied.
    sei.lpVerb = u"runas";
    sei.lpFile = program.c_str();
    sei.lpParameters = u"-setup_integration";
    sei.nShow = SW_HIDE;
    if (ShellExecuteExW(&sei) && sei.hProcess) {
      // The sheet's thread keeps serving while the elevated copy runs.
      ui::WaitServing(sei.hProcess, INFINITE);
      CloseHandle(sei.hProcess);
    }
  }
  // Closed only after the elevated copy has exited, so the section is still there while the copy
  // reads it.
  CloseHandle(block);
}

// The combos are written first and unconditionally. Everything after them needs the association
// object.
void apply_association_page(QWidget* page, AssocState* state) {
  for (int i = 0; i < 5; ++i)
    MainIni().WriteInt(kQuzOpenType + i, child<QComboBox>(page, kExtensions[i].combo)->currentData().toInt());
  // Without the association object, neither the associations nor the shell settings are saved.
  if (!state->assoc) return;
  bool now[kExtensionCount];
  bool anyChanged = false;
  for (int i = 0; i < kExtensionCount; ++i) {
    now[i] = child<QCheckBox>(page, kExtensions[i].box)->isChecked();
    // Apply compares against the state last seen, not against the system, so a box left as it was
    // produces no work.
    anyChanged |= now[i] != state->boxes[i];
  }
  int shl[4];
  for (int k = 0; k < 4; ++k) shl[k] = child<QCheckBox>(page, kShlIniBoxes[k])->isChecked() ? 1 : 0;
  // Only IntegrateShell needs elevation. The other three shell settings are just INI writes.
  bool integrateChanged = shl[0] != state->shl[0];
  if (anyChanged || integrateChanged) {
    // An administrator changes associations directly, and only for the boxes that changed. Anyone
    // else hands the full state to an elevated copy.
    if (IsAdministrator()) {
      for (int i = 0; i < kExtensionCount; ++i) {
        if (now[i] == state->boxes[i]) continue;
        if (now[i]) state->assoc->Associate(kExtensions[i].ext);
        else state->assoc->Restore(kExtensions[i].ext);
      }
      if (integrateChanged) {
        if (shl[0]) RegisterDropHandler();
        else UnregisterDropHandler();
      }
    } else {
      // The wait inside apply_elevated keeps serving events, so the page can be destroyed during
      // it.
      QPointer<QWidget> alive(page);
      apply_elevated(now, integrateChanged, shl[0] != 0);
      if (!alive) page = nullptr;  // gone with the sheet while the elevated copy ran
    }
    // The desktop follows the new owners of the types.
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST | SHCNF_FLUSHNOWAIT, nullptr, nullptr);
    // The new state is recorded as current on both paths, so the next apply compares against it.
    std::copy(now, now + kExtensionCount, state->boxes);
  }
  // Each changed setting is written, and the remembered values are updated either way.
  for (int k = 0; k < 4; ++k) {
    if (shl[k] != state->shl[k]) shl_write(u"INI", kShlIniKeys[k], shl[k]);
    state->shl[k] = shl[k];
  }
  // Runs on every apply while the extension's CLSID key is absent. A destroyed page leaves any
  // message box without an owner.
  if (!IsShellExtensionRegistered()) RegisterShellExtension(page ? ui::HandleOf(page) : nullptr);
}

// ---- General ----------------------------------------------------------------------------------

// The index folder is the mount plug-in's: it publishes "AppData" of its "Plug.ini" at every
// load, so that is where a choice made here must last. The main INI keeps its copy.
std::u16string plug_ini() {
  // The settings folder is also the first fallback in index_folder.
  WCHAR folder[260];
  GetSettingsFolder(folder);
  return std::u16string(folder) + u"Plug.ini";
}

// Resolves in layers: the settings folder, overridden by [INI] APPDATA in the main INI, overridden
// by [Calvoro] AppData in Plug.ini. The Plug.ini value always wins when it is present.
std::u16string index_folder() {
  WCHAR folder[260];
  GetSettingsFolder(folder);
  WCHAR value[MAX_PATH] = {};
  GetPrivateProfileStringW(u"INI", u"APPDATA", folder, value, MAX_PATH, MainIni().path().c_str());
  WCHAR plug[MAX_PATH] = {};
  // The previous layer's result is the default, so a missing Plug.ini entry falls back to the main
  // INI's value.
  GetPrivateProfileStringW(u"Calvoro", u"AppData", value, plug, MAX_PATH, plug_ini().c_str());
  return plug;
}

// The index files (and the index folders of earlier versions) go along to the new folder.
void move_index_files(const std::u16string& from, const std::u16string& to) {
  // from and to are used as folder prefixes, so both must end in a backslash. An empty source or a
  // case-insensitively equal pair does nothing.
  if (from.empty() || CompareNoCase(from, to) == 0) return;
  // Fails harmlessly if the folder already exists.
  CreateDirectoryW(to.c_str(), nullptr);
  // These two older index entries are moved without replacing anything already at the target.
  for (const WCHAR* name : {u"ZipIndex", u"RarIndex"})
    MoveFileExW((from + name).c_str(), (to + name).c_str(), MOVEFILE_COPY_ALLOWED);
  WIN32_FIND_DATAW found;
  // Index files are moved one by one and replace same-named files at the target. If none match,
  // the function returns after the two moves above.
  HANDLE h = FindFirstFileW((from + u"*.jxi").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      MoveFileExW((from + found.cFileName).c_str(), (to + found.cFileName).c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING);
  } while (FindNextFileW(h, &found));
  FindClose(h);
}

QWidget* create_general_page(QWidget* parent, std::shared_ptr<std::u16string> shown) {
  auto* page = new QWidget(parent);
  ui::SetControlId(page, 103);
  auto* layout = new QVBoxLayout(page);
  auto* update = new QCheckBox(QStringLiteral("Online update"), page);
  ui::SetControlId(update, 1004);
  update->setChecked(MainIni().ReadInt(kAutoUpdate, 0) != 0);
  layout->addWidget(update);
  auto* edit = new QLineEdit(page);
  ui::SetControlId(edit, 1039);
  ui::MarkHostPath(edit);
  *shown = index_folder();
  SetWindowTextW(ui::HandleOf(edit), shown->c_str());
  layout->addWidget(edit);
  auto* row = new QHBoxLayout;
  auto* def = new QPushButton(QStringLiteral("Set Default(Recommended)"), page);
  ui::SetControlId(def, 1040);
  auto* pick = new QPushButton(QStringLiteral("New Directory"), page);
  ui::SetControlId(pick, 1038);
  row->addWidget(def);
  row->addWidget(pick);
  layout->addLayout(row);
  layout->addStretch(1);
  // This only fills the edit. Nothing is checked or saved until apply.
  QObject::connect(def, &QPushButton::clicked, page, [edit] {
    WCHAR appdata[MAX_PATH] = {};
    GetEnvironmentVariableW(u"APPDATA", appdata, MAX_PATH);
    SetWindowTextW(ui::HandleOf(edit), (std::u16string(appdata) + u"\\Jextor Driver\\").c_str());
  });
  // ChooseIndexFolder rejects folders that cannot be written and leaves the edit unchanged in that
  // case.
  QObject::connect(pick, &QPushButton::clicked, page, [page] {
    WCHAR folder[260];
    if (PickFolder(ui::HandleOf(page), folder)) ChooseIndexFolder(page, folder);
  });
  TranslateDialog(ui::HandleOf(page), u"//GenSheet");
  return page;
}

// The auto-update flag is saved first, even when the folder part returns early.
void apply_general_page(QWidget* page, const std::u16string& shown) {
  MainIni().WriteInt(kAutoUpdate, child<QCheckBox>(page, 1004)->isChecked() ? 1 : 0);
  HWND edit = ui::HandleOf(child<QLineEdit>(page, 1039));
  // Sized to the reported length plus the terminator, then cut back to the count actually copied.
  // A failed read gives an empty string.
  std::u16string folder(static_cast<size_t>(GetWindowTextLengthW(edit)) + 1, u'\0');
  folder.resize(static_cast<size_t>(std::max(GetWindowTextW(edit, folder.data(), static_cast<int>(folder.size())), 0)));
  // The comparison is case-insensitive and happens before the backslash is added. An edit cleared
  // to empty leaves the index folder unchanged.
  if (folder.empty() || CompareNoCase(folder, shown) == 0) return;
  if (folder.back() != u'\\') folder += u'\\';
  // Set on this process's environment only, so it reaches this process and children started after
  // this call.
  SetEnvironmentVariableW(u"QUORVEL3_INDEXPATH", folder.c_str());
  WritePrivateProfileStringW(u"INI", u"APPDATA", folder.c_str(), MainIni().path().c_str());
  WritePrivateProfileStringW(u"Calvoro", u"AppData", folder.c_str(), plug_ini().c_str());
  // The old folder gets the same trailing backslash so it works as a prefix. For example, shown
  // "C:\Idx" becomes "C:\Idx\".
  std::u16string old = shown;
  if (!old.empty() && old.back() != u'\\') old += u'\\';
  // The files are moved after both INIs name the new folder. A failed move leaves its file in the
  // old folder.
  move_index_files(old, folder);
}

}  // namespace

// On failure it warns and returns false without touching the edit.
bool ChooseIndexFolder(QWidget* page, const WCHAR* folder) {
  if (!IsFolderWritable(folder)) {
    std::u16string text = Tr(u"NotWritable", u"New folder is not writable!");
    MessageBoxW(ui::HandleOf(page), text.c_str(), nullptr, MB_ICONWARNING);
    return false;
  }
  SetWindowTextW(ui::HandleOf(child<QLineEdit>(page, 1039)), folder);
  return true;
}

// Each call makes fresh state. The two pages of one sheet share nothing with each other.
std::vector<QV3_Frame::HPROPSHEETPAGE> OwnPages() {
  auto assoc = std::make_shared<AssocState>();
  auto shown = std::make_shared<std::u16string>();
  // The create and apply lambdas of a page capture the same shared state, which therefore lives as
  // long as the page record holds them.
  return {new ui::PropSheetPage{Tr(u"FileAssoci", u"File Association"),
                                [assoc](QWidget* parent) { return create_association_page(parent, assoc); },
                                [assoc](QWidget* page) { apply_association_page(page, assoc.get()); }},
          new ui::PropSheetPage{Tr(u"General", u"General"),
                                [shown](QWidget* parent) { return create_general_page(parent, shown); },
                                [shown](QWidget* page) { apply_general_page(page, *shown); }}};
}

// The sheet is modeless: it returns at once, or returns nullptr when no application could be
// ensured.
QDialog* ShowOptionsSheet(QWidget* parent, int startPage) {
  if (!ui::EnsureApplication()) return nullptr;
  auto* sheet = new QDialog(parent);
  // The sheet deletes itself when closed, and its child pages go with it.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setObjectName(QStringLiteral("OptionsSheet"));
  sheet->setWindowTitle(ui::ToQString(Tr(u"//QVOpt", u"Jextor Driver Options")));
  auto* layout = new QVBoxLayout(sheet);
  auto* tabs = new QTabWidget(sheet);
  layout->addWidget(tabs);
  // The plug-ins' pages come first and this program's two pages last, which gives the tab order.
  std::vector<QV3_Frame::HPROPSHEETPAGE> pages = CollectPluginPages();
  for (QV3_Frame::HPROPSHEETPAGE p : OwnPages()) pages.push_back(p);
  // The page records live as long as the sheet, or as long as an apply still runs.
  struct PageSet {
    std::vector<std::pair<QV3_Frame::HPROPSHEETPAGE, QWidget*>> pages;
    ~PageSet() {
      for (auto& [p, w] : pages) delete p;
    }
  };
  auto made = std::make_shared<PageSet>();
  for (QV3_Frame::HPROPSHEETPAGE p : pages) {
    // Records without a create callback are deleted at once and never reach the sheet.
    if (!p || !p->create) {
      delete p;
      continue;
    }
    // A record whose create returned nullptr is still kept, so PageSet frees it, but it gets no
    // tab and no apply.
    QWidget* w = p->create(tabs);
    made->pages.emplace_back(p, w);
    if (w) tabs->addTab(w, ui::ToQString(p->title));
  }
  // startPage counts shown tabs only, and a value out of range keeps the first tab.
  if (startPage >= 0 && startPage < tabs->count()) tabs->setCurrentIndex(startPage);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, sheet);
  ui::SetControlId(buttons->button(QDialogButtonBox::Ok), IDOK);
  ui::SetControlId(buttons->button(QDialogButtonBox::Cancel), IDCANCEL);
  layout->addWidget(buttons);
  // The lambda's copy of made keeps the page records alive as long as the connection exists. The
  // local keep holds them even if the sheet and the connection are destroyed during an apply.
  QObject::connect(buttons, &QDialogButtonBox::accepted, sheet, [sheet, made] {
    // An apply may wait on another process; the session's end can take the sheet meanwhile.
    std::shared_ptr<PageSet> keep = made;
    QPointer<QDialog> alive(sheet);
    // Pages are applied in tab order. If the sheet disappears partway, the remaining pages are not
    // applied.
    for (auto& [p, w] : keep->pages) {
      if (!alive) return;
      if (w && p->apply) p->apply(w);
    }
    if (alive) sheet->accept();
  });
  // Cancel applies nothing. The page records are freed when the sheet and its connections go.
  QObject::connect(buttons, &QDialogButtonBox::rejected, sheet, &QDialog::reject);
  sheet->show();
  return sheet;
}

// Returns true only when regsvr32 exits with 0. Every failure is reported to the user before false
// is returned.
bool RegisterShellExtension(HWND owner) {
  std::u16string server = ProgramFolder() + u"JextorShl.dll";
  // The machine's keys take only the administrator: anyone else registers for themselves alone.
  std::u16string line = IsAdministrator() ? MakeCommandLine(u"regsvr32", {server, u"-s"})
                                          : MakeCommandLine(u"regsvr32", {u"/s", u"/n", u"/i:user", server});
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // The starting value 3 means a failed CreateProcessW is reported as the server not being
  // loadable.
  DWORD code = 3;
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    // Waited for, so that the next start finds it registered or the user hears why not.
    if (ui::WaitServing(pi.hProcess, 120000) != WAIT_OBJECT_0 || !GetExitCodeProcess(pi.hProcess, &code)) code = 5;
    CloseHandle(pi.hProcess);
  }
  if (code == 0) return true;
  // Exit codes 3 and 4 get their own reasons. Any other nonzero code reads as a failed
  // registration.
  const WCHAR* why = code == 3   ? u"it cannot be loaded"
                     : code == 4 ? u"it has no registration entry"
                                 : u"its registration failed";
  std::u16string text = FormatW(Tr(u"ShlRegFailed", u"The shell extension %s cannot be registered: %s.").c_str(),
                                ui::ReadableText(server).c_str(), why);
  // The sheet opens again at the next start, which tries again.
  if (!ui::TellNobody(text)) MessageBoxW(owner, text.c_str(), Tr(u"QVTitle", u"Jextor Driver").c_str(), MB_OK | MB_ICONWARNING);
  return false;
}

bool IsShellExtensionRegistered() {
  static constexpr GUID kShellExt = MakeGuid(0x46EA06B3, 0x866D, 0x4586, 0x8D, 0x9E, 0xA7, 0x37, 0xC8, 0xB8, 0xD9, 0x88);
  // Builds the registry form of the GUID, inside braces with uppercase hex, as a subkey of CLSID.
  std::u16string key = FormatW(u"CLSID\\{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", kShellExt.Data1, kShellExt.Data2,
            kShellExt.Data3, kShellExt.Data4[0], kShellExt.Data4[1], kShellExt.Data4[2], kShellExt.Data4[3],
            kShellExt.Data4[4], kShellExt.Data4[5], kShellExt.Data4[6], kShellExt.Data4[7]);
  HKEY h = nullptr;
  // Only the key's existence is checked, not its contents.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

namespace {
// The drop handler's keys for the two extension classes, relative to HKEY_CLASSES_ROOT.
const WCHAR* const kDropKeys[] = {u"Jextor Driver.quz\\shellex\\DropHandler\\", u"Jextor Driver.zip\\shellex\\DropHandler\\"};
}

void RegisterDropHandler() {
  static constexpr GUID kDrop = MakeGuid(0x61748F02, 0x4851, 0x4BF9, 0x97, 0x8F, 0x82, 0x58, 0x38, 0x24, 0xCC, 0x90);
  WCHAR text[64];
  // The returned count includes the terminator, so the value written below is null-terminated.
  int n = StringFromGUID2(kDrop, text, 64);
  for (const WCHAR* k : kDropKeys) {
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, k, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS) continue;
    // Sets the key's default value to the braced GUID. Keys that cannot be created are skipped.
    RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(n * sizeof(WCHAR)));
    RegCloseKey(h);
  }
}

// Removes only the default value and leaves the keys in place. Keys that cannot be opened are
// skipped.
void UnregisterDropHandler() {
  for (const WCHAR* k : kDropKeys) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, k, 0, KEY_WRITE, &h) != ERROR_SUCCESS) continue;
    RegDeleteValueW(h, nullptr);
    RegCloseKey(h);
  }
}

bool IsAdministrator() { return IsUserAnAdmin() != FALSE; }

}  // namespace jextor
