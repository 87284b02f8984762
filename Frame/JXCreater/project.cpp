/*
 * Keeps the project as a flat list of entries, each a source path on disk, a path inside the
 * archive and a folder flag; folders exist only as path prefixes. A folder argument is either
 * empty (the archive root) or a path ending in '\', so folder + name gives a child's archive path.
 * Add checks the disk with probe, refuses drive roots, links, devices and names already in the
 * folder, then appends the entry and walks a folder's contents depth-first. RemoveFolder,
 * RenameFolder and MoveFolder rewrite or drop whole prefixes. Shown lists a folder's direct
 * children with fresh disk data, Sort orders them, and Snapshot packs every entry into one text
 * block with pointer records for the making job.
 */
#include "project.h"

#include <win/names.h>
#include <win/string.h>
#include <win/time.h>

#include <algorithm>

namespace maker {

namespace {

bool starts_with(const std::u16string& s, const std::u16string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Drops a single trailing '\': "A\B\" becomes "A\B", and an empty path stays empty. Callers use it
// to match a folder's own entry as well as the paths below it.
std::u16string without_slash(const std::u16string& folderPath) {
  return !folderPath.empty() && folderPath.back() == u'\\' ? folderPath.substr(0, folderPath.size() - 1) : folderPath;
}

// What the layer's find says of one path (links not followed into).
bool probe(const std::u16string& path, WIN32_FIND_DATAW* data) {
  // FindFirstFileW on an exact path fills data for that one entry; the search handle is only
  // needed for that and is closed at once.
  HANDLE h = FindFirstFileW(path.c_str(), data);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}

// Direct children only: with folder "Docs\", "Docs\a.txt" lies in it but "Docs\sub\b.txt" does
// not, because a '\' follows the prefix. With an empty folder, only top-level entries match.
bool lies_in(const std::u16string& path, const std::u16string& folder) {
  return starts_with(path, folder) && path.find(u'\\', folder.size()) == std::u16string::npos;
}

}  // namespace

// A path with no '\' is returned whole; a path ending in '\' gives an empty string.
std::u16string LastComponent(const std::u16string& path) {
  size_t b = path.find_last_of(u'\\');
  return b == std::u16string::npos ? path : path.substr(b + 1);
}

bool IsValidNodeName(const std::u16string& text) {
  if (text.empty() || text == u"." || text == u"..") return false;
  // The explicit length of 2 puts the NUL in the character set; a plain u"/\0" literal would end
  // at the NUL and test only '/'.
  return text.find_first_of(std::u16string_view(u"/\0", 2)) == std::u16string::npos;
}

std::u16string NodeNameFromTyped(const std::u16string& typed) {
  // Invalid text gives an empty string, which callers can test for.
  return IsValidNodeName(typed) ? win::detail::name_to_windows(typed) : std::u16string();
}

bool IsAddable(DWORD attributes) {
  // Links, junctions and devices are refused; everything else, folders included, may be added.
  return !(attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

bool ProjectModel::HoldsName(const std::u16string& folder, const std::u16string& name,
                             const std::u16string& except) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const ProjectEntry& e) {
    const std::u16string& path = e.pathInArchive;
    // Only the part after the folder prefix is compared, through SameName, so "Docs\Report" and a
    // new "report" can clash there. The except path lets a caller skip one entry, such as the one
    // being renamed.
    return path != except && lies_in(path, folder) && SameName(std::u16string_view(path).substr(folder.size()), name);
  });
}

void ProjectModel::append(const std::u16string& source, const std::u16string& path, bool folder, AddResult* result) {
  entries_.push_back(ProjectEntry{source, path, folder});
  // Each added folder is reported with a trailing '\', in the order it was appended, so
  // result->folders is parent-first.
  if (folder) result->folders.push_back(path + u"\\");
}

void ProjectModel::walk(const std::u16string& folderSource, const std::u16string& folderPath, AddResult* result) {
  WIN32_FIND_DATAW fd;
  // "*.*" matches every name. A folder that can't be listed adds nothing and reports no error.
  HANDLE find = FindFirstFileW((folderSource + u"\\*.*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::u16string name = fd.cFileName;
    // A continue in a do-while jumps to the condition, so FindNextFileW still advances past
    // skipped names.
    if (name == u"." || name == u"..") continue;
    // A link to a folder could loop; it, a dangling link and special files stay out.
    if (!IsAddable(fd.dwFileAttributes)) continue;
    bool folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    std::u16string source = folderSource + u"\\" + name;
    std::u16string path = folderPath + u"\\" + name;
    append(source, path, folder, result);
    // Recursing right after append puts each folder's entry before its contents in entries_.
    if (folder) walk(source, path, result);
  } while (FindNextFileW(find, &fd));
  FindClose(find);
}

AddResult ProjectModel::Add(const std::u16string& sourceIn, const std::u16string& folder) {
  AddResult result;
  std::u16string source = sourceIn;
  while (source.size() > 3 && source.back() == u'\\') source.pop_back();
  if (source.size() == 3 && source[1] == u':') return result;
  size_t b = source.find_last_of(u'\\');
  std::u16string name = b == std::u16string::npos ? source : source.substr(b + 1);
  if (name.empty()) return result;
  WIN32_FIND_DATAW fd;
  if (!probe(source, &fd) || !IsAddable(fd.dwFileAttributes)) return result;
  // A name already present in the target folder leaves the model unchanged, and result.added stays
  // false.
  if (HoldsName(folder, name)) return result;
  bool isFolder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Needs folder to be empty or end in '\'; "Docs\" plus "a.txt" gives "Docs\a.txt".
  std::u16string path = folder + name;
  append(source, path, isFolder, &result);
  result.added = true;
  if (isFolder) walk(source, path, &result);
  return result;
}

void ProjectModel::RemoveNamed(const std::u16string& folder, const std::u16string& name) {
  // folder "A\" and name "x.txt" become "A\x.txt\", so RemoveFolder drops the entry itself by
  // exact match and anything below it by prefix. This works for files as well as folders.
  RemoveFolder(folder + name + u"\\");
}

void ProjectModel::RemoveFolder(const std::u16string& folderPath) {
  std::u16string exact = without_slash(folderPath);
  std::erase_if(entries_, [&](const ProjectEntry& e) {
    const std::u16string& path = e.pathInArchive;
    // The trailing '\' in folderPath stops "A\" from matching a sibling such as "AB".
    return path == exact || starts_with(path, folderPath);
  });
}

namespace {

// Replaces the prefix old (with '\') by fresh (with '\') in every path below it and the entry
// itself.
void replace_prefix(std::vector<ProjectEntry>& entries, const std::u16string& oldPath, const std::u16string& fresh) {
  // With old "A\B\" and fresh "C\B\", "A\B" becomes "C\B" and "A\B\x" becomes "C\B\x"; other paths
  // stay as they are.
  std::u16string oldExact = without_slash(oldPath), freshExact = without_slash(fresh);
  for (ProjectEntry& e : entries) {
    std::u16string& path = e.pathInArchive;
    if (path == oldExact) path = freshExact;
    else if (starts_with(path, oldPath)) path = fresh + path.substr(oldPath.size());
  }
}

}  // namespace

bool ProjectModel::RenameFolder(const std::u16string& oldPath, const std::u16string& newPath) {
  // Returns true for any non-empty pair, without checking that the old path exists or that the new
  // name is free.
  if (oldPath.empty() || newPath.empty()) return false;
  replace_prefix(entries_, oldPath, newPath);
  return true;
}

bool ProjectModel::MoveFolder(const std::u16string& oldPath, const std::u16string& target) {
  if (oldPath.empty()) return false;
  // target is a folder prefix: old "A\B\" with target "C\" gives "C\B\", and an empty target moves
  // the folder to the root as "B\".
  replace_prefix(entries_, oldPath, target + LastComponent(without_slash(oldPath)) + u"\\");
  return true;
}

std::vector<ShownEntry> ProjectModel::Shown(const std::u16string& folder, TypeNamer typeName) const {
  std::vector<ShownEntry> rows;
  for (const ProjectEntry& e : entries_) {
    const std::u16string& path = e.pathInArchive;
    if (!lies_in(path, folder)) continue;
    ShownEntry r;
    r.source = e.source;
    r.pathInArchive = path;
    // The displayed name is the archive name, which can differ from the source's last component
    // after a rename.
    r.name = path.substr(folder.size());
    r.folder = e.folder;
    WIN32_FIND_DATAW fd;
    // A source that vanished still shows by name.
    if (probe(r.source, &fd)) {
      r.attributes = fd.dwFileAttributes;
      // The size is built from the two 32-bit halves; folders report 0 here.
      r.size = (static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
      r.written = fd.ftLastWriteTime;
    } else {
      // A missing source keeps its folder flag as the directory attribute; size and time stay
      // zero, which the list shows as blank.
      r.attributes = e.folder ? FILE_ATTRIBUTE_DIRECTORY : 0;
    }
    // typeName may be null, and then typeName is left empty.
    if (typeName) r.typeName = typeName(r.source, r.folder);
    rows.push_back(std::move(r));
  }
  // Folders move ahead of files while each group keeps model order; this is the order used when no
  // sort is asked for.
  std::stable_partition(rows.begin(), rows.end(), [](const ShownEntry& r) { return r.folder; });
  return rows;
}

void ProjectModel::Sort(std::vector<ShownEntry>& rows, int column, bool ascending) {
  auto less = [column, ascending](const ShownEntry& a, const ShownEntry& b) {
    if (a.folder != b.folder) {
      // The raw attribute words decide between a folder and a file: ascending puts the larger first.
      return ascending ? a.attributes > b.attributes : a.attributes < b.attributes;
    }
    int c = 0;
    switch (column) {
      case 1: c = a.typeName.compare(b.typeName); break;
      // Sizes are compared three-way instead of by subtraction, so 64-bit values can't overflow an
      // int.
      case 2: c = a.size < b.size ? -1 : a.size > b.size ? 1 : 0; break;
      case 3: c = CompareFileTime(&a.written, &b.written); break;
      // Column 0 and any unknown column compare the source's last component, not the archive name
      // shown in the row.
      default: c = lstrcmpW(LastComponent(a.source).c_str(), LastComponent(b.source).c_str()); break;
    }
    // Equal rows give false either way, so stable_sort keeps their earlier order.
    return ascending ? c < 0 : c > 0;
  };
  std::stable_sort(rows.begin(), rows.end(), less);
}

std::u16string ProjectModel::DefaultArchivePath() const {
  for (const ProjectEntry& e : entries_) {
    // Only top-level entries count, and the first in model order wins; an empty project gives an
    // empty path.
    if (e.pathInArchive.find(u'\\') != std::u16string::npos) continue;
    std::u16string source = e.source;
    if (!e.folder) {
      size_t slash = source.find_last_of(u'\\');
      size_t dot = source.find_last_of(u'.');
      // A file loses its extension only when the dot comes after the last '\':
      // "C:\data\report.txt" gives "C:\data\report.quz". A folder keeps its whole name, so
      // "C:\v1.2" gives "C:\v1.2.quz".
      if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) source.resize(dot);
    }
    return source + u".quz";
  }
  return {};
}

std::vector<std::u16string> ProjectModel::FoldersBelow(const std::u16string& folderPath) const {
  std::u16string exact = without_slash(folderPath);
  std::vector<std::u16string> out;
  for (const ProjectEntry& e : entries_) {
    if (!e.folder) continue;
    const std::u16string& path = e.pathInArchive;
    // The folder's own entry is included, and every result ends in '\'.
    if (path == exact || starts_with(path, folderPath)) out.push_back(path + u"\\");
  }
  return out;
}

std::shared_ptr<const ProjectSnapshot> ProjectModel::Snapshot() const {
  auto copy = std::make_shared<ProjectSnapshot>();
  size_t length = 0;
  // Each entry takes both strings plus a NUL after each, which is the exact size of the block
  // built below.
  for (const ProjectEntry& e : entries_) length += e.source.size() + e.pathInArchive.size() + 2;
  copy->texts.reserve(length);
  for (const ProjectEntry& e : entries_) {
    copy->texts.append(e.source).push_back(0);
    copy->texts.append(e.pathInArchive).push_back(0);
  }
  // The block is complete (it never moves again): the records point into it.
  copy->items.resize(entries_.size());
  // Pointers are taken only after every append, so no later growth of texts can move them. For
  // source "C:\a" and path "a", texts holds "C:\a", NUL, "a", NUL; the source points at offset 0
  // and the path at offset 5.
  const WCHAR* at = copy->texts.data();
  for (size_t i = 0; i < entries_.size(); ++i) {
    copy->items[i].source = at;
    at += entries_[i].source.size() + 1;
    copy->items[i].pathInArchive = at;
    at += entries_[i].pathInArchive.size() + 1;
  }
  return copy;
}

}  // namespace maker
