// Reads a VHD, VMDK or VDI image through JXModule.dll with the access patterns of
// `qemu-img bench`: sequential 64 KiB reads, then 4 KiB reads at a large prime stride (offset =
// i x step modulo the size), and prints the time of each run. Driven by vdisk_bench.sh.
//   vdisk_bench <vhd|vmdk|vdi> <image> <count64k> <count4k> <step4k>
#include <jxcom.h>
#include <qvmodule.h>
#include <win/module.h>
#include <win/string.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace NQVModule;

namespace {

// The smallest host: chooses the first partition, allows writing, prints errors.
class BenchHost : public IQVArchiveBaseCallback, public IQVModuleWritebackCallback {
 public:
  // Clears *out first, so a refused IID leaves it null; on success one of the two callback bases
  // is handed out and a reference is added, as COM expects of every successful query.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    // IUnknown maps to the archive callback base, so each IUnknown query gives the same base
    // pointer.
    if (riid == IID_IUnknown || riid == IID_IQVArchiveBaseCallback) *out = static_cast<IQVArchiveBaseCallback*>(this);
    else if (riid == IID_IQVModuleWritebackCallback) *out = static_cast<IQVModuleWritebackCallback*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  // Release never deletes: the host is a stack object in main, so the count is only bookkeeping.
  ULONG Release() override { return --refs_; }
  // Progress reports are ignored; only errors are printed.
  HRESULT SetTotal(ULONGLONG) override { return S_OK; }
  HRESULT SetCompleted(const ULONGLONG*) override { return S_OK; }
  HRESULT SetError(HRESULT code) override {
    fprintf(stderr, "module error 0x%08x\n", static_cast<unsigned>(code));
    return S_OK;
  }
  // Picks the first entry offered, whatever the count.
  HRESULT SelectPartition(const PartitionChoiceEntry* entries, ULONG, LONG* chosen) override {
    *chosen = static_cast<LONG>(entries[0].partitionNumber);
    return S_OK;
  }
  // Reports read-write (0), so the module opens the image writable; the benchmark itself only
  // reads.
  HRESULT GetReadOnly(LONG* readOnly) override {
    *readOnly = 0;
    return S_OK;
  }
  HRESULT WarnReadOnly() override { return S_OK; }

 private:
  ULONG refs_ = 1;
};

std::u16string win_path(const std::string& native) {
  std::u16string p = u"Z:" + win::Utf8ToUtf16(native);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 marks a usage error; every later failure exits with 1.
  if (argc != 6) {
    fprintf(stderr, "usage: %s <vhd|vmdk|vdi> <image> <count64k> <count4k> <step4k>\n", argv[0]);
    return 2;
  }
  std::string format = argv[1];
  // Any format other than vhd or vmdk, a misspelling included, selects the VDI image class.
  const GUID& classId = format == "vhd" ? CLSID_QVVhdImage : format == "vmdk" ? CLSID_QVVmdkImage : CLSID_QVVdiImage;
  std::string self = argv[0];
  // The DLL is looked for beside the executable: /opt/b/vdisk_bench gives
  // /opt/b/../dist/JXModule.dll.
  std::string dist = self.substr(0, self.rfind('/')) + "/../dist/JXModule.dll";
  // JX_DIST, when set, replaces the executable-relative directory.
  if (const char* d = getenv("JX_DIST")) dist = std::string(d) + "/JXModule.dll";
  char resolved[4096];
  // realpath both checks that the file exists and gives the absolute path win_path needs.
  if (!realpath(dist.c_str(), resolved)) {
    fprintf(stderr, "JXModule.dll not found at %s\n", dist.c_str());
    return 1;
  }
  win::HMODULE lib = win::LoadLibraryW(win_path(resolved).c_str());
  // The library's exported QueryInterface is the factory: given a class id it returns the new
  // object's IUnknown.
  auto entry = lib ? reinterpret_cast<PFN_QueryInterface>(win::GetProcAddress(lib, "QueryInterface")) : nullptr;
  if (!entry) {
    fprintf(stderr, "cannot load %s\n", resolved);
    return 1;
  }
  BenchHost host;
  IUnknown* object = nullptr;
  if (entry(&classId, reinterpret_cast<void**>(&object)) != S_OK) return 1;
  IQVModuleCallback* cb = nullptr;
  IQVModuleBase* base = nullptr;
  IQVModuleDiskImage* disk = nullptr;
  IQVModuleDiskIOControl* io = nullptr;
  // The host becomes the callback before Open, so the module can ask it for a partition and report
  // errors while opening.
  object->QueryInterface(IID_IQVModuleCallback, reinterpret_cast<void**>(&cb));
  cb->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
  object->QueryInterface(IID_IQVModuleBase, reinterpret_cast<void**>(&base));
  char imagePath[4096];
  if (!realpath(argv[2], imagePath)) return 1;
  HRESULT hr = base->Open(win_path(imagePath).c_str());
  if (hr != S_OK) {
    fprintf(stderr, "open failed: 0x%08x\n", static_cast<unsigned>(hr));
    return 1;
  }
  // The disk and I/O control interfaces are queried only after a successful open.
  object->QueryInterface(IID_IQVModuleDiskImage, reinterpret_cast<void**>(&disk));
  object->QueryInterface(IID_IQVModuleDiskIOControl, reinterpret_cast<void**>(&io));
  ULONGLONG size = 0;
  // The image length in bytes; sizeof size tells the module it has 8 bytes of room.
  io->GetLengthInfo(&size, sizeof size);

  // One 64 KiB buffer aligned to 4096 serves both runs, since no read is larger.
  auto* buffer = static_cast<BYTE*>(aligned_alloc(4096, 65536));
  auto run = [&](const char* label, ULONG length, unsigned long long count, unsigned long long step) {
    // span rounds size down to a multiple of length, so a read starting below span stays inside
    // the image: size 10,000,000 with length 65536 gives span 9,961,472 (152 blocks).
    ULONGLONG span = size / length * length;
    ULONGLONG offset = 0;
    auto start = std::chrono::steady_clock::now();
    for (unsigned long long i = 0; i < count; ++i) {
      ULONG done = 0;
      if (disk->Read(offset, length, buffer, &done) != S_OK) {
        fprintf(stderr, "read failed at %llu\n", static_cast<unsigned long long>(offset));
        exit(1);
      }
      // The offset advances by step and wraps within span, so i × step is never formed: span 40960
      // with step 12288 gives 0, 12288, 24576, 36864, then 8192.
      offset = (offset + step) % span;
    }
    // Only the read loop is timed, not the open.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%s %.3f\n", label, seconds);
  };
  // strtoull with base 10; a non-numeric count yields 0, and that run then does no reads.
  unsigned long long count64 = strtoull(argv[3], nullptr, 10), count4 = strtoull(argv[4], nullptr, 10);
  unsigned long long step4 = strtoull(argv[5], nullptr, 10);
  // The sequential run steps by its own length, reading block after block and wrapping to 0 at
  // span.
  run("seq64k", 65536, count64, 65536);
  run("rand4k", 4096, count4, step4);
  free(buffer);
  io->Release();
  disk->Release();
  base->Release();
  cb->Release();
  object->Release();
  return 0;
}
