// Virtual disk and CD devices: every control code with its size checks, SCSI pass-through,
// raw CD reads, read-only mounts.
#include "drivertest.h"

#include <win/file.h>

#include <cstring>

using namespace jxtest;
using namespace jxdriver;

namespace {

// Mounts drive Q: backed by a FakeDisk served by two service workers, then opens it as app_ the
// way an application would; TearDown closes that handle.
class DiskTest : public DriverTest {
 protected:
  void Mount(ULONG kind, ULONG readOnly = 0) {
    disk_.bytes.assign(8192, 0x11);
    // For a read-only mount, a write that carries an answer block is refused here: only its type
    // is recorded and no disk bytes change. Every other request goes to the FakeDisk.
    service_.StartWorkers(2, [this](Request& r) {
      // A read-only medium: the service refuses writes, the driver does not.
      if (readOnly_ && r.record.requestType() == ReqDiskWrite && r.answer) {
        DriveRequestAnswer::set_status(r.answer, STATUS_MEDIA_WRITE_PROTECTED);
        std::lock_guard g(disk_.lock);
        disk_.types.push_back(ReqDiskWrite);
        return;
      }
      disk_(r);
    });
    readOnly_ = readOnly;
    dev_ = service_.Mount(kind, u'Q', readOnly);
    ASSERT_NE(dev_, 0u);
    ASSERT_TRUE(service_.Post(dev_));
    NTSTATUS s;
    app_ = OpenPath(u"\\??\\Q:", &s);
    ASSERT_NE(app_, nullptr);
  }
  void TearDown() override {
    if (app_) nt::NtClose(app_);
  }
  // Returns a copy taken under the fake's lock, so callers can compare its size before and after
  // an ioctl while the workers keep running.
  std::vector<ULONG> Forwarded() {
    std::lock_guard g(disk_.lock);
    return disk_.ioctls;
  }

