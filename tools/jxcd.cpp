// jxcd: a developer command that hosts one optical image object (class 0002) of the install
// tree's JXModule.dll and reads it the way the CD drive does.
//
//   jxcd info IMAGE [--password P]
//       length <bytes> sector <bytes per sector>
//       track <n> control 0x<hh> lba <lba>     (one line per TOC entry)
//       leadout lba <lba>
//   jxcd read IMAGE [--start LBA] [--count N] [--password P]   cooked 2048-byte sectors
//   jxcd raw IMAGE --mode cdda|yellow2|xa2 [--start LBA] [--count N] [--password P]
//                                                  2352-byte sectors, stopping at a short read
//
// Exit 0 on success, 1 when the file is no optical image, 2 on other failures; a failure prints
// one line naming the module error the image reported, or the HRESULT.
#include <jxcom.h>
#include <jxobject.h>
#include <qverror.h>
#include <qvmodule.h>
#include <win/module.h>
#include <win/path.h>
#include <win/string.h>

#include "toolpaths.h"

#include "errortable.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace win;
using namespace NQVModule;

namespace {

// A raw CD sector holds 2352 bytes and a cooked one holds 2048 bytes of user data. The raw path
// needs both, because its requests give the start as lba * kCooked.
constexpr ULONG kRaw = 2352, kCooked = 2048;
// This is the number of sectors per Read or RawRead call, and it sizes the buffers: 32 * 2048 =
// 65536 bytes cooked and 32 * 2352 = 75264 bytes raw.
constexpr ULONG kBatch = 32;

struct Options {
  std::string command, image, mode;
  // count stays ~0ull unless --count is given, and the readers take that as "up to the last whole
  // sector of the image".
  ULONGLONG start = 0, count = ~0ull;
  // This flag separates an absent --password from an empty one.
  bool havePassword = false;
  std::u16string password;
};

int usage() {
  std::fprintf(stderr,
               "usage: jxcd info IMAGE [--password P]\n"
               "       jxcd read IMAGE [--start LBA] [--count N] [--password P]\n"
               "       jxcd raw IMAGE --mode cdda|yellow2|xa2 [--start LBA] [--count N] [--password P]\n");
  return 2;
}

// The host: records the first reported error and answers the password request.
class Host : public IQVArchiveBaseCallback, public IQVArchivePasswordCallback {
 public:
  explicit Host(const Options& o) : options_(o) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&IID_IQVArchiveBaseCallback, static_cast<IQVArchiveBaseCallback*>(this)},
         {&IID_IQVArchivePasswordCallback, static_cast<IQVArchivePasswordCallback*>(this)}},
        jx::kCallbackAnswers);
  }
  // With constant counts, Release never frees the object, which is why main detaches it with
  // SetCallback(nullptr) before its frame ends.
  ULONG AddRef() override { return 2; }  // lives on main's stack
  ULONG Release() override { return 1; }
  HRESULT SetTotal(ULONGLONG) override { return S_OK; }
  HRESULT SetCompleted(const ULONGLONG*) override { return S_OK; }
  HRESULT SetError(HRESULT code) override {
    // Only the first nonzero code is kept. A zero code leaves reported unset, so a later real
    // error is still recorded.
    if (!reported) reported = code;
    return S_OK;
  }
  HRESULT GetPassword(IUnknown*, BSTR* password) override {
    // Without --password the request is refused with E_ABORT, and main maps an E_ABORT from Open
    // to status 2.
    if (!options_.havePassword) return E_ABORT;
    *password = SysAllocString(options_.password.c_str());
    return *password ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT reported = 0;

 private:
  const Options& options_;
};

int failure(const Host& host, HRESULT hr, int status = 2) {
  // Names the host's first reported error in preference to hr. A code with an error-table row
  // prints its name, except S_FALSE. Otherwise a reported value in 1..0xFFFF prints as a system
  // error number, so reported 5 gives "system error 5". Anything else prints hr in hex.
  HRESULT named = host.reported ? host.reported : hr;
  if (const auto* row = NERR::FindErrorRow(named); row && named != S_FALSE)
    std::fprintf(stderr, "jxcd: %s (0x%08X)\n", row->name, static_cast<unsigned>(named));
  else if (host.reported && host.reported < 0x10000 && host.reported > 0)
    std::fprintf(stderr, "jxcd: system error %u\n", static_cast<unsigned>(host.reported));
  else
    std::fprintf(stderr, "jxcd: failed with 0x%08X\n", static_cast<unsigned>(hr));
  return status;
}

