// Directory listings of an archive drive: ReqQueryDirectory.
#include "jxkernel.h"

namespace NQVCore {

using namespace jxdriver;

namespace {
// The fixed part of each listing layout (before the name), 0 for a class not answered.
ULONG fixed_length(ULONG infoClass) {
  switch (infoClass) {
    case 1: return 64;    // FILE_DIRECTORY_INFORMATION
    case 2: return 68;    // FILE_FULL_DIR_INFORMATION
    case 3: return 94;    // FILE_BOTH_DIR_INFORMATION
    case 12: return 12;   // FILE_NAMES_INFORMATION
    case 37: return 104;  // FILE_ID_BOTH_DIR_INFORMATION
    default: return 0;
  }
}

// Writes one entry, packed; the buffer is zeroed already. The entry's length, or 0 when it does
// not fit.
ULONG fill_directory_entry(const VirtualNode* node, ULONG infoClass, BYTE* out, ULONG room) {
  const ULONG fixed = fixed_length(infoClass);
  const ULONG nameBytes = static_cast<ULONG>(node->name.size() * sizeof(WCHAR));
  const ULONG length = fixed + nameBytes;
  if (room < length) return 0;
  if (infoClass == 12) {
    SetRecordField<ULONG>(out, 8, nameBytes);
  } else {
    SetRecordField<ULONGLONG>(out, 8, node->header.creationTime);
    SetRecordField<ULONGLONG>(out, 16, node->header.lastAccessTime);
    SetRecordField<ULONGLONG>(out, 24, node->header.lastWriteTime);
    SetRecordField<ULONGLONG>(out, 40, node->header.size);  // end of file
    SetRecordField<ULONGLONG>(out, 48, node->header.size);  // allocation size
    SetRecordField<ULONG>(out, 56, node->header.attributes);
    SetRecordField<ULONG>(out, 60, nameBytes);
  }
  std::memcpy(out + fixed, node->name.data(), nameBytes);
  return length;
}

VirtualNode* live_before(VirtualNode* node) {
  VirtualNode* p = node->prev;
  while (p && !p->live()) p = p->prev;
  return p;
}
}  // namespace

NTSTATUS CVirtualFile::QueryDirectoryNodes(ULONG folderToken, ULONG infoClass, bool singleEntry,
                                           const WCHAR* pattern, BYTE* buffer, ULONG bufferLength, ULONG* cookie,
                                           ULONG* bytes) {
  *bytes = 0;
  if (buffer) std::memset(buffer, 0, bufferLength);
  std::shared_lock guard(treeLock_);
  VirtualNode* folder = NodeOfToken(folderToken);
  if (!folder) return STATUS_INVALID_PARAMETER;
  const ULONG given = *cookie;
  VirtualNode* cursor = nullptr;
  bool stale = false;
  if (given) {
    cursor = NodeOfToken(given);
    // A cookie of a node that is gone, or of another folder, ends the listing.
    stale = !cursor || cursor->parent != folder;
  }
  *cookie = 0;
  bool anyLive = false;
  for (VirtualNode* c = folder->firstChild; c && !anyLive; c = c->next) anyLive = c->live();
  if (!anyLive) return STATUS_NO_SUCH_FILE;

  ULONG written = 0;
  BYTE* lastEntry = nullptr;
  VirtualNode* last = nullptr;
  if (!stale) {
    for (;;) {
      VirtualNode* candidate = cursor ? cursor->next : folder->firstChild;
      while (candidate && !candidate->live()) candidate = candidate->next;
      if (!candidate) break;
      cursor = candidate;
      // Names are exact: a pattern without wildcards finds one name, never its other cases.
      if (!WildcardMatch(pattern, candidate->name.c_str(), false)) continue;
      const ULONG length = fixed_length(infoClass) ? fill_directory_entry(candidate, infoClass, buffer + written,
                                                                          bufferLength - written)
                                                   : 0;
      if (!length) {
        if (!fixed_length(infoClass)) {
          VirtualNode* before = live_before(candidate);
          *cookie = before ? HandOut(before) : 0;
          if (lastEntry) SetRecordField<ULONG>(lastEntry, 0, 0);
          *bytes = written;
          return STATUS_INVALID_INFO_CLASS;
        }
        if (!written) {
          // Not even one entry fits: say so, and leave the listing where it was.
          *cookie = given;
          return STATUS_BUFFER_OVERFLOW;
        }
        VirtualNode* before = live_before(candidate);
        *cookie = before ? HandOut(before) : 0;
        // Without a cookie the next query would start again from the first entry, for ever.
        if (before && !*cookie) return STATUS_INSUFFICIENT_RESOURCES;
        SetRecordField<ULONG>(lastEntry, 0, 0);
        *bytes = written;
        return STATUS_SUCCESS;
      }
      // Only where a query stops takes a token: a listing costs one per answer, not per entry.
      last = candidate;
      if (singleEntry) {
        *cookie = HandOut(candidate);
        if (!*cookie) return STATUS_INSUFFICIENT_RESOURCES;
        *bytes = length;
        return STATUS_SUCCESS;
      }
      SetRecordField<ULONG>(buffer + written, 0, length);
      lastEntry = buffer + written;
      written += length;
    }
  }
  if (!written) return singleEntry ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
  *cookie = HandOut(last);
  if (!*cookie) return STATUS_INSUFFICIENT_RESOURCES;
  SetRecordField<ULONG>(lastEntry, 0, 0);
  *bytes = written;
  return STATUS_SUCCESS;
}

}  // namespace NQVCore
