// What the VHD, VMDK and VDI images share through their file-backed base: the interface table,
// the checks before any file is touched, the report of a file that cannot be opened, and that
// damaged images never crash and writable ones bypass the page cache.
#include "vdisk_fixture.h"

#include <win/file.h>

#include <dirent.h>

#include <climits>
#include <random>

using namespace vdisk;

namespace {

// A 16 MiB disk with one partition whose bytes from 1 MiB to 7 MiB are 0x3C.
bool MakePatternDisk(const std::string& raw) {
  return MakeRawDisk(raw, 16 * kMiB, OnePartitionScript()) && Sh("qemu-io -f raw -c 'write -P 0x3C 1M 6M' " + Q(raw)) == 0;
}

// The three image classes on the base.
struct ImageClass {
  const char* name;
  const GUID* id;
};
const ImageClass kImageClasses[] = {{"VHD", &CLSID_QVVhdImage}, {"VMDK", &CLSID_QVVmdkImage}, {"VDI", &CLSID_QVVdiImage}};

// A format that qemu-img converts such a disk to, with the options it takes.
struct ConvertedFormat {
  const char* name;
  const char* qemu;
  const GUID* id;
  std::vector<std::string> files = {};  // the files holding the disk's sectors, where a test needs them
};

}  // namespace

namespace {

// A file that cannot be opened goes to the host as its plain system error code, which the error
// lookup shows with the system's text; the open itself fails with E_ABORT, never with that code
// (a bare Win32 code would read as success).
TEST(VirtualDisks, FileThatCannotBeOpenedIsReportedWithItsSystemError) {
  std::string folder = jxtest::MakeTempDir("unopenable");
  struct Row {
    const char* label;
    std::string path;
    DWORD error;
  } rows[] = {{"missing file", folder + "/missing.img", ERROR_FILE_NOT_FOUND},
              {"missing folder", folder + "/none/missing.img", ERROR_PATH_NOT_FOUND}};
  for (const auto& c : kImageClasses) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(c.name) + ": " + r.label);
      jxtest::FakeHost host;
      vdisk::Image image;
      EXPECT_EQ(image.Open(*c.id, host, r.path), E_ABORT);
      EXPECT_EQ(host.errors, std::vector<HRESULT>{static_cast<HRESULT>(r.error)});
      image.Reset();
      EXPECT_EQ(host.refs(), 1u);
    }
  }
}

}  // namespace

namespace {

// The interface table shared by the three images, and the checks before any file is touched.
TEST(VirtualDisks, InterfacesAndOpenArguments) {
  auto entry = jxtest::LoadModuleEntry();
  ASSERT_NE(entry, nullptr);
  struct Iface {
    const char* name;
    const IID* iid;
  } answered[] = {{"IUnknown", &IID_IUnknown},
                  {"IQVModuleDiskImage", &IID_IQVModuleDiskImage},
                  {"IQVModuleCallback", &IID_IQVModuleCallback},
                  {"IQVModuleDiskIOControl", &IID_IQVModuleDiskIOControl},
                  {"IQVModulePartParserCallback", &IID_IQVModulePartParserCallback},
                  {"IQVModuleMemManagerCallback", &IID_IQVModuleMemManagerCallback},
                  {"IQVModuleNotify", &IID_IQVModuleNotify},
                  {"IQVModuleBase", &IID_IQVModuleBase}};
  for (const auto& c : kImageClasses) {
    SCOPED_TRACE(c.name);
    IUnknown* object = nullptr;
    ASSERT_EQ(entry(c.id, reinterpret_cast<void**>(&object)), S_OK);
    for (const auto& i : answered) {
      SCOPED_TRACE(i.name);
      IUnknown* p = nullptr;
      EXPECT_EQ(object->QueryInterface(*i.iid, reinterpret_cast<void**>(&p)), S_OK);
      ASSERT_NE(p, nullptr);
      p->Release();
    }
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(IID_IQVModulePartParser, &p), E_NOTIMPL);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(object->QueryInterface(IID_IQVModuleBase, nullptr), E_INVALIDARG);
    IQVModuleBase* base = nullptr;
    object->QueryInterface(IID_IQVModuleBase, reinterpret_cast<void**>(&base));
    EXPECT_EQ(base->Open(nullptr), E_INVALIDARG);
    EXPECT_EQ(base->Open(u""), E_INVALIDARG);
    EXPECT_EQ(base->Open(u"Z:\\nothing.img"), E_POINTER);  // no host yet
    base->Release();
    EXPECT_EQ(object->Release(), 0u);
  }
}

}  // namespace

