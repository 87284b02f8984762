// Helpers shared by the partition, VHD, VMDK and VDI tests: fixtures made by the outside tools
// (sfdisk, qemu-img, qemu-io), file byte access, and opening an image through the built library
// so that the partition parser it creates is found through the library's own export.
#pragma once

#include "fakehost.h"
#include "modtest.h"

#include <qverror.h>
#include <jxtest.h>
#include <win/file.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vdisk {

using namespace NQVModule;
constexpr ULONG kSector = 512;
constexpr ULONGLONG kMiB = 1ull << 20;
// Where OnePartitionScript's partition starts.
constexpr ULONG kPartStart = 2048;

// Runs a shell command; returns its exit status (output is discarded unless asked for).
inline int Sh(const std::string& cmd) {
  int rc = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}
// Its output and errors.
inline std::string ShOut(const std::string& cmd, int* status = nullptr) {
  return jxtest::CommandOutput(cmd + " 2>&1", status);
}
inline std::string Q(const std::string& s) { return "'" + s + "'"; }

inline bool MakeSparse(const std::string& path, ULONGLONG bytes) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  close(fd);
  return ok;
}

// Writes a partition table with sfdisk onto a sparse raw file of `bytes`.
inline bool MakeRawDisk(const std::string& path, ULONGLONG bytes, const std::string& script) {
  if (!MakeSparse(path, bytes)) return false;
  std::string s = ShOut("printf '%s' " + Q(script) + " | sfdisk --no-reread --no-tell-kernel -q " + Q(path));
  return Sh("sfdisk -d " + Q(path)) == 0;
}

inline std::string ReadRange(const std::string& path, ULONGLONG offset, size_t length) {
  std::string out(length, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  ssize_t got = pread(fd, out.data(), length, static_cast<off_t>(offset));
  close(fd);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}
inline bool WriteRange(const std::string& path, ULONGLONG offset, const void* data, size_t length) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = pwrite(fd, data, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
  close(fd);
  return ok;
}
inline ULONGLONG FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<ULONGLONG>(st.st_size) : 0;
}

// A recognisable byte pattern for sector `sector` of a disk.
inline std::string Pattern(ULONGLONG firstSector, ULONG sectors, BYTE salt = 0) {
  std::string out(static_cast<size_t>(sectors) * kSector, '\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>((firstSector + i / kSector) * 31 + i * 7 + salt);
  return out;
}

// A disk image object of the built library with the fake host set; released by the owner.
struct Image {
  IUnknown* unknown = nullptr;
  IQVModuleDiskImage* disk = nullptr;
  ~Image() { Reset(); }
  void Reset() {
    if (disk) disk->Release();
    if (unknown) unknown->Release();
    disk = nullptr;
    unknown = nullptr;
  }
  HRESULT Open(REFCLSID classId, jxtest::FakeHost& host, const std::string& nativePath) {
    return OpenWin(classId, host, jxtest::WinPath(nativePath));
  }
  HRESULT OpenWin(REFCLSID classId, jxtest::FakeHost& host, const std::u16string& path) {
    Reset();
    auto entry = jxtest::LoadModuleEntry();
    if (!entry) return E_FAIL;
    HRESULT hr = entry(&classId, reinterpret_cast<void**>(&unknown));
    if (hr != S_OK) return hr;
    IQVModuleCallback* cb = nullptr;
    unknown->QueryInterface(IID_IQVModuleCallback, reinterpret_cast<void**>(&cb));
    if (!cb) return E_NOINTERFACE;
    cb->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
    cb->Release();
    IQVModuleBase* base = nullptr;
    unknown->QueryInterface(IID_IQVModuleBase, reinterpret_cast<void**>(&base));
    if (!base) return E_NOINTERFACE;
    hr = base->Open(path.c_str());
    base->Release();
    unknown->QueryInterface(IID_IQVModuleDiskImage, reinterpret_cast<void**>(&disk));
    return hr;
  }
  ULONGLONG Length() {
    IQVModuleDiskIOControl* io = nullptr;
    unknown->QueryInterface(IID_IQVModuleDiskIOControl, reinterpret_cast<void**>(&io));
    ULONGLONG length = 0;
    if (io) {
      io->GetLengthInfo(&length, sizeof length);
      io->Release();
    }
    return length;
  }
  // Reads `bytes` from the presented disk in pieces of `piece` bytes.
  std::string ReadAll(ULONGLONG offset, ULONGLONG bytes, ULONG piece = 1u << 20) {
    std::string out;
    std::vector<BYTE> buf(piece);
    while (bytes > 0) {
      ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(piece, bytes));
      ULONG done = 0;
      if (disk->Read(offset, n, buf.data(), &done) != S_OK || done != n) return out + "<read failed>";
      out.append(reinterpret_cast<char*>(buf.data()), n);
      offset += n;
      bytes -= n;
    }
    return out;
  }
  HRESULT WriteBytes(ULONGLONG offset, const std::string& data) {
    ULONG done = 0;
    return disk->Write(offset, static_cast<ULONG>(data.size()), data.data(), &done);
  }
};

