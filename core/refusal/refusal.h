// Why a file that no format module took cannot be mounted, for the clients of the mount path.
// The probe answers such a file with a bare E_FAIL; a person is told instead, by what the
// file's first bytes and its extension show:
//   an empty file                       -> "The file is empty"
//   "PK" 03 04 at 0, or a.zip cut short  -> "The ZIP archive is damaged"
//   vm.vhd whose head is zeros           -> "The image is damaged"
//   notes.txt, a 7z or tar.gz archive    -> "Not an archive or image that can be mounted"
#pragma once

#include <win/types.h>

#include <string>

namespace jxmount {

// The text for a file the probe refused with E_FAIL and no module error; empty when the file
// cannot be opened (its own system error says more).
std::u16string RefusedSourceText(const win::WCHAR* path);

}  // namespace jxmount
