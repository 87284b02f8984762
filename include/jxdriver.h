// The driver's control and request records: what the mount service and JXDrive.sys exchange
// through "\\.\JXDriver" with the one control code IOCTL_JXDRIVE_REQUEST.
//
// Every record is little-endian with fixed offsets; fields are read and written through the
// accessors (memcpy at the offset), never by casting, since several sit unaligned. Kernel
// addresses, volume handles, nodes and user-mode buffers travel in 32-bit fields as tokens of the
// platform's kernel emulation (0 = none).
#pragma once

#include <win/types.h>

#include <cstddef>
#include <cstring>

namespace jxdriver {

using namespace win;

// device type 0x8734, function 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS
constexpr ULONG IOCTL_JXDRIVE_REQUEST = 0x87342000;
constexpr ULONG kRecordSize = 64;

// ---- Byte-exact fields -----------------------------------------------------------------
template <class T>
inline T RecordField(const void* record, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(record) + offset, sizeof(T));
  return v;
}
template <class T>
inline void SetRecordField(void* record, size_t offset, T value) {
  std::memcpy(static_cast<unsigned char*>(record) + offset, &value, sizeof(T));
}

// ---- Control record ----------------------------------------------------------------------
enum MountOpcode : USHORT {
  MountOpMount = 1,
  MountOpUnmount = 2,
  MountOpAddMountPoint = 10,
  MountOpRemoveMountPoint = 20,
  MountOpOpenVolume = 21,
  MountOpCloseVolume = 22,
  MountOpVolumeControl = 23,
};

enum RequestClass : USHORT {
  RequestClassPost = 1,
  RequestClassControl = 2,
};

enum MountKind : ULONG {
  MountKindArchiveDrive = 2,
  MountKindFolder = 3,
  MountKindDisk = 4,
  MountKindCdRom = 5,
};

// The 64-byte record of every IOCTL_JXDRIVE_REQUEST, in and out.
struct MountControlRecord {
  static constexpr size_t kOpcode = 0;         // u16
  static constexpr size_t kRequestClass = 2;   // u16
  static constexpr size_t kResult = 4;         // i32 NTSTATUS
  static constexpr size_t kAnswerEvent = 8;    // u32 event handle of the service
  static constexpr size_t kAnswerBlock = 12;   // u32 answer block token
  static constexpr size_t kDeviceObject = 16;  // u32 device token
  static constexpr size_t kFileContext = 20;   // u32 service node
  static constexpr size_t kArg1 = 24;          // u32: mount kind, volume handle, folder path
  static constexpr size_t kArg2 = 28;          // u16 letter, or u32 FSCTL code / entry name
  static constexpr size_t kReadOnly = 30;      // u32, unaligned
  static constexpr size_t kLabel = 34;         // u32, unaligned: label token

  unsigned char bytes[kRecordSize];

