/*
 * Keeps a per-thread last-error code and translates other error values into Win32 codes. errno and
 * NTSTATUS values are looked up in fixed tables by linear scan, and a value in neither table is
 * logged to stderr once per process and reported as ERROR_GEN_FAILURE. NtStatusToErrno goes the
 * other way, with EIO as its fallback. FormatMessageW builds text from a caller's format or from
 * the English message tables and expands %-inserts and escapes through one routine. It copies the
 * result into the caller's buffer or into a malloc'd one that the caller releases with LocalFree.
 */
#include <win/error.h>
#include <win/string.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace win {

namespace {

// There is one slot per thread, so a failure on one thread never changes what GetLastError returns
// on another. Each slot starts at 0.
thread_local DWORD t_last_error = 0;

struct ErrnoRow {
  int err;
  DWORD code;
};

// The table is scanned front to back, and the first matching errno wins. Several errno values
// share one Win32 code, so this table cannot be read in reverse.
constexpr ErrnoRow kErrnoTable[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_INVALID_HANDLE},
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_GEN_FAILURE},
    {ENXIO, ERROR_DEV_NOT_EXIST},
    {E2BIG, ERROR_BAD_ARGUMENTS},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {EBADF, ERROR_INVALID_HANDLE},
    {ECHILD, ERROR_INVALID_HANDLE},
    {EAGAIN, ERROR_LOCK_VIOLATION},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_FILE_EXISTS},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENODEV, ERROR_BAD_DEVICE},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_DISK_FULL},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ESPIPE, ERROR_SEEK},
    {EROFS, ERROR_WRITE_PROTECT},
    {EMLINK, ERROR_TOO_MANY_OPEN_FILES},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ERANGE, ERROR_ARITHMETIC_OVERFLOW},
    {EDEADLK, ERROR_LOCK_FAILED},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOLCK, ERROR_LOCK_FAILED},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {ENODATA, ERROR_NO_DATA},
    {ETIME, ERROR_TIMEOUT},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {EOVERFLOW, ERROR_ARITHMETIC_OVERFLOW},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {ENOTCONN, ERROR_NOT_READY},
    {ECONNREFUSED, ERROR_NOT_READY},
    {ENOMEDIUM, ERROR_NOT_READY},
    {EBADMSG, ERROR_INVALID_DATA},
};

// Pairs a code with its English text, which may hold %-inserts that expand_inserts fills.
struct MessageRow {
  DWORD code;
  const char* text;
};

// The common COM results outside the Win32 facility, as the system words them.
constexpr MessageRow kHResultMessages[] = {
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004004, "Operation aborted"},
    {0x80004005, "Unspecified error"},
    {0x8000FFFF, "Catastrophic failure"},
};

