// JXKernel's private header: the object model, the service loop's request record and the media
// that answer the driver's requests.
//
// Service loop: the core owns one completion port. Every control operation and every posted
// request buffer is a ServiceRequest issued overlapped on the control device; its completion
// lands on the port, where any ServiceWorker takes it. A control completion wakes the thread
// that sent it (which owns the request again); a post completion with bytes carries a request
// for the media, which answers it and posts the same buffer again; a post completion without
// bytes (device gone, buffer cancelled) ends the buffer. Releasing the core stops re-posting,
// cancels the buffers still posted, waits until every one has come back, then ends and joins
// the workers and closes the port.
#pragma once

#include <jxdriver.h>
#include <jxguard.h>
#include <nt/records.h>
#include <qvcore.h>
#include <qvmodule.h>
#include <win/device.h>
#include <win/error.h>
#include <win/memory.h>
#include <win/sync.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <mutex>
#include <shared_mutex>
#include <jxobject.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace NQVCore {

using jxdriver::DriveRequestRecord;
using jxdriver::MountControlRecord;

// ---- Object model -------------------------------------------------------------------------
// The count starts at 0; the factory takes the first reference. Atomic: workers query and release
// media from several threads.
using CKernelObject = jx::ObjectBase;
using jx::InterfaceRow;
using jx::QueryInterfaceFromTable;

#define JX_KERNEL_IUNKNOWN(...)                                                                   \
  HRESULT QueryInterface(REFIID riid, void** out) override {                                      \
    return ::NQVCore::QueryInterfaceFromTable(this, riid, out, {__VA_ARGS__});                    \
  }                                                                                               \
  ULONG AddRef() override { return AddRefImpl(); }                                                \
  ULONG Release() override { return ReleaseImpl(); }
#define JX_KERNEL_IFACE(Interface) ::NQVCore::InterfaceRow{&IID_##Interface, static_cast<Interface*>(this)}

