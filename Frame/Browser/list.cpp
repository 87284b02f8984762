// The item list's archive mode apart from its widget: rows, cell texts, columns, sorting,
// status texts, selected indices and the rename filter.
#include "browser.h"

#include <win/string.h>

#include <algorithm>
#include <cstdio>

namespace browser {

// The ".." row is built once and every folder view puts it at row 0 by address, which is how the
// sorting, status and selection code recognise and skip it; the module loaded here is released in
// the destructor.
CArchiveList::CArchiveList(ListHost* host) : host_(host) {
  parentRow_.path = u"..";
  parentRow_.attributes = kAttrDirectory;
  root_ = std::make_unique<ArchiveNode>();
  LoadKrnlUIOnce();
}

CArchiveList::~CArchiveList() { ReleaseModule(); }

// Zero becomes "0" only when showZero is set and an empty cell otherwise, so a folder's zero size
// shows blank while a file's shows 0; any other value goes through win::GroupThousands.
std::u16string FormatThousands(ULONGLONG value, bool showZero) {
  if (value == 0) return showZero ? u"0" : u"";
  return win::GroupThousands(value);
}

// Only types 1, 2, 5 and 7, which AddressText labels QUZ, SFX QUZ, 7Z and ZIP, allow changes;
// CanBeginRename refuses renaming for every other type.
bool CArchiveList::Modifiable() const {
  int t = context_.type;
  return t == 1 || t == 2 || t == 5 || t == 7;
}

// rows_ keeps raw pointers into node's children, so they stay valid only while the tree does. The
// ".." row goes first, then folders, then files, and the resort keeps the current column and
// direction. The total status is computed after that.
void CArchiveList::ShowArchiveFolder(ArchiveNode* node) {
  mode_ = 0;
  shown_ = node;
  rows_.clear();
  rows_.reserve(node->folders.size() + node->files.size() + 1);
  rows_.push_back(&parentRow_);
  for (auto& f : node->folders) rows_.push_back(f.get());
  for (auto& f : node->files) rows_.push_back(f.get());
  host_->SetAddress(AddressText());
  ResortKeepingOrder();
  host_->SetStatus(1, StatusText(1, {}));
  context_.currentFolder = node->path;
}

// Each step looks a folder up by its full path, so {"a", "b"} looks up "a" and then "a\b". Empty
// names are skipped. The first missing folder gives nullptr, and an empty list gives the root.
ArchiveNode* CArchiveList::WalkFolders(const std::vector<std::u16string>& names) const {
  ArchiveNode* at = root_.get();
  for (const auto& name : names) {
    if (name.empty()) continue;
    std::u16string path = at->path.empty() ? name : at->path + u"\\" + name;
    at = at->FindFolder(path);
    if (!at) return nullptr;
  }
  return at;
}

// Column ids other than the five handled here, and columns out of range, get an empty header.
std::u16string CArchiveList::ColumnHeader(size_t column) const {
  if (column >= columns_.size()) return {};
  switch (columns_[column]) {
    case 3: return Text(u"kpidPath", u"File Name");
    case 7: return Text(u"kpidSize", u"Size");
    case 8: return Text(u"kpidPackedSize", u"Packed Size");
    case 12: return Text(u"kpidLastWriteTime", u"Modified");
    case 19: return Text(u"kpidCRC", u"CRC32");
    default: return {};
  }
}

std::u16string CArchiveList::CellText(size_t row, size_t column) const {
  if (row >= rows_.size() || column >= columns_.size()) return {};
  const ArchiveNode* node = rows_[row];
  switch (columns_[column]) {
    case 3: {
      std::u16string text = node->Name();
      // A stored path is shown as the archive holds it.
      if (node->flags & kNodeStoredName) std::replace(text.begin(), text.end(), u'\\', u'/');
      // These markers change only the shown text; FilterRename strips the " *" again when a row is
      // renamed.
      if (node->flags & kNodeEncrypted) text += u" *";
      if (node->flags & kNodeSplitBefore) text += u" <-";
      if (node->flags & kNodeSplitAfter) text += u" ->";
      return text;
    }
    // The ".." row shows no sizes, and folders pass showZero false so their zero sizes stay blank.
    case 7: return node == &parentRow_ ? u"" : FormatThousands(node->size, !node->IsFolder());
    case 8: return node == &parentRow_ ? u"" : FormatThousands(node->packedSize, !node->IsFolder());
    case 12: {
      // An all-zero time stands for no time and stays blank, as does a failed conversion;
      // otherwise the local time is shown as a four-digit year, month and day, three spaces, then
      // hours, minutes and seconds.
      if (node->modified.dwLowDateTime == 0 && node->modified.dwHighDateTime == 0) return {};
      FILETIME local{};
      SYSTEMTIME st{};
      if (!FileTimeToLocalFileTime(&node->modified, &local) || !FileTimeToSystemTime(&local, &st)) return {};
      char buffer[64];
      snprintf(buffer, sizeof buffer, "%04u-%02u-%02u   %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
               st.wMinute, st.wSecond);
      return Utf8ToUtf16(buffer);
    }
    case 19: {
      // A CRC of zero is left blank; any other value is printed as eight upper-case hex digits, so
      // 0x1A2B shows as "00001A2B".
      if (node->crc == 0) return {};
      char buffer[16];
      snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(node->crc));
      return Utf8ToUtf16(buffer);
    }
    default: return {};
  }
}