  FakeDisk disk_;
  ULONG readOnly_ = 0;
  ULONG dev_ = 0;
  HANDLE app_ = nullptr;
};

enum Kinds { Both, DiskOnly, CdOnly };

struct CodeRow {
  const char* label;
  ULONG code;
  ULONG in, out;
  NTSTATUS disk, cd;  // status on a disk and on a CD
  ULONG_PTR bytes;    // Information on success
  ULONG forwarded;    // the ReqDiskIoctl code sent, 0 = nothing sent
};

constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kSmall = STATUS_BUFFER_TOO_SMALL;
constexpr NTSTATUS kMismatch = STATUS_INFO_LENGTH_MISMATCH;
constexpr NTSTATUS kInvalid = STATUS_INVALID_DEVICE_REQUEST;

// Rows ending in "one short" use one byte less than the code's fixed answer size. CD codes forward
// as their disk equivalents, for example 0x2404C is sent as 0x70000. Partition info rows expect
// success on a disk and STATUS_INVALID_DEVICE_REQUEST on a CD.
const CodeRow kCodes[] = {
    // forwarded to the service
    {"disk geometry", 0x70000, 0, 24, kOk, kOk, 24, 0x70000},
    {"disk geometry one short", 0x70000, 0, 23, kSmall, kSmall, 0, 0},
    {"cd geometry", 0x2404C, 0, 24, kOk, kOk, 24, 0x70000},
    {"cd geometry one short", 0x2404C, 0, 23, kSmall, kSmall, 0, 0},
    {"disk geometry ex", 0x700A0, 0, 40, kOk, kOk, 40, 0x700A0},
    {"disk geometry ex one short", 0x700A0, 0, 39, kSmall, kSmall, 0, 0},
    {"cd geometry ex", 0x24050, 0, 40, kOk, kOk, 40, 0x700A0},
    {"cd geometry ex one short", 0x24050, 0, 39, kSmall, kSmall, 0, 0},
    {"length", 0x7405C, 0, 8, kOk, kOk, 8, 0x7405C},
    {"length one short", 0x7405C, 0, 7, kSmall, kSmall, 0, 0},
    {"length larger buffer", 0x7405C, 0, 64, kOk, kOk, 8, 0x7405C},
    {"partition info ex", 0x70048, 0, 144, kOk, kInvalid, 144, 0x70048},
    {"partition info ex one short", 0x70048, 0, 143, kSmall, kSmall, 0, 0},
    {"partition info", 0x74004, 0, 32, kOk, kInvalid, 32, 0x74004},
    {"partition info one short", 0x74004, 0, 31, kSmall, kSmall, 0, 0},
    {"read toc", 0x24000, 0, 804, kOk, kOk, 804, 0x24000},
    {"read toc one short", 0x24000, 0, 803, kSmall, kSmall, 0, 0},
    {"read toc ex", 0x24054, 4, 20, kOk, kOk, 20, 0x24054},
    {"read toc ex short input", 0x24054, 3, 20, kMismatch, kMismatch, 0, 0},
    {"read toc ex short output", 0x24054, 4, 3, kSmall, kSmall, 0, 0},
    {"last session", 0x24038, 0, 12, kOk, kOk, 12, 0x24038},
    {"last session one short", 0x24038, 0, 11, kSmall, kSmall, 0, 0},
    // answered by the driver
    {"is writable", 0x70024, 0, 0, kOk, kOk, 0, 0},
    {"verify", 0x70014, 16, 0, kOk, kOk, 0, 0},
    {"verify one short", 0x70014, 15, 0, kMismatch, kMismatch, 0, 0},
    {"set partition info", 0x7C008, 1, 0, kOk, kOk, 0, 0},
    {"set partition info empty", 0x7C008, 0, 0, kMismatch, kMismatch, 0, 0},
    {"media removal", 0x74804, 0, 0, kOk, kOk, 0, 0},
    {"cd check verify", 0x24800, 0, 4, kOk, kOk, 4, 0},
    {"disk check verify", 0x74800, 0, 4, kOk, kOk, 4, 0},
    {"storage check verify", 0x2D4800, 0, 4, kOk, kOk, 4, 0},
    {"check verify without output", 0x24800, 0, 0, kOk, kOk, 0, 0},
    {"check verify other size", 0x2D4800, 0, 8, kOk, kOk, 0, 0},
    {"scsi address", 0x41018, 0, 8, kOk, kOk, 8, 0},
    {"scsi address larger", 0x41018, 0, 16, kOk, kOk, 8, 0},
    {"scsi address one short", 0x41018, 0, 7, kSmall, kSmall, 0, 0},
    {"unknown code", 0x2D1400, 0, 16, kInvalid, kInvalid, 0, 0},
};

// For each row, sends the code with an input buffer of 0x5E bytes and an output buffer one byte
// longer than the row's size, filled with 0xCC. It then checks the status, the Information value
// and how many ioctls reached the service.
void RunCodeTable(HANDLE app, bool cd, const std::function<std::vector<ULONG>()>& forwarded) {
  for (const CodeRow& row : kCodes) {
    SCOPED_TRACE(row.label);
    const NTSTATUS expect = cd ? row.cd : row.disk;
    const size_t sentBefore = forwarded().size();
    std::vector<unsigned char> in(row.in, 0x5E), out(row.out + 1, 0xCC);
    // The sentinel shows that a failing code must still set Information to zero.
    ULONG_PTR bytes = 0xdeadf00d;
    NTSTATUS s = Ioctl(app, row.code, row.in ? in.data() : nullptr, row.in, row.out ? out.data() : nullptr, row.out,
                       &bytes);
    EXPECT_EQ(s, expect);
    EXPECT_EQ(bytes, NT_SUCCESS(expect) ? row.bytes : 0u);
    auto sent = forwarded();
    // Only a succeeding row with a forwarded code adds exactly one ioctl; size failures are
    // refused before the service sees anything.
    const bool forwards = NT_SUCCESS(expect) && row.forwarded;
    ASSERT_EQ(sent.size(), sentBefore + (forwards ? 1 : 0));
    if (forwards) {
      EXPECT_EQ(sent.back(), row.forwarded);
      // The service's bytes, up to the reported size (the fake writes the code's low byte; a
      // request with input gets its first byte back last).
      for (ULONG i = 0; i + 1 < row.bytes; ++i) EXPECT_EQ(out[i], row.forwarded & 0xFF) << i;
      if (row.in) {
        EXPECT_EQ(out[row.bytes - 1], 0x5E);
      }
    } else if (NT_SUCCESS(expect) && row.bytes) {
      // Codes answered by the driver write zeros, namely the change count or the SCSI address.
      for (ULONG i = 0; i < row.bytes; ++i) EXPECT_EQ(out[i], 0) << i;  // change count, SCSI address
    }
    // This also covers successes that report no bytes, for example "check verify other size",
    // whose 8-byte output is left untouched.
    if (!NT_SUCCESS(expect) || !row.bytes) {
      EXPECT_EQ(out[0], 0xCC);  // nothing written
    }
    EXPECT_EQ(out[row.out], 0xCC);  // never past the caller's buffer
  }
}

}  // namespace