// Makes an object, hands out `iid` through QueryInterface and drops the factory's reference, so
// an unknown iid frees it again.
template <class T, class... Args>
HRESULT CreateKernelObject(REFIID iid, void** out, Args&&... args) {
  if (!out) return E_INVALIDARG;
  T* object = new (std::nothrow) T(std::forward<Args>(args)...);
  if (!object) return E_OUTOFMEMORY;
  object->AddRef();
  HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

template <class T>
T* QueryAs(IUnknown* object, REFIID iid) {
  void* out = nullptr;
  if (!object || object->QueryInterface(iid, &out) != S_OK) return nullptr;
  return static_cast<T*>(out);
}


// The status of a module result in a DriveRequestAnswer.
NTSTATUS HResultToNtStatus(HRESULT hr);
// Data paths (read, write): a module result other than 0 is a failure, never a success status.
NTSTATUS DataResultToNtStatus(HRESULT hr);
constexpr NTSTATUS kStatusIoDeviceError = static_cast<NTSTATUS>(0xC0000185);

// The volume controls both drive kinds answer.
constexpr ULONG FSCTL_LOCK_VOLUME = 0x90018;
constexpr ULONG FSCTL_UNLOCK_VOLUME = 0x9001C;
constexpr ULONG FSCTL_DISMOUNT_VOLUME = 0x90020;

// A buffer of a request mapped for the service (nullptr when stale or shorter than length).
inline BYTE* RequestBuffer(ULONG token, ULONG length) {
  return static_cast<BYTE*>(nt::TokenResolve(nt::TokenKind::UserAddress, token, 0, length));
}
inline void SetAnswer(BYTE* answer, NTSTATUS status, ULONG information) {
  jxdriver::DriveRequestAnswer::set_status(answer, status);
  jxdriver::DriveRequestAnswer::set_information(answer, information);
}

// DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE for one drive letter to every application.
HRESULT BroadcastVolumeChange(WCHAR letter, WPARAM event);

// ---- Media --------------------------------------------------------------------------------
inline constexpr IID IID_IQVVirtualMedia =
    MakeGuid(0xF3BEFD85, 0x1D49, 0x4A41, 0x8E, 0xE0, 0x45, 0x5A, 0xC1, 0x0C, 0x8D, 0x54);
struct IQVVirtualMedia : IUnknown {
  virtual HRESULT HandleRequest(DriveRequestRecord* record, ULONG bytes) = 0;
  virtual HRESULT Mount() = 0;
  virtual HRESULT Unmount(LONG force) = 0;
  virtual HRESULT AttachSource(IUnknown* source, const WCHAR* path) = 0;
  virtual HRESULT DetachSource(IUnknown* source) = 0;
};

// ---- Service loop -------------------------------------------------------------------------
// What the workers and the requests of one core share; owned by the core, which joins the
// workers before it goes.
struct ServiceLoop {
  HANDLE port = nullptr;
  HANDLE device = INVALID_HANDLE_VALUE;
  // Held shared around every post, exclusively to stop: a post is either issued before the
  // cancellation or not at all.
  std::shared_mutex postLock;
  std::atomic<bool> stopping{false};
  std::atomic<LONG> postedBuffers{0};
  HANDLE drained = nullptr;  // set when stopping and the last buffer has come back
  // Buffers a new disk or CD device gets: one per worker, so that its transfers are answered
  // side by side. An archive drive starts with one and grows a buffer per open node.
  size_t diskBuffers = 1;

  // Issues a post buffer's IOCTL unless the loop stops; false when nothing was queued.
  bool IssuePost(struct ServiceRequest* request);
  void BufferEnded();
};

// One control operation in flight or one posted request buffer.
struct ServiceRequest {
  OVERLAPPED overlapped{};  // what the port returns: the request is found around it
  ServiceLoop* loop;
  HANDLE device;
  DWORD ioctlCode = jxdriver::IOCTL_JXDRIVE_REQUEST;
  MountControlRecord* record = nullptr;
  IQVVirtualMedia* media;
  HANDLE doneEvent = nullptr;
  // A disk or CD buffer: its requests are answered on the thread that sent them (AnswerInPlace).
  bool answerInPlace = false;

  // deviceObject: the driver's device (0 for a new mount).
  ServiceRequest(ServiceLoop* loop, HANDLE device, IQVVirtualMedia* media, ULONG deviceObject);
  ~ServiceRequest();
  ServiceRequest(const ServiceRequest&) = delete;
  ServiceRequest& operator=(const ServiceRequest&) = delete;
  bool valid() const { return record && doneEvent; }
  void NewAnswerEvent();
  // Writes a control operation's head into the record: opcode, control class, two arguments.
  MountControlRecord* Control(USHORT opcode, ULONG arg1, ULONG arg2 = 0) {
    record->set_opcode(opcode);
    record->set_requestClass(jxdriver::RequestClassControl);
    record->set_arg1(arg1);
    record->set_arg2(arg2);
    return record;
  }
};

// Sends the control operation written into request.record and waits for its completion.
HRESULT SendControl(ServiceRequest* request, DWORD inSize);
// A new request buffer for the device; 0 when it is in circulation.
HRESULT PostRequestBuffer(ServiceLoop* loop, HANDLE device, ULONG deviceObject, IQVVirtualMedia* media,
                          bool answerInPlace = false);
// Answers the request that arrived in a post buffer (bytes > 0), signals it and posts the buffer
// again, or ends the buffer when it cannot go back.
void AnswerRequest(ServiceLoop* loop, ServiceRequest* request, DWORD bytes);
// The port's completion routine: a disk or CD request is answered by the driver thread that
// completed its buffer, which waits for that answer anyway; everything else goes to the workers.
BOOL AnswerInPlace(PVOID loop, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped);
// The loop of one worker thread; the port comes by value.
struct WorkerStart {
  HANDLE port;
  ServiceLoop* loop;
};
DWORD ServiceWorker(LPVOID start);

// ---- Objects ------------------------------------------------------------------------------
class CQVCore : public IQVCore, public CKernelObject {
 public:
  CQVCore();
  ~CQVCore() override;
  bool valid() const { return loop_.port != nullptr; }
  // IUnknown
  JX_KERNEL_IUNKNOWN(JX_KERNEL_IFACE(IQVCore))
  // IQVCore
  HRESULT OpenDriver() override;
  HRESULT CreateInterface(IQVCoreInterface** out) override;

 private:
  ServiceLoop loop_;
  std::vector<HANDLE> workers_;
};

class CQVCoreInterface : public IQVCoreInterface, public CKernelObject {
 public:
  CQVCoreInterface(ServiceLoop* loop, HANDLE device) : loop_(loop), device_(device) {}
  ~CQVCoreInterface() override;
  // IUnknown
  JX_KERNEL_IUNKNOWN(JX_KERNEL_IFACE(IQVCoreInterface), JX_KERNEL_IFACE(IQVMediaManage))
  // IQVMediaManage
  HRESULT AddSource(IUnknown* source, const WCHAR* pathInDrive) override;
  HRESULT RemoveSource(IUnknown* source) override;
  // IQVCoreInterface
  HRESULT SetCallback(IUnknown* callback) override;
  HRESULT CreateMedia() override;
  HRESULT UnmountMedia(LONG force) override;
  HRESULT OpenSourceAsync(const WCHAR* path, LONG cookie) override;

  IUnknown* callback() const { return callback_; }

 private:
  ServiceLoop* loop_;
  HANDLE device_;
  IUnknown* callback_ = nullptr;
  IQVVirtualMedia* media_ = nullptr;
};

// Waits for every open thread the core started, except the calling one (which a later release
// joins): called as a mount interface and as the core go.
void JoinOpenThreads();

// Opens the source with the module classes in order; *source gets the opened object.
HRESULT ProbeSource(const WCHAR* path, IUnknown** source, CQVCoreInterface* coreInterface);
// The probe over a given class factory (the module library's entry, or a test's).
using PFN_ModuleEntry = HRESULT (*)(const GUID* classId, void** out);
HRESULT ProbeSourceWith(PFN_ModuleEntry entry, const WCHAR* path, IUnknown** source, IUnknown* callback);
// "" / nullptr / "\" -> "\"; "a\b\" -> "\a\b".
std::u16string NormalizePathInDrive(const WCHAR* path);

// A virtual hard disk or CD drive answered from a disk or optical image.
class CVirtualDisk : public IQVVirtualMedia, public CKernelObject {
 public:
  CVirtualDisk(ServiceLoop* loop, HANDLE device, ULONG kind, WCHAR letter, LONG readOnly)
      : loop_(loop), device_(device), kind_(kind), letter_(letter), readOnly_(readOnly) {}
  ~CVirtualDisk() override;
  // IUnknown
  JX_KERNEL_IUNKNOWN(JX_KERNEL_IFACE(IQVVirtualMedia))
  // IQVVirtualMedia
  HRESULT HandleRequest(DriveRequestRecord* record, ULONG bytes) override;
  HRESULT Mount() override;
  HRESULT Unmount(LONG force) override;
  HRESULT AttachSource(IUnknown* source, const WCHAR* path) override;
  HRESULT DetachSource(IUnknown* source) override;

  ULONG deviceObject() const { return deviceObject_; }

 private:
  // The attached image and its module interfaces, asked once when it is attached (each but
  // source may be null). Requests in flight keep theirs while the image is changed.
  struct Image {
    win::ComPtr<IUnknown> source;
    win::ComPtr<NQVModule::IQVModuleDiskImage> disk;
    win::ComPtr<NQVModule::IQVModuleDiskIOControl> diskIo;
    win::ComPtr<NQVModule::IQVModuleImage> optical;
    win::ComPtr<NQVModule::IQVModuleCDIOControl> cdIo;
    explicit Image(IUnknown* image);
  };
  // One handler per request kind; each writes status and information into the answer.
  using Handler = void (CVirtualDisk::*)(const DriveRequestRecord&, const Image&, BYTE*);
  static constexpr USHORT kHandlerCount = jxdriver::ReqCdRawRead + 1;
  static const std::array<Handler, kHandlerCount> kHandlers;
  void DiskRead(const DriveRequestRecord& r, const Image& image, BYTE* answer);
  void DiskWrite(const DriveRequestRecord& r, const Image& image, BYTE* answer);
  void DiskIoctl(const DriveRequestRecord& r, const Image& image, BYTE* answer);
  void ScsiCommand(const DriveRequestRecord& r, const Image& image, BYTE* answer);
  void CdRawRead(const DriveRequestRecord& r, const Image& image, BYTE* answer);

  // One control step on a fresh request: the SendControl error, or E_FAIL for a driver refusal.
  HRESULT Control(USHORT opcode, ULONG volume, ULONG arg2, DWORD inSize, ULONG* volumeOut = nullptr);
  void CloseVolume(ULONG volume);

  ServiceLoop* loop_;
  HANDLE device_;
  ULONG kind_;
  WCHAR letter_;
  LONG readOnly_;
  std::mutex imageLock_;  // held only to take or swap the image, never across a module call
  std::shared_ptr<const Image> image_;
  ULONG deviceObject_ = 0;
};

// ---- Archive drives --------------------------------------------------------------------
inline constexpr ULONG kNoItem = 0xFFFFFFFF;

// The first bytes of every node: the driver reads them through the node's token (36 bytes).
#pragma pack(push, 1)
struct NodeHeader {
  ULONG attributes;
  ULONGLONG creationTime;  // FILETIME values, UTC
  ULONGLONG lastAccessTime;
  ULONGLONG lastWriteTime;
  ULONGLONG size;
};
#pragma pack(pop)
static_assert(sizeof(NodeHeader) == sizeof(jxdriver::VirtualNodeHeader));

struct NameLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const;
};