// Folders get "folder". Files get the text after the last dot, lower-cased, so "Readme.TXT" gives
// "txt", and a name without a dot gives an empty key.
std::u16string CArchiveList::IconKey(size_t row) const {
  if (row >= rows_.size()) return {};
  const ArchiveNode* node = rows_[row];
  if (node->IsFolder()) return u"folder";
  std::u16string name = node->Name();
  size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos) return {};
  std::u16string ext = name.substr(dot + 1);
  for (auto& c : ext)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return ext;
}

// An out-of-range column falls back to column 0. Folders sort before files in either direction,
// and column ids without a case compare equal, which leaves their order to std::sort.
void CArchiveList::SortRows(int column, bool ascending) {
  if (rows_.size() < 2 || columns_.empty()) return;
  if (column < 0 || static_cast<size_t>(column) >= columns_.size()) column = 0;
  PROPID id = columns_[static_cast<size_t>(column)];
  auto less = [id, ascending](const ArchiveNode* a, const ArchiveNode* b) {
    // Folders come first in either order.
    if (a->IsFolder() != b->IsFolder()) return a->IsFolder();
    int c = 0;
    switch (id) {
      case 3: c = lstrcmpW(a->path.c_str(), b->path.c_str()); break;
      case 7: c = a->size < b->size ? -1 : a->size > b->size; break;
      case 8: c = a->packedSize < b->packedSize ? -1 : a->packedSize > b->packedSize; break;
      case 12: c = CompareFileTime(&a->modified, &b->modified); break;
      case 19: c = a->crc < b->crc ? -1 : a->crc > b->crc; break;
      default: break;
    }
    return ascending ? c < 0 : c > 0;
  };
  // Sorting starts at row 1 so the ".." row that ShowArchiveFolder put first stays on top.
  std::sort(rows_.begin() + 1, rows_.end(), less);
}

// A new column starts ascending and the same column toggles, so clicking column 2 twice sorts it
// ascending and then descending.
void CArchiveList::ClickColumn(int index) {
  if (index < 0 || static_cast<size_t>(index) >= columns_.size()) index = 0;
  ascending_ = index != sortColumn_ ? 1 : !ascending_;
  sortColumn_ = index;
  SortRows(sortColumn_, ascending_ != 0);
}

void CArchiveList::ResortKeepingOrder() {
  // A stored column beyond this archive's columns sorts by column 0 this time only.
  int column = static_cast<size_t>(sortColumn_) < columns_.size() ? sortColumn_ : 0;
  SortRows(column, ascending_ != 0);
}

