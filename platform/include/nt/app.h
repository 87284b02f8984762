// The application side of the emulated kernel: what a program's calls into the I/O manager look
// like, for code that plays the part of applications (the FUSE bridge, tests). Each call builds
// the IRP the I/O manager builds for it, sends it to the file's device and waits for its end;
// the status block gets the final status and byte count. Handles are the layer's handles.
#pragma once

#include <nt/io.h>

namespace nt {

struct FILE_RENAME_INFORMATION {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];  // a full namespace name: "\??\X:\dir\new.txt"
};
struct FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
};
struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};
struct FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
};

// Opens a namespace path ("\??\X:\dir\file", "\Device\...") for user mode.
NTSTATUS NtCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                      ULONG shareAccess, ULONG disposition, ULONG createOptions);
NTSTATUS NtClose(HANDLE handle);
// byteOffset nullptr: the file object's current position.
NTSTATUS NtReadFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset);
NTSTATUS NtWriteFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset);
NTSTATUS NtQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                                FILE_INFORMATION_CLASS infoClass);
// FileRenameInformation: the target's parent is opened first (SL_OPEN_TARGET_DIRECTORY) and
// handed to the file system with the request.
NTSTATUS NtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                              FILE_INFORMATION_CLASS infoClass);
NTSTATUS NtQueryDirectoryFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                              FILE_INFORMATION_CLASS infoClass, BOOLEAN returnSingleEntry, PUNICODE_STRING fileName,
                              BOOLEAN restartScan);
NTSTATUS NtQueryVolumeInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                                      FS_INFORMATION_CLASS infoClass);
NTSTATUS NtFlushBuffersFile(HANDLE file, PIO_STATUS_BLOCK ioStatus);
NTSTATUS NtDeviceIoControlFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, ULONG code, PVOID in, ULONG inLength,
                               PVOID out, ULONG outLength);
NTSTATUS NtFsControlFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, ULONG code, PVOID in, ULONG inLength, PVOID out,
                         ULONG outLength);

}  // namespace nt
