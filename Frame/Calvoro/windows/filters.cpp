// File dialogs and their filters, the per-type mount commands, shortcut targets and the
// rewording of menus from "Mount" to "Map".
#include "callback.h"
#include "windows.h"

#include <QDir>
#include <QFileDialog>

#include <cstring>
#include <fstream>

namespace calvoro {

namespace {

// Builds filter lists for file dialogs, runs open and save dialogs that return paths in Windows
// form, mounts one chosen file for a per-type menu command, rewrites menu labels from Mount to
// Map, and reads a shortcut file's target path. Filters travel as label/pattern pairs:
// QtNameFilters turns them into Qt's "label (patterns)" strings, and TypeFilter looks a command up
// in kFileTypeFilterTable. The dialog helpers create a non-native QFileDialog, exec it and delete
// it through a QPointer, so a dialog destroyed while open is not touched again. ShortcutTarget
// parses the link file's bytes itself.
struct TypeRow {
  UINT command;
  const WCHAR* label;  // one %s: the word "file"
  const WCHAR* patterns;
};
// Each row ties a menu command to one filter. TypeFilter returns the first row whose command
// matches, and TypeCommands lists the commands in row order.
constexpr TypeRow kFileTypeFilterTable[] = {
    {40035, u"RAR %s(*.rar)", u"*.rar"},
    {40036, u"ZIP %s(*.zip)", u"*.zip"},
    {40069, u"wim %s(*.wim)", u"*.wim"},
    {40040, u"QUZ, QNC %s(*.quz)", u"*.quz;*.qnc"},
    {40062, u"vhd, vdi, vmdk %s", u"*.vhd;*.vdi;*.vmdk"},
    {40080, u"QVT %s(*.qvt)", u"*.qvt"},
    {40038, u"ISO %s(*.iso)", u"*.iso"},
    {40039, u"BIN %s(*.bin)", u"*.bin"},
    {40041, u"CCD %s(*.ccd)", u"*.ccd"},
    {40042, u"CUE %s(*.cue)", u"*.cue"},
    {40043, u"ISZ %s(*.isz)", u"*.isz"},
    {40044, u"IMG %s(*.img)", u"*.img"},
    {40045, u"MDS %s(*.mds,*.mdf)", u"*.mds;*.mdf"},
    {40046, u"NRG %s(*.nrg)", u"*.nrg"},
    {40063, u"CD %s(*.ape, *.flac, *.wv)", u"*.ape;*.flac;*.wv"},
    {40087, u"VCD %s(*.vcd)", u"*.vcd"},
    {40089, u"BWT %s(*.bwt,*.b5t+,*.b5i,*.b6t+,*.b6i)", u"*.bwt;*.b5t+;*.b5i;*.b6t+;*.b6i"},
};

FilterPair labelled(const WCHAR* key, const WCHAR* english, const WCHAR* patterns) {
  return {Text(key, english), patterns};
}

// Used as the owner when a caller passes none.
QWidget* frame_window() { return ui::WidgetOf(FirstWindow()); }

std::u16string windows_form(const QString& native) { return ui::WindowsPathText(ui::FromQString(native)); }

// The buffer is zero-filled, so a failed call leaves an empty string.
QString start_folder() {
  WCHAR current[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, current);
  return ui::DialogStartPath(current);
}

QFileDialog* new_dialog(QWidget* owner, const std::vector<FilterPair>& filters, const std::u16string& title) {
  auto* d = new QFileDialog(owner, ui::ToQString(title), start_folder());
  // The same dialog on every desktop and in CI.
  d->setOption(QFileDialog::DontUseNativeDialog, true);
  // Only the label shows in the type list; the patterns still decide what matches.
  d->setOption(QFileDialog::HideNameFilterDetails, true);
  d->setNameFilters(QtNameFilters(filters));
  return d;
}

// Runs a one-file dialog and deletes it; the chosen file in Windows form.
bool run_single(QPointer<QFileDialog> d, std::u16string* file) {
  int r = d->exec();
  // A dialog destroyed during exec makes this return false without touching file.
  if (!d) return false;
  bool ok = r == QDialog::Accepted && !d->selectedFiles().isEmpty();
  // Only the first selected file is kept.
  if (ok) *file = windows_form(d->selectedFiles().front());
  delete d.data();
  return ok;
}

}  // namespace

QStringList QtNameFilters(const std::vector<FilterPair>& filters) {
  QStringList out;
  for (const auto& [label, patterns] : filters) {
    QString p = ui::ToQString(patterns);
    // Qt separates patterns with spaces, and simplified then trims and collapses them:
    // "*.zip;*.rar;*.wim;*.001;*.quz;" becomes "*.zip *.rar *.wim *.001 *.quz".
    p.replace(QLatin1Char(';'), QLatin1Char(' '));
    // The label reads as written; the patterns, hidden, decide what matches.
    out << ui::ToQString(label) + QStringLiteral(" (") + p.simplified() + QLatin1Char(')');
  }
  return out;
}

std::vector<FilterPair> TypeFilter(UINT command) {
  for (const auto& t : kFileTypeFilterTable)
    if (t.command == command) return {{Format(t.label, Text(u"FileLabel", u"file")), t.patterns}};
  return {};
}

std::vector<UINT> TypeCommands() {
  std::vector<UINT> out;
  for (const auto& t : kFileTypeFilterTable) out.push_back(t.command);
  return out;
}

std::vector<FilterPair> AllTypesFilter() {
  // Qt selects the first name filter by default, so this pair is the one the dialog opens with.
  return {labelled(u"AllSptedFiles", u"All Supported Files",
                   u"*.zip;*.rar;*.iso;*.bin;*.isz;*.mdf;*.mds;*.nrg;*.ccd;*.cue;*.img;*.quz;*.001;*.exe;*.vhd;*.qvt;*.flac;*.ape;*.wv;*.vdi;*.wim;*.qnc;*.vmdk"),
          labelled(u"CompressedFile", u"Compressed Files(*.zip,*.rar;*.quz)", u"*.zip;*.rar;*.wim;*.001;*.quz;"),
          labelled(u"ImgFile", u"Image Files(*.iso;*.isz;*.img,*.mdf;*.mds;*.nrg;*.ccd;*.cue)",
                   u"*.iso;*.isz;*.mdf;*.mds;*.nrg;*.ccd;*.cue;*.img"),
          labelled(u"VHD", u"Virtual hard disk(*.vhd, *.vmdk)", u"*.vhd;*.vmdk;*.vdi"),
          labelled(u"CD", u"CD(*.flac, *.ape, *.wv)", u"*.flac;*.ape;*.wv"),
          labelled(u"AllFiles", u"All files(*.*)", u"*")};
}

std::vector<FilterPair> ImagesFilter() {
  return {labelled(u"ImgFile", u"Image Files(*.iso;*.isz;*.img,*.mdf;*.mds;*.nrg;*.ccd;*.cue)",
                   u"*.iso;*.isz;*.mdf;*.mds;*.nrg;*.ccd;*.cue;*.img"),
          labelled(u"AllFiles", u"All files(*.*)", u"*")};
}

std::vector<FilterPair> ArchivesToFolderFilter() {
  return {labelled(u"CompressedFile", u"Compressed Files(*.quz,*.zip,*.rar,*.wim)", u"*.quz;*.zip;*.rar;*.wim;*.001")};
}

bool OpenFilesDialog(QWidget* owner, const std::vector<FilterPair>& filters, std::vector<std::u16string>* files) {
  QPointer<QFileDialog> d = new_dialog(owner, filters, u"");
  d->setFileMode(QFileDialog::ExistingFiles);
  d->setDefaultSuffix(QStringLiteral("quz"));
  int r = d->exec();
  if (!d) return false;
  // The list is cleared even on cancel, and the result is true only when at least one file was
  // picked.
  files->clear();
  if (r == QDialog::Accepted)
    for (const QString& f : d->selectedFiles()) files->push_back(windows_form(f));
  delete d.data();
  return !files->empty();
}

bool OpenFileDialog(QWidget* owner, const std::vector<FilterPair>& filters, const std::u16string& title, std::u16string* file) {
  // A null owner falls back to the first window's widget.
  QPointer<QFileDialog> d = new_dialog(owner ? owner : frame_window(), filters, title);
  d->setFileMode(QFileDialog::ExistingFile);
  return run_single(d, file);
}

bool SaveFileDialog(QWidget* owner, const std::vector<FilterPair>& filters, const std::u16string& title,
                    const std::u16string& defaultExtension, std::u16string* file) {
  QPointer<QFileDialog> d = new_dialog(owner ? owner : frame_window(), filters, title);
  // Save mode with AnyFile allows a new name. The default extension is added when the typed name
  // has none, and Qt's dialog asks before an existing file is replaced.
  d->setAcceptMode(QFileDialog::AcceptSave);
  d->setFileMode(QFileDialog::AnyFile);
  d->setDefaultSuffix(ui::ToQString(defaultExtension));
  return run_single(d, file);
}

void MountOfType(UINT command) {
  std::vector<FilterPair> filter = TypeFilter(command);
  // Commands without a table row do nothing.
  if (filter.empty()) return;
  std::u16string file;
  if (!OpenFileDialog(nullptr, filter, u"", &file)) return;
  CallbackParams p;
  MountManager::Instance().worker().QueueNewDrive(u"", NewCoreCallback(p), {file}, 0, false);
}

void MenuMountToMap(HMENU menu) {
  int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    WCHAR text[260] = {};
    // Labels longer than 259 characters are cut to fit the buffer.
    GetMenuStringW(menu, static_cast<UINT>(i), text, 260, MF_BYPOSITION);
    std::u16string t = text;
    // Only the first occurrence changes: "Mount image" becomes "Map image". "Unmount" holds no
    // capital "Mount", so it takes the second branch and becomes "Unmap".
    std::u16string changed = t.find(u"Mount") != std::u16string::npos ? ReplaceText(t, u"Mount", u"Map", false)
                                                                      : ReplaceText(t, u"Unmount", u"Unmap", false);
    HMENU sub = GetSubMenu(menu, i);
    if (changed != t) {
      UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
      // ModifyMenuW replaces the item's flags, so the grayed, disabled and checked states are
      // carried over from the old ones.
      UINT flags = MF_BYPOSITION | MF_STRING | (state & (MF_GRAYED | MF_DISABLED | MF_CHECKED));
      // A popup keeps its submenu handle as the new item id; a plain item keeps its command id.
      if (sub) ModifyMenuW(menu, static_cast<UINT>(i), flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), changed.c_str());
      else ModifyMenuW(menu, static_cast<UINT>(i), flags, GetMenuItemID(menu, i), changed.c_str());
    }
    // Submenus are walked whether or not their own label changed.
    if (sub) MenuMountToMap(sub);
  }
}