namespace {

// Images with bytes changed at random in their headers and tables open or fail with an error,
// and whatever opens reads and writes without touching memory it does not own.
TEST(VirtualDisks, DamagedImagesNeverCrash) {
  std::string folder = jxtest::MakeTempDir("damaged");
  std::string raw = folder + "/disk.raw";
  ASSERT_TRUE(MakePatternDisk(raw));
  const ConvertedFormat formats[] = {{"vhd", "vpc -o subformat=dynamic", &CLSID_QVVhdImage},
                 {"vmdk", "vmdk -o subformat=monolithicSparse", &CLSID_QVVmdkImage},
                 {"vdi", "vdi", &CLSID_QVVdiImage}};
  std::mt19937 rng(20261212);
  // One copy buffer and one read buffer for all rounds: a fresh 10 MB string per round costs
  // fresh pages every time under an allocator that quarantines freed blocks.
  std::string damaged;
  std::vector<BYTE> buf(kMiB);
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    std::string pristine = folder + "/pristine." + f.name;
    ASSERT_EQ(Sh(std::string("qemu-img convert -f raw -O ") + f.qemu + " " + Q(raw) + " " + Q(pristine)), 0);
    std::string bytes = jxtest::ReadFile(pristine);
    for (int round = 0; round < 90; ++round) {
      damaged.assign(bytes);
      // Headers most of the time, tables the rest.
      size_t area = std::min<size_t>(damaged.size(), round % 3 ? 4096 : 64 * 1024);
      for (int i = 0; i < 6; ++i) damaged[rng() % area] = static_cast<char>(rng());
      if (round % 2) damaged[damaged.size() - 1 - rng() % kSector] = static_cast<char>(rng());
      std::string path = folder + "/damaged" + std::to_string(round) + "." + f.name;
      ASSERT_TRUE(jxtest::WriteFile(path, damaged));
      jxtest::FakeHost host;
      // Every fourth image read-only: reads and writes then pass through the block cache, and
      // the file stays as it was.
      host.readOnlyAnswer = round % 4 == 1;
      vdisk::Image image;
      if (image.Open(*f.id, host, path) == S_OK) {
        ULONG done = 0;
        ULONGLONG length = image.Length();
        for (ULONGLONG at = 0; at < std::min<ULONGLONG>(length, 8 * kMiB); at += kMiB)
          image.disk->Read(at, static_cast<ULONG>(std::min<ULONGLONG>(kMiB, length - at)), buf.data(), &done);
        image.disk->Write(0, kSector, buf.data(), &done);
        if (length > 3 * kMiB) image.disk->Write(3 * kMiB + kSector, 2 * kSector, buf.data(), &done);
      }
      image.Reset();
      EXPECT_EQ(host.refs(), 1u);
      if (host.readOnlyAnswer) {
        EXPECT_TRUE(jxtest::ReadFile(path) == damaged) << round;
      }
      remove(path.c_str());
    }
  }
}

}  // namespace

namespace {

// A writable image reads and writes its files around the page cache. The layer switches O_DIRECT
// on after the open (so a trace shows it on fcntl, not on openat), where the file system takes
// it at 512-byte alignment; a probe file opened unbuffered in the same folder tells.
TEST(VirtualDisks, WritableImagesUseDirectIo) {
  std::string folder = jxtest::MakeTempDir("direct");
  std::string probe = folder + "/probe";
  ASSERT_TRUE(jxtest::WriteFile(probe, std::string(4096, 'p')));
  HANDLE h = CreateFileW(jxtest::WinPath(probe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<long> probeFlags = jxtest::DescriptorFlags(probe);
  CloseHandle(h);
  ASSERT_FALSE(probeFlags.empty());
  if (!(probeFlags[0] & O_DIRECT)) GTEST_SKIP() << "no direct I/O at 512-byte alignment in " << folder;

  std::string raw = folder + "/disk.raw";
  ASSERT_TRUE(MakePatternDisk(raw));
  const ConvertedFormat formats[] = {{"vhd", "vpc -o subformat=dynamic", &CLSID_QVVhdImage, {"disk.vhd"}},
                 {"vmdk", "vmdk -o subformat=monolithicSparse", &CLSID_QVVmdkImage, {"disk.vmdk"}},
                 {"split vmdk", "vmdk -o subformat=twoGbMaxExtentSparse", &CLSID_QVVmdkImage, {"split-s001.vmdk"}},
                 {"vdi", "vdi", &CLSID_QVVdiImage, {"disk.vdi"}}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    std::string image = folder + "/" + (f.files[0].rfind("split", 0) == 0 ? "split.vmdk" : f.files[0]);
    ASSERT_EQ(Sh(std::string("qemu-img convert -f raw -O ") + f.qemu + " " + Q(raw) + " " + Q(image)), 0);
    jxtest::FakeHost host;
    vdisk::Image disk;
    ASSERT_EQ(disk.Open(*f.id, host, image), S_OK);
    EXPECT_EQ(disk.ReadAll(0, kMiB), std::string(kMiB, '\x3C'));
    for (const auto& name : f.files) {
      SCOPED_TRACE(name);
      // Writes go straight to the disk; a second descriptor, for reading only, may read through
      // the page cache.
      std::vector<long> flags = jxtest::DescriptorFlags(folder + "/" + name);
      ASSERT_FALSE(flags.empty());
      int writers = 0;
      for (long fl : flags) {
        if ((fl & O_ACCMODE) == O_RDONLY) continue;
        ++writers;
        EXPECT_TRUE(fl & O_DIRECT);
      }
      EXPECT_EQ(writers, 1);
    }
    disk.Reset();
  }
}

}  // namespace
