// The hold of a drive on the archive it may write back.
//
// Linux has no share locks that other programs meet, and a drive writes its archive only at the
// unmount: until then a second drive, another session's drive, a tool or a job could rewrite the
// file, and one of the two writes would be undone. So a drive that may write an archive back
// holds it for as long as it is mounted: an open that denies deletes and renames, marked on the
// file itself (an open-file-description lock), so that every process of every user and session
// meets it, whatever path (a link, another spelling) it took to the file. A crash releases it.
// Every writer of an archive asks FileHeldForWriteBack before it writes; a second hold is refused.
#pragma once

#include <win/handle.h>
#include <win/types.h>

#include <string>

namespace win {

// The hold: the file opened for reading, sharing reading and writing but not deleting, and marked
// as held. INVALID_HANDLE_VALUE with the last error ERROR_SHARING_VIOLATION when another open
// holds it, ERROR_ACCESS_DENIED or ERROR_WRITE_PROTECT when this user may not write it (no owner
// write bit, another owner, a read-only file system). Closing the handle ends the hold.
HANDLE HoldFileForWriteBack(LPCWSTR path);

// Names the drive (letter A-Z) that holds the file, for writers that are refused. A handle to
// close when the drive goes, or INVALID_HANDLE_VALUE when the file cannot be opened.
HANDLE NameDriveOfHeldFile(LPCWSTR path, WCHAR letter);

// Whether an open other than the caller's own holds the file for write-back; *letter (may be
// null) is the letter of a drive that shows the file, when one named itself (also a drive that
// holds nothing, as one of a ZIP), else 0. false also when the file cannot be read: such a file
// cannot be rewritten either.
bool FileHeldForWriteBack(LPCWSTR path, WCHAR* letter);

// Why a writer refused a held file, for a person: "it is mapped as drive X: ..." (letter 0: the
// drive is not named).
std::u16string HeldFileReason(WCHAR letter);

}  // namespace win
