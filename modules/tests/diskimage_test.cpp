/*
 * Tests the disk image base class through RawDisk, a small subclass over an unbuffered raw file,
 * and FakeCache, a block cache kept in a map. It covers host reference counting, the order of Read
 * and Write argument checks, geometry answers, the read-only path that keeps writes in a block
 * cache, partition choice through the host, and the positioned I/O helpers on unaligned ranges and
 * memory. Each fixture test builds a fresh image file in a temporary folder and gives the disk a
 * FakeHost before opening. TearDown expects the disk's last Release and the host's count back at
 * one.
 */
#include "diskimage.h"
#include "fakehost.h"
#include "modtest.h"

#include <gtest/gtest.h>
#include <win/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

using namespace NQVModule;

namespace {

constexpr ULONG kSector = 512;

// A disk image over a raw file: the smallest subclass of the base.
class RawDisk : public CDiskImageBase, public IQVModuleBase {
 public:
  // Closes the file only if Open or ReopenReadOnly left a handle.
  ~RawDisk() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    // Answers its own interface with an added reference; any other interface goes to the base
    // class.
    if (out && riid == IID_IQVModuleBase) {
      AddRef();
      *out = static_cast<IQVModuleBase*>(this);
      return S_OK;
    }
    return CDiskImageBase::QueryInterface(riid, out);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // The partitions the "parser" finds; by default one record for the whole disk.
  PartitionRecordList partitions;
  // Passed to ChoosePartition, which decides from it whether class-0 records are offered, as
  // PartitionChoice shows.
  BOOL includeAll = TRUE;
  std::u16string path;

  HRESULT Open(const WCHAR* p) override {
    // The empty path is refused before the host is checked. A disk without a host therefore gives
    // E_INVALIDARG for "" and E_POINTER for any other path.
    if (!p || !*p) return E_INVALIDARG;
    if (!host_) return E_POINTER;
    path = p;
    // Shared for reading only, so no other writer can open the file while the image holds it.
    file_ = CreateFileW(p, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_NO_BUFFERING, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
      // A file that cannot be opened for writing is still served read-only, and cacheOnly_ marks
      // that writes must stay out of it.
      file_ = CreateFileW(p, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
      if (file_ == INVALID_HANDLE_VALUE) return HResultFromLastError();
      cacheOnly_ = 1;
    }
    LARGE_INTEGER size{};
    // The result is not checked; if the call fails, size stays 0, which gives a record of 0
    // sectors.
    GetFileSizeEx(file_, &size);
    // The default record starts at sector 0 and holds the file's whole sectors; a trailing partial
    // sector is dropped by the division. A 64 * 512-byte file gives 64 sectors.
    if (partitions.empty()) partitions.push_back({7, 0, static_cast<ULONG>(size.QuadPart / kSector)});
    // ChoosePartition fills firstSector_ and size_ from the chosen record, as PartitionChoice
    // checks.
    HRESULT hr = ChoosePartition(partitions, static_cast<IQVModuleBase*>(this), includeAll);
    if (hr == S_OK) open_ = 1;
    return hr;
  }
  HRESULT ReadSectors(ULONG first, ULONG count, void* buffer) override {
    // Counted so tests can see how many reads reached the file.
    ++sectorReads;
    // The 64-bit multiply keeps offsets past 4 GiB.
    ULONGLONG off = static_cast<ULONGLONG>(first) * kSector;
    ULONG done = 0;
    // TRUE marks the handle as unbuffered. ReadAt then handles misaligned memory by itself, as the
    // I/O checks below show.
    return ReadAt(file_, TRUE, &off, buffer, count * kSector, &done);
  }
  HRESULT WriteSectors(ULONG first, ULONG count, const void* data) override {
    ULONGLONG off = static_cast<ULONGLONG>(first) * kSector;
    ULONG done = 0;
    return WriteAt(file_, TRUE, &off, data, count * kSector, &done);
  }
  HRESULT ReopenReadOnly() override {
    // The base calls this when the host asks for read-only access; CacheOnlyWritesStayOutOfTheFile
    // expects exactly one call.
    ++reopens;
    CloseHandle(file_);
    file_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING,
                        nullptr);
    return file_ == INVALID_HANDLE_VALUE ? HResultFromLastError() : S_OK;
  }