// Makes a QVT image of `bytes` at nativePath through the built library, the fake host answering
// the size.
inline HRESULT MakeQvtImage(const std::string& nativePath, ULONGLONG bytes) {
  auto entry = jxtest::LoadModuleEntry();
  if (!entry) return E_FAIL;
  IUnknown* object = nullptr;
  HRESULT hr = entry(&CLSID_QVQvtImage, reinterpret_cast<void**>(&object));
  if (hr != S_OK) return hr;
  jxtest::FakeHost host;
  host.qvtSize = bytes;
  IQVModuleCallback* cb = nullptr;
  hr = object->QueryInterface(IID_IQVModuleCallback, reinterpret_cast<void**>(&cb));
  if (hr == S_OK) {
    cb->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
    cb->Release();
    IQVModuleArchiveCreate* create = nullptr;
    hr = object->QueryInterface(IID_IQVModuleArchiveCreate, reinterpret_cast<void**>(&create));
    if (hr == S_OK) {
      hr = create->CreateImage(jxtest::WinPath(nativePath).c_str(), CREATE_ALWAYS);
      create->Release();
    }
  }
  object->Release();
  return hr;
}

// An MBR disk of `bytes` with one NTFS partition at sector 2048 running to the end.
inline std::string OnePartitionScript() { return "label: dos\nstart=2048, type=7\n"; }

// Every file of a folder with its bytes, to show that nothing was written to any of them.
inline std::map<std::string, std::string> FolderBytes(const std::string& folder) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(folder.c_str());
  if (!d) return files;
  while (dirent* e = readdir(d)) {
    std::string path = folder + "/" + e->d_name;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[e->d_name] = jxtest::ReadFile(path);
  }
  closedir(d);
  return files;
}

// ---- Read-only images: writes kept in the block cache ------------------------------------

// The ways an image ends up read-only: the host's answer to the partition choice, or files that
// can only be opened for reading.
enum class ReadOnlyBy { kHostAnswer, kOtherHolder, kReadOnlyAttribute };
struct ReadOnlyWay {
  const char* label;
  ReadOnlyBy by;
};
inline constexpr ReadOnlyWay kReadOnlyWays[] = {
    {"host answers read-only", ReadOnlyBy::kHostAnswer},
    {"another holder shares reading only", ReadOnlyBy::kOtherHolder},
    {"read-only attribute", ReadOnlyBy::kReadOnlyAttribute},
};

// Keeps the files of an image read-only in one of those ways while it lives.
class ReadOnlyHold {
 public:
  ReadOnlyHold(ReadOnlyBy by, jxtest::FakeHost& host, const std::vector<std::string>& files) : by_(by), host_(host) {
    for (const auto& f : files) {
      std::u16string path = jxtest::WinPath(f);
      if (by == ReadOnlyBy::kOtherHolder) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << f;
        handles_.push_back(h);
      } else if (by == ReadOnlyBy::kReadOnlyAttribute) {
        EXPECT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY)) << f;
        paths_.push_back(path);
      }
    }
    if (by == ReadOnlyBy::kHostAnswer) host.readOnlyAnswer = 1;
  }
  ~ReadOnlyHold() {
    for (HANDLE h : handles_)
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    for (const auto& p : paths_) SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
    host_.readOnlyAnswer = 0;
  }
  ReadOnlyHold(const ReadOnlyHold&) = delete;
  ReadOnlyHold& operator=(const ReadOnlyHold&) = delete;
  // The cacheOnly flag the partition choice carries: set when the files could only be read.
  ULONG Offered() const { return by_ == ReadOnlyBy::kHostAnswer ? 0 : 1; }

 private:
  ReadOnlyBy by_;
  jxtest::FakeHost& host_;
  std::vector<HANDLE> handles_;
  std::vector<std::u16string> paths_;
};

// Spill files of block caches in the cache folder under the temporary folder.
inline int SpillFiles() {
  WCHAR temp[MAX_PATH + 1] = {};
  if (!GetTempPathW(MAX_PATH, temp)) return -1;
  std::u16string pattern = temp;
  if (pattern.back() != u'\\') pattern += u'\\';
  pattern += u"QVCache\\QV_*.tmp";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int n = 0;
  do ++n;
  while (FindNextFileW(search, &found));
  FindClose(search);
  return n;
}