// One file or folder of an archive drive, or a folder's "." and ".." entry. A node stays in the
// tree when deleted (flag kDeleted) so that what the driver holds stays valid; it is freed only
// with its source or with the media.
struct VirtualNode {
  static constexpr ULONG kDeleted = 1;
  NodeHeader header{};  // first: the driver reads it
  const WCHAR* namePtr = nullptr;
  ULONG flags = 0;
  ULONG itemIndex = kNoItem;
  std::u16string name;
  // The name at the source when the tree shows another ("dup (2).txt" for a second "DUP.txt");
  // empty when it is `name`.
  std::u16string itemName;
  IUnknown* source = nullptr;  // one reference
  VirtualNode* parent = nullptr;
  VirtualNode* firstChild = nullptr;
  VirtualNode* lastChild = nullptr;
  VirtualNode* prev = nullptr;
  VirtualNode* next = nullptr;
  std::multimap<std::u16string, VirtualNode*, NameLess> index;
  ULONG token = 0;  // made when first handed to the driver
  ULONG handOuts = 0;  // answers that carried the token and did not come back yet

  bool live() const { return !(flags & kDeleted); }
  bool isFolder() const { return header.attributes & 0x10; }
  bool isDot() const;
  void SetSource(IUnknown* s);
};

// Matches a file name against a pattern with the driver's wildcards (* ? < > ").
bool WildcardMatch(const WCHAR* pattern, const WCHAR* name, bool ignoreCase);