  // Lets a test mark the image open when Open failed only because no block cache could be made.
  void MarkOpen() { open_ = 1; }
  // The image takes one reference here and gives it back when it is destroyed; the test checks
  // this by the cache's count returning to 1.
  void UseCache(IQVModuleMemManager* cache) {
    cache->AddRef();
    cache_ = cache;
  }
  ULONG cacheOnly() const { return cacheOnly_; }
  ULONG firstSector() const { return firstSector_; }
  ULONGLONG size() const { return size_; }
  int sectorReads = 0;
  int reopens = 0;

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// A block cache in memory that records what it holds.
class FakeCache : public IQVModuleMemManager {
 public:
  // Keyed by the byte offset of each 512-byte sector. Write and Read step a whole sector at a
  // time, so lengths are taken as whole sectors.
  std::map<ULONGLONG, std::vector<BYTE>> sectors;
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  // Only counts and never deletes, since each cache lives on the test's stack.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT Write(ULONGLONG offset, ULONG length, const void* data) override {
    for (ULONG i = 0; i < length; i += kSector)
      sectors[offset + i].assign(static_cast<const BYTE*>(data) + i, static_cast<const BYTE*>(data) + i + kSector);
    return S_OK;
  }
  HRESULT Read(ULONGLONG offset, ULONG length, void* buffer, ULONG) override {
    for (ULONG i = 0; i < length; i += kSector) {
      auto it = sectors.find(offset + i);
      if (it == sectors.end()) return E_FAIL;  // the tests read only what they wrote
      memcpy(static_cast<BYTE*>(buffer) + i, it->second.data(), kSector);
    }
    return S_OK;
  }
  HRESULT SetSize(ULONGLONG) override { return S_OK; }
  HRESULT SetMemoryLimit(ULONGLONG) override { return S_OK; }
  HRESULT SetUsageCounter(ULONGLONG*) override { return S_OK; }
  HRESULT SetCacheMode(ULONG) override { return S_OK; }
  // Non-zero: nothing cached.
  HRESULT IsEmpty() override { return sectors.empty() ? S_FALSE : S_OK; }
  ULONG refs = 1;
};

// Writes a pattern over at most the first 1 MiB, then sets the exact size with ftruncate, so
// anything past the pattern reads as zeros. The pattern changes with every byte and every sector:
// byte 513 is (513 * 7 + 1) mod 256 = 8. Returns an empty path if the write or ftruncate fails.
std::string MakeDiskFile(const std::string& folder, ULONGLONG bytes, bool pattern = true) {
  std::string path = folder + "/disk.img";
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (pattern) {
    std::vector<BYTE> data(std::min<ULONGLONG>(bytes, 1 << 20));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + i / kSector);
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return {};
  }
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) return {};
  close(fd);
  return path;
}

// The fixture holds one reference to the disk. The host starts at one reference of its own, so its
// count is 2 while the disk holds it.
struct Fixture : ::testing::Test {
  jxtest::FakeHost host;
  RawDisk* disk = nullptr;
  std::string folder = jxtest::MakeTempDir("disk");
  void SetUp() override {
    disk = new RawDisk;
    disk->AddRef();
    disk->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
  }
  void TearDown() override {
    // Tests that release the disk themselves set it to null, so it is not released twice.
    if (disk) {
      EXPECT_EQ(disk->Release(), 0u);
    }
    EXPECT_EQ(host.refs(), 1u);  // the image released its host
  }
  HRESULT OpenNew(ULONGLONG bytes) {
    // Each call rewrites disk.img in the same folder, pattern included.
    std::string file = MakeDiskFile(folder, bytes);
    return disk->Open(jxtest::WinPath(file).c_str());
  }
};

