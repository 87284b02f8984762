// The I/O manager of the emulated kernel: driver, device and file objects, IRPs with their stack
// locations, completion, cancellation, cancel-safe queues and share access.
//
// Requests run in the caller's thread. An IRP carries StackCount stack locations; the
// current one belongs to the device the IRP was last passed to with IofCallDriver. The I/O
// manager finishes an IRP when IoCompleteRequest has run every completion routine: buffered
// output is copied back (exactly Information bytes), the status block and event are set, the
// file object's reference dropped (its IRP_MJ_CLOSE follows when no handle and no IRP holds it).
#pragma once

#include <nt/mm.h>
#include <nt/ob.h>
#include <win/file.h>

namespace nt {

// The object types point at one another (a device at its driver, current IRP and VPB; a file
// object at its device and VPB), so each is declared before any is defined.
struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct FILE_OBJECT;
struct IRP;
struct IO_STACK_LOCATION;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PFILE_OBJECT = FILE_OBJECT*;
using PIRP = IRP*;
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driver);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT device, PIRP irp);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// ---- Major and minor functions -----------------------------------------------------------
constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CREATE_NAMED_PIPE = 0x01;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
constexpr UCHAR IRP_MJ_QUERY_EA = 0x07;
constexpr UCHAR IRP_MJ_SET_EA = 0x08;
constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr UCHAR IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0a;
constexpr UCHAR IRP_MJ_SET_VOLUME_INFORMATION = 0x0b;
constexpr UCHAR IRP_MJ_DIRECTORY_CONTROL = 0x0c;
constexpr UCHAR IRP_MJ_FILE_SYSTEM_CONTROL = 0x0d;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0e;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_LOCK_CONTROL = 0x11;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_CREATE_MAILSLOT = 0x13;
constexpr UCHAR IRP_MJ_QUERY_SECURITY = 0x14;
constexpr UCHAR IRP_MJ_SET_SECURITY = 0x15;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_DEVICE_CHANGE = 0x18;
constexpr UCHAR IRP_MJ_QUERY_QUOTA = 0x19;
constexpr UCHAR IRP_MJ_SET_QUOTA = 0x1a;
constexpr UCHAR IRP_MJ_PNP = 0x1b;
// Equal to IRP_MJ_PNP, the highest code, so DRIVER_OBJECT::MajorFunction gets 0x1b + 1 = 28
// entries and every code from IRP_MJ_CREATE to IRP_MJ_PNP indexes it directly; a larger code would
// fall outside the array.
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1b;

// Minor codes repeat across majors (0x01 is a directory query, a volume mount or a lock, depending
// on the major), so MinorFunction is read only together with MajorFunction.
constexpr UCHAR IRP_MN_QUERY_DIRECTORY = 0x01;
constexpr UCHAR IRP_MN_NOTIFY_CHANGE_DIRECTORY = 0x02;
constexpr UCHAR IRP_MN_USER_FS_REQUEST = 0x00;
constexpr UCHAR IRP_MN_MOUNT_VOLUME = 0x01;
constexpr UCHAR IRP_MN_LOCK = 0x01;
constexpr UCHAR IRP_MN_UNLOCK_SINGLE = 0x02;
constexpr UCHAR IRP_MN_UNLOCK_ALL = 0x03;
constexpr UCHAR IRP_MN_UNLOCK_ALL_BY_KEY = 0x04;

// ---- Control codes -------------------------------------------------------------------------
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_READ_ACCESS = 1;
constexpr ULONG FILE_WRITE_ACCESS = 2;
// Packs a control code: device type from bit 16 up, access in bits 14-15, function in bits 2-13,
// method in bits 0-1. Nothing is masked, so a function above 0xFFF, or an access or method above
// 3, runs into the next field. Example: CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED,
// FILE_ANY_ACCESS) is 0x220000 | 0x2000 = 0x222000.
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
// Keeps the two low bits: 0x222000 & 3 = 0, METHOD_BUFFERED, so such a request's data travels in
// the IRP's AssociatedIrp.SystemBuffer.
constexpr ULONG METHOD_FROM_CTL_CODE(ULONG code) { return code & 3; }

