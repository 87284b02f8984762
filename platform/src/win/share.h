// Share modes between every open of the layer, in this and other processes (see share.cpp).
#pragma once

#include <win/types.h>

#include <sys/types.h>

#include <functional>
#include <initializer_list>

namespace win::detail {

// True when an open with these (file) rights takes part in share checks: reading, writing or
// deleting. Opens for attributes only neither conflict nor block, as on Windows.
bool has_data_access(DWORD access);

// Checks the open against every other open of the file and records it on fd (which must be
// open for reading). False with ERROR_SHARING_VIOLATION on a conflict.
bool acquire_share_access(int fd, DWORD access, DWORD share);
// Drops what acquire_share_access recorded (closing fd drops it too).
void release_share_access(int fd);

// Runs op while no open can start, if no open of the files behind fds (-1: skipped) denies
// delete; otherwise false with ERROR_SHARING_VIOLATION. op returns false with the last error
// set on failure. op must not open files through the layer (the lock is not recursive).
bool with_delete_access(std::initializer_list<int> fds, const std::function<bool()>& op);

// Marks on a file that every process meets: shared OFD read locks of one byte at offsets far
// past any data (fd open for reading). Sets one; false where the file system has no such locks.
bool set_lock_mark(int fd, off_t at);
// The first offset of [at, at + count) that another open file description marked, or -1.
off_t lock_mark_by_other(int fd, off_t at, off_t count);

}  // namespace win::detail