  USHORT opcode() const { return RecordField<USHORT>(bytes, kOpcode); }
  void set_opcode(USHORT v) { SetRecordField(bytes, kOpcode, v); }
  USHORT requestClass() const { return RecordField<USHORT>(bytes, kRequestClass); }
  void set_requestClass(USHORT v) { SetRecordField(bytes, kRequestClass, v); }
  NTSTATUS result() const { return RecordField<NTSTATUS>(bytes, kResult); }
  void set_result(NTSTATUS v) { SetRecordField(bytes, kResult, v); }
  ULONG answerEvent() const { return RecordField<ULONG>(bytes, kAnswerEvent); }
  void set_answerEvent(ULONG v) { SetRecordField(bytes, kAnswerEvent, v); }
  ULONG answerBlock() const { return RecordField<ULONG>(bytes, kAnswerBlock); }
  void set_answerBlock(ULONG v) { SetRecordField(bytes, kAnswerBlock, v); }
  ULONG deviceObject() const { return RecordField<ULONG>(bytes, kDeviceObject); }
  void set_deviceObject(ULONG v) { SetRecordField(bytes, kDeviceObject, v); }
  ULONG fileContext() const { return RecordField<ULONG>(bytes, kFileContext); }
  void set_fileContext(ULONG v) { SetRecordField(bytes, kFileContext, v); }
  // MountOpMount: kind; disk volume operations: volume handle; folder mounts: folder path.
  ULONG arg1() const { return RecordField<ULONG>(bytes, kArg1); }
  void set_arg1(ULONG v) { SetRecordField(bytes, kArg1, v); }
  WCHAR letter() const { return RecordField<WCHAR>(bytes, kArg2); }
  void set_letter(WCHAR v) { SetRecordField(bytes, kArg2, v); }
  ULONG arg2() const { return RecordField<ULONG>(bytes, kArg2); }
  void set_arg2(ULONG v) { SetRecordField(bytes, kArg2, v); }
  ULONG readOnly() const { return RecordField<ULONG>(bytes, kReadOnly); }
  void set_readOnly(ULONG v) { SetRecordField(bytes, kReadOnly, v); }
  ULONG label() const { return RecordField<ULONG>(bytes, kLabel); }
  void set_label(ULONG v) { SetRecordField(bytes, kLabel, v); }
};
static_assert(sizeof(MountControlRecord) == 64);
static_assert(MountControlRecord::kLabel + 4 <= 38);

// ---- Request channel ---------------------------------------------------------------------
enum DriveRequestType : USHORT {
  ReqDiskRead = 3,
  ReqDiskWrite = 4,
  ReqDiskIoctl = 5,
  ReqPostBuffer = 6,
  ReqReleaseNode = 7,
  ReqFileRead = 8,
  ReqFileWrite = 9,
  ReqCreate = 11,
  ReqQueryDirectory = 12,
  ReqVolumeSize = 13,
  ReqDeleteFile = 14,
  ReqIsDirectoryEmpty = 15,
  ReqSetFileInfo = 16,
  ReqScsiCommand = 17,
  ReqCdRawRead = 18,
  ReqRename = 19,
};

// The control record of a posted buffer as the driver rewrites it for one request. +24..+63 hold
// the type's parameters; the accessors name the offsets of the disk and CD types.
struct DriveRequestRecord : MountControlRecord {
  static constexpr size_t kParam0 = 24;  // byte offset low; control code; command code; 16 (raw read)
  static constexpr size_t kParam1 = 28;  // byte offset high; input size; 16 (SCSI); output length
  static constexpr size_t kParam2 = 32;  // length; output size; buffer length; buffer (raw read)
  static constexpr size_t kParam3 = 36;  // buffer token

  USHORT requestType() const { return opcode(); }
  void set_requestType(USHORT v) { set_opcode(v); }
  ULONG param(size_t offset) const { return RecordField<ULONG>(bytes, offset); }
  void set_param(size_t offset, ULONG v) { SetRecordField(bytes, offset, v); }
};
static_assert(sizeof(DriveRequestRecord) == 64);