TEST_F(Fixture, SetCallbackHoldsExactlyOneReference) {
  EXPECT_EQ(host.refs(), 2u);  // the test's own and the image's
  // A null host is refused and the current host stays set; setting it again leaves its count at 2.
  EXPECT_EQ(disk->SetCallback(nullptr), E_INVALIDARG);
  EXPECT_EQ(disk->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host)), S_OK);
  EXPECT_EQ(host.refs(), 2u);  // the same object again changes nothing
  jxtest::FakeHost other;
  // Switching hosts releases the old one and takes a reference on the new one.
  EXPECT_EQ(disk->SetCallback(static_cast<IQVArchiveBaseCallback*>(&other)), S_OK);
  EXPECT_EQ(host.refs(), 1u);
  EXPECT_EQ(other.refs(), 2u);
  EXPECT_EQ(disk->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host)), S_OK);
  EXPECT_EQ(other.refs(), 1u);
  // No host: Open refuses.
  auto* lone = new RawDisk;
  lone->AddRef();
  EXPECT_EQ(lone->Open(u"Z:\\nowhere"), E_POINTER);
  EXPECT_EQ(lone->Open(u""), E_INVALIDARG);
  EXPECT_EQ(lone->Release(), 0u);
}

TEST_F(Fixture, ArgumentChecksInTheirOrder) {
  alignas(512) BYTE buf[2048];
  ULONG done = 0xdeadbeef;
  // Before open: E_FAIL, even for length 0, and *done cleared first.
  EXPECT_EQ(disk->Read(0, 0, buf, &done), E_FAIL);
  EXPECT_EQ(done, 0u);
  ASSERT_EQ(OpenNew(64 * kSector), S_OK);
  // Each row runs through both Read and Write. Length 0 succeeds even without a buffer, then a
  // missing buffer fails, then a misaligned length or offset, then a range past the disk's end;
  // every failure leaves done at 0. For example, 63 * 512 with 1024 bytes would end at sector 65
  // of 64.
  struct Row {
    const char* label;
    ULONGLONG offset;
    ULONG length;
    bool buffer;
    HRESULT hr;
    ULONG done;
  } rows[] = {
      {"length 0", 0, 0, true, S_OK, 0},
      {"length 0 without buffer", 0, 0, false, S_OK, 0},
      {"no buffer", 0, 512, false, E_INVALIDARG, 0},
      {"misaligned length", 1024, 513, true, E_INVALIDARG, 0},
      {"misaligned offset", 100, 512, true, E_INVALIDARG, 0},
      {"whole sectors", 1024, 1024, true, S_OK, 1024},
      {"last sector", 63 * kSector, 512, true, S_OK, 512},
      {"runs past the end", 63 * kSector, 1024, true, E_INVALIDARG, 0},
      {"starts at the end", 64 * kSector, 512, true, E_INVALIDARG, 0},
      {"beyond the end", 65 * kSector, 512, true, E_INVALIDARG, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    done = 0xdeadbeef;
    EXPECT_EQ(disk->Read(r.offset, r.length, r.buffer ? buf : nullptr, &done), r.hr);
    EXPECT_EQ(done, r.done);
    done = 0xdeadbeef;
    EXPECT_EQ(disk->Write(r.offset, r.length, r.buffer ? buf : nullptr, &done), r.hr);
    EXPECT_EQ(done, r.done);
  }
  EXPECT_EQ(disk->Read(0, 512, buf, nullptr), S_OK);  // done is optional
}

TEST_F(Fixture, ReadsAndWritesReachTheFile) {
  ASSERT_EQ(OpenNew(64 * kSector), S_OK);
  std::vector<BYTE> data(1024, 0xAB);
  ULONG done = 0;
  // 2048 is sector 4. The default record starts at sector 0, so the bytes land at the same offset
  // in the file.
  ASSERT_EQ(disk->Write(2048, 1024, data.data(), &done), S_OK);
  std::vector<BYTE> back(1024);
  // back comes from std::vector, so its memory need not be aligned.
  ASSERT_EQ(disk->Read(2048, 1024, back.data(), &done), S_OK);  // unaligned memory goes through the bounce buffer
  EXPECT_EQ(back, data);
  std::string raw = jxtest::ReadFile(folder + "/disk.img");
  EXPECT_EQ(raw.substr(2048, 1024), std::string(1024, '\xAB'));
}

TEST_F(Fixture, GeometryOfOneGigabyte) {
  ASSERT_EQ(OpenNew(1ull << 30), S_OK);
  BYTE out[40];
  memset(out, 0xCC, sizeof out);
  // The buffer is prefilled with 0xCC, so any byte written past the answer shows up.
  ASSERT_EQ(disk->GetDriveGeometryEx(out, sizeof out), S_OK);
  DISK_GEOMETRY_EX_HEAD g;
  memcpy(&g, out, sizeof g);
  // 2^30 bytes over 2 tracks of 32 sectors of 512 bytes gives 2^30 / 32768 = 32768 cylinders.
  EXPECT_EQ(g.Geometry.Cylinders, 32768);
  EXPECT_EQ(g.Geometry.MediaType, FixedMedia);
  EXPECT_EQ(g.Geometry.TracksPerCylinder, 2u);
  EXPECT_EQ(g.Geometry.SectorsPerTrack, 32u);
  EXPECT_EQ(g.Geometry.BytesPerSector, 512u);
  EXPECT_EQ(g.DiskSize, 1073741824);
  EXPECT_EQ(out[32], 0xCC);  // nothing past the 32 bytes
  ULONGLONG length = 0;
  ASSERT_EQ(disk->GetLengthInfo(&length, 8), S_OK);
  EXPECT_EQ(length, 1ull << 30);
  // The whole answer must fit.
  struct Row {
    const char* label;
    ULONG size;
    HRESULT length, geometry, geometryEx;
  } rows[] = {{"one byte", 1, E_OUTOFMEMORY, E_OUTOFMEMORY, E_OUTOFMEMORY},
              {"8 bytes", 8, S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY},
              {"24 bytes", 24, S_OK, S_OK, E_OUTOFMEMORY},
              {"32 bytes", 32, S_OK, S_OK, S_OK},
              {"0 bytes", 0, E_INVALIDARG, E_INVALIDARG, E_INVALIDARG}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(disk->GetLengthInfo(out, r.size), r.length);
    EXPECT_EQ(disk->GetDriveGeometry(out, r.size), r.geometry);
    EXPECT_EQ(disk->GetDriveGeometryEx(out, r.size), r.geometryEx);
  }
  // A null buffer is refused even when the size is large enough.
  EXPECT_EQ(disk->GetDriveGeometry(nullptr, 24), E_INVALIDARG);
}

TEST_F(Fixture, ControlAnswersNeedAnOpenImage) {
  BYTE out[32];
  // Before Open, every control answer is E_FAIL, even with buffers large enough.
  EXPECT_EQ(disk->GetLengthInfo(out, 8), E_FAIL);
  EXPECT_EQ(disk->GetDriveGeometry(out, 24), E_FAIL);
  EXPECT_EQ(disk->GetDriveGeometryEx(out, 32), E_FAIL);
}

TEST_F(Fixture, CacheOnlyWritesStayOutOfTheFile) {
  // The host answers read-only, so Open must reopen the file read-only and set cacheOnly_, as
  // checked below.
  host.readOnlyAnswer = 1;
  std::string file = MakeDiskFile(folder, 64 * kSector);
  std::string before = jxtest::ReadFile(file);
  // Read-only chosen: the image reopens read-only and asks the library for a block cache, which
  // fails here (JXModule.dll is not loaded in this process); the test puts its own cache in place.
  if (GetModuleHandleW(u"JXModule.dll")) GTEST_SKIP() << "needs a process without JXModule.dll loaded";
  HRESULT hr = disk->Open(jxtest::WinPath(file).c_str());
  EXPECT_EQ(disk->reopens, 1);
  EXPECT_EQ(disk->cacheOnly(), 1u);
  // Open fails because the block cache cannot be made in this process.
  EXPECT_TRUE(FAILED(hr));
  FakeCache cache;
  disk->UseCache(&cache);
  disk->MarkOpen();  // as the subclass would after a successful choice
  EXPECT_EQ(disk->QueryClose(), S_OK);  // nothing cached yet: the host is not asked
  EXPECT_FALSE(host.Called("WarnReadOnly"));
  std::vector<BYTE> data(1024, 0x5A), back(1024);
  ULONG done = 0;
  // The write goes into FakeCache; the file's bytes are compared with their earlier copy just
  // after.
  ASSERT_EQ(disk->Write(4096, 1024, data.data(), &done), S_OK);
  ASSERT_EQ(disk->Read(4096, 1024, back.data(), &done), S_OK);
  EXPECT_EQ(back, data);
  EXPECT_EQ(jxtest::ReadFile(file), before);
  // Once the cache holds data, QueryClose asks the host through WarnReadOnly and passes on its
  // answer.
  host.warnReadOnlyResult = E_ABORT;
  EXPECT_EQ(disk->QueryClose(), E_ABORT);
  EXPECT_TRUE(host.Called("WarnReadOnly"));
  disk->Release();
  // Set to null so TearDown does not release the disk a second time.
  disk = nullptr;
  EXPECT_EQ(cache.refs, 1u);  // the image released its cache
}

TEST_F(Fixture, CacheOnlyWithoutCacheGivesFalse) {
  if (GetModuleHandleW(u"JXModule.dll")) GTEST_SKIP() << "needs a process without JXModule.dll loaded";
  host.readOnlyAnswer = 1;
  // Open is expected to fail here without a cache. MarkOpen then lets reads and writes reach the
  // cache-only path, which gives S_FALSE rather than touching the file.
  OpenNew(64 * kSector);
  disk->MarkOpen();
  alignas(512) BYTE buf[512];
  EXPECT_EQ(disk->Read(0, 512, buf, nullptr), S_FALSE);
  EXPECT_EQ(disk->Write(0, 512, buf, nullptr), S_FALSE);
}

TEST_F(Fixture, PartitionChoice) {
  struct Row {
    const char* label;
    PartitionRecordList records;
    BOOL includeAll;
    LONG choose;  // -1 leaves *chosen at 0
    bool refuseInterface;
    HRESULT hr;
    // choose is the host's answer when offered partitions. offered is how many entries the host
    // was shown, and firstSector is the chosen record's start.
    ULONG offered, firstSector;
  } rows[] = {
      {"only class 0", {{0, 63, 100}, {0, 200, 100}}, FALSE, -1, false, E_ABORT, 0, 0},
      {"class 0 with includeAll", {{0, 63, 100}}, TRUE, -1, false, S_OK, 1, 63},
      {"default choice is number 0", {{0, 63, 100}, {7, 200, 100}}, FALSE, -1, false, S_OK, 1, 63},
      {"choice by number", {{7, 63, 100}, {1, 200, 100}, {4, 400, 50}}, FALSE, 2, false, S_OK, 3, 400},
      {"choice outside the list", {{7, 63, 100}, {1, 200, 100}, {4, 400, 50}}, FALSE, 3, false, S_FALSE, 3, 0},
      {"host without the interface", {{7, 63, 100}}, FALSE, -1, true, S_FALSE, 0, 0},
  };
  // Each row gets its own host and disk, so counts and errors start fresh. The file is made
  // without the pattern, since only its size matters.
  for (auto& r : rows) {
    SCOPED_TRACE(r.label);
    jxtest::FakeHost h;
    h.choosePartition = r.choose;
    if (r.refuseInterface) h.Refuse("IQVModuleWritebackCallback");
    auto* d = new RawDisk;
    d->AddRef();
    d->SetCallback(static_cast<IQVArchiveBaseCallback*>(&h));
    d->partitions = r.records;
    d->includeAll = r.includeAll;
    std::string file = MakeDiskFile(folder, 1024 * kSector, false);
    EXPECT_EQ(d->Open(jxtest::WinPath(file).c_str()), r.hr);
    EXPECT_EQ(h.offeredPartitions.size(), r.offered);
    if (r.hr == E_ABORT) {
      ASSERT_EQ(h.errors.size(), 1u);
      // E_ABORT comes with exactly one error reported to the host: no valid partition.
      EXPECT_EQ(h.errors[0], ERR_DISK_NO_VALID_PART);
    }
    if (r.hr == S_OK) {
      EXPECT_EQ(d->firstSector(), r.firstSector);
      // When the host leaves its answer at 0, the size is taken from record 0 of the full list.
      EXPECT_EQ(d->size(), static_cast<ULONGLONG>(r.records[r.choose < 0 ? 0 : r.choose].sectorCount) * kSector);
      // The entries carry the partition numbers of the full list.
      for (const auto& e : h.offeredPartitions) EXPECT_LT(e.partitionNumber, r.records.size());
    }
    EXPECT_EQ(d->Release(), 0u);
  }
}

// Runs in a child process that has not loaded the module library. Open must then fail with
// module-not-found as an HRESULT, and the exit code tells the parent whether it did.
JX_CHILD(read_only_without_library) {
  // Without JXModule.dll loaded under its name the cache cannot be created: the system error.
  jxtest::FakeHost host;
  host.readOnlyAnswer = 1;
  auto* disk = new RawDisk;
  disk->AddRef();
  disk->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
  std::string file = MakeDiskFile(jxtest::MakeTempDir("child"), 64 * kSector);
  HRESULT hr = disk->Open(jxtest::WinPath(file).c_str());
  disk->Release();
  return hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) ? 0 : 1;
}

