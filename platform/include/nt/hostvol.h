// Host volumes: the Linux folders behind the path mapper's letters (Z: for "/", C:, letters given a
// root) as volumes of the emulated kernel, so that a driver can open "\DosDevices\X:" and attach
// above its file system. Each letter gets a volume device behind "\??\X:" with a host file-system
// device (FILE_DEVICE_DISK_FILE_SYSTEM) mounted on it; IoGetRelatedDeviceObject of a file opened
// there returns the top of that file system's stack.
//
// The host file system passes through to the Linux folder: create (volume opens, files, folders,
// dispositions; one FsContext per Linux file, shared by its opens), cleanup, close, read, write,
// basic, standard and network-open information, directory queries in classes 1, 2, 3, 37 and 38,
// volume information; anything else is STATUS_INVALID_DEVICE_REQUEST. It never enters a FUSE
// mount this process serves (STATUS_ACCESS_DENIED), so nothing loops back. It sends IRPs only:
// it has no fast I/O table.
#pragma once

#include <nt/io.h>

#include <string>

namespace nt {

// Z:, C: and every letter the drive table gives a host root; letters already up stay. Called when
// a driver is started.
void IoMountHostVolumes();
// A free letter given a native folder as its root: the drive table record and the volume.
// STATUS_OBJECT_NAME_COLLISION when the letter is taken, STATUS_OBJECT_PATH_NOT_FOUND when the
// folder does not exist.
NTSTATUS IoDefineHostVolume(WCHAR letter, const std::string& nativeRoot);
// Takes such a letter away again (its open files keep the devices until they close).
NTSTATUS IoRemoveHostVolume(WCHAR letter);

namespace detail {
// Folders served by FUSE mounts of this process: host volumes refuse every path at or below one.
void add_own_mount(const std::string& dir);
void remove_own_mount(const std::string& dir);
bool in_own_mount(const std::string& native);
}  // namespace detail

}  // namespace nt