// Parameters of the file-system request types (offsets in the record; names and patterns are
// NUL-terminated UTF-16 buffers mapped into the service, passed as tokens).
struct FileRequestParams {
  // ReqFileRead, ReqFileWrite
  static constexpr size_t kOffset = 24;      // u64
  static constexpr size_t kLength = 32;      // u32
  static constexpr size_t kBuffer = 36;      // token
  // ReqCreate: +20 parent node (0 = from the root)
  static constexpr size_t kCreateOptions = 24;  // u32: disposition in bits 24-31, options in 0-23
  static constexpr size_t kCreateName = 28;     // token
  // ReqQueryDirectory
  static constexpr size_t kQueryCookie = 24;    // u32, 0 = from the start
  static constexpr size_t kQueryClass = 28;     // u32 FILE_INFORMATION_CLASS
  static constexpr size_t kQuerySingle = 32;    // u32, 0 or 2
  static constexpr size_t kQueryPattern = 36;   // token
  static constexpr size_t kQueryLength = 40;    // u32
  static constexpr size_t kQueryBuffer = 44;    // token
  // ReqSetFileInfo (+24..+63 zeroed first)
  static constexpr size_t kSetAttributes = 24;  // u32
  static constexpr size_t kSetLastWrite = 44;   // u64
  static constexpr size_t kSetSize = 52;        // u64
  // u32 mask of the fields that carry a change; 0: each non-zero field is a change. Lets a size
  // of 0 (a truncation) be told from "unchanged".
  static constexpr size_t kSetChangeMask = 60;
  static constexpr ULONG kChangeSize = 0x2;
  static constexpr ULONG kChangeLastWrite = 0x10;
  static constexpr ULONG kChangeAttributes = 0x20;
  // ReqRename
  static constexpr size_t kRenameName = 24;     // token: the new full name from the volume root
  static constexpr size_t kRenameReplace = 28;  // u32, 0 or 1
  // ReqReleaseNode: the driver is done with a node token the service answered (in creates,
  // renames and listing cookies) this many times; the token goes once every answer came back.
  // +20 stays the channel's own node (0 for the volume), where the buffer returns.
  static constexpr size_t kReleaseToken = 24;  // u32 token
  static constexpr size_t kReleaseCount = 28;  // u32
};

// The answer block the driver maps into the service for one request.
struct DriveRequestAnswer {
  static constexpr size_t kStatus = 0;       // i32
  static constexpr size_t kInformation = 4;  // u32
  static constexpr size_t kExtra = 8;
  static constexpr size_t kSize = 14;
  static constexpr size_t kCreateSize = 532;
  static constexpr size_t kRenameSize = 528;

  // ReqCreate: +4 information (FILE_OPENED ...), +8 node, +12 WCHAR[260] full name.
  static constexpr size_t kCreateNode = 8;
  static constexpr size_t kCreateName = 12;
  // ReqRename: +4 node now standing for the file, +8 WCHAR[260] its new full name.
  static constexpr size_t kRenameName = 8;
  // ReqQueryDirectory: +4 new resume cookie, +8 bytes written.
  static constexpr size_t kQueryBytes = 8;
  // ReqVolumeSize: +4 u64 bytes in use.
  static constexpr size_t kVolumeUsed = 4;
  static constexpr size_t kNameChars = 260;

  static NTSTATUS status(const void* answer) { return RecordField<NTSTATUS>(answer, kStatus); }
  static void set_status(void* answer, NTSTATUS v) { SetRecordField(answer, kStatus, v); }
  static ULONG information(const void* answer) { return RecordField<ULONG>(answer, kInformation); }
  static void set_information(void* answer, ULONG v) { SetRecordField(answer, kInformation, v); }
};

// The first bytes of every node object of the service (36 bytes, packed).
struct VirtualNodeHeader {
  static constexpr size_t kAttributes = 0;
  static constexpr size_t kCreationTime = 4;
  static constexpr size_t kLastAccessTime = 12;
  static constexpr size_t kLastWriteTime = 20;
  static constexpr size_t kSize = 28;

  unsigned char bytes[36];

  ULONG attributes() const { return RecordField<ULONG>(bytes, kAttributes); }
  ULONGLONG creationTime() const { return RecordField<ULONGLONG>(bytes, kCreationTime); }
  ULONGLONG lastAccessTime() const { return RecordField<ULONGLONG>(bytes, kLastAccessTime); }
  ULONGLONG lastWriteTime() const { return RecordField<ULONGLONG>(bytes, kLastWriteTime); }
  ULONGLONG size() const { return RecordField<ULONGLONG>(bytes, kSize); }
};
static_assert(sizeof(VirtualNodeHeader) == 36);

// ---- Answers the disk and CD devices forward -------------------------------------------
// The SCSI INQUIRY identity of every virtual disk and CD device.
inline constexpr char kInquiryVendor[] = "Lumvek";
inline constexpr char kInquiryProduct[] = "Quorvel";
inline constexpr char kInquiryRevision[] = "1.0";

}  // namespace jxdriver