// ---- Device types, characteristics, flags ----------------------------------------------------
constexpr DEVICE_TYPE FILE_DEVICE_CD_ROM = 0x02;
constexpr DEVICE_TYPE FILE_DEVICE_CD_ROM_FILE_SYSTEM = 0x03;
constexpr DEVICE_TYPE FILE_DEVICE_DISK = 0x07;
// Host volumes create their file-system devices with FILE_DEVICE_DISK_FILE_SYSTEM;
// FILE_DEVICE_FILE_SYSTEM (9) is also the device-type field of the FSCTL codes below.
constexpr DEVICE_TYPE FILE_DEVICE_DISK_FILE_SYSTEM = 0x08;
constexpr DEVICE_TYPE FILE_DEVICE_FILE_SYSTEM = 0x09;
constexpr DEVICE_TYPE FILE_DEVICE_NETWORK_FILE_SYSTEM = 0x14;
constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x22;

// Bits for DEVICE_OBJECT::Characteristics, passed to IoCreateDevice and combined with OR.
constexpr ULONG FILE_REMOVABLE_MEDIA = 0x00000001;
constexpr ULONG FILE_READ_ONLY_DEVICE = 0x00000002;
constexpr ULONG FILE_FLOPPY_DISKETTE = 0x00000004;
constexpr ULONG FILE_REMOTE_DEVICE = 0x00000010;
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;

// Bits for DEVICE_OBJECT::Flags; a driver clears DO_DEVICE_INITIALIZING once its new device is set
// up, since IoCreateDevice leaves it set.
constexpr ULONG DO_VERIFY_VOLUME = 0x00000002;
constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_EXCLUSIVE = 0x00000008;
constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_DEVICE_HAS_NAME = 0x00000040;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;

// Values for the Type field each of these objects starts with, so a pointer handed around can be
// checked for the kind of object behind it.
constexpr CSHORT IO_TYPE_DEVICE = 3;
constexpr CSHORT IO_TYPE_DRIVER = 4;
constexpr CSHORT IO_TYPE_FILE = 5;
constexpr CSHORT IO_TYPE_IRP = 6;
constexpr CSHORT IO_TYPE_VPB = 10;

// ---- Files: information classes, options, results ------------------------------------------
enum FILE_INFORMATION_CLASS {
  // The numbers leave gaps (no 11, no 15, nothing from 21 to 33), so a class is never a plain
  // index from 1; FileMaximumInformation follows 38 and is 39.
  FileDirectoryInformation = 1,
  FileFullDirectoryInformation = 2,
  FileBothDirectoryInformation = 3,
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileInternalInformation = 6,
  FileEaInformation = 7,
  FileAccessInformation = 8,
  FileNameInformation = 9,
  FileRenameInformation = 10,
  FileNamesInformation = 12,
  FileDispositionInformation = 13,
  FilePositionInformation = 14,
  FileModeInformation = 16,
  FileAlignmentInformation = 17,
  FileAllInformation = 18,
  FileAllocationInformation = 19,
  FileEndOfFileInformation = 20,
  FileNetworkOpenInformation = 34,
  FileIdBothDirectoryInformation = 37,
  FileIdFullDirectoryInformation = 38,
  FileMaximumInformation
};
// FileFsMaximumInformation follows FileFsFullSizeInformation and is 8.
enum FS_INFORMATION_CLASS {
  FileFsVolumeInformation = 1,
  FileFsLabelInformation = 2,
  FileFsSizeInformation = 3,
  FileFsDeviceInformation = 4,
  FileFsAttributeInformation = 5,
  FileFsControlInformation = 6,
  FileFsFullSizeInformation = 7,
  FileFsMaximumInformation
};

// Dispositions travel in bits 24-31 of Create.Options: FILE_OPEN_IF with FILE_DIRECTORY_FILE is (3
// << 24) | 1 = 0x03000001, and Options >> 24 gives back 3.
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

// Create options fill the low 24 bits of Create.Options; the highest shown, FILE_OPEN_BY_FILE_ID
// at 0x2000, stays far below the disposition byte. FILE_DIRECTORY_FILE and FILE_NON_DIRECTORY_FILE
// ask for opposite kinds of file.
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
constexpr ULONG FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr ULONG FILE_DELETE_ON_CLOSE = 0x00001000;
constexpr ULONG FILE_OPEN_BY_FILE_ID = 0x00002000;