TEST_F(Fixture, ReadOnlyChoiceKeepsWritesInTheBlockCache) {
  // The child checks the case without the library; this process then loads the module entry, so
  // Open can make a real block cache.
  EXPECT_EQ(jxtest::RunChild("read_only_without_library"), 0);
  ASSERT_NE(jxtest::LoadModuleEntry(), nullptr);
  host.readOnlyAnswer = 1;
  std::string file = MakeDiskFile(folder, 64 * kSector);
  std::string before = jxtest::ReadFile(file);
  ASSERT_EQ(disk->Open(jxtest::WinPath(file).c_str()), S_OK);
  EXPECT_EQ(disk->cacheOnly(), 1u);
  // The host's GetMemCacheSize is called on the read-only path while the block cache is set up.
  EXPECT_TRUE(host.Called("GetMemCacheSize"));
  std::vector<BYTE> data(2048, 0x6B), back(2048);
  ULONG done = 0;
  ASSERT_EQ(disk->Write(8192, 2048, data.data(), &done), S_OK);
  ASSERT_EQ(disk->Read(8192, 2048, back.data(), &done), S_OK);
  EXPECT_EQ(back, data);
  // The file still holds its original bytes; the write stayed in the block cache.
  EXPECT_EQ(jxtest::ReadFile(file), before);
  host.warnReadOnlyResult = E_ABORT;
  EXPECT_EQ(disk->QueryClose(), E_ABORT);
}