// write() may accept fewer bytes than asked, so the loop advances by each partial count. An error
// or a zero-byte write ends it with false.
bool write_all(const BYTE* data, size_t bytes) {
  while (bytes) {
    ssize_t n = ::write(1, data, bytes);
    if (n <= 0) return false;
    data += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

// Reads a big-endian 32-bit value, the way TOC addresses are stored: bytes 00 00 01 2C give 300.
ULONG be32(const BYTE* p) { return static_cast<ULONG>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

int info(IQVModuleCDIOControl* cd, Host& host) {
  ULONGLONG length = 0;
  BYTE geometry[24] = {};
  // The 8 equals sizeof length. Of the 24 geometry bytes, only bytes-per-sector at offset 20 is
  // used, read in host byte order.
  HRESULT hr = cd->GetLengthInfo(&length, 8);
  if (hr == S_OK) hr = cd->GetDriveGeometry(geometry, sizeof geometry);
  if (hr != S_OK) return failure(host, hr);
  ULONG bytesPerSector;
  memcpy(&bytesPerSector, geometry + 20, 4);
  std::printf("length %llu sector %u\n", static_cast<unsigned long long>(length), bytesPerSector);
  // This is room for the 4-byte header plus 100 eight-byte descriptors, the most the loop reads.
  BYTE toc[804] = {};
  ULONG written = 0;
  if ((hr = cd->ReadTocEx(toc, sizeof toc, &written)) != S_OK) return failure(host, hr);
  // The first two header bytes give the data length big-endian, counting 2 bytes after the length
  // field plus 8 per descriptor. So 0x001A = 26 gives (26 - 2) / 8 = 3 entries, and i < 100 keeps
  // the reads inside toc.
  const ULONG entries = ((static_cast<ULONG>(toc[0]) << 8 | toc[1]) - 2) / 8;
  for (ULONG i = 0; i < entries && i < 100; ++i) {
    const BYTE* e = toc + 4 + i * 8;
    // Descriptor byte 2 is the track number, with 0xAA marking the lead-out. Byte 1 is printed as
    // the control byte, and bytes 4..7 hold the start LBA.
    if (e[2] == 0xAA) std::printf("leadout lba %d\n", static_cast<int>(be32(e + 4)));
    else std::printf("track %u control 0x%02x lba %d\n", e[2], e[1], static_cast<int>(be32(e + 4)));
  }
  return 0;
}

int read_cooked(IQVModuleImage* image, IQVModuleCDIOControl* cd, const Options& o, Host& host) {
  ULONGLONG length = 0;
  cd->GetLengthInfo(&length, 8);
  // A partial tail sector is dropped: 5000 bytes give 2 sectors. The GetLengthInfo result is not
  // checked.
  ULONGLONG sectors = length / kCooked;
  // --count is not clamped to the image, so the loop ends at start + count or at the first short
  // read. For example, --start 10 --count 40 reads 32 sectors and then 8.
  ULONGLONG last = o.count == ~0ull ? sectors : o.start + o.count;
  std::vector<BYTE> buffer(kBatch * kCooked);
  for (ULONGLONG lba = o.start; lba < last;) {
    ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(kBatch, last - lba));
    ULONG done = 0;
    HRESULT hr = image->Read(lba * kCooked, n * kCooked, buffer.data(), &done);
    if (hr != S_OK) return failure(host, hr);
    if (!write_all(buffer.data(), done)) return failure(host, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
    // The partial batch has already been written, so data up to the end of a short read is kept
    // before stopping.
    if (done < n * kCooked) break;
    lba += n;
  }
  return 0;
}

int read_raw(IQVModuleCDIOControl* cd, const Options& o, Host& host) {
  // The numbers follow the Windows TRACK_MODE_TYPE values that a raw CD read carries: YellowMode2
  // 0, XAForm2 1, CDDA 2.
  ULONG mode;
  if (o.mode == "cdda") mode = 2;
  else if (o.mode == "yellow2") mode = 0;
  else if (o.mode == "xa2") mode = 1;
  else return usage();
  ULONGLONG length = 0;
  BYTE geometry[24] = {};
  cd->GetLengthInfo(&length, 8);
  cd->GetDriveGeometry(geometry, sizeof geometry);
  ULONG bytesPerSector;
  memcpy(&bytesPerSector, geometry + 20, 4);
  // The sector count comes from the reported bytes per sector. A zero size gives 0 sectors, so
  // without --count nothing is read.
  ULONGLONG sectors = bytesPerSector ? length / bytesPerSector : 0;
  ULONGLONG last = o.count == ~0ull ? sectors : o.start + o.count;
  std::vector<BYTE> buffer(kBatch * kRaw);
  for (ULONGLONG lba = o.start; lba < last;) {
    ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(kBatch, last - lba));
    // Laid out like the Windows RAW_READ_INFO: the byte offset lba * 2048 (even for 2352-byte
    // sectors), the sector count, then the track mode.
    struct {
      LONGLONG offset;
      ULONG count, mode;
    } request{static_cast<LONGLONG>(lba * kCooked), n, mode};
    // The request goes into the head of the output buffer, which RawRead reads as input and then
    // fills with sector data.
    memcpy(buffer.data(), &request, sizeof request);
    ULONG bytes = 0;
    HRESULT hr = cd->RawRead(buffer.data(), static_cast<ULONG>(buffer.size()), &bytes);
    if (hr != S_OK) return failure(host, hr);
    if (!write_all(buffer.data(), bytes)) return failure(host, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
    // Anything under n * 2352 bytes is a short read. Its bytes are kept and the loop stops.
    if (bytes < n * kRaw) break;
    lba += n;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 3) return usage();
  o.command = argv[1];
  o.image = argv[2];
  // Every option takes a value, so a trailing option without one is a usage error.
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    char* end = nullptr;
    if (a == "--start") o.start = std::strtoull(v.c_str(), &end, 10);
    else if (a == "--count") o.count = std::strtoull(v.c_str(), &end, 10);
    else if (a == "--mode") o.mode = v;
    else if (a == "--password") o.havePassword = true, o.password = Utf8ToUtf16(v);
    else return usage();
    // end is set only for --start and --count, so trailing text such as "12x" is rejected there.
    // Other values are taken as they are.
    if (end && *end) return usage();
  }
  if (o.command != "info" && o.command != "read" && o.command != "raw") return usage();
  if (o.command == "raw" && o.mode.empty()) return usage();

  HMODULE module = LoadLibraryW((jxtools::InstallFolder() + u"\\JXModule.dll").c_str());
  auto entry = module ? reinterpret_cast<PFN_QueryInterface>(GetProcAddress(module, "QueryInterface")) : nullptr;
  Host host(o);
  // A failed LoadLibraryW or GetProcAddress leaves its reason in GetLastError, which is converted
  // to an HRESULT here.
  if (!entry) return failure(host, HRESULT_FROM_WIN32(GetLastError()));
  IQVModuleBase* base = nullptr;
  HRESULT hr = entry(&CLSID_QVCDImage, reinterpret_cast<void**>(&base));
  if (hr != S_OK) return failure(host, hr);
  IQVModuleCallback* cb = nullptr;
  IQVModuleImage* image = nullptr;
  IQVModuleCDIOControl* cd = nullptr;
  base->QueryInterface(IID_IQVModuleCallback, reinterpret_cast<void**>(&cb));
  base->QueryInterface(IID_IQVModuleImage, reinterpret_cast<void**>(&image));
  base->QueryInterface(IID_IQVModuleCDIOControl, reinterpret_cast<void**>(&cd));
  int status;
  if (!cb || !image || !cd) {
    status = failure(host, E_NOINTERFACE);
  } else {
    // The host is attached before Open, so errors and the password request raised while opening
    // reach it.
    cb->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
    // An absolute path is preferred. If realpath fails, for example on a missing file, the text is
    // passed on unchanged for Open to report.
    char* full = realpath(o.image.c_str(), nullptr);
    std::string native = full ? full : o.image;
    free(full);
    hr = base->Open(jxtools::WinPathOf(native).c_str());
    // On failure the status is 2 for E_ABORT, a reported error or any failing HRESULT, and 1
    // otherwise. S_FALSE then becomes 1 even when an error was reported, and failure() prints its
    // line in every case.
    if (hr != S_OK) {
      // Not an optical image at all, or one that cannot be served.
      status = failure(host, hr, hr == E_ABORT || host.reported || FAILED(hr) ? 2 : 1);
      if (hr == S_FALSE) status = 1;
    } else if (o.command == "info") {
      status = info(cd, host);
    } else if (o.command == "read") {
      status = read_cooked(image, cd, o, host);
    } else {
      status = read_raw(cd, o, host);
    }
    // The host is detached before the objects are released, because it lives in this stack frame.
    cb->SetCallback(nullptr);
  }
  if (cd) cd->Release();
  if (image) image->Release();
  if (cb) cb->Release();
  base->Release();
  return status;
}