// What a create leaves in IoStatus.Information. FILE_SUPERSEDED and IO_REPARSE are both 0, so
// Information alone cannot tell them apart: the status, STATUS_REPARSE or not, decides.
constexpr ULONG_PTR FILE_SUPERSEDED = 0;
constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;
constexpr ULONG_PTR FILE_EXISTS = 4;
constexpr ULONG_PTR FILE_DOES_NOT_EXIST = 5;
constexpr ULONG_PTR IO_REPARSE = 0;

// File-system controls of a volume (IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST).
constexpr ULONG FSCTL_LOCK_VOLUME = 0x00090018;
constexpr ULONG FSCTL_UNLOCK_VOLUME = 0x0009001C;
constexpr ULONG FSCTL_DISMOUNT_VOLUME = 0x00090020;

// FILE_OBJECT flags.
constexpr ULONG FO_FILE_OPEN = 0x00000001;
constexpr ULONG FO_SYNCHRONOUS_IO = 0x00000002;
constexpr ULONG FO_ALERTABLE_IO = 0x00000004;
constexpr ULONG FO_NO_INTERMEDIATE_BUFFERING = 0x00000008;
constexpr ULONG FO_WRITE_THROUGH = 0x00000010;
constexpr ULONG FO_SEQUENTIAL_ONLY = 0x00000020;
constexpr ULONG FO_CACHE_SUPPORTED = 0x00000040;
constexpr ULONG FO_FILE_MODIFIED = 0x00001000;
constexpr ULONG FO_FILE_SIZE_CHANGED = 0x00002000;
constexpr ULONG FO_CLEANUP_COMPLETE = 0x00004000;
constexpr ULONG FO_TEMPORARY_FILE = 0x00008000;
constexpr ULONG FO_DELETE_ON_CLOSE = 0x00010000;
constexpr ULONG FO_HANDLE_CREATED = 0x00040000;

// IRP flags.
constexpr ULONG IRP_NOCACHE = 0x00000001;
constexpr ULONG IRP_PAGING_IO = 0x00000002;
constexpr ULONG IRP_MOUNT_COMPLETION = 0x00000002;
constexpr ULONG IRP_SYNCHRONOUS_API = 0x00000004;
constexpr ULONG IRP_ASSOCIATED_IRP = 0x00000008;
constexpr ULONG IRP_BUFFERED_IO = 0x00000010;
constexpr ULONG IRP_DEALLOCATE_BUFFER = 0x00000020;
constexpr ULONG IRP_INPUT_OPERATION = 0x00000040;
constexpr ULONG IRP_SYNCHRONOUS_PAGING_IO = 0x00000040;
constexpr ULONG IRP_CREATE_OPERATION = 0x00000080;
constexpr ULONG IRP_READ_OPERATION = 0x00000100;
constexpr ULONG IRP_WRITE_OPERATION = 0x00000200;
constexpr ULONG IRP_CLOSE_OPERATION = 0x00000400;

// Stack location flags and control bits.
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;
constexpr UCHAR SL_CASE_SENSITIVE = 0x80;
constexpr UCHAR SL_OPEN_TARGET_DIRECTORY = 0x04;
constexpr UCHAR SL_RESTART_SCAN = 0x01;
constexpr UCHAR SL_RETURN_SINGLE_ENTRY = 0x02;
constexpr UCHAR SL_INDEX_SPECIFIED = 0x04;
constexpr UCHAR SL_WATCH_TREE = 0x01;
constexpr UCHAR SL_FAIL_IMMEDIATELY = 0x01;
constexpr UCHAR SL_EXCLUSIVE_LOCK = 0x02;

// ---- Objects -------------------------------------------------------------------------------
struct SECTION_OBJECT_POINTERS {
  PVOID DataSectionObject;
  PVOID SharedCacheMap;
  PVOID ImageSectionObject;
};
using PSECTION_OBJECT_POINTERS = SECTION_OBJECT_POINTERS*;

struct VPB {
  CSHORT Type;
  CSHORT Size;
  USHORT Flags;
  USHORT VolumeLabelLength;
  DEVICE_OBJECT* DeviceObject;
  DEVICE_OBJECT* RealDevice;
  ULONG SerialNumber;
  ULONG ReferenceCount;
  // Fixed room for 32 WCHARs; a label cannot hold more than that.
  WCHAR VolumeLabel[32];
};
using PVPB = VPB*;

