// JXDrive.sys private header: the device-object framework, the control device, the request
// channel and the virtual disk and CD devices.
#pragma once

#include <jxdriver.h>
#include <nt/fsrtl.h>
#include <nt/kernel.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace jxdrive {

using namespace nt;
using namespace jxdriver;

constexpr ULONG kPoolTag = 0x774E6350;  // "PcNw"
constexpr ULONG kExtensionSignature = 0x5465616E;  // "naeT" in memory
// An answer that claims more than the request can hold.
constexpr NTSTATUS STATUS_UNEXPECTED_IO_ERROR = static_cast<NTSTATUS>(0xC00000E9);

// ---- Pool ------------------------------------------------------------------------------
// Objects and request blocks live in nonpaged pool, zeroed, tagged. A failed allocation gives
// nullptr, so `new` never throws here.
struct PoolObject {
  static void* operator new(size_t bytes) noexcept;
  static void operator delete(void* p) noexcept;
};
PVOID AllocateBlock(SIZE_T bytes);  // nonpaged, zeroed, tagged
void FreeBlock(PVOID p);

// ---- Containers ----------------------------------------------------------------------
// The standard containers over paged pool with the driver's tag. A failed allocation throws
// std::bad_alloc, which the code that grows a container catches.
template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    PVOID p = ExAllocatePoolWithTag(PagedPool, n * sizeof(T), kPoolTag);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { ExFreePoolWithTag(p, 0); }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

// A growable UTF-16 string, kept NUL-terminated; View() is its counted-string form.
using KString = std::basic_string<WCHAR, std::char_traits<WCHAR>, PoolAllocator<WCHAR>>;
inline UNICODE_STRING View(const KString& s) {
  UNICODE_STRING u;
  u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
  u.MaximumLength = static_cast<USHORT>((s.size() + 1) * sizeof(WCHAR));
  u.Buffer = const_cast<WCHAR*>(s.c_str());
  return u;
}
template <class T>
using KArray = std::vector<T, PoolAllocator<T>>;
using KPointerArray = KArray<PVOID>;
using KStringArray = KArray<KString>;
// Names are exact, as on Linux: "Make.txt" and "make.txt" are two names.
struct NameLess {
  bool operator()(const KString& a, const KString& b) const { return a.compare(b) < 0; }
};
// Ordered maps keyed by a name (exact) or by an address.
template <class V>
using KNameMap = std::map<KString, V, NameLess, PoolAllocator<std::pair<const KString, V>>>;
template <class V>
using KAddressMap = std::map<PVOID, V, std::less<PVOID>, PoolAllocator<std::pair<PVOID const, V>>>;

// ---- Object identifiers ------------------------------------------------------------------
struct ObjectId {
  ULONG d1;
  USHORT d2, d3;
  UCHAR d4[8];
  bool operator==(const ObjectId&) const = default;
};
inline constexpr ObjectId IID_KernelObject{0xB2BA1E59, 0xF5E7, 0x4181, {0xA0, 0x30, 0x5B, 0x3A, 0x9F, 0xDD, 0x90, 0xF0}};
inline constexpr ObjectId IID_DeviceObject{0x26B0CC61, 0x9E4D, 0x4312, {0x9E, 0x65, 0x08, 0xF2, 0x13, 0x77, 0xBD, 0xB0}};
inline constexpr ObjectId IID_FolderFilterDevice{
    0xD1CF7BC0, 0xAFE4, 0x4754, {0xAF, 0x7C, 0x97, 0x50, 0x53, 0x5F, 0x10, 0x41}};
inline constexpr ObjectId IID_FsVolumeDevice{0x5895312E, 0x4544, 0x4AE4, {0x8D, 0xD7, 0x1D, 0x3D, 0xB0, 0x0D, 0xB7, 0xC8}};
inline constexpr ObjectId IID_FsNode{0x327E3E67, 0xCA64, 0x4329, {0x8F, 0xFB, 0xB1, 0xA7, 0x1A, 0xC3, 0xA6, 0xD6}};
inline constexpr ObjectId IID_FsNodeObject{0x6501797D, 0x5808, 0x448B, {0xB9, 0x97, 0x24, 0x79, 0x1F, 0xF8, 0x4A, 0x48}};
inline constexpr ObjectId IID_FsOpenFile{0x3947BF6D, 0xCD54, 0x48CB, {0x81, 0xA0, 0x2A, 0x03, 0x1C, 0x72, 0xE9, 0xD1}};
inline constexpr ObjectId IID_FsOpenRequests{0x11B7CAAE, 0x9795, 0x458B, {0x9F, 0x32, 0x35, 0xEA, 0x03, 0x02, 0x1E, 0x30}};

// The identity slots of every driver object: 0 AddRef, 1 Release, 2 QueryInterface.
class KernelObject {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // Null out: STATUS_INVALID_PARAMETER; unknown id: STATUS_NOT_IMPLEMENTED with *out cleared.
  virtual NTSTATUS QueryInterface(const ObjectId& id, PVOID* out) = 0;

 protected:
  ~KernelObject() = default;
};

