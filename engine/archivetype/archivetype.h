// Archive type detection shared by the engine, the browser and the archive shell plug-in: from
// a file's name and a few of its first bytes, whether it is an archive the system opens, of
// which family, and whether it sits behind a program.
//
// Edge cases, mirrored by the detect table of engine_test.cpp:
//   a.doc holding a ZIP                         -> 0, the file is not opened
//   a program with nothing behind its image     -> 0 (not 11), whatever its name
//   a self-extracting Quz / the same, head cut  -> 2 / 1
//   a program followed by ZIP data              -> 8
//   a.TGZ matching no signature                 -> 11
//   a file shorter than 4 bytes                 -> decided by the extension list
#pragma once

#include <win/types.h>

#include <memory>

namespace quz {
class InFile;
}

namespace NQVEngine {

enum ArchiveTypeCode : int {
  kTypeNone = 0,
  kTypeQuz = 1,
  kTypeQuzSfx = 2,
  kTypeRar = 3,
  kTypeRarSfx = 4,
  kType7z = 5,
  kType7zSfx = 6,
  kTypeZip = 7,
  kTypeZipSfx = 8,
  kTypeCab = 9,
  kTypeByExtension = 11,
  kTypeNsis = 12,
};

// The file behind an open handle as the Quz reader's input, so program heads are measured the
// way the reader measures them. The handle stays the caller's.
std::unique_ptr<quz::InFile> HandleInFile(win::HANDLE file);

// Reads at most five small pieces of the file; never writes it; every failure gives 0.
int DetectArchiveType(const win::WCHAR* path);

}  // namespace NQVEngine