// ---- Positioned I/O on unbuffered files, on a disk file system and on tmpfs -------------

class IoBase : public CDiskImageIOBase {};

// Runs the same positioned-I/O checks on a 4096-byte pattern file in the given folder. The file is
// opened unbuffered and unshared, so each file system's handling of unbuffered access is
// exercised.
void CheckUnalignedIo(const std::string& folder) {
  std::string file = MakeDiskFile(folder, 4096);
  std::string original = jxtest::ReadFile(file);
  HANDLE h = CreateFileW(jxtest::WinPath(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  IoBase io;
  BYTE buf[700];
  ULONG done = 0;
  ULONGLONG off = 100;
  // 10 bytes from offset 100: inside one sector, with neither end aligned.
  ASSERT_EQ(io.ReadAt(h, TRUE, &off, buf, 10, &done), S_OK);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), original.substr(100, 10));
  // Across a sector boundary, into misaligned memory.
  off = 500;
  // Offsets 500 to 1100 cross two sector boundaries, into memory one byte off alignment.
  ASSERT_EQ(io.ReadAt(h, TRUE, &off, buf + 1, 600, &done), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), 600), original.substr(500, 600));
  // At the end of the file: what exists.
  off = 4000;
  // From 4000 only 96 bytes remain. A short read still succeeds, with done set to what exists;
  // from 5000 the read gives 0 bytes.
  ASSERT_EQ(io.ReadAt(h, TRUE, &off, buf, 200, &done), S_OK);
  EXPECT_EQ(done, 96u);
  off = 5000;
  ASSERT_EQ(io.ReadAt(h, TRUE, &off, buf, 10, &done), S_OK);
  EXPECT_EQ(done, 0u);
  // Aligned range, misaligned memory: bounce retry.
  off = 1024;
  ASSERT_EQ(io.ReadAt(h, TRUE, &off, buf + 3, 512, &done), S_OK);
  EXPECT_EQ(done, 512u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 3), 512), original.substr(1024, 512));
  // Unaligned write: read-modify-write keeps the neighbours.
  off = 510;
  // Bytes 510 to 514 straddle sectors 0 and 1. Both sectors are rewritten whole, with their other
  // bytes kept.
  ASSERT_EQ(io.WriteAt(h, TRUE, &off, "HELLO", 5, &done), S_OK);
  EXPECT_EQ(done, 5u);
  // Unaligned write past the end lengthens the file to the next sector.
  off = 4090;
  // Writing 4090 to 4099 runs past the 4096-byte end, so the file grows to 4608, the end of the
  // next sector, zero-filled past the old end.
  ASSERT_EQ(io.WriteAt(h, TRUE, &off, "0123456789", 10, &done), S_OK);
  EXPECT_EQ(done, 10u);
  CloseHandle(h);
  std::string now = jxtest::ReadFile(file);
  std::string expect = original;
  expect.replace(510, 5, "HELLO");
  expect.resize(4608, '\0');
  expect.replace(4090, 10, "0123456789");
  EXPECT_EQ(now, expect);
  // Bad arguments.
  EXPECT_EQ(io.ReadAt(INVALID_HANDLE_VALUE, TRUE, &off, buf, 1, &done), E_INVALIDARG);
  // A zero-length read succeeds without using the handle, which is already closed here.
  EXPECT_EQ(io.ReadAt(h, TRUE, &off, buf, 0, &done), S_OK);
}

TEST(DiskImageIO, UnalignedOnDiskFileSystem) { CheckUnalignedIo(jxtest::MakeTempDir("ext")); }

// The same checks in /dev/shm, a tmpfs, where unbuffered access takes its fallback; skipped where
// that folder cannot be used.
TEST(DiskImageIO, UnalignedOnTmpfsFallback) {
  char tmpl[] = "/dev/shm/jxtest-XXXXXX";
  if (!mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
  CheckUnalignedIo(tmpl);
  // The temporary folder is removed only after the checks return.
  std::filesystem::remove_all(tmpl);
}

}  // namespace
