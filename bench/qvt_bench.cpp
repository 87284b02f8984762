// Micro-benchmark: reads a 256 MiB QVT image through IQVModuleDiskImage::Read, sequentially
// (64 KiB requests) and at random 4 KiB offsets, and the same bytes of a raw file with pread
// (without and with the page cache), and prints the times and ratios. Not a test.
//
//   qvt_bench [folder]     (default: $TMPDIR or /var/tmp; the files are removed afterwards)
#include "qvtimage.h"

#include <win/file.h>
#include <win/string.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace NQVModule;

namespace {

// The sequential pass reads the whole disk in 4096 requests of 64 KiB (256 MiB / 64 KiB).
constexpr ULONGLONG kDiskBytes = 256ull << 20;
constexpr ULONG kSeqChunk = 64 << 10;
constexpr ULONG kRandomChunk = 4096;
// 20000 random reads of 4 KiB cover about 78 MiB, less than a third of the disk.
constexpr int kRandomReads = 20000;

// The smallest host an image needs to be created and opened: whole disk, writable.
class BenchHost : public IQVModuleWritebackCallback, public IQVQvtGenerationCallback, public IQVArchivePasswordCallback {
 public:
  // When password is empty, QueryInterface refuses the password callback with E_NOINTERFACE.
  std::u16string password;
  HRESULT QueryInterface(REFIID riid, void** out) override {
    // All interfaces are handed out from this one object. The password callback is offered only
    // when password is set.
    if (riid == IID_IUnknown || riid == IID_IQVModuleWritebackCallback) {
      *out = static_cast<IQVModuleWritebackCallback*>(this);
    } else if (riid == IID_IQVQvtGenerationCallback) {
      *out = static_cast<IQVQvtGenerationCallback*>(this);
    } else if (riid == IID_IQVArchivePasswordCallback && !password.empty()) {
      *out = static_cast<IQVArchivePasswordCallback*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  // The counts are fixed and nothing is freed, because the host lives on RunOne's stack for as
  // long as every image that uses it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Always picks the first partition offered.
  HRESULT SelectPartition(const PartitionChoiceEntry*, ULONG, LONG* chosen) override {
    *chosen = 0;
    return S_OK;
  }
  // Reports the disk as writable, so the image can be filled with data.
  HRESULT GetReadOnly(LONG* readOnly) override {
    *readOnly = 0;
    return S_OK;
  }
  HRESULT WarnReadOnly() override { return S_OK; }
  // Creating the image takes its size from here: kDiskBytes.
  HRESULT GetQvtParameters(ULONGLONG* size, ULONG* fileSystem) override {
    *size = kDiskBytes;
    *fileSystem = 0;
    return S_OK;
  }
  // Returns a BSTR copy of password with its exact length.
  HRESULT GetPassword(IUnknown*, BSTR* out) override {
    *out = SysAllocStringLen(password.data(), static_cast<UINT>(password.size()));
    return S_OK;
  }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Prefixes Z: and turns slashes into backslashes, e.g. /var/tmp/bench.qvt becomes
// Z:\var\tmp\bench.qvt.
std::u16string WinPath(const std::string& native) {
  std::u16string p = u"Z:" + win::Utf8ToUtf16(native);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

struct Figures {
  double seq = 0, random = 0;
};

// read returns true on success, and any failure exits with the offset. Every method gets the same
// offsets list, so all of them read identical positions.
template <class ReadFn>
Figures Measure(ReadFn read, BYTE* buffer, const std::vector<ULONGLONG>& offsets) {
  Figures f;
  auto t = std::chrono::steady_clock::now();
  for (ULONGLONG at = 0; at < kDiskBytes; at += kSeqChunk)
    if (!read(at, kSeqChunk, buffer)) {
      fprintf(stderr, "read failed at %llu\n", static_cast<unsigned long long>(at));
      exit(1);
    }
  f.seq = Seconds(t);
  t = std::chrono::steady_clock::now();
  for (ULONGLONG at : offsets)
    if (!read(at, kRandomChunk, buffer)) {
      fprintf(stderr, "read failed at %llu\n", static_cast<unsigned long long>(at));
      exit(1);
    }
  f.random = Seconds(t);
  return f;
}

void Report(const char* label, const Figures& f) {
  // Throughput is 256 divided by the seconds: 0.5 s prints 512 MiB/s.
  printf("  %-28s sequential %7.3f s (%7.1f MiB/s)   random 4 KiB %7.3f s (%8.0f reads/s)\n", label, f.seq,
         kDiskBytes / 1048576.0 / f.seq, f.random, kRandomReads / f.random);
}

int RunOne(const std::string& folder, const std::u16string& password) {
  std::string qvt = folder + "/bench.qvt", raw = folder + "/bench.raw";
  BenchHost host;
  host.password = password;
  // The data: every block written, so reads come from the file, not from empty blocks.
  std::vector<BYTE> chunk(1 << 20);
  // With a fixed seed, both runs write the same bytes.
  std::mt19937_64 gen(42);
  {
    // The first object only creates the image file and is then released. A second object opens the
    // image to write the data.
    auto* image = new NQVT::CQVTImage;
    image->AddRef();
    image->SetCallback(static_cast<IQVModuleWritebackCallback*>(&host));
    if (image->CreateImage(WinPath(qvt).c_str(), CREATE_ALWAYS) != S_OK) return 1;
    image->Release();
    image = new NQVT::CQVTImage;
    image->AddRef();
    image->SetCallback(static_cast<IQVModuleWritebackCallback*>(&host));
    if (image->Open(WinPath(qvt).c_str()) != S_OK) return 1;
    // The raw file receives the same chunks in the same order, so both files hold identical bytes
    // at each offset.
    int fd = open(raw.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    for (ULONGLONG at = 0; at < kDiskBytes; at += chunk.size()) {
      for (auto& b : chunk) b = static_cast<BYTE>(gen());
      ULONG done = 0;
      if (image->Write(at, static_cast<ULONG>(chunk.size()), chunk.data(), &done) != S_OK) return 1;
      if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
    }
    // Flushing the raw file before timing keeps pending writes out of the measurements.
    fsync(fd);
    close(fd);
    image->Release();
  }
  std::vector<ULONGLONG> offsets(kRandomReads);
  std::mt19937_64 pick(7);
  // Offsets are whole 4 KiB blocks below kDiskBytes: a draw of 70000 gives 70000 % 65536 = 4464,
  // and 4464 * 4096 = 18284544.
  for (auto& o : offsets) o = pick() % (kDiskBytes / kRandomChunk) * kRandomChunk;
  // O_DIRECT needs an aligned buffer. The offsets and sizes used here are all multiples of 4096.
  BYTE* buffer = static_cast<BYTE*>(aligned_alloc(4096, kSeqChunk));

  auto* image = new NQVT::CQVTImage;
  image->AddRef();
  image->SetCallback(static_cast<IQVModuleWritebackCallback*>(&host));
  if (image->Open(WinPath(qvt).c_str()) != S_OK) return 1;
  Figures q = Measure(
      [&](ULONGLONG at, ULONG n, BYTE* b) {
        ULONG done = 0;
        return image->Read(at, n, b, &done) == S_OK;
      },
      buffer, offsets);
  image->Release();

  // O_DIRECT bypasses the page cache, so every read goes to the device.
  int direct = open(raw.c_str(), O_RDONLY | O_DIRECT);
  Figures d = Measure([&](ULONGLONG at, ULONG n, BYTE* b) { return pread(direct, b, n, at) == n; }, buffer, offsets);
  close(direct);
  int cached = open(raw.c_str(), O_RDONLY);
  // This first pass loads the file into the page cache, and its times are discarded.
  Measure([&](ULONGLONG at, ULONG n, BYTE* b) { return pread(cached, b, n, at) == n; }, buffer, offsets);  // warm
  Figures c = Measure([&](ULONGLONG at, ULONG n, BYTE* b) { return pread(cached, b, n, at) == n; }, buffer, offsets);
  close(cached);
  free(buffer);

  printf("%s QVT image, 256 MiB:\n", password.empty() ? "Plain" : "Encrypted");
  Report("QVT Read", q);
  Report("raw pread, O_DIRECT", d);
  Report("raw pread, page cache", c);
  // A ratio above 1 means the QVT read took longer than the raw read.
  printf("  ratio QVT / raw O_DIRECT:      sequential %.2f   random %.2f\n", q.seq / d.seq, q.random / d.random);
  printf("  ratio QVT / raw page cache:    sequential %.2f   random %.2f\n", q.seq / c.seq, q.random / c.random);
  unlink(qvt.c_str());
  unlink(raw.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string folder = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/var/tmp");
  // The plain image runs first, then the password-protected one. The first failure stops the
  // program.
  if (RunOne(folder, u"") != 0 || RunOne(folder, u"bench password") != 0) {
    fprintf(stderr, "qvt_bench: could not create, write or open the files in %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