constexpr ULONG DOE_DELETE_PENDING = 0x00000002;

struct DEVOBJ_EXTENSION {
  CSHORT Type;
  USHORT Size;
  DEVICE_OBJECT* DeviceObject;
  ULONG ExtensionFlags;
  DEVICE_OBJECT* AttachedTo;  // the device below this one in its stack
};

// AttachedDevice leads up a stack and DeviceObjectExtension->AttachedTo leads down, so a stack can
// be walked either way from any of its devices.
struct DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;  // open file objects on the device
  DRIVER_OBJECT* DriverObject;
  DEVICE_OBJECT* NextDevice;
  DEVICE_OBJECT* AttachedDevice;  // the device above this one
  IRP* CurrentIrp;
  ULONG Flags;
  ULONG Characteristics;
  PVPB Vpb;
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  // Stack locations an IRP needs to pass through this device and every device below it; the
  // stackSize to give IoAllocateIrp for an IRP sent here.
  CCHAR StackSize;
  ULONG AlignmentRequirement;
  ULONG SectorSize;
  DEVOBJ_EXTENSION* DeviceObjectExtension;
};

struct FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
};
struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
// Basic and standard fields in one answer: the times and attributes of FILE_BASIC_INFORMATION with
// the sizes of FILE_STANDARD_INFORMATION.
struct FILE_NETWORK_OPEN_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG FileAttributes;
};
// Only declared: the fast I/O table uses them through pointers alone.
struct COMPRESSED_DATA_INFO;
struct ERESOURCE;

