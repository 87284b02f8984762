// What the archive plug-in's menu decides, apart from the object that carries it: the items of
// a selection, their texts and order keys, the command lines they start and the list file that
// carries long selections.
//
// Edge cases, mirrored by the tables of menulogic_test.cpp:
//   C:\d\backup.part1.rar   -> extract-to folder C:\d\backup\ (the ".partN" tail goes)
//   C:\d\x  .zip            -> extract-to folder C:\d\x__\ (trailing blanks become "_")
//   C:\a.zip, C:\b.zip      -> -o:C:\ and -s:C:\ (a root keeps its backslash)
//   a path, drop folder or built target of 260 characters or more -> no item (that item)
//   a name holding '"' or a control character -> no item
#pragma once

#include "../shared/plugbase.h"

#include <functional>
#include <string>
#include <vector>

namespace sennet {

using namespace win;

enum ItemValue : int {
  kExtractTo = 1,
  kExtractHere = 2,
  kExtractToFolder = 4,
  kSmartExtract = 8,
  kCompressTo = 16,
  kCompressToZip = 64,
  kBrowse = 256,
};

struct Switches {
  bool extractTo = true, extractHere = true, extractToFolder = false, smartExtract = true, compressTo = true,
       compressToZip = true, browse = true;
};
// A switch is on only when its value is exactly 1.
Switches ReadSwitches(const std::u16string& iniPath);

struct Selection {
  std::vector<std::u16string> files;
  std::u16string firstFolder;  // without a trailing backslash ("C:" for a file at the root)
  bool dropMode = false;
  std::u16string dropFolder;
};

// Fills s from the selected paths (and the drop folder in drop mode). E_FAIL: no item at all
// (no file, a drive root first, or a path the main program could not take back whole).
HRESULT InitSelection(Selection* s, const std::vector<std::u16string>& paths, const std::u16string* dropFolder);

// 0 one plain archive, 1 a selection with a non-archive, 2 several or self-extracting archives.
int SelectionKind(const std::vector<std::u16string>& files, const std::function<int(const std::u16string&)>& detect);
unsigned ItemFlags(int kind, size_t fileCount, bool dropMode, const Switches& sw);

// LookupText: true and *text replaced when the key has a translation.
using Lookup = std::function<bool(const WCHAR* key, std::u16string* text)>;

struct MenuItem {
  int command = 0;
  std::u16string text;
  std::u16string argument;
  int orderKey = 0;
};
std::vector<MenuItem> BuildItems(unsigned flags, const Selection& s, const Lookup& lookup);

// "\"path\" " per file.
std::u16string FileList(const std::vector<std::u16string>& files);
// The list file's two tokens in place of the file list.
std::u16string ListFileTokens(const std::u16string& listPath, size_t count);
// The exact command line of an item; empty for a value outside the table.
std::u16string CommandLine(const std::u16string& program, const MenuItem& item, const Selection& s,
                           const std::u16string& files);
// Selections whose file list reaches this many characters go through a list file.
constexpr size_t kListFileFrom = 1500;
// The file part of a command line: the file list, or the list file's tokens once the list
// reaches kListFileFrom characters. E_FAIL when the list file cannot be written.
HRESULT FilesArgument(const std::vector<std::u16string>& files, std::u16string* out);

// Writes the list file (UTF-16LE with FF FE, each line ending in CR CR LF) as a new file in the
// user's own "Jextor Driver" folder of the temporary folder; *path gets its Windows path.
// E_FAIL when the folder is not the user's alone or the file cannot be made whole.
HRESULT WriteListFile(const std::vector<std::u16string>& files, std::u16string* path);

}  // namespace sennet