// ---- Locks -------------------------------------------------------------------------------
void AcquireExclusive(PERESOURCE r);
void AcquireShared(PERESOURCE r);
void ReleaseResource(PERESOURCE r);

// ---- Device objects ----------------------------------------------------------------------
enum DeviceState : LONG { DeviceCreated = -1, DeviceRunning = 1, DeviceDeleted = 4 };

struct DeviceExtension {
  ULONG signature;
  LONG state;
  KernelObject* object;  // one reference, taken through IID_KernelObject
};

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information, CCHAR boost = IO_NO_INCREMENT);

// The data buffer of a read-like IRP mapped into system space: its MDL, else one built over the
// user buffer (probed for a user-mode caller) and released with this object.
class IrpBuffer {
 public:
  IrpBuffer(PIRP irp, ULONG length);
  ~IrpBuffer();
  IrpBuffer(const IrpBuffer&) = delete;
  IrpBuffer& operator=(const IrpBuffer&) = delete;
  // STATUS_SUCCESS when data() holds length bytes, else why not.
  NTSTATUS status() const { return status_; }
  PVOID data() const { return data_; }

 private:
  PMDL built_ = nullptr;
  PVOID data_ = nullptr;
  NTSTATUS status_ = STATUS_SUCCESS;
};

class DeviceObjectBase : public KernelObject, public PoolObject {
 public:
  // Slots 3-28. Every fast I/O entry refuses, so the I/O manager falls back to an IRP.
  virtual NTSTATUS Dispatch(PIRP irp);
  virtual NTSTATUS SetLowerDevice(PDEVICE_OBJECT lower);
  virtual BOOLEAN FastIoCheckIfPossible(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, BOOLEAN,
                                        PIO_STATUS_BLOCK, PDEVICE_OBJECT);
  virtual BOOLEAN FastIoRead(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID, PIO_STATUS_BLOCK,
                             PDEVICE_OBJECT);
  virtual BOOLEAN FastIoWrite(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID, PIO_STATUS_BLOCK,
                              PDEVICE_OBJECT);
  virtual BOOLEAN FastIoQueryBasicInfo(PFILE_OBJECT, BOOLEAN, FILE_BASIC_INFORMATION*, PIO_STATUS_BLOCK,
                                       PDEVICE_OBJECT);
  virtual BOOLEAN FastIoQueryStandardInfo(PFILE_OBJECT, BOOLEAN, FILE_STANDARD_INFORMATION*, PIO_STATUS_BLOCK,
                                          PDEVICE_OBJECT);
  virtual BOOLEAN FastIoLock(PFILE_OBJECT, PLARGE_INTEGER, PLARGE_INTEGER, PVOID, ULONG, BOOLEAN, BOOLEAN,
                             PIO_STATUS_BLOCK, PDEVICE_OBJECT);
  virtual BOOLEAN FastIoUnlockSingle(PFILE_OBJECT, PLARGE_INTEGER, PLARGE_INTEGER, PVOID, ULONG, PIO_STATUS_BLOCK,
                                     PDEVICE_OBJECT);
  virtual BOOLEAN FastIoUnlockAll(PFILE_OBJECT, PVOID, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
  virtual BOOLEAN FastIoUnlockAllByKey(PFILE_OBJECT, PVOID, ULONG, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
  virtual BOOLEAN FastIoDeviceControl(PFILE_OBJECT, BOOLEAN, PVOID, ULONG, PVOID, ULONG, ULONG, PIO_STATUS_BLOCK,
                                      PDEVICE_OBJECT);
  virtual BOOLEAN FastIoQueryNetworkOpenInfo(PFILE_OBJECT, BOOLEAN, FILE_NETWORK_OPEN_INFORMATION*,
                                             PIO_STATUS_BLOCK, PDEVICE_OBJECT);
  virtual NTSTATUS AcquireForModWrite(PFILE_OBJECT, PLARGE_INTEGER, ERESOURCE**, PDEVICE_OBJECT);
  virtual BOOLEAN MdlRead(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PMDL*, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
  virtual BOOLEAN MdlReadComplete(PFILE_OBJECT, PMDL, PDEVICE_OBJECT);
  virtual BOOLEAN PrepareMdlWrite(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PMDL*, PIO_STATUS_BLOCK,
                                  PDEVICE_OBJECT);
  virtual BOOLEAN MdlWriteComplete(PFILE_OBJECT, PLARGE_INTEGER, PMDL, PDEVICE_OBJECT);
  virtual BOOLEAN FastIoReadCompressed(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PVOID, PMDL*, PIO_STATUS_BLOCK,
                                       COMPRESSED_DATA_INFO*, ULONG, PDEVICE_OBJECT);
  virtual BOOLEAN FastIoWriteCompressed(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PVOID, PMDL*,
                                        PIO_STATUS_BLOCK, COMPRESSED_DATA_INFO*, ULONG, PDEVICE_OBJECT);
  virtual BOOLEAN MdlReadCompleteCompressed(PFILE_OBJECT, PMDL, PDEVICE_OBJECT);
  virtual BOOLEAN MdlWriteCompleteCompressed(PFILE_OBJECT, PLARGE_INTEGER, PMDL, PDEVICE_OBJECT);
  virtual BOOLEAN FastIoQueryOpen(PIRP, FILE_NETWORK_OPEN_INFORMATION*, PDEVICE_OBJECT);
  virtual NTSTATUS ReleaseForModWrite(PFILE_OBJECT, ERESOURCE*, PDEVICE_OBJECT);
  virtual NTSTATUS AcquireForCcFlush(PFILE_OBJECT, PDEVICE_OBJECT);
  virtual NTSTATUS ReleaseForCcFlush(PFILE_OBJECT, PDEVICE_OBJECT);

  // Life cycle: Create -> Finish -> Teardown.
  NTSTATUS Create(PDRIVER_OBJECT driver, PCWSTR name, DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive);
  void Finish();
  // A link to the device's name as the object manager reports it; remembered for teardown.
  NTSTATUS Link(PCWSTR linkName);
  void Teardown();

  PDEVICE_OBJECT device() const { return device_; }
  // What records carry for the device (0 before creation and after teardown).
  ULONG token() const { return token_.load(); }

 protected:
  DeviceObjectBase(PDRIVER_OBJECT driver) : driver_(driver) {}
  virtual ~DeviceObjectBase();

  PDEVICE_OBJECT device_ = nullptr;
  PDRIVER_OBJECT driver_;
  KString link_;
  std::atomic<ULONG> token_{0};
};

// The running device object behind a DEVICE_OBJECT of this driver, with a reference added;
// nullptr when the extension is not ours or the device is not running.
DeviceObjectBase* ReferenceDeviceObject(PDEVICE_OBJECT device);
// The DEVICE_OBJECT a record's token names, referenced (ObDereferenceObject after use) and
// with its object referenced in *object; nullptr when stale, foreign or not running.
PDEVICE_OBJECT ReferenceDeviceByToken(ULONG token, DeviceObjectBase** object);

// ---- Driver-wide state -------------------------------------------------------------------
class ControlDevice;
ControlDevice* TheControlDevice();
// The control device's file objects: the only way the driver's own code reaches a device.
bool FromControlDevice(PIRP irp);

// ---- Request channel ---------------------------------------------------------------------
// An inverted call: the service keeps IOCTL_JXDRIVE_REQUEST buffers posted in the channel;
// a sender takes one, writes the request into it, maps its buffers and an answer block into
// the service, completes the buffer and waits for the answer event or the stop event.
//
// A posted IRP is pending in the queue (cancellable) -> taken by a sender -> completed with a
// request (64 bytes) or given back to the tail -> re-posted by the service. It leaves the cycle
// completed without bytes: cancelled, drained, refused at Post.
class RequestChannel {
 public:
  explicit RequestChannel(PKEVENT stopEvent);
  ~RequestChannel();
  RequestChannel(const RequestChannel&) = delete;
  RequestChannel& operator=(const RequestChannel&) = delete;

  NTSTATUS Post(PIRP irp);
  // A posted buffer, or nullptr when the stop event ends the wait or the queue is empty.
  PIRP Take();
  void Drain();
  PKEVENT StopEvent() const;
  // The device is torn down: senders still waiting for a buffer give up.
  void Close();

 private:
  struct Queue {
    IO_CSQ csq;  // first: the callbacks find the queue from it
    RequestChannel* owner;
  };
  static NTSTATUS csq_insert(PIO_CSQ csq, PIRP irp, PVOID context);
  static void csq_remove(PIO_CSQ csq, PIRP irp);
  static PIRP csq_peek(PIO_CSQ csq, PIRP irp, PVOID context);
  static void csq_acquire(PIO_CSQ csq, PKIRQL irql);
  static void csq_release(PIO_CSQ csq, KIRQL irql);
  static void csq_complete_cancelled(PIO_CSQ csq, PIRP irp);
  void CompleteCancelled(PIRP irp);

  KSEMAPHORE semaphore_;
  KEVENT closed_;
  LIST_ENTRY list_;
  KSPIN_LOCK lock_;
  Queue queue_;
  std::atomic<PKEVENT> stopEvent_;
  std::atomic<bool> destroying_{false};
};

// One request to the service, from taking a buffer to releasing everything it mapped. Runs in
// the sender's thread; the destructor gives an untouched buffer back to the channel.
class ChannelRequest {
 public:
  ChannelRequest(RequestChannel& channel, USHORT type);
  ~ChannelRequest();
  ChannelRequest(const ChannelRequest&) = delete;
  ChannelRequest& operator=(const ChannelRequest&) = delete;

  // Takes a posted buffer; false when none comes.
  bool Begin();
  DriveRequestRecord* record() { return record_; }
  // Maps kernel memory into the service; the token, or 0 (then the request fails).
  ULONG Map(PVOID address, ULONG length);
  // Allocates and maps the answer block.
  bool AllocateAnswer(ULONG size);
  PVOID answer() const { return answer_; }
  // Completes the buffer and waits for the answer; the answer's status, or the failure.
  NTSTATUS Send();

 private:
  static constexpr int kMaxMappings = 4;
  struct Mapping {
    PMDL mdl;
    PVOID user;
  };
  RequestChannel& channel_;
  USHORT type_;
  PIRP irp_ = nullptr;
  DriveRequestRecord* record_ = nullptr;
  bool completed_ = false;
  bool attached_ = false;
  bool mapFailed_ = false;
  KAPC_STATE apc_{};
  Mapping maps_[kMaxMappings]{};
  int mapCount_ = 0;
  PVOID answer_ = nullptr;
  PMDL answerMdl_ = nullptr;
  PVOID answerUser_ = nullptr;
};

// One file-system request for the service's node `fileContext` (0: the volume's root): `fill`
// sets the record's parameters and maps what they show the service, the answer block is
// `answerSize` bytes, and `answered` reads it while it is still mapped. The send's status, or
// the one `answered` gives when the service succeeded.
template <class Fill, class Answered>
NTSTATUS SendRequest(RequestChannel& channel, USHORT type, ULONG fileContext, ULONG answerSize, Fill&& fill,
                     Answered&& answered) {
  ChannelRequest request(channel, type);
  if (!request.Begin()) return STATUS_UNSUCCESSFUL;
  request.record()->set_fileContext(fileContext);
  fill(request, request.record());
  request.AllocateAnswer(answerSize);
  NTSTATUS s = request.Send();
  return NT_SUCCESS(s) ? answered(request.answer(), s) : s;
}
template <class Fill>
NTSTATUS SendRequest(RequestChannel& channel, USHORT type, ULONG fileContext, Fill&& fill) {
  return SendRequest(channel, type, fileContext, DriveRequestAnswer::kSize, fill,
                     [](const void*, NTSTATUS s) { return s; });
}

// ---- Control device ----------------------------------------------------------------------

class ControlDevice final : public DeviceObjectBase {
 public:
  ControlDevice(PDRIVER_OBJECT driver);
  ULONG AddRef() override;
  ULONG Release() override;
  NTSTATUS QueryInterface(const ObjectId& id, PVOID* out) override;
  NTSTATUS Dispatch(PIRP irp) override;

  PKEVENT stopEvent() { return &stopEvent_; }

 private:
  ~ControlDevice() override;
  NTSTATUS DeviceControl(PIRP irp);
  NTSTATUS Mount(MountControlRecord* record);

  std::atomic<ULONG> refs_{0};
  HANDLE directory_ = nullptr;
  ULONG mountCounter_ = 0;
  LONG openerCount_ = 0;
  KEVENT stopEvent_;
};

// ---- Volume handles ----------------------------------------------------------------------
// The opened host volume's file object behind a volume token, referenced; nullptr when stale.
PFILE_OBJECT ReferenceVolumeFile(ULONG token);
// Opens "\DosDevices\X:" (or the network redirector for '\'); the record's token, or the status.
NTSTATUS OpenVolume(WCHAR letter, ULONG* token);
void CloseVolume(ULONG token);
// An FSCTL without buffers to the device the volume handle's file system runs on (or to the
// given device itself with no file object when token is 0 and device is given).
NTSTATUS VolumeControl(ULONG token, PDEVICE_OBJECT device, ULONG code);

// ---- Virtual disk and CD devices ---------------------------------------------------------
class VirtualDiskDevice final : public DeviceObjectBase {
 public:
  VirtualDiskDevice(PDRIVER_OBJECT driver, WCHAR letter, ULONG readOnly, ULONG kind, PKEVENT stopEvent);
  ULONG AddRef() override;
  ULONG Release() override;
  NTSTATUS QueryInterface(const ObjectId& id, PVOID* out) override;
  NTSTATUS Dispatch(PIRP irp) override;

  // Slots 30-50.
  virtual NTSTATUS RawRead(const UCHAR* rawReadInfo, PVOID buffer, ULONG length, ULONG* bytes);
  virtual NTSTATUS DeviceControl(ULONG code, PIRP irp);
  virtual NTSTATUS GetLengthInfo(PVOID buffer);
  virtual NTSTATUS GetDriveGeometry(ULONG code, PVOID buffer);
  virtual NTSTATUS GetDriveGeometryEx(ULONG code, PVOID buffer);
  virtual NTSTATUS GetPartitionInfoEx(ULONG code, PVOID buffer);
  virtual NTSTATUS GetPartitionInfo(ULONG code, PVOID buffer);
  virtual NTSTATUS Read(PVOID buffer, ULONG offsetLow, ULONG offsetHigh, ULONG length, ULONG* bytes);
  virtual NTSTATUS Write(PVOID buffer, ULONG offsetLow, ULONG offsetHigh, ULONG length, ULONG* bytes);
  virtual NTSTATUS MediaRemoval(ULONG code);
  virtual NTSTATUS IsWritable();
  virtual NTSTATUS CheckVerify(ULONG code, PVOID buffer);
  virtual NTSTATUS Verify(PVOID buffer);
  virtual NTSTATUS SetPartitionInfo(ULONG code, PVOID buffer);
  virtual NTSTATUS ReadToc(ULONG code, PVOID buffer);
  virtual NTSTATUS ReadTocEx(PVOID buffer, ULONG inputSize, ULONG outputSize, ULONG* bytes);
  virtual NTSTATUS GetLastSession(ULONG code, PVOID buffer);
  virtual NTSTATUS ScsiReadToc(const UCHAR* cdb, PVOID buffer, ULONG length, ULONG* bytes);
  virtual NTSTATUS ScsiReadCd(const UCHAR* cdb, PVOID buffer, ULONG length, ULONG* bytes);
  virtual NTSTATUS Unused49();
  virtual NTSTATUS Shutdown(PIRP irp);

  ULONG kind() const { return kind_; }
  WCHAR letter() const { return letter_; }

 private:
  ~VirtualDiskDevice() override;
  NTSTATUS Transfer(PIRP irp, bool write);
  NTSTATUS ControlCode(PIRP irp);
  NTSTATUS RawReadControl(PIRP irp);
  NTSTATUS ScsiPassThrough(PIRP irp);
  NTSTATUS Unmount(PIRP irp, MountControlRecord* record);
  // ReqDiskIoctl with the given sizes over buffer; *bytes = the answered output bytes.
  NTSTATUS ForwardIoctl(ULONG code, PVOID buffer, ULONG inputSize, ULONG outputSize, ULONG* bytes);
  NTSTATUS ScsiCommand(const UCHAR* cdb, PVOID buffer, ULONG length, ULONG* bytes);
  // One request of the given type to the service: `params` from +24 on, then the token of
  // `buffer` (length bytes) mapped into the service. *bytes = the bytes answered, at most `limit`
  // (more is refused). Reads and writes share the device, so several are in flight at once;
  // every other request has the device to itself.
  NTSTATUS SendRequest(USHORT type, std::initializer_list<ULONG> params, PVOID buffer, ULONG length, ULONG limit,
                       ULONG* bytes);

  std::atomic<ULONG> refs_{0};
  ULONG readOnly_;
  ULONG kind_;
  WCHAR letter_;
  ERESOURCE requestLock_;
  RequestChannel channel_;
  PKEVENT stopEvent_;
};


// ---- File-system volumes -----------------------------------------------------------------
// An archive drive: a file system without storage. Names, listings, contents and sizes belong to
// the service, asked through the volume's channel (creates, volume size) and each open node's
// channel (everything else); the volume keeps what the I/O manager expects of a file system:
// a node per opened file or folder, an open per file object, share access, byte-range locks,
// change notifications, volume lock and dismount.
//
// Lifetimes: the node table holds one reference on each node until its final close; every
// FsOpen holds one on its node and one on its volume, so a file object that outlives the
// volume's teardown still reaches the volume at its cleanup and close and frees what it holds.
// FsVolumeDevice's volume flags.
constexpr ULONG kVolumeLocked = 1, kVolumeDismounted = 2;

// Copies a whole answer into the caller's buffer: too small a buffer gets what fits and
// STATUS_BUFFER_OVERFLOW.
inline NTSTATUS copy_answer(PVOID buffer, ULONG length, const void* answer, size_t size, ULONG* bytes) {
  if (length < size) {
    std::memcpy(buffer, answer, length);
    *bytes = length;
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(buffer, answer, size);
  *bytes = static_cast<ULONG>(size);
  return STATUS_SUCCESS;
}

class FsVolumeDevice;
class FsNode;

constexpr CSHORT kFsNodeTypeCode = static_cast<CSHORT>(0x8734);

// FILE_OBJECT.FsContext of a volume's files: the common header, then the node it belongs to.
struct FsNodeHeader {
  FSRTL_COMMON_FCB_HEADER common;
  FsNode* node;
};

// changeFlags of a node.
enum : ULONG {
  NodeDeletePending = 0x1,
  NodeSizeChanged = 0x2,
  NodeCreationTimeSet = 0x4,
  NodeLastAccessTimeSet = 0x8,
  NodeLastWriteTimeSet = 0x10,
  NodeAttributesSet = 0x20,
};

class FsNode final : public KernelObject, public PoolObject {
 public:
  FsNode(FsVolumeDevice* volume, ULONG serviceNode, PKEVENT stopEvent);
  ULONG AddRef() override;
  ULONG Release() override;
  NTSTATUS QueryInterface(const ObjectId& id, PVOID* out) override;

  FsNodeHeader header{};
  SECTION_OBJECT_POINTERS sections{};
  ERESOURCE mainResource;
  ERESOURCE pagingResource;
  SHARE_ACCESS shareAccess{};
  FILE_LOCK fileLock{};
  ULONG handleCount = 0;
  ULONG openCount = 0;
  KString name;
  ULONG attributes = 0;
  ULONGLONG creationTime = 0, lastAccessTime = 0, lastWriteTime = 0, size = 0;
  ULONG changeFlags = 0;
  ULONG serviceNode;  // what requests name; a rename may answer another
  KArray<ULONG> tableKeys;     // node-table keys (service nodes) that route to this node
  KArray<ULONG> keyAnswers;    // per key: the service's answers that carried it, given back at the drop
  KStringArray openNames;      // open-name table keys entered for it
  RequestChannel channel;

  bool directory() const { return (attributes & 0x10) != 0; }

 private:
  ~FsNode();
  std::atomic<ULONG> refs_{0};
};

class FsOpen final : public KernelObject, public PoolObject {
 public:
  FsOpen(FsVolumeDevice* volume, FsNode* node);
  ULONG AddRef() override;
  ULONG Release() override;
  NTSTATUS QueryInterface(const ObjectId& id, PVOID* out) override;
  // Slots 3-9.
  virtual NTSTATUS QueryDirectory(ULONG infoClass, const KString& pattern, ULONG flags, PVOID buffer, ULONG length,
                                  ULONG* bytes);
  virtual NTSTATUS ReadFile(PVOID buffer, ULONG offsetLow, ULONG offsetHigh, ULONG length, ULONG* bytes);
  virtual NTSTATUS WriteFile(PVOID buffer, ULONG offsetLow, ULONG offsetHigh, ULONG length, ULONG* bytes);
  // newName: the full name from the volume root; on success the answered node and name.
  virtual NTSTATUS Rename(const KString& newName, BOOLEAN replace, ULONG* answeredNode, KString* answeredName);
  virtual NTSTATUS IsDirectoryEmpty();
  virtual void AcquireForSection();
  virtual void ReleaseForSection();

  KString pattern;
  FsNode* node;
  FsVolumeDevice* volume;
  ULONG resumeCookie = 0;
  bool lastWriteSet = false;  // its last-write time was set through it: cleanup keeps it

 private:
  ~FsOpen();
  NTSTATUS Transfer(USHORT type, PVOID buffer, ULONG offsetLow, ULONG offsetHigh, ULONG length, ULONG* bytes);
  std::atomic<ULONG> refs_{0};
};

// The volume's node and open of a file object; nullptr for a volume handle or a foreign file.
FsOpen* OpenOfFile(PFILE_OBJECT file);
// Now as a FILETIME (UTC).
ULONGLONG CurrentTime();

class FsVolumeDevice final : public DeviceObjectBase {
 public:
  FsVolumeDevice(PDRIVER_OBJECT driver, WCHAR letter, ULONG readOnly, const WCHAR* label, PKEVENT stopEvent);
  ULONG AddRef() override;
  ULONG Release() override;
  NTSTATUS QueryInterface(const ObjectId& id, PVOID* out) override;
  NTSTATUS Dispatch(PIRP irp) override;

  // Slots 29-35.
  virtual NTSTATUS DeviceControl(PIRP irp);
  virtual NTSTATUS OpenExisting(PFILE_OBJECT file, const KString& fullName, FsNode* node, ULONG options,
                                FsOpen** open);
  virtual NTSTATUS CreateNode(PFILE_OBJECT file, FsOpen* related, const KString& name, ULONG options,
                              ACCESS_MASK access, ULONG share, FsOpen** open, ULONG_PTR* information);
  virtual void FinalClose(FsOpen* open);
  virtual NTSTATUS QueryAttributeInfo(PVOID buffer, ULONG length, ULONG* bytes);
  virtual NTSTATUS QuerySizeInfo(ULONGLONG* used);
  virtual NTSTATUS QueryVolumeInfo(PVOID buffer, ULONG length, ULONG* bytes);

  // A close or cleanup of a file object of a torn-down volume: the dispatcher hands it here.
  static bool DispatchOrphan(PIRP irp, NTSTATUS* status);

  // Sends ReqSetFileInfo for the node with the given change mask; STATUS_UNSUCCESSFUL without a
  // buffer.
  NTSTATUS SendNodeChanges(FsNode* node, ULONG mask);
  // FsRtlNotifyFullReportChange for a full name (nothing without a '\').
  void ReportChange(const KString& fullName, ULONG filter, ULONG action, PVOID target);
  NTSTATUS NotifyChange(PIRP irp, FsOpen* open);
  // Rename bookkeeping: the open-name table follows the node's new name.
  NTSTATUS RenameNode(FsOpen* open, const KString& target, BOOLEAN replace);
  void RekeyOpenChildren(const KString& from, const KString& to);
  bool FullNameOf(FsOpen* related, const KString& name, KString* out);

  RequestChannel& channel() { return channel_; }
  bool readOnly() const { return readOnly_ != 0; }
  // The unmount: torn down, and requests of files still open give up waiting.
  void Dismantle();

 private:
  ~FsVolumeDevice() override;
  NTSTATUS Create(PIRP irp);
  NTSTATUS Cleanup(PIRP irp);
  NTSTATUS Close(PIRP irp);
  NTSTATUS VolumeInformation(PIRP irp);
  NTSTATUS FileSystemControl(PIRP irp);
  NTSTATUS Unmount(PIRP irp);
  void CloseChannels();
  // Takes a node out of the node and open-name tables (its last close) and gives its tokens back.
  void DropNode(FsNode* node);
  // One more answer that carried a node token: counted on the node it routes to, false if none.
  bool CountAnswer(ULONG token);  // under the table lock, exclusive
  // Gives the service back `count` answers of a token, on a channel whose node is `owner`.
  void ReleaseToken(RequestChannel& channel, ULONG owner, ULONG token, ULONG count);
  // File operations (fileio.cpp, fileinfo.cpp).
  NTSTATUS Read(PIRP irp);
  NTSTATUS Write(PIRP irp);
  NTSTATUS QueryInformation(PIRP irp);
  NTSTATUS SetInformation(PIRP irp);
  NTSTATUS DirectoryControl(PIRP irp);
  // Entries of open nodes in a listing the service answered take the nodes' own attributes.
  void ShowOpenNodes(const KString& folder, ULONG infoClass, unsigned char* entries, ULONG bytes);
  NTSTATUS LockControl(PIRP irp);
  NTSTATUS Flush(PIRP irp);
  NTSTATUS SetEndOfFile(PFILE_OBJECT file, FsOpen* open, ULONGLONG value, bool allocation);

  friend class FsOpen;
  std::atomic<ULONG> refs_{0};
  ERESOURCE volumeLock_;
  ULONG volumeFlags_ = 0;  // 1 locked, 2 dismounted
  KNameMap<FsNode*> openNames_;
  ULONG volumeOpenCount_ = 0;
  PNOTIFY_SYNC notifySync_ = nullptr;
  LIST_ENTRY notifyList_;
  RequestChannel channel_;
  PKEVENT stopEvent_;
  KString label_;
  ERESOURCE tableLock_;
  std::map<ULONG, FsNode*, std::less<ULONG>, PoolAllocator<std::pair<const ULONG, FsNode*>>> nodes_;
  ULONG readOnly_;
  bool tornDown_ = false;
};

// ---- Folder mounts ------------------------------------------------------------------------
// A folder mount shows an archive inside a folder of a host volume: a filter attached above the
// host's file system sends every create at or below a mount point to a file-system volume of its
// own (the paired volume) by rewriting the name and answering STATUS_REPARSE, shows mount points
// as folders in listings of their parent, and refuses to remove a mount point while its parent
// folder is open on the host. Everything else passes down unchanged.

// One parent folder on the host and the mount points in it.
struct MountPointGroup : public PoolObject {
  LONG openCount = 0;  // counted host opens of the folder not yet closed
  KString folder;      // as the service sent it, "\dir" or "\"
  KStringArray entries;
};

class FolderFilterDevice final : public DeviceObjectBase {
 public:
  FolderFilterDevice(PDRIVER_OBJECT driver, FsVolumeDevice* paired, WCHAR hostLetter, PKEVENT stopEvent);
  ULONG AddRef() override;
  ULONG Release() override;
  NTSTATUS QueryInterface(const ObjectId& id, PVOID* out) override;
  NTSTATUS Dispatch(PIRP irp) override;
  NTSTATUS SetLowerDevice(PDEVICE_OBJECT lower) override;
  // Fast I/O goes to the host file system (files of this driver's volumes excepted); every create
  // arrives as an IRP, so FastIoQueryOpen keeps refusing.
  BOOLEAN FastIoCheckIfPossible(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, BOOLEAN, PIO_STATUS_BLOCK,
                                PDEVICE_OBJECT) override;
  BOOLEAN FastIoRead(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID, PIO_STATUS_BLOCK,
                     PDEVICE_OBJECT) override;
  BOOLEAN FastIoWrite(PFILE_OBJECT, PLARGE_INTEGER, ULONG, BOOLEAN, ULONG, PVOID, PIO_STATUS_BLOCK,
                      PDEVICE_OBJECT) override;
  BOOLEAN FastIoQueryBasicInfo(PFILE_OBJECT, BOOLEAN, FILE_BASIC_INFORMATION*, PIO_STATUS_BLOCK,
                               PDEVICE_OBJECT) override;
  BOOLEAN FastIoQueryStandardInfo(PFILE_OBJECT, BOOLEAN, FILE_STANDARD_INFORMATION*, PIO_STATUS_BLOCK,
                                  PDEVICE_OBJECT) override;
  BOOLEAN FastIoLock(PFILE_OBJECT, PLARGE_INTEGER, PLARGE_INTEGER, PVOID, ULONG, BOOLEAN, BOOLEAN, PIO_STATUS_BLOCK,
                     PDEVICE_OBJECT) override;
  BOOLEAN FastIoUnlockSingle(PFILE_OBJECT, PLARGE_INTEGER, PLARGE_INTEGER, PVOID, ULONG, PIO_STATUS_BLOCK,
                             PDEVICE_OBJECT) override;
  BOOLEAN FastIoUnlockAll(PFILE_OBJECT, PVOID, PIO_STATUS_BLOCK, PDEVICE_OBJECT) override;
  BOOLEAN FastIoUnlockAllByKey(PFILE_OBJECT, PVOID, ULONG, PIO_STATUS_BLOCK, PDEVICE_OBJECT) override;
  BOOLEAN FastIoDeviceControl(PFILE_OBJECT, BOOLEAN, PVOID, ULONG, PVOID, ULONG, ULONG, PIO_STATUS_BLOCK,
                              PDEVICE_OBJECT) override;
  BOOLEAN FastIoQueryNetworkOpenInfo(PFILE_OBJECT, BOOLEAN, FILE_NETWORK_OPEN_INFORMATION*, PIO_STATUS_BLOCK,
                                     PDEVICE_OBJECT) override;
  NTSTATUS AcquireForModWrite(PFILE_OBJECT, PLARGE_INTEGER, ERESOURCE**, PDEVICE_OBJECT) override;
  BOOLEAN MdlRead(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PMDL*, PIO_STATUS_BLOCK, PDEVICE_OBJECT) override;
  BOOLEAN MdlReadComplete(PFILE_OBJECT, PMDL, PDEVICE_OBJECT) override;
  BOOLEAN PrepareMdlWrite(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PMDL*, PIO_STATUS_BLOCK,
                          PDEVICE_OBJECT) override;
  BOOLEAN MdlWriteComplete(PFILE_OBJECT, PLARGE_INTEGER, PMDL, PDEVICE_OBJECT) override;
  BOOLEAN FastIoReadCompressed(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PVOID, PMDL*, PIO_STATUS_BLOCK,
                               COMPRESSED_DATA_INFO*, ULONG, PDEVICE_OBJECT) override;
  BOOLEAN FastIoWriteCompressed(PFILE_OBJECT, PLARGE_INTEGER, ULONG, ULONG, PVOID, PMDL*, PIO_STATUS_BLOCK,
                                COMPRESSED_DATA_INFO*, ULONG, PDEVICE_OBJECT) override;
  BOOLEAN MdlReadCompleteCompressed(PFILE_OBJECT, PMDL, PDEVICE_OBJECT) override;
  BOOLEAN MdlWriteCompleteCompressed(PFILE_OBJECT, PLARGE_INTEGER, PMDL, PDEVICE_OBJECT) override;
  NTSTATUS ReleaseForModWrite(PFILE_OBJECT, ERESOURCE*, PDEVICE_OBJECT) override;
  NTSTATUS AcquireForCcFlush(PFILE_OBJECT, PDEVICE_OBJECT) override;
  NTSTATUS ReleaseForCcFlush(PFILE_OBJECT, PDEVICE_OBJECT) override;

  FsVolumeDevice* paired() const { return paired_; }
  // The unmount: detached from the host first (host traffic never meets the dismounted state),
  // then torn down with the paired volume.
  void Dismantle();
  // A cleanup or close that reached a detached filter goes on to the host below it, whose open
  // it ends; false when the device is no detached filter.
  static bool DispatchRetired(PDEVICE_OBJECT device, PIRP irp, NTSTATUS* status);

 private:
  enum class Match { None, Folder, Below };
  struct OpenFolder {
    MountPointGroup* group;
    ULONG opens;  // counted file objects with this FsContext
  };
  ~FolderFilterDevice() override;
  NTSTATUS PassDown(PIRP irp);
  // Sends the IRP down and waits; the host's final status. The IRP stays to be completed.
  NTSTATUS SendDown(PIRP irp);
  NTSTATUS Create(PIRP irp);
  NTSTATUS Close(PIRP irp);
  NTSTATUS DirectoryControl(PIRP irp);
  NTSTATUS DeviceControl(PIRP irp);
  NTSTATUS AddMountPoint(MountControlRecord* record);
  NTSTATUS RemoveMountPoint(MountControlRecord* record);
  // Under the mount-point lock.
  Match MatchName(const WCHAR* name, size_t length, MountPointGroup** group);
  template <auto Entry, class R, class... A>
  R Forward(R refuse, PFILE_OBJECT file, A... args);

  std::atomic<ULONG> refs_{0};
  PDEVICE_OBJECT lower_ = nullptr;  // referenced
  FsVolumeDevice* paired_;          // one reference
  KPointerArray groups_;            // MountPointGroup*
  KAddressMap<OpenFolder> openFolders_;        // host FsContext of an open parent folder
  KAddressMap<MountPointGroup*> countedFiles_;  // FILE_OBJECTs whose create was counted
  WCHAR hostLetter_;
  RequestChannel channel_;
  ERESOURCE lock_;  // groups, open folders, counted files
};

// Kind 3 of MountOpMount: opens the host letter ('\\' for the network redirector), attaches a
// filter with its paired volume above its file system; *token = the filter's record token.
NTSTATUS MountFolderFilter(PDRIVER_OBJECT driver, WCHAR letter, PKEVENT stopEvent, ULONG* token);

// Attaching above another device: the top of the host file's stack, the new device made by the
// caller's callback (created, not yet attached), then IoAttachDeviceToDeviceStackSafe when the
// system has it, else IoAttachDeviceToDeviceStack; the lower device goes to SetLowerDevice.
using MakeDevice = NTSTATUS (*)(PVOID context, PDEVICE_OBJECT top, DeviceObjectBase** object);
NTSTATUS AttachAbove(PFILE_OBJECT hostFile, MakeDevice make, PVOID context, DeviceObjectBase** object);

}  // namespace jxdrive