// The fast I/O table: the entries the I/O manager may call before building an IRP. Every one
// may be null; a FALSE answer sends the request as an IRP.
struct FAST_IO_DISPATCH {
  // Set to the size of the table the driver fills, so a caller can tell which trailing entries are
  // present.
  ULONG SizeOfFastIoDispatch;
  BOOLEAN (*FastIoCheckIfPossible)(FILE_OBJECT*, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, BOOLEAN, PIO_STATUS_BLOCK,
                                   PDEVICE_OBJECT);
  BOOLEAN (*FastIoRead)(FILE_OBJECT*, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
  BOOLEAN (*FastIoWrite)(FILE_OBJECT*, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID, PIO_STATUS_BLOCK,
                         PDEVICE_OBJECT);
  BOOLEAN (*FastIoQueryBasicInfo)(FILE_OBJECT*, BOOLEAN, FILE_BASIC_INFORMATION*, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
  BOOLEAN (*FastIoQueryStandardInfo)(FILE_OBJECT*, BOOLEAN, FILE_STANDARD_INFORMATION*, PIO_STATUS_BLOCK,
                                     PDEVICE_OBJECT);
  BOOLEAN (*FastIoLock)(FILE_OBJECT*, PLARGE_INTEGER, PLARGE_INTEGER, PVOID, ULONG, BOOLEAN, BOOLEAN,
                        PIO_STATUS_BLOCK, PDEVICE_OBJECT);
  BOOLEAN (*FastIoUnlockSingle)(FILE_OBJECT*, PLARGE_INTEGER, PLARGE_INTEGER, PVOID, ULONG, PIO_STATUS_BLOCK,
                                PDEVICE_OBJECT);
  BOOLEAN (*FastIoUnlockAll)(FILE_OBJECT*, PVOID, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
  BOOLEAN (*FastIoUnlockAllByKey)(FILE_OBJECT*, PVOID, ULONG, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
  BOOLEAN (*FastIoDeviceControl)(FILE_OBJECT*, BOOLEAN, PVOID, ULONG, PVOID, ULONG, ULONG, PIO_STATUS_BLOCK,
                                 PDEVICE_OBJECT);
  void (*AcquireFileForNtCreateSection)(FILE_OBJECT*);
  void (*ReleaseFileForNtCreateSection)(FILE_OBJECT*);
  void (*FastIoDetachDevice)(PDEVICE_OBJECT, PDEVICE_OBJECT);
  BOOLEAN (*FastIoQueryNetworkOpenInfo)(FILE_OBJECT*, BOOLEAN, FILE_NETWORK_OPEN_INFORMATION*, PIO_STATUS_BLOCK,
                                        PDEVICE_OBJECT);
  NTSTATUS (*AcquireForModWrite)(FILE_OBJECT*, PLARGE_INTEGER, ERESOURCE**, PDEVICE_OBJECT);
  BOOLEAN (*MdlRead)(FILE_OBJECT*, PLARGE_INTEGER, ULONG, ULONG, PMDL*, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
  BOOLEAN (*MdlReadComplete)(FILE_OBJECT*, PMDL, PDEVICE_OBJECT);
  BOOLEAN (*PrepareMdlWrite)(FILE_OBJECT*, PLARGE_INTEGER, ULONG, ULONG, PMDL*, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
  BOOLEAN (*MdlWriteComplete)(FILE_OBJECT*, PLARGE_INTEGER, PMDL, PDEVICE_OBJECT);
  BOOLEAN (*FastIoReadCompressed)(FILE_OBJECT*, PLARGE_INTEGER, ULONG, ULONG, PVOID, PMDL*, PIO_STATUS_BLOCK,
                                  COMPRESSED_DATA_INFO*, ULONG, PDEVICE_OBJECT);
  BOOLEAN (*FastIoWriteCompressed)(FILE_OBJECT*, PLARGE_INTEGER, ULONG, ULONG, PVOID, PMDL*, PIO_STATUS_BLOCK,
                                   COMPRESSED_DATA_INFO*, ULONG, PDEVICE_OBJECT);
  BOOLEAN (*MdlReadCompleteCompressed)(FILE_OBJECT*, PMDL, PDEVICE_OBJECT);
  BOOLEAN (*MdlWriteCompleteCompressed)(FILE_OBJECT*, PLARGE_INTEGER, PMDL, PDEVICE_OBJECT);
  BOOLEAN (*FastIoQueryOpen)(IRP*, FILE_NETWORK_OPEN_INFORMATION*, PDEVICE_OBJECT);
  NTSTATUS (*ReleaseForModWrite)(FILE_OBJECT*, ERESOURCE*, PDEVICE_OBJECT);
  NTSTATUS (*AcquireForCcFlush)(FILE_OBJECT*, PDEVICE_OBJECT);
  NTSTATUS (*ReleaseForCcFlush)(FILE_OBJECT*, PDEVICE_OBJECT);
};
using PFAST_IO_DISPATCH = FAST_IO_DISPATCH*;

struct DRIVER_EXTENSION {
  DRIVER_OBJECT* DriverObject;
  PVOID AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
};

struct DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  DEVICE_OBJECT* DeviceObject;  // the driver's devices, newest first, linked by NextDevice
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  DRIVER_EXTENSION* DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  // Null when the driver has no fast I/O table, as with the host file system, whose requests then
  // all go as IRPs.
  PFAST_IO_DISPATCH FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PVOID DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  // Indexed by the IRP_MJ_ code of the current stack location, 28 entries from IRP_MJ_CREATE to
  // IRP_MJ_PNP.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  DEVICE_OBJECT* DeviceObject;
  PVPB Vpb;
  PVOID FsContext;
  PVOID FsContext2;
  PSECTION_OBJECT_POINTERS SectionObjectPointer;
  PVOID PrivateCacheMap;
  NTSTATUS FinalStatus;
  FILE_OBJECT* RelatedFileObject;
  BOOLEAN LockOperation;
  BOOLEAN DeletePending;
  // What this open was granted and what it lets other opens share; the share-access routines take
  // the file object next to the SHARE_ACCESS counts they keep.
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  BOOLEAN SharedRead;
  BOOLEAN SharedWrite;
  BOOLEAN SharedDelete;
  ULONG Flags;
  UNICODE_STRING FileName;  // pool memory of the I/O manager; a driver may replace it for a reparse
  LARGE_INTEGER CurrentByteOffset;
  ULONG Waiters;
  ULONG Busy;
  PVOID LastLock;
  KEVENT Lock;
  KEVENT Event;
  PVOID CompletionContext;
};

// ---- IRPs ----------------------------------------------------------------------------------
struct IO_SECURITY_CONTEXT {
  PVOID SecurityQos;
  PVOID AccessState;
  ACCESS_MASK DesiredAccess;
  ULONG FullCreateOptions;
};

struct FILE_GET_QUOTA_INFORMATION;

// Only the Parameters member matching MajorFunction (and, for directory and file-system controls,
// MinorFunction) holds the request; the members share storage, so writing one overwrites the
// others.
struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      IO_SECURITY_CONTEXT* SecurityContext;
      ULONG Options;  // disposition in bits 24-31, create options below
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG Length;
      PUNICODE_STRING FileName;
      FILE_INFORMATION_CLASS FileInformationClass;
      ULONG FileIndex;
    } QueryDirectory;
    struct {
      ULONG Length;
      ULONG CompletionFilter;
    } NotifyDirectory;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
    } QueryFile;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
      FILE_OBJECT* FileObject;
      BOOLEAN ReplaceIfExists;
      BOOLEAN AdvanceOnly;
    } SetFile;
    struct {
      ULONG Length;
      FS_INFORMATION_CLASS FsInformationClass;
    } QueryVolume;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG FsControlCode;
      PVOID Type3InputBuffer;
    } FileSystemControl;
    struct {
      // A pointer, unlike the other members' ULONG lengths, so the locked range can be 64 bits
      // long.
      PLARGE_INTEGER Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } LockControl;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  // The device this location belongs to and the file object the request is about.
  DEVICE_OBJECT* DeviceObject;
  FILE_OBJECT* FileObject;
  // Filled by the driver above through IoSetCompletionRoutine, which writes into what is for that
  // driver the next location; completion runs it on the way back up when Control holds a matching
  // SL_INVOKE_ON_* bit.
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};

