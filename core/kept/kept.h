// The saves kept for a later start. When the save of a changed Quz cannot reach its archive at
// the end of a session (a full disk, a folder that became read-only, an archive that is gone),
// the whole new archive is kept in "<data folder>\Jextor Driver\Kept" with a record, and the next
// start of the main program offers to put it in place. Each kept save is three names of one stem
// (<UTC time>-<pid>-<n>):
//   STEM.quz.part   the new archive while it is made; one of a process that is gone is removed
//   STEM.ini        the record: the archive's path, when, why, what the archive was then
//   STEM.quz        the complete new archive; it takes this name after the record is written,
//                   so a record without it is an unfinished keep (removed once its process is gone)
#pragma once

#include <win/types.h>

#include <string>
#include <vector>

namespace jxkept {

struct KeptSave {
  std::u16string record;    // STEM.ini
  std::u16string kept;      // STEM.quz
  std::u16string archive;   // the archive the changes are for
  std::u16string when;      // "2026-12-16 08:30:00 UTC"
  std::u16string why;       // why the save failed
  std::u16string identity;  // the archive when the save failed (device, inode, size, time); empty: gone
};

// The folder, made when missing unless `create` is false; empty when it cannot be made.
std::u16string KeptFolder(bool create = true);

// A new STEM.quz.part in the folder, for the new archive of one save; empty when there is none.
std::u16string NewKeptPath();

// Records the complete new archive at partPath (from NewKeptPath) as kept for archive, and gives
// it its final name: the kept save, or false (the part is removed) when it cannot be recorded.
bool CommitKept(const std::u16string& partPath, const std::u16string& archive, const std::u16string& why,
                KeptSave* kept);

// The complete kept saves, oldest first. What an ended process left unfinished is removed.
std::vector<KeptSave> ListKept();

// Whether the archive is still what it was when the save failed (also: still gone).
bool ArchiveUnchanged(const KeptSave& save);

// Puts the kept archive in the archive's place in one step (its permission bits kept). When the
// archive changed since, may not be replaced (in use) or cannot be, it goes beside it as
// NAME.kept.EXT instead (*beside names it). The record goes once the archive is placed. false:
// nothing was moved, *error says why, and the save stays kept.
bool PutInPlace(const KeptSave& save, bool mayReplace, std::u16string* beside, win::DWORD* error);

// Removes the kept archive and its record.
void Discard(const KeptSave& save);

}  // namespace jxkept