std::u16string SystemErrorText(const std::u16string& prefix, DWORD code) {
  std::u16string out = prefix;
  // No newline goes before the system text when the prefix is empty.
  if (!out.empty()) out += u"\n";
  return out + SystemText(static_cast<HRESULT>(code));
}

// ---- Shortcuts ---------------------------------------------------------------------------------------------

namespace {

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  // Copies four bytes in host order; a read past the end gives 0.
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Needs a NUL terminator inside the buffer, otherwise the result is empty; the bytes are converted
// with the system ANSI code page.
std::u16string ansi_at(const std::string& b, size_t at) {
  if (at >= b.size()) return {};
  size_t end = b.find('\0', at);
  if (end == std::string::npos) return {};
  std::string bytes = b.substr(at, end - at);
  int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(std::max(n, 0)), u'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

std::u16string wide_at(const std::string& b, size_t at) {
  std::u16string out;
  for (size_t i = at; i + 2 <= b.size(); i += 2) {
    // Each character is built from two little-endian bytes.
    char16_t c = static_cast<char16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8));
    if (!c) return out;
    out += c;
  }
  // Reaching the end without a terminator gives an empty string, not a partial one.
  return {};
}

}  // namespace

bool ShortcutTarget(const std::u16string& link, std::u16string* target) {
  std::string native;
  HANDLE f = CreateFileW(link.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  std::string b;
  char chunk[4096];
  DWORD got = 0;
  while (b.size() < (1u << 20) && ReadFile(f, chunk, sizeof chunk, &got, nullptr) && got > 0) b.append(chunk, got);
  CloseHandle(f);
  // Header: size 0x4C, the link class id, flags at 0x14.
  static const unsigned char kClass[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  // Requires a whole header: at least 0x4C bytes, a first dword equal to 0x4C, and the 16 bytes
  // after it equal to kClass.
  if (b.size() < 0x4C || u32_at(b, 0) != 0x4C || std::memcmp(b.data() + 4, kClass, 16) != 0) return false;
  uint32_t flags = u32_at(b, 0x14);
  size_t at = 0x4C;
  if (flags & 0x1) {  // an item id list comes first
    if (at + 2 > b.size()) return false;
    // Skips the two-byte little-endian length and the bytes it counts.
    at += 2 + (static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
  }
  if (!(flags & 0x2)) return false;  // no link info: no file-system target
  uint32_t infoSize = u32_at(b, at), headerSize = u32_at(b, at + 4), infoFlags = u32_at(b, at + 8);
  // The block must hold at least 0x1C bytes, fit inside what was read, and have bit 0 of its flags
  // set; otherwise there is no target.
  if (infoSize < 0x1C || at + infoSize > b.size() || !(infoFlags & 0x1)) return false;
  // Offsets below are relative to this copied block, so reads past its end give 0 or an empty
  // string.
  std::string info = b.substr(at, infoSize);
  std::u16string path;
  // Wide strings are used when the block header is at least 0x24 bytes and the dword at 0x1C is
  // non-zero, joining the parts found through the offsets at 0x1C and 0x20. Otherwise the ANSI
  // parts found through 0x10 and 0x18 are joined.
  if (headerSize >= 0x24 && u32_at(info, 0x1C)) {
    path = wide_at(info, u32_at(info, 0x1C)) + wide_at(info, u32_at(info, 0x20));
  } else {
    path = ansi_at(info, u32_at(info, 0x10)) + ansi_at(info, u32_at(info, 0x18));
  }
  // No short names here: only a path too long for the callers' buffers fails.
  if (path.empty() || path.size() > 259) return false;
  *target = path;
  return true;
}

}  // namespace calvoro