struct IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  // One member at a time: SystemBuffer for buffered I/O, MasterIrp in an associated IRP, IrpCount
  // in a master IRP.
  union {
    IRP* MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  // StackCount is how many locations the IRP has. IoSetNextIrpStackLocation lowers CurrentLocation
  // and CurrentStackLocation together and IoSkipCurrentIrpStackLocation raises both, so the index
  // and the pointer move in step.
  CHAR StackCount;
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;
  // Where the final status is copied and which event is set when the IRP is finished.
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  union {
    struct {
      PVOID UserApcRoutine;
      PVOID UserApcContext;
    } AsynchronousParameters;
    LARGE_INTEGER AllocationSize;
  } Overlay;
  // Swapped atomically by IoSetCancelRoutine, so a cancel and a completion racing for it cannot
  // both take it.
  PDRIVER_CANCEL CancelRoutine;
  PVOID UserBuffer;
  struct {
    struct {
      union {
        // Four pointers for the driver currently holding the IRP, for example to keep it on its
        // own queue.
        PVOID DriverContext[4];
      };
      PVOID Thread;
      PCHAR AuxiliaryBuffer;
      LIST_ENTRY ListEntry;
      // What IoGetCurrentIrpStackLocation returns; the next location is the one just below it in
      // memory.
      IO_STACK_LOCATION* CurrentStackLocation;
      FILE_OBJECT* OriginalFileObject;
    } Overlay;
  } Tail;
  // The layer's own fields: its record of the request that made the IRP, and the length of
  // UserBuffer for the copy-back of buffered output.
  PVOID IoManagerContext;
  ULONG UserBufferLength;
};

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
// One location below the current one, where a driver fills the parameters for the device it calls
// next; valid only while the IRP was allocated with enough locations for the devices still below.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
// Moves up one location. Since passing the IRP down moves to the location below, a skip followed
// by IofCallDriver leaves the lower device on this driver's own location with its parameters
// unchanged; the driver then sets no completion routine, having no location of its own to hold
// one.
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
  ++irp->CurrentLocation;
  ++irp->Tail.Overlay.CurrentStackLocation;
}
// Moves down one location without calling a driver, the same step a call to a lower device makes.
inline void IoSetNextIrpStackLocation(PIRP irp) {
  --irp->CurrentLocation;
  --irp->Tail.Overlay.CurrentStackLocation;
}
// Copies the whole location, then clears CompletionRoutine, Context and Control: otherwise the
// lower location would carry this driver's completion routine and pending bit, and completion
// would run that routine for the wrong layer. Call it before IoSetCompletionRoutine, whose work it
// would undo.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp), next = IoGetNextIrpStackLocation(irp);
  *next = *cur;
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}
// A dispatch routine that returns STATUS_PENDING sets this first; it marks the current location,
// the one belonging to the device now handling the IRP.
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
// Writes the next location, the one the lower device will use, and resets its Control first so
// only the SL_INVOKE_ON_* bits asked for here remain, whatever was there before.
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                                   BOOLEAN onError, BOOLEAN onCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (onError) next->Control |= SL_INVOKE_ON_ERROR;
  if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// Returns the routine that was in place. The exchange is atomic, so when a canceller and a