// An image opened read-only: every write stays in the block cache. `expected` is the presented
// partition as qemu-img reads the disk; the host's memory budget must be 1 MiB, so that the
// larger writes go to the spill file. Checks that written sectors read back, unwritten ones
// read as qemu-img reads them, and that QueryClose asks the host only once something is cached.
inline void ExpectWritesKeptInTheCache(Image& image, jxtest::FakeHost& host, const std::string& expected) {
  ASSERT_EQ(host.memCacheSize, 1u << 20);
  ULONGLONG length = image.Length();
  ASSERT_EQ(length, expected.size());
  ASSERT_GE(length, 8ull << 20);
  IQVModuleNotify* notify = nullptr;
  image.unknown->QueryInterface(IID_IQVModuleNotify, reinterpret_cast<void**>(&notify));
  ASSERT_NE(notify, nullptr);
  auto warnings = [&] { return std::count(host.calls.begin(), host.calls.end(), "WarnReadOnly"); };
  host.warnReadOnlyResult = E_ABORT;
  // Nothing cached, nothing lost: the host is not asked, not even after reads.
  EXPECT_EQ(notify->QueryClose(), S_OK);
  EXPECT_TRUE(image.ReadAll(0, length) == expected);
  EXPECT_EQ(notify->QueryClose(), S_OK);
  EXPECT_EQ(warnings(), 0);

  std::string model = expected;
  auto last = static_cast<ULONG>(length / kSector);
  struct Piece {
    const char* label;
    ULONG sector;  // in the partition, which starts at sector 2048 of the disk
    ULONG count;
  } pieces[] = {
      {"first sector", 0, 1},
      {"a few sectors", 7, 9},
      {"across the disk's 2 MiB border", 2045, 10},
      {"larger than the memory budget", 5000, 3000},
      {"inside the spilled piece", 5100, 40},
      {"over the spilled piece's start", 4990, 20},
      {"over a cached piece and past it", 10, 30},
      {"the partition's last sectors", last - 2, 2},
  };
  BYTE salt = 1;
  for (const auto& p : pieces) {
    SCOPED_TRACE(p.label);
    std::string data = Pattern(p.sector, p.count, salt++);
    ASSERT_EQ(image.WriteBytes(static_cast<ULONGLONG>(p.sector) * kSector, data), S_OK);
    model.replace(static_cast<size_t>(p.sector) * kSector, data.size(), data);
    EXPECT_TRUE(image.ReadAll(static_cast<ULONGLONG>(p.sector) * kSector, data.size()) == data);
  }
  EXPECT_EQ(SpillFiles(), 1);
  // Cached and uncached sectors together, at once and in pieces of three sectors.
  EXPECT_TRUE(image.ReadAll(0, length) == model);
  EXPECT_TRUE(image.ReadAll(4900 * kSector, 3300 * kSector, 3 * kSector) == model.substr(4900 * kSector, 3300 * kSector));

  // Something would be lost now: the host's answer is the answer, each time it is asked.
  EXPECT_EQ(notify->QueryClose(), E_ABORT);
  EXPECT_EQ(warnings(), 1);
  host.warnReadOnlyResult = S_OK;
  EXPECT_EQ(notify->QueryClose(), S_OK);
  EXPECT_EQ(warnings(), 2);
  notify->Release();
}

// ---- One fixture for the formats qemu makes -------------------------------------------------

// A format as qemu names it, the ending of the files the fixture makes, and the subformat it
// makes when a test names none (empty: qemu's default).
struct QemuFormat {
  const char* name;
  const char* extension;
  const char* subformat;
};
inline constexpr QemuFormat kVhdFormat{"vpc", "vhd", "dynamic"};
inline constexpr QemuFormat kVdiFormat{"vdi", "vdi", ""};
inline constexpr QemuFormat kVmdkFormat{"vmdk", "vmdk", ""};

// A private folder, the fake host and the image under test, and the qemu tools that make, write
// and read back images of one format.
class QemuImageTest : public ::testing::Test {
 public:
  explicit QemuImageTest(const QemuFormat& format) : folder(jxtest::MakeTempDir(format.extension)), format_(format) {}