// An archive drive (or a folder mount) answered from a tree built from the items of its sources.
//
// One reader-writer lock guards the tree, the source list and the handed-out tokens: shared for
// lookups, listings and reading node fields, exclusive for every change. It is never held across
// an item data read or write, which may decode for a long time.
class CVirtualFile : public IQVVirtualMedia, public CKernelObject {
 public:
  CVirtualFile(ServiceLoop* loop, HANDLE device, ULONG kind, const WCHAR* label, LONG readOnly, WCHAR letter);
  ~CVirtualFile() override;
  // IUnknown
  JX_KERNEL_IUNKNOWN(JX_KERNEL_IFACE(IQVVirtualMedia))
  // IQVVirtualMedia
  HRESULT HandleRequest(DriveRequestRecord* record, ULONG bytes) override;
  HRESULT Mount() override;
  HRESULT Unmount(LONG force) override;
  HRESULT AttachSource(IUnknown* source, const WCHAR* path) override;
  HRESULT DetachSource(IUnknown* source) override;

  ULONG deviceObject() const { return deviceObject_; }
  ULONGLONG totalSize() const { return totalSize_; }
  // Tests reach the tree through these (each takes the lock itself).
  size_t NodeCount();
  ULONG TokenOfPath(const std::u16string& path);

  // Tests stand in for the driver: each control record goes to the script instead of the
  // device, which answers in place (result, deviceObject) and returns the send's result.
  using ControlScript = std::function<HRESULT(MountControlRecord& record)>;
  void SetControlScript(ControlScript script) { script_ = std::move(script); }