// completer race to clear it, only one of them gets the non-null routine back and acts on it.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

// ---- Driver and device objects ---------------------------------------------------------------
// The name goes into the namespace (STATUS_OBJECT_NAME_COLLISION when taken); the extension is
// zeroed. The device starts with DO_DEVICE_INITIALIZING and StackSize 1.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, DEVICE_TYPE type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device);
// Takes the name away and unlinks the device from its driver; the memory goes with the last
// reference (open file objects, ObReferenceObject).
void IoDeleteDevice(PDEVICE_OBJECT device);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName);
// Attaches source at the top of target's stack and returns the device it landed on, which may be
// above target; IoAttachDeviceToDeviceStackSafe hands that device back through attachedTo instead.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT source, PDEVICE_OBJECT target, PDEVICE_OBJECT* attachedTo);
// Detaches the device directly above target, the one attached to it.
void IoDetachDevice(PDEVICE_OBJECT target);
// Follows AttachedDevice links to the top without taking a reference, unlike
// IoGetAttachedDeviceReference.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device);
// The top of a device's stack with a reference the caller drops: a detach and delete cannot free
// it between the look and the call.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device);
// The top of the stack a file object's requests go to.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT file);
// Routines by name ("IoAttachDeviceToDeviceStackSafe", ...); nullptr for unknown names.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name);

// ---- IRPs ----------------------------------------------------------------------------------
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
// A device control IRP the caller owns until completion: on completion the I/O manager copies
// buffered output, sets *ioStatus and the event, and frees the IRP.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength, PVOID output,
                                   ULONG outputLength, BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK ioStatus);
// Moves the IRP to the next stack location and runs the MajorFunction entry of device for that
// location's major code, in the caller's thread.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IofCallDriver(device, irp); }
void IofCompleteRequest(PIRP irp, CCHAR priorityBoost);
inline void IoCompleteRequest(PIRP irp, CCHAR priorityBoost) { IofCompleteRequest(irp, priorityBoost); }
// Sets the IRP's Cancel flag and calls its cancel routine if one is set; the result tells whether
// a routine was called.
BOOLEAN IoCancelIrp(PIRP irp);
// Serialises cancel routines with code that sets or clears them; a cancel routine is entered
// holding this lock and releases it.
void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);
// The process that issued the IRP (this process: the emulation has one).
PVOID IoGetRequestorProcess(PIRP irp);
PVOID IoGetCurrentProcess();
PIRP IoGetTopLevelIrp();
void IoSetTopLevelIrp(PIRP irp);
BOOLEAN IoIsOperationSynchronous(PIRP irp);
// IRPs allocated and not yet freed (tests look for leaks with it).
ULONG IoLiveIrpCount();

// Attaching to a process: there is one process, so these only keep the state.
struct KAPC_STATE {
  PVOID Process;
  PVOID Reserved[5];
};
void KeStackAttachProcess(PVOID process, KAPC_STATE* state);
void KeUnstackDetachProcess(KAPC_STATE* state);

// ---- Share access --------------------------------------------------------------------------
struct SHARE_ACCESS {
  // Counts shared by every open of one file: how many opens there are, how many read, write or
  // delete, and how many let others do each. Example: one open that reads and shares only read
  // leaves OpenCount 1, Readers 1, SharedRead 1, SharedWrite 0; a second open asking to write
  // finds SharedWrite (0) below OpenCount (1) and gets STATUS_SHARING_VIOLATION.
  ULONG OpenCount;
  ULONG Readers;
  ULONG Writers;
  ULONG Deleters;
  ULONG SharedRead;
  ULONG SharedWrite;
  ULONG SharedDelete;
};
using PSHARE_ACCESS = SHARE_ACCESS*;
// Counts the first open of a file without a check, as there is nothing yet to conflict with.
void IoSetShareAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT file, PSHARE_ACCESS share);
// STATUS_SHARING_VIOLATION on a conflict; with update the open is counted.
NTSTATUS IoCheckShareAccess(ACCESS_MASK desiredAccess, ULONG desiredShareAccess, PFILE_OBJECT file,
                            PSHARE_ACCESS share, BOOLEAN update);