// The text is built as the archive's file name, the shown folder's path, " - ", the type, ",", and
// the total unpacked size. For an unknown type the extension is upper-cased, so "x.tar" reads "TAR
// archive".
std::u16string CArchiveList::AddressText() const {
  std::u16string path = context_.archivePath;
  size_t slash = path.rfind(u'\\');
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  std::u16string where = name;
  if (shown_ && !shown_->path.empty()) where += u"\\" + shown_->path;
  std::u16string archive = Text(u"Archive", u"archive");
  std::u16string type;
  switch (context_.type) {
    case 1: type = u"QUZ " + archive; break;
    case 2: type = Text(u"sfxFormat", u"SFX") + u" QUZ " + archive; break;
    case 3: type = u"RAR " + archive; break;
    case 4: type = Text(u"sfxFormat", u"SFX") + u" RAR " + archive; break;
    case 5: type = u"7Z " + archive; break;
    case 6: type = Text(u"sfxFormat", u"SFX") + u" 7Z " + archive; break;
    case 7: type = u"ZIP " + archive; break;
    case 8: type = Text(u"sfxFormat", u"SFX") + u" ZIP " + archive; break;
    case 9: type = u"CAB " + archive; break;
    default: {
      size_t dot = name.rfind(u'.');
      std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot + 1);
      for (auto& c : ext)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
      type = ext + u" " + archive;
    }
  }
  return where + u" - " + type + u"," + Text(u"unpacksize", u"unpacked size") + u" " +
         FormatThousands(context_.totalSize, true) + u" " + Text(u"bytes", u"bytes");
}