  // Longest full path a create or rename answer carries, without the NUL.
  static constexpr size_t kMaxFullPath = 32000;  // within a UNICODE_STRING, with the drive's prefix
  static constexpr size_t kMaxAnsweredPath = jxdriver::DriveRequestAnswer::kNameChars - 1;

 private:
  struct SourceEntry {
    IUnknown* source;
    std::u16string mountPath;
  };
  using Handler = void (CVirtualFile::*)(DriveRequestRecord&, BYTE*);
  static constexpr USHORT kHandlerCount = jxdriver::ReqRename + 1;
  static const Handler kHandlers[kHandlerCount];
  void PostBuffer(DriveRequestRecord& r, BYTE* answer);
  void FileRead(DriveRequestRecord& r, BYTE* answer);
  void FileWrite(DriveRequestRecord& r, BYTE* answer);
  void Transfer(DriveRequestRecord& r, BYTE* answer, bool write);
  void Create(DriveRequestRecord& r, BYTE* answer);
  void QueryDirectory(DriveRequestRecord& r, BYTE* answer);
  void VolumeSize(DriveRequestRecord& r, BYTE* answer);
  void DeleteFile(DriveRequestRecord& r, BYTE* answer);
  void IsDirectoryEmpty(DriveRequestRecord& r, BYTE* answer);
  void SetFileInfo(DriveRequestRecord& r, BYTE* answer);
  void Rename(DriveRequestRecord& r, BYTE* answer);
  void ReleaseNode(DriveRequestRecord& r, BYTE* answer);
  static size_t AnswerSize(USHORT type);

  // Tree (vtree.cpp); callers hold the lock as stated.
  VirtualNode* FindPath(VirtualNode* start, std::u16string_view path);  // shared
  VirtualNode* FindChild(VirtualNode* folder, std::u16string_view name);
  VirtualNode* FindFolderChild(VirtualNode* folder, std::u16string_view name);
  std::u16string UniqueChildName(VirtualNode* folder, std::u16string_view name, bool folderWanted);
  VirtualNode* CreatePath(VirtualNode* start, IUnknown* source, ULONG itemIndex, std::u16string_view path,
                          ULONG attributes, ULONGLONG size, ULONGLONG lastAccess, ULONGLONG creation,
                          ULONGLONG lastWrite);  // exclusive
  void LinkChild(VirtualNode* folder, VirtualNode* node);
  void UnlinkChild(VirtualNode* node);
  void FreeSubtree(VirtualNode* node);
  std::u16string BuildFullPath(const VirtualNode* node);
  std::u16string ItemPathOf(const VirtualNode* node);
  void SetItemPaths(VirtualNode* node);
  bool IsFolderEmpty(const VirtualNode* node);
  void RemoveSourceNodes(IUnknown* source);
  void RemoveSourceNodesBelow(VirtualNode* folder, IUnknown* source);
  ULONG HandOut(VirtualNode* node);           // exclusive or under handLock_
  // Takes back answers of a token; the last one frees it (a later answer makes a new one).
  NTSTATUS TakeBack(ULONG token, ULONG count);  // shared
  VirtualNode* NodeOfToken(ULONG token);      // shared
  size_t CountNodes(const VirtualNode* node);