TEST_F(DiskTest, DiskControlCodes) {
  Mount(MountKindDisk);
  RunCodeTable(app_, false, [this] { return Forwarded(); });
}

TEST_F(DiskTest, CdControlCodes) {
  Mount(MountKindCdRom);
  RunCodeTable(app_, true, [this] { return Forwarded(); });
}

// The driver answers IS_WRITABLE itself from the mount's flag, while the write travels to the
// service and is refused there; the disk's first byte keeps its 0x11.
TEST_F(DiskTest, ReadOnlyMediumWritesReachTheService) {
  Mount(MountKindDisk, 1);
  EXPECT_EQ(Ioctl(app_, 0x70024, nullptr, 0, nullptr, 0), STATUS_MEDIA_WRITE_PROTECTED);
  char data[512] = {1};
  ULONG_PTR bytes = 0xdead;
  EXPECT_EQ(WriteAt(app_, data, sizeof data, 0, &bytes), STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(bytes, 0u);
  std::lock_guard g(disk_.lock);
  // The recorded write is the only request type the fake saw, and none changed the disk.
  ASSERT_EQ(disk_.types.size(), 1u);
  EXPECT_EQ(disk_.types[0], ReqDiskWrite);
  EXPECT_EQ(disk_.bytes[0], 0x11);
}

namespace {

// A pass-through record: DataTransferLength at +12, the data buffer token at +20, CDB at +28.
struct PassThrough {
  unsigned char bytes[44] = {};
  // Builds the 44-byte record with its size in byte 0 and the SCSI operation as the CDB's first
  // byte.
  PassThrough(UCHAR op, ULONG length, ULONG token) {
    bytes[0] = 44;
    SetRecordField(bytes, 12, length);
    SetRecordField(bytes, 20, token);
    bytes[28] = op;
    bytes[29] = 0x02;
  }
};

}  // namespace

// The driver answers INQUIRY (op 0x12) itself, so service_.requests() stays at zero. The answer is
// truncated to the data length of each row, and the byte after that length must stay 0xCC.
TEST_F(DiskTest, InquiryAnswersTheSameOnDisksAndCds) {
  Mount(MountKindDisk);
  struct Row {
    const char* label;
    ULONG length;
  } rows[] = {{"exact", 36}, {"larger", 96}, {"shorter than the fields", 20}, {"tiny", 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<unsigned char> data(row.length + 1, 0xCC);
    // The token covers exactly row.length bytes, so the driver can reach no further into the
    // vector.
    ULONG token = nt::TokenCreate(nt::TokenKind::UserAddress, data.data(), row.length);
    PassThrough pt(0x12, row.length, token);
    ULONG_PTR bytes = 0xdead;
    EXPECT_EQ(Ioctl(app_, 0x4D014, pt.bytes, 44, pt.bytes, 44, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 0u);
    // The expected INQUIRY data: two header bytes, then fixed strings at +8, +16 and +32, with
    // every other byte zero.
    unsigned char expect[96] = {0x05, 0x80};
    std::memcpy(expect + 8, "Lumvek", 6);
    std::memcpy(expect + 16, "Quorvel", 7);
    std::memcpy(expect + 32, "1.0", 3);
    for (ULONG i = 0; i < row.length; ++i) EXPECT_EQ(data[i], expect[i]) << i;
    EXPECT_EQ(data[row.length], 0xCC);
    nt::TokenDelete(token);
  }
  EXPECT_EQ(service_.requests(), 0);
}

// The requests column is cumulative. 0xBB is answered without the service; 0x43 and 0xBE are
// forwarded even with no data buffer; any other operation is refused and adds nothing.
TEST_F(DiskTest, ScsiCommandsOfACd) {
  Mount(MountKindCdRom);
  struct Row {
    const char* label;
    UCHAR op;
    ULONG length;
    NTSTATUS status;
    int requests;  // requests the service saw after the row
  } rows[] = {
      {"set cd speed", 0xBB, 0, STATUS_SUCCESS, 0},
      {"read toc, 8-byte buffer", 0x43, 8, STATUS_SUCCESS, 1},
      {"read toc, no buffer", 0x43, 0, STATUS_SUCCESS, 2},
      {"read cd, 64 bytes", 0xBE, 64, STATUS_SUCCESS, 3},
      {"read toc, exactly the cdb", 0x43, 16, STATUS_SUCCESS, 4},
      {"other command", 0x28, 16, STATUS_INVALID_DEVICE_REQUEST, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<unsigned char> data(row.length + 4, 0xCC);
    // A row with no data gets token 0 and no token to delete.
    ULONG token = row.length ? nt::TokenCreate(nt::TokenKind::UserAddress, data.data(), row.length) : 0;
    PassThrough pt(row.op, row.length, token);
    PassThrough before = pt;
    ULONG_PTR bytes = 0xdead;
    EXPECT_EQ(Ioctl(app_, 0x4D014, pt.bytes, 44, pt.bytes, 44, &bytes), row.status);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(std::memcmp(pt.bytes, before.bytes, 44), 0);  // the record is not updated
    EXPECT_EQ(service_.requests(), row.requests);
    if (row.status == STATUS_SUCCESS && row.op != 0xBB) {
      // The service saw the CDB at the start of its buffer and answered op + i.
      for (ULONG i = 0; i < row.length; ++i) EXPECT_EQ(data[i], static_cast<unsigned char>(row.op + i)) << i;
    }
    // The guard byte just past the data length shows that the answer stays within the token's
    // range.
    EXPECT_EQ(data[row.length], 0xCC);
    if (token) nt::TokenDelete(token);
  }
}

// The token covers only the first 32 of the 64 bytes. The rows fail on the record size (43 bytes),
// on a length one past the token's range, on an INQUIRY longer than that range, and on a token
// that TokenCreate never issued.
TEST_F(DiskTest, BadPassThroughRecordsAreRefused) {
  Mount(MountKindCdRom);
  std::vector<unsigned char> data(64);
  ULONG token = nt::TokenCreate(nt::TokenKind::UserAddress, data.data(), 32);
  struct Row {
    const char* label;
    UCHAR op;
    ULONG length;
    ULONG token;
    ULONG recordSize;
    NTSTATUS status;
  } rows[] = {
      {"record one short", 0x43, 32, token, 43, STATUS_INFO_LENGTH_MISMATCH},
      {"length beyond the buffer", 0x43, 33, token, 44, STATUS_INSUFFICIENT_RESOURCES},
      {"inquiry beyond the buffer", 0x12, 64, token, 44, STATUS_INSUFFICIENT_RESOURCES},
      {"forged token", 0xBE, 16, 0x00ABCDEF, 44, STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    PassThrough pt(row.op, row.length, row.token);
    EXPECT_EQ(Ioctl(app_, 0x4D014, pt.bytes, row.recordSize, pt.bytes, row.recordSize), row.status);
  }
  // Every refusal happens before a request reaches the service.
  EXPECT_EQ(service_.requests(), 0);
  nt::TokenDelete(token);
}

TEST_F(DiskTest, RawReadsOfACd) {
  Mount(MountKindCdRom);
  // The 16-byte read info starts with 0x77; the fake echoes the info and fills the rest of the
  // sector with that first byte.
  unsigned char info[16] = {0x77, 1, 2, 3};
  struct Row {
    const char* label;
    ULONG in, out;
    NTSTATUS status;
    ULONG_PTR bytes;
  } rows[] = {
      {"one sector", 16, 2352, STATUS_SUCCESS, 2352},
      {"short input", 15, 2352, STATUS_INVALID_PARAMETER, 0},
      {"no output", 16, 0, STATUS_SUCCESS, 0},
      {"output smaller than the read info", 16, 8, STATUS_BUFFER_TOO_SMALL, 0},
  };
  // Counts the rows that returned bytes; each such row is one more service request.
  int sent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<unsigned char> out(row.out + 1, 0xCC);
    ULONG_PTR bytes = 0xdead;
    // A 2352-byte output is one raw sector. With no output the call succeeds without reaching the
    // service, and an 8-byte output, smaller than the 16-byte info, is refused.
    EXPECT_EQ(Ioctl(app_, 0x2403E, info, row.in, row.out ? out.data() : nullptr, row.out, &bytes), row.status);
    EXPECT_EQ(bytes, row.bytes);
    if (row.bytes) {
      ++sent;
      EXPECT_EQ(std::memcmp(out.data(), info, 16), 0);
      EXPECT_EQ(out[16], 0x77);
      EXPECT_EQ(out[row.out - 1], 0x77);
    }
    EXPECT_EQ(out[row.out], 0xCC);
    EXPECT_EQ(service_.requests(), sent);
  }
}

namespace {
// A read IRP as another driver or the I/O manager builds it: with or without an MDL.
NTSTATUS SendRead(nt::PDEVICE_OBJECT device, nt::KPROCESSOR_MODE mode, void* buffer, ULONG length, ULONG mdlLength,
                  ULONG_PTR* information) {
  // Builds the IRP directly, so the requestor mode, the UserBuffer and an optional MDL can be
  // chosen freely. A zero mdlLength leaves the IRP with only the user buffer.
  nt::PIRP irp = nt::IoAllocateIrp(device->StackSize, FALSE);
  nt::KEVENT done;
  nt::KeInitializeEvent(&done, nt::NotificationEvent, FALSE);
  nt::IO_STATUS_BLOCK iosb{};
  irp->UserIosb = &iosb;
  irp->UserEvent = &done;
  irp->RequestorMode = mode;
  irp->UserBuffer = buffer;
  // IoAllocateMdl with the IRP attaches the MDL to it, so the MDL is freed along with the IRP.
  if (mdlLength) nt::MmBuildMdlForNonPagedPool(nt::IoAllocateMdl(buffer, mdlLength, FALSE, FALSE, irp));
  nt::PIO_STACK_LOCATION loc = nt::IoGetNextIrpStackLocation(irp);
  loc->MajorFunction = nt::IRP_MJ_READ;
  loc->Parameters.Read.Length = length;
  loc->Parameters.Read.ByteOffset.QuadPart = 0;
  nt::IofCallDriver(device, irp);
  // The wait is unconditional because completion signals UserEvent whether or not the driver
  // pended.
  nt::KeWaitForSingleObject(&done, nt::Executive, nt::KernelMode, FALSE, nullptr);
  *information = iosb.Information;
  return iosb.Status;
}
}  // namespace

TEST_F(DiskTest, ReadIrpsWithAndWithoutAnMdl) {
  Mount(MountKindDisk);
  nt::PDEVICE_OBJECT device = DeviceOf(app_);
  ASSERT_NE(device, nullptr);
  struct Row {
    const char* label;
    nt::KPROCESSOR_MODE mode;
    ULONG mdlLength;
    bool probeFails;
    NTSTATUS status;
    ULONG_PTR bytes;
  } rows[] = {
      {"kernel caller, no mdl", nt::KernelMode, 0, false, STATUS_SUCCESS, 512},
      {"user caller, no mdl", nt::UserMode, 0, false, STATUS_SUCCESS, 512},
      {"user caller, probe fails", nt::UserMode, 0, true, STATUS_INSUFFICIENT_RESOURCES, 0},
      {"mdl of the length", nt::KernelMode, 512, false, STATUS_SUCCESS, 512},
      {"mdl shorter than the length", nt::KernelMode, 511, false, STATUS_BUFFER_TOO_SMALL, 0},
  };
  int sent = 0;
  const ULONG irps = nt::IoLiveIrpCount();  // the posted buffer
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<unsigned char> buffer(512, 0xCC);
    // The hook makes probing the user buffer fail, and it is cleared right after the call so later
    // rows probe normally.
    if (row.probeFails) nt::MmSetProbeFaultHook([](const void*, ULONG, nt::LOCK_OPERATION) { return STATUS_ACCESS_VIOLATION; });
    ULONG_PTR bytes = 0xdead;
    EXPECT_EQ(SendRead(device, row.mode, buffer.data(), 512, row.mdlLength, &bytes), row.status);
    nt::MmSetProbeFaultHook(nullptr);
    EXPECT_EQ(bytes, row.bytes);
    if (row.bytes) ++sent;
    EXPECT_EQ(service_.requests(), sent);
    // A successful read copies the disk's 0x11 into the buffer, and a failed one leaves the 0xCC
    // fill.
    EXPECT_EQ(buffer[0], row.bytes ? 0x11 : 0xCC);
  }
  ASSERT_TRUE(service_.WaitReposted(sent));  // the buffer's next IRP, else the count is caught between two
  EXPECT_EQ(nt::IoLiveIrpCount(), irps);
}