// Takes an open's counts out again when the file is cleaned up; left in, they would keep refusing
// later opens.
void IoRemoveShareAccess(PFILE_OBJECT file, PSHARE_ACCESS share);
// Counts an open that was checked with update FALSE.
void IoUpdateShareAccess(PFILE_OBJECT file, PSHARE_ACCESS share);

// ---- Cancel-safe queues ----------------------------------------------------------------------
struct IO_CSQ;
// Ties an IRP to its queue so IoCsqRemoveIrp can take that exact IRP out later; that call returns
// null when the IRP was cancelled in the meantime.
struct IO_CSQ_IRP_CONTEXT {
  ULONG Type;
  PIRP Irp;
  IO_CSQ* Csq;
};
using PIO_CSQ = IO_CSQ*;
using PIO_CSQ_IRP_CONTEXT = IO_CSQ_IRP_CONTEXT*;
using PIO_CSQ_INSERT_IRP = void (*)(PIO_CSQ csq, PIRP irp);
using PIO_CSQ_INSERT_IRP_EX = NTSTATUS (*)(PIO_CSQ csq, PIRP irp, PVOID insertContext);
using PIO_CSQ_REMOVE_IRP = void (*)(PIO_CSQ csq, PIRP irp);
using PIO_CSQ_PEEK_NEXT_IRP = PIRP (*)(PIO_CSQ csq, PIRP irp, PVOID peekContext);
using PIO_CSQ_ACQUIRE_LOCK = void (*)(PIO_CSQ csq, PKIRQL irql);
using PIO_CSQ_RELEASE_LOCK = void (*)(PIO_CSQ csq, KIRQL irql);
using PIO_CSQ_COMPLETE_CANCELED_IRP = void (*)(PIO_CSQ csq, PIRP irp);

struct IO_CSQ {
  ULONG Type;
  PVOID CsqInsertIrp;  // PIO_CSQ_INSERT_IRP or, for the Ex form, PIO_CSQ_INSERT_IRP_EX
  PIO_CSQ_REMOVE_IRP CsqRemoveIrp;
  PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp;
  PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock;
  PIO_CSQ_RELEASE_LOCK CsqReleaseLock;
  PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp;
  PVOID ReservePointer;
};

// Same queue, different insert callback: IoCsqInitializeEx stores one that can refuse the insert
// with a status, so CsqInsertIrp is kept untyped and read as the form it was set with.
NTSTATUS IoCsqInitialize(PIO_CSQ csq, PIO_CSQ_INSERT_IRP insert, PIO_CSQ_REMOVE_IRP remove,
                         PIO_CSQ_PEEK_NEXT_IRP peek, PIO_CSQ_ACQUIRE_LOCK acquire, PIO_CSQ_RELEASE_LOCK release,
                         PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceled);
NTSTATUS IoCsqInitializeEx(PIO_CSQ csq, PIO_CSQ_INSERT_IRP_EX insert, PIO_CSQ_REMOVE_IRP remove,
                           PIO_CSQ_PEEK_NEXT_IRP peek, PIO_CSQ_ACQUIRE_LOCK acquire, PIO_CSQ_RELEASE_LOCK release,
                           PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceled);
void IoCsqInsertIrp(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context);
// Marks the IRP pending on success; an IRP already cancelled is completed through
// CsqCompleteCanceledIrp (the insert still succeeds, as on Windows).
NTSTATUS IoCsqInsertIrpEx(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context, PVOID insertContext);
// Walks the queue through CsqPeekNextIrp with peekContext, under CsqAcquireLock, and removes the
// first IRP it finds; nullptr when there is none.
PIRP IoCsqRemoveNextIrp(PIO_CSQ csq, PVOID peekContext);
PIRP IoCsqRemoveIrp(PIO_CSQ csq, PIO_CSQ_IRP_CONTEXT context);

// ---- Files from kernel mode ------------------------------------------------------------------
// Opens a namespace path ("\DosDevices\X:", "\Device\...\dir\file") through the device's
// IRP_MJ_CREATE; STATUS_REPARSE answers are parsed again (at most 32 times).
NTSTATUS ZwCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                      PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess, ULONG disposition,
                      ULONG createOptions, PVOID eaBuffer, ULONG eaLength);

}  // namespace nt