  // Requests (create.cpp, dirquery.cpp, fileinfo.cpp); nodes come as the driver's tokens, each
  // takes the lock itself.
  bool TokenNodeLive(ULONG token);
  NTSTATUS CreateOrOpenNode(ULONG start, ULONG createOptions, std::u16string name, BYTE* answer);
  // Under the shared lock when !mayChange: false when the request needs the exclusive one.
  bool CreateOrOpenLocked(ULONG start, ULONG createOptions, const std::u16string& name, BYTE* answer,
                          bool mayChange, NTSTATUS* status);
  NTSTATUS QueryDirectoryNodes(ULONG folder, ULONG infoClass, bool singleEntry, const WCHAR* pattern, BYTE* buffer,
                               ULONG bufferLength, ULONG* cookie, ULONG* bytes);
  NTSTATUS DeleteNode(ULONG node);
  NTSTATUS SetNodeInfo(ULONG node, const DriveRequestRecord& r);
  NTSTATUS RenameNode(ULONG node, std::u16string newFullPath, bool replaceIfExists, BYTE* answer);
  void DeleteItemAtSource(VirtualNode* node);

  // Driver controls (vfile.cpp).
  HRESULT Control(USHORT opcode, ULONG arg1, ULONG arg2, DWORD inSize = 0);
  HRESULT VolumeControl(ULONG code) { return Control(jxdriver::MountOpVolumeControl, 0, code); }
  // The volume's lock; E_FAIL while a file of it stays open.
  HRESULT LockVolume();
  HRESULT SendMountPoint(USHORT opcode, const std::u16string& path);
  void NotifyShellOfPath(const std::u16string& path);

  ServiceLoop* loop_;
  HANDLE device_;
  ULONG kind_;
  std::u16string label_;
  LONG readOnly_;
  WCHAR letter_;
  ULONG deviceObject_ = 0;
  std::shared_mutex treeLock_;
  std::mutex handLock_;  // makes a node's token under the shared tree lock
  VirtualNode* root_;
  std::atomic<ULONGLONG> totalSize_{0};
  std::vector<SourceEntry> sources_;
  std::unordered_map<ULONG, VirtualNode*> handed_;  // token -> node, for what the driver sends back
  ControlScript script_;
  HRESULT Send(ServiceRequest& request, DWORD inSize);
};

class CQVCoreUnit : public IQVCoreUnit, public CKernelObject {
 public:
  JX_KERNEL_IUNKNOWN(JX_KERNEL_IFACE(IQVCoreUnit))
  HRESULT IsVirtualDrive(LONG letter) override;
  HRESULT NotifyDriveRemoved(LONG letter) override;
};

class CRamDisk : public IQVRamDisk, public CKernelObject {
 public:
  JX_KERNEL_IUNKNOWN(JX_KERNEL_IFACE(IQVRamDisk))
  HRESULT GetRamDiskSettings(DWORD* enable, DWORD* size, BSTR* driveLetter, DWORD* writeBack,
                             BSTR* filePath) override;
  HRESULT SetRamDiskSettings(DWORD enable, DWORD size, WCHAR driveLetter, DWORD writeBack,
                             const WCHAR* filePath) override;
};

}  // namespace NQVCore
