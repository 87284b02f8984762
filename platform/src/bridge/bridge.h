// The FUSE bridge for disk and CD devices: when a drive letter is linked to one, its bytes are
// served as one raw file, <drives root>/.devices/X/disk.img (cdrom.iso for a CD), and the drive
// folder <drives root>/X shows the contents: the raw file attached to a loop device and mounted
// there when this process may (root) and the kernel knows the file system, else the FUSE driver
// of its file system running over the raw file, else (no driver reads it) a link to the raw file.
// Unlinking the letter takes all of it away again.
#pragma once

#include <win/types.h>

#include <functional>
#include <string>

namespace win::detail {

// Starts following drive links in this process (the process that serves the drives calls it once;
// in any other process linking a drive serves nothing). Link events are handled in order on a
// thread of the bridge, never inside the call that makes the link.
void enable_drive_bridge();
// Waits until every link event so far has been handled.
void flush_drive_bridge();

// A folder left mounted by a folder-mount server that was killed: the dead mount is taken away
// (lazily), so that the folder can be used again. Nothing happens to any other folder.
void clear_dead_folder_mount(const std::string& dir);

// The raw device file of a served drive letter; empty when the letter is not served.
std::string raw_device_file_for(WCHAR letter);

// For a served disk or CD that shows no files (no driver reads its volume, or it has none), one
// line saying so, naming the reason and the raw device file: "D: shows no files: ..."; empty
// when the drive shows its files, or is not one of these. Any process of the user may ask.
std::string unread_volume_text(WCHAR letter);
// Called, on a thread of the bridge, when a drive served by this process stops showing its files
// later (its file-system driver ended): unread_volume_text then says why.
void set_unread_volume_listener(std::function<void(WCHAR letter)> listener);

}  // namespace win::detail