  // An MBR disk of `bytes` (one NTFS partition from sector 2048 unless `script` says otherwise),
  // converted to the format.
  std::string Make(const std::string& name, ULONGLONG bytes, const std::string& subformat = {},
                   const std::string& script = OnePartitionScript()) {
    std::string raw = folder + "/" + name + ".raw";
    std::string image = folder + "/" + name + "." + format_.extension;
    EXPECT_TRUE(MakeRawDisk(raw, bytes, script));
    std::string sub = subformat.empty() ? format_.subformat : subformat;
    std::string options = sub.empty() ? "" : " -o subformat=" + sub;
    EXPECT_EQ(Sh("qemu-img convert -f raw -O " + std::string(format_.name) + options + " " + Q(raw) + " " + Q(image)),
              0);
    return image;
  }
  void QemuWrite(const std::string& path, ULONGLONG offset, ULONGLONG length, int byte) {
    EXPECT_EQ(Sh("qemu-io -f " + std::string(format_.name) + " -c 'write -P " + std::to_string(byte) + " " +
                 std::to_string(offset) + " " + std::to_string(length) + "' " + Q(path)),
              0);
  }
  // The whole disk as qemu-img reads it, in a raw file beside the image.
  std::string ToRaw(const std::string& path) {
    std::string raw = path + ".as-raw";
    EXPECT_EQ(Sh("qemu-img convert -f " + std::string(format_.name) + " -O raw " + Q(path) + " " + Q(raw)), 0);
    return raw;
  }
  // `bytes` from sector `first` as qemu-img reads the disk.
  std::string Expected(const std::string& path, ULONGLONG first, ULONGLONG bytes) {
    return ReadRange(ToRaw(path), first * kSector, bytes);
  }
  // qemu-img finds the image's disk equal to the raw disk `raw`.
  void ExpectSameAsRaw(const std::string& path, const std::string& raw) {
    int status = 0;
    std::string out =
        ShOut("qemu-img compare -f " + std::string(format_.name) + " -F raw " + Q(path) + " " + Q(raw), &status);
    EXPECT_EQ(status, 0) << out;
  }
  // `sectors` sectors from sector `offset` of the partition.
  struct Piece {
    ULONGLONG offset;
    ULONG sectors;
  };
  // Writes each piece (a pattern salted by its place in the list) through the open image and into
  // the raw disk `raw`, reads it back, then closes the image and compares it with `raw`.
  void ExpectPiecesWrittenLikeRaw(const std::string& path, const std::string& raw, const std::vector<Piece>& pieces) {
    BYTE salt = 1;
    for (const auto& p : pieces) {
      std::string data = Pattern(p.offset, p.sectors, salt++);
      ASSERT_EQ(image.WriteBytes(p.offset * kSector, data), S_OK);
      ASSERT_TRUE(WriteRange(raw, (kPartStart + p.offset) * kSector, data.data(), data.size()));
      EXPECT_EQ(image.ReadAll(p.offset * kSector, data.size()), data);
    }
    image.Reset();
    ExpectSameAsRaw(path, raw);
  }
  void ExpectCheckClean(const std::string& path) {
    int status = 0;
    std::string out = ShOut("qemu-img check -f " + std::string(format_.name) + " " + Q(path), &status);
    EXPECT_EQ(status, 0) << out;
  }
  // Opens `path` with the image's files (those of the format's ending in the folder) kept
  // read-only `way`: every write stays in the block cache (ExpectWritesKeptInTheCache against
  // `expected`) and no file of the folder changes.
  void ExpectReadOnlyOpenKeepsWrites(const ReadOnlyWay& way, REFCLSID classId, const std::string& path,
                                     const std::string& expected) {
    auto before = FolderBytes(folder);
    const std::string ending = "." + std::string(format_.extension);
    std::vector<std::string> files;
    for (const auto& [name, bytes] : before)
      if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
        files.push_back(folder + "/" + name);
    {
      ReadOnlyHold hold(way.by, host, files);
      host.offeredPartitions.clear();
      ASSERT_EQ(image.Open(classId, host, path), S_OK);
      ASSERT_EQ(host.offeredPartitions.size(), 1u);
      EXPECT_EQ(host.offeredPartitions[0].cacheOnly, hold.Offered());
      ExpectWritesKeptInTheCache(image, host, expected);
      image.Reset();
      EXPECT_EQ(SpillFiles(), 0);
    }
    EXPECT_TRUE(FolderBytes(folder) == before);
    host.calls.clear();
  }
  // Makes a fresh folder the test's folder, with copies of the image files (those of the format's
  // ending) of `from`; the path of `image` there. One fixture serves each read-only way this way.
  std::string CopyImageFiles(const std::string& from, const std::string& image) {
    folder = jxtest::MakeTempDir(format_.extension);
    EXPECT_EQ(Sh("cp " + Q(from) + "/*." + format_.extension + " " + Q(folder)), 0);
    return folder + image.substr(image.rfind('/'));
  }
  void TearDown() override {
    image.Reset();
    EXPECT_EQ(host.refs(), 1u);
  }

  std::string folder;
  jxtest::FakeHost host;
  Image image;

 private:
  QemuFormat format_;
};

}  // namespace vdisk
