// The maker's project: the folders and files gathered for one archive, apart from any widget.
// Each entry pairs a source on disk with its path in the archive (relative, components joined
// by '\', no leading or trailing '\'). Folder paths handed in and out carry a trailing '\'
// ("a\b\"), the root is "".
//
// Edge cases, mirrored by project_test:
//   add C:\x\dir at the root      -> dir, dir\a.txt, dir\sub, dir\sub\b.txt
//   add a name already in F        -> ignored, files included, compared without case
//   "\ab" is not inside "\a"       -> prefixes end at a '\'
//   links to folders, dangling links, FIFOs and devices -> never added, never entered
//   a source 4,000 bytes deep, names of 255 bytes -> kept whole (the job takes records by reference)
//   rename or move onto a name F already holds (node or file) -> refused
#pragma once

#include <qvengine.h>
#include <win/file.h>

#include <memory>
#include <string>
#include <vector>

namespace maker {

using namespace win;
using NQVEngine::ArchiveItemSourceRef;

// Kept as plain strings: a project may hold many thousands of entries and paths as long as Linux
// allows; a job hands the engine records that point into a snapshot of them.
struct ProjectEntry {
  std::u16string source;
  std::u16string pathInArchive;
  bool folder = false;
};

// What a job owns of the project while the project goes on changing: every text in one block
// and the engine's records pointing into it (a project of many thousands of entries is a few
// megabytes, not a 1,040-byte record each).
struct ProjectSnapshot {
  std::u16string texts;  // each source and path in the archive, ending in a zero
  std::vector<ArchiveItemSourceRef> items;
};

// One row of the list: an entry lying directly in the shown folder, with what the list shows.
struct ShownEntry {
  std::u16string source;
  std::u16string pathInArchive;
  std::u16string name;  // the last component of the path in the archive
  std::u16string typeName;
  bool folder = false;
  DWORD attributes = 0;
  ULONGLONG size = 0;
  FILETIME written{};
};

struct AddResult {
  bool added = false;
  // Archive paths (with trailing '\') of the folder entries added, parents first: the tree's nodes.
  std::vector<std::u16string> folders;
};

class ProjectModel {
 public:
  // Adds source into folder (its path with a trailing '\', "" for the root). A drive root, a
  // missing path, a link to a folder, a dangling link, a special file and a name the folder
  // already holds are ignored.
  AddResult Add(const std::u16string& source, const std::u16string& folder);
  // Whether folder directly holds an entry named name (without case); except (a full archive
  // path) is not counted.
  bool HoldsName(const std::u16string& folder, const std::u16string& name, const std::u16string& except = {}) const;
  // Removes the entry folder\name and, for a folder, everything below it.
  void RemoveNamed(const std::u16string& folder, const std::u16string& name);
  // Removes the folder's entry and everything below it (path with trailing '\').
  void RemoveFolder(const std::u16string& folderPath);
  // O and N with trailing '\'. false (nothing changed) for an empty path.
  bool RenameFolder(const std::u16string& oldPath, const std::u16string& newPath);
  // Moves folder O under target folder T. false (nothing changed) for an empty path.
  bool MoveFolder(const std::u16string& oldPath, const std::u16string& target);

  // The entries lying directly in folder, folders before files; typeName (optional) names a
  // source's type for column 1.
  using TypeNamer = std::u16string (*)(const std::u16string& source, bool folder);
  std::vector<ShownEntry> Shown(const std::u16string& folder, TypeNamer typeName = nullptr) const;
  // Sorts rows by column 0-3 (name, type, size, time).
  static void Sort(std::vector<ShownEntry>& rows, int column, bool ascending);

  // The archive path proposed to Save as: the first top-level entry's source with ".quz".
  std::u16string DefaultArchivePath() const;
  // A copy of the entries a job owns while the project goes on changing.
  std::shared_ptr<const ProjectSnapshot> Snapshot() const;

  // The folder entries at folderPath (with '\\') and below it, in project order (parents first).
  std::vector<std::u16string> FoldersBelow(const std::u16string& folderPath) const;

  size_t Count() const { return entries_.size(); }
  const ProjectEntry& At(size_t i) const { return entries_[i]; }
  void Clear() { entries_.clear(); }

 private:
  void append(const std::u16string& source, const std::u16string& path, bool folder, AddResult* result);
  void walk(const std::u16string& folderSource, const std::u16string& folderPath, AddResult* result);

  std::vector<ProjectEntry> entries_;
};

// A tree node's text as a person types it (a name as Linux and archives spell it): not empty,
// not "." or "..", and no '/' or NUL, which no archive item name can hold.
bool IsValidNodeName(const std::u16string& text);
// That text as the project's item paths hold it (\ : * ? " < > |, control characters and a
// trailing '.' or space in the layer's private-use form, so they come back in the archive as
// typed); empty when the text is no valid name.
std::u16string NodeNameFromTyped(const std::u16string& typed);
// The last component after '\'.
std::u16string LastComponent(const std::u16string& path);
// The entry kind a find reports that a project may hold (no folder links, no special files).
bool IsAddable(DWORD attributes);

}  // namespace maker