namespace {

// Each "%s" becomes s and each "%d" becomes d, and any other '%' is copied as it is, so "%d
// folder(s) " with 3 gives "3 folder(s) ".
std::u16string format_one(const std::u16string& pattern, const std::u16string& s, long long d) {
  std::u16string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == u'%' && i + 1 < pattern.size() && (pattern[i + 1] == u's' || pattern[i + 1] == u'd')) {
      out += pattern[i + 1] == u's' ? s : Utf8ToUtf16(std::to_string(d));
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

// Part 0 counts the given selected rows, and any other part counts every row. Out-of-range rows
// and the ".." row are skipped, and only files add to the byte total.
std::u16string CArchiveList::StatusText(int part, const std::vector<size_t>& selectedRows) const {
  std::vector<size_t> counted;
  if (part == 0) {
    counted = selectedRows;
    std::sort(counted.begin(), counted.end());
  } else {
    for (size_t i = 0; i < rows_.size(); ++i) counted.push_back(i);
  }
  long long folders = 0, files = 0;
  ULONGLONG bytes = 0;
  for (size_t r : counted) {
    if (r >= rows_.size() || rows_[r] == &parentRow_) continue;
    if (rows_[r]->IsFolder()) {
      ++folders;
    } else {
      ++files;
      bytes += rows_[r]->size;
    }
  }
  return StatusTextOf(part, folders, files, bytes);
}

// Nothing to count gives empty text. With 2 folders and 3 files it reads prefix, "2 folder(s) ",
// "and ", then the formatted bytes and "in 3 file(s)".
std::u16string StatusTextOf(int part, long long folders, long long files, ULONGLONG bytes) {
  if (!folders && !files) return {};
  std::u16string prefix = part == 1 ? Text(u"Total", u"Total ") : Text(u"Slcted", u"Selected ");
  std::u16string folderText = folders ? format_one(Text(u"FolderFmt", u"%d folder(s) "), u"", folders) : u"";
  std::u16string fileText;
  if (files) {
    std::u16string pattern = Text(u"FileFmt", u"%s bytes in %d file(s)");
    // "%s" first, then "%d".
    std::u16string withBytes;
    // format_one would fill "%s" with an empty string, so the grouped byte count replaces the
    // first "%s" here, before "%d" is filled.
    size_t s = pattern.find(u"%s");
    withBytes = s == std::u16string::npos ? pattern : pattern.substr(0, s) + FormatThousands(bytes, true) + pattern.substr(s + 2);
    fileText = format_one(withBytes, u"", files);
  }
  std::u16string andText = folders && files ? Text(u"and", u"and ") : u"";
  return prefix + folderText + andText + fileText;
}

namespace {

// A node adds its own index only when it is a real item, then recurses into its files and folders,
// so a selected folder brings in every real item below it.
void collect(const ArchiveNode* node, std::vector<uint32_t>* out) {
  if (node->realItem) out->push_back(node->index);
  for (const auto& f : node->files) collect(f.get(), out);
  for (const auto& f : node->folders) collect(f.get(), out);
}

}  // namespace

// The result is sorted so that KeptIndices can binary-search it.
std::vector<uint32_t> CArchiveList::SelectedIndices(const std::vector<size_t>& selectedRows) const {
  std::vector<uint32_t> out;
  for (size_t r : selectedRows) {
    if (r >= rows_.size() || rows_[r] == &parentRow_) continue;
    collect(rows_[r], &out);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The result is the complement over 0 to itemCount-1, so with 5 items and {1, 3} selected it
// returns {0, 2, 4}.
std::vector<uint32_t> CArchiveList::KeptIndices(const std::vector<size_t>& selectedRows) const {
  std::vector<uint32_t> gone = SelectedIndices(selectedRows);
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < context_.itemCount; ++i)
    if (!std::binary_search(gone.begin(), gone.end(), i)) kept.push_back(i);
  return kept;
}

// A rename is refused on the ".." row, on an archive type that Modifiable rejects, and on names
// containing '{'.
bool CArchiveList::CanBeginRename(size_t row) const {
  if (row >= rows_.size() || rows_[row] == &parentRow_) return false;
  if (!Modifiable()) return false;
  return rows_[row]->Name().find(u'{') == std::u16string::npos;
}

// The " *" that CellText appends to encrypted names is removed from text in place, so "a.txt *"
// becomes "a.txt", even if the check later fails. Empty names and names with separators or
// wildcard characters are rejected.
bool CArchiveList::FilterRename(size_t row, std::u16string* text) const {
  if (row >= rows_.size() || !text || text->empty()) return false;
  if ((rows_[row]->flags & kNodeEncrypted) && text->size() >= 2 && text->compare(text->size() - 2, 2, u" *") == 0)
    text->resize(text->size() - 2);
  if (text->empty()) return false;
  if (text->find_first_of(u"/\\:*?\"<>|") != std::u16string::npos) return false;
  // "." and ".." name no item of their own: one is unreachable, the other points outside.
  if (*text == u"." || *text == u"..") return false;
  return true;
}

// The folder is shown as the archive's file name plus the parent's path inside it, and sizes
// appear only for files.
std::u16string CArchiveList::PropertiesText(size_t row) const {
  if (row >= rows_.size() || rows_[row] == &parentRow_) return {};
  const ArchiveNode* node = rows_[row];
  std::u16string archive = context_.archivePath;
  size_t slash = archive.rfind(u'\\');
  std::u16string where = slash == std::u16string::npos ? archive : archive.substr(slash + 1);
  if (node->parent && !node->parent->path.empty()) where += u"\\" + node->parent->path;
  std::u16string text = Text(u"kpidPath", u"File Name") + u": " + node->Name() + u"\n" + Text(u"Folder", u"Folder") +
                        u": " + where + u"\n";
  if (!node->IsFolder()) {
    text += Text(u"kpidSize", u"Size") + u": " + FormatThousands(node->size, true) + u" " + Text(u"bytes", u"bytes") + u"\n";
    text += Text(u"kpidPackedSize", u"Packed Size") + u": " + FormatThousands(node->packedSize, true) + u" " +
            Text(u"bytes", u"bytes") + u"\n";
  }
  // The list's own cell texts of the columns this archive has.
  for (size_t c = 0; c < columns_.size(); ++c)
    if (columns_[c] == 12 || columns_[c] == 19) {
      std::u16string cell = CellText(row, c);
      if (!cell.empty()) text += ColumnHeader(c) + u": " + cell + u"\n";
    }
  if (node->flags & kNodeEncrypted) text += Text(u"Encrypted", u"Encrypted") + u": " + Text(u"Yes", u"Yes") + u"\n";
  return text;
}

// Siblings in the shown folder are compared by exact, case-sensitive name, and the row's own node
// is skipped so that keeping the same name does not count as a clash.
bool CArchiveList::NameTaken(size_t row, const std::u16string& name) const {
  if (row >= rows_.size() || !shown_) return false;
  const ArchiveNode* self = rows_[row];
  for (const auto* children : {&shown_->folders, &shown_->files})
    for (const auto& child : *children)
      if (child.get() != self && child->Name() == name) return true;
  return false;
}

}  // namespace browser