// English system texts, as Windows words them.
constexpr MessageRow kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_CANNOT_MAKE, "The directory or file cannot be created."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_OPEN_FAILED, "The system cannot open the device or file specified."},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BAD_ARGUMENTS, "One or more arguments are not correct."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_LOCK_FAILED, "Unable to lock a region of a file."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_DELETE_PENDING, "The file cannot be opened because it is in the process of being deleted."},
    {ERROR_PARTIAL_COPY, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
    {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_FILE_INVALID, "The volume for a file has been externally altered so that the opened file is no longer valid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT, "The registry is corrupted."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED,
     "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_BAD_DEVICE, "The specified device name is invalid."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
    {ERROR_NO_ASSOCIATION, "No application is associated with the specified file for this operation."},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_INVALID_USER_BUFFER, "The supplied user buffer is not valid for the requested operation."},
    {ERROR_RESOURCE_DATA_NOT_FOUND, "The specified image file did not contain a resource section."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The specified resource type cannot be found in the image file."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, "The specified resource name cannot be found in the image file."},
};

struct StatusRow {
  NTSTATUS status;
  DWORD code;
};

// These are exact matches for RtlNtStatusToDosError. Anything not listed goes on to the facility
// check there.
constexpr StatusRow kStatusTable[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_PENDING, ERROR_IO_PENDING},
    {STATUS_TIMEOUT, WAIT_TIMEOUT},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_NO_MORE_FILES, ERROR_NO_MORE_FILES},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
    {STATUS_NO_MEDIA_IN_DEVICE, ERROR_NOT_READY},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_DATA_ERROR, ERROR_CRC},
    {STATUS_CRC_ERROR, ERROR_CRC},
    {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_WRONG_PASSWORD, ERROR_INVALID_PASSWORD},
    {STATUS_DISK_FULL, ERROR_DISK_FULL},
    {STATUS_MEDIA_WRITE_PROTECTED, ERROR_WRITE_PROTECT},
    {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
    {STATUS_FILE_IS_A_DIRECTORY, ERROR_ACCESS_DENIED},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_DIRECTORY_NOT_EMPTY, ERROR_DIR_NOT_EMPTY},
    {STATUS_NOT_A_DIRECTORY, ERROR_DIRECTORY},
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
    {STATUS_VOLUME_DISMOUNTED, ERROR_NOT_READY},
    {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
    {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
    {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
    {STATUS_NOT_LOCKED, ERROR_NOT_LOCKED},
    {STATUS_RANGE_NOT_LOCKED, ERROR_NOT_LOCKED},
    {STATUS_OBJECT_PATH_SYNTAX_BAD, ERROR_BAD_PATHNAME},
    {STATUS_LOCK_NOT_GRANTED, ERROR_LOCK_VIOLATION},
    {STATUS_FILE_LOCK_CONFLICT, ERROR_LOCK_VIOLATION},
    {STATUS_INVALID_USER_BUFFER, ERROR_INVALID_USER_BUFFER},
    {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
    {STATUS_INTERNAL_ERROR, ERROR_GEN_FAILURE},
};

// Unmapped values are logged once each, so a missing row shows up in test output.
void log_unmapped(const char* what, long long value) {
  // One mutex serialises both the set update and the print across threads.
  static std::mutex m;
  // It is allocated once and never destroyed.
  static std::set<long long>* const seen = new std::set<long long>;
  std::lock_guard g(m);
  // insert(...).second is true only the first time a value is seen, so repeats print nothing.
  // errno and NTSTATUS values share this set, so a number logged under one label is not logged
  // again under the other.
  if (seen->insert(value).second) fprintf(stderr, "jextor: unmapped %s %lld (0x%llx)\n", what, value, value);
}

// HRESULT texts are checked before Win32 texts. nullptr means no text, which FormatMessageW turns
// into ERROR_MR_MID_NOT_FOUND.
const char* message_text(DWORD code) {
  for (const auto& row : kHResultMessages)
    if (row.code == code) return row.text;
  for (const auto& row : kMessages)
    if (row.code == code) return row.text;
  return nullptr;
}

// Walks the format once, copying plain characters and rewriting each % sequence. A % as the last
// character is copied as it is.
std::u16string expand_inserts(std::u16string_view fmt, const void* const* args, bool ignoreInserts) {
  std::u16string out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    WCHAR c = fmt[i];
    if (c != u'%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    WCHAR n = fmt[i + 1];
    if (n >= u'1' && n <= u'9') {
      size_t j = i + 1;
      // The insert number takes one or two digits. So "%12x" is insert 12 followed by a literal x,
      // and "%123" is insert 12 followed by 3.
      int index = 0;
      while (j < fmt.size() && j < i + 3 && fmt[j] >= u'0' && fmt[j] <= u'9') index = index * 10 + (fmt[j++] - u'0');
      // With inserts ignored, or with no argument array, the sequence is copied verbatim, so "%1"
      // stays "%1".
      if (ignoreInserts || !args) {
        out.append(fmt.substr(i, j - i));
      } else if (auto s = static_cast<const WCHAR*>(args[index - 1])) {
        out += s;
      }
      // This leaves i on the last digit, so the loop's ++i resumes right after the insert.
      i = j - 1;
      continue;
    }
    // This skips the character after %, so it is not copied a second time.
    ++i;
    switch (n) {
      case u'n': out += u"\r\n"; break;
      case u'r': out += u'\r'; break;
      case u't': out += u'\t'; break;
      // %0 ends the output at once and drops the rest of the format.
      case u'0': return out;
      // Any other character is taken literally, so "%%" yields one %.
      default: out += n; break;
    }
  }
  return out;
}

}  // namespace

// Returns whatever SetLastError last stored on this thread, or 0 if nothing was stored.
DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

// An unlisted errno is logged once and becomes ERROR_GEN_FAILURE.
DWORD ErrnoToWin32(int err) {
  for (const auto& row : kErrnoTable)
    if (row.err == err) return row.code;
  log_unmapped("errno", err);
  return ERROR_GEN_FAILURE;
}

// Stores and returns the same code, so a caller can set and test it in one expression.
DWORD SetLastErrorFromErrno(int err) {
  DWORD code = ErrnoToWin32(err);
  SetLastError(code);
  return code;
}

// Only the listed statuses are mapped. Every other value, success included, becomes EIO.
int NtStatusToErrno(NTSTATUS status) {
  switch (static_cast<ULONG>(status)) {
    case 0xC0000034:  // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC000003A:  // STATUS_OBJECT_PATH_NOT_FOUND
    case 0xC0000056:  // STATUS_DELETE_PENDING
    case 0xC000000F:  // STATUS_NO_SUCH_FILE
      return ENOENT;
    case 0xC0000035: return EEXIST;     // STATUS_OBJECT_NAME_COLLISION
    case 0xC00000BA: return EISDIR;     // STATUS_FILE_IS_A_DIRECTORY
    case 0xC0000103: return ENOTDIR;    // STATUS_NOT_A_DIRECTORY
    case 0xC0000101: return ENOTEMPTY;  // STATUS_DIRECTORY_NOT_EMPTY
    case 0xC0000033: return EINVAL;     // STATUS_OBJECT_NAME_INVALID
    case 0xC00000A2: return EROFS;      // STATUS_MEDIA_WRITE_PROTECTED
    case 0xC0000022:                    // STATUS_ACCESS_DENIED
    case 0xC0000121:                    // STATUS_CANNOT_DELETE
      return EACCES;
    case 0xC0000043:  // STATUS_SHARING_VIOLATION
    case 0xC0000243:  // STATUS_USER_MAPPED_FILE
      return EBUSY;
    case 0xC000026E: return ENODEV;  // STATUS_VOLUME_DISMOUNTED
    case 0xC000009A: return ENOMEM;  // STATUS_INSUFFICIENT_RESOURCES
    case 0xC000007F: return ENOSPC;  // STATUS_DISK_FULL
    case 0xC0000002: return ENOSYS;  // STATUS_NOT_IMPLEMENTED
    // A disk or CD without its medium: the raw file has no device behind it.
    case 0xC0000013:  // STATUS_NO_MEDIA_IN_DEVICE
    case 0xC00000A3:  // STATUS_DEVICE_NOT_READY
      return ENXIO;
    default: return EIO;
  }
}

// Table matches come first. Then a FACILITY_NTWIN32 value such as 0xC0070005 gives its low word,
// 5. Anything else is logged once and becomes ERROR_GEN_FAILURE.
DWORD RtlNtStatusToDosError(NTSTATUS status) {
  for (const auto& row : kStatusTable)
    if (row.status == status) return row.code;
  // Win32 codes carried in an NTSTATUS (FACILITY_NTWIN32).
  if ((static_cast<DWORD>(status) & 0xFFFF0000) == 0xC0070000) return static_cast<DWORD>(status) & 0xFFFF;
  log_unmapped("NTSTATUS", static_cast<DWORD>(status));
  return ERROR_GEN_FAILURE;
}

// Releases the malloc'd buffers from FormatMessageW's FORMAT_MESSAGE_ALLOCATE_BUFFER path. It
// always returns null, and free accepts a null pointer.
HGLOBAL LocalFree(HGLOBAL mem) {
  free(mem);
  return nullptr;
}

// languageId is not consulted, and system texts are always the English table entries.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     const void* const* args) {
  std::u16string text;
  // FROM_STRING is checked first, so it wins when both source flags are set. With neither flag the
  // call fails.
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    if (!source) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    text = expand_inserts(static_cast<const WCHAR*>(source), args, flags & FORMAT_MESSAGE_IGNORE_INSERTS);
  } else if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
    // An HRESULT such as 0x80070002 becomes Win32 code 2 before lookup. Other HRESULTs are looked
    // up unchanged, which is how the COM texts are found.
    DWORD code = messageId;
    // An HRESULT of FACILITY_WIN32 carries its Win32 code.
    if ((code & 0xFFFF0000) == 0x80070000) code &= 0xFFFF;
    const char* t = message_text(code);
    if (!t) {
      SetLastError(ERROR_MR_MID_NOT_FOUND);
      return 0;
    }
    // Inserts in table text, such as the %1 in the ERROR_BAD_EXE_FORMAT text, expand the same way
    // as in a caller's format.
    text = expand_inserts(Utf8ToUtf16(t), args, flags & FORMAT_MESSAGE_IGNORE_INSERTS);
    // System texts end with CRLF, while texts built from a caller's format get nothing appended.
    text += u"\r\n";
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Here buffer is really the address of a WCHAR pointer that receives a malloc'd copy. size is
  // ignored, and the caller frees the copy with LocalFree.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    if (!buffer) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    auto* out = static_cast<WCHAR*>(malloc((text.size() + 1) * sizeof(WCHAR)));
    if (!out) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *reinterpret_cast<WCHAR**>(buffer) = out;
    return static_cast<DWORD>(text.size());
  }
  // The buffer must also hold the terminator, so a 10-unit text needs size 11 or more. The
  // returned count leaves the terminator out.
  if (!buffer || text.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(text.size());
}

}  // namespace win
