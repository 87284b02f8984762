// What the archive property pages show, apart from the widgets: the page's description, the
// totals of the archive and its ratio, and the magic page's content.
//
// Edge cases, mirrored by pagefigures_test.cpp:
//   codes 1, 2, 5-8 -> a description; 3 (RAR), 9 (CAB), 0 -> no page
//   1,000 bytes packed into 250 -> 25%; packed above unpacked -> above 100%; unpacked 0 -> 0%
#pragma once

#include "tip.h"

#include <string>

namespace sennet {

// "%s %s %s" of prefix, kind and "Archive"; empty for a code that gets no page.
std::u16string PageDescription(int code, const Lookup& lookup);

struct ArchiveTotals {
  ULONG count = 0;
  uint64_t unpacked = 0;
  uint64_t packed = 0;
};
// Lists the archive through JXModule (the Quz class for our own format, else the 7-Zip class);
// sizes count only as VT_UI4 or VT_UI8.
HRESULT ListArchive(NQVModule::PFN_QueryInterface entry, const std::u16string& path, bool ownFormat, ArchiveTotals* out);

// packed * 100 / unpacked, 0 for an empty archive.
int RatioPercent(uint64_t unpacked, uint64_t packed);

// Reads the magic page of path: S_OK with its ANSI content and "%u" of its user id; S_FALSE when
// the archive has none; an error otherwise.
using SignatureEntry = HRESULT (*)(const GUID* classId, void** out);
HRESULT LoadMagicPage(NQVModule::PFN_QueryInterface module, SignatureEntry krnlui, const std::u16string& path,
                      std::string* content, std::u16string* userId);

}  // namespace sennet
