// libFuzzer target: the headers and tables that JXModule reads from outside files. The first
// byte picks the kind; the rest is the file:
//   0 VHD, 1 VMDK, 2 VDI, 3 QVT  an image object opened over the input as a file
//   4 partition layout           the parser reading the input as the disk's sectors
//   5 remote cache file          fields and table from the input; the address, header length and
//                                sum made right (the address on loopback, port 1: nothing answers)
//   6 cue sheet and WAV          [cue length: 1 byte][cue text][WAV file it names]
#include "cdimage.h"
#include "partparser.h"
#include "qncfile.h"
#include "qvtimage.h"
#include "vdiimage.h"
#include "vhdimage.h"
#include "vmdkimage.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace NQVModule;

// Makes one directory per process with mkdtemp and falls back to /tmp if that fails. Every input
// file is written there, so each run overwrites the same few names.
std::string& Folder() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/module-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

// Rewrites a native path in drive-letter form, so "/tmp/x/disk.vhd" becomes "Z:\tmp\x\disk.vhd".
// Each byte is widened as unsigned on its own, with no UTF-8 decoding.
std::u16string WinPath(const std::string& native) {
  std::u16string p = u"Z:";
  for (char c : native) p += c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c));
  return p;
}

// A failed fopen writes nothing but still returns the path, so the opener then meets a missing or
// older file.
std::string Put(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/" + name;
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
  }
  return path;
}

// After a successful Open, reads 64 KiB at offset 0 and 4096 bytes at 1 MiB through the disk-image
// interface, if the object answers it; read results are ignored. The final Release runs whether
// Open succeeded or not.
template <class Image>
void OpenImage(const std::string& path) {
  IQVModuleBase* image = nullptr;
  if (CreateObject<Image, IQVModuleBase>(reinterpret_cast<void**>(&image)) != S_OK) return;
  if (image->Open(WinPath(path).c_str()) == S_OK) {
    IQVModuleDiskImage* disk = nullptr;
    if (image->QueryInterface(IID_IQVModuleDiskImage, reinterpret_cast<void**>(&disk)) == S_OK && disk) {
      // Static so the 64 KiB buffer is not placed on the stack.
      static BYTE buffer[65536];
      ULONG done = 0;
      disk->Read(0, sizeof buffer, buffer, &done);
      disk->Read(1ull << 20, 4096, buffer, &done);
      disk->Release();
    }
  }
  image->Release();
}

// The disk's sectors for the partition parser: the input, zeros past its end.
class Sectors final : public IQVModulePartParserCallback {
 public:
  Sectors(const uint8_t* d, size_t n) : data_(d), size_(n) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IQVModulePartParserCallback) {
      *out = static_cast<IQVModulePartParserCallback*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts, because the object lives on ParseLayout's stack: references the parser takes or
  // drops never delete it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT ReadSectors(ULONG first, ULONG count, void* buffer) override {
    // Refuses requests over 4096 sectors (2 MiB) before the memset.
    if (count > 4096) return E_INVALIDARG;
    // Computed in 64 bits so large sector numbers do not wrap: first 0x800000 gives offset
    // 0x100000000.
    const ULONGLONG at = static_cast<ULONGLONG>(first) * 512, n = static_cast<ULONGLONG>(count) * 512;
    memset(buffer, 0, n);
    // With 700 input bytes, first 1 and count 1, the offset is 512, so 188 bytes are copied and
    // the other 324 stay zero.
    if (at < size_) memcpy(buffer, data_ + at, std::min<ULONGLONG>(n, size_ - at));
    return S_OK;
  }
  HRESULT ReportError(HRESULT) override { return S_OK; }

 private:
  const uint8_t* data_;
  size_t size_;
};

void ParseLayout(const uint8_t* data, size_t size) {
  Sectors sectors(data, size);
  IQVModulePartParser* parser = nullptr;
  if (CreateObject<NPART::CPartParser, IQVModulePartParser>(reinterpret_cast<void**>(&parser)) != S_OK) return;
  IQVModuleCallback* cb = nullptr;
  // If the parser has no callback interface, it is released without parsing.
  parser->QueryInterface(IID_IQVModuleCallback, reinterpret_cast<void**>(&cb));
  PartitionRecordList records;
  if (cb) {
    cb->SetCallback(&sectors);
    cb->Release();
    parser->SetResultList(&records);
    parser->Parse();
  }
  parser->Release();
}

void OpenCache(const uint8_t* data, size_t size) {
  static const char kUrl[] = "http://127.0.0.1:1/f";
  // sizeof counts the terminating zero, so the 20-character address gives 21 units and kLength
  // 162.
  constexpr ULONG kUnits = sizeof kUrl;  // with the ending zero
  constexpr ULONG kLength = 120 + 2 * kUnits;
  // Pads the file with zeros to at least kLength so that every fixed offset below exists. The
  // input goes in first, then the magic, the length, the unit count and the address overwrite it.
  // The sum over the first kLength bytes must be written after all of these.
  std::string file(std::max<size_t>(size, kLength), '\0');
  memcpy(file.data(), data, size);
  memcpy(file.data(), NQNC::kQncMagic, 8);
  auto put32 = [&](size_t at, ULONG v) { memcpy(file.data() + at, &v, 4); };
  put32(12, kLength);
  put32(112, kUnits);
  // Stores each character as UTF-16 little-endian: the byte, then a zero.
  for (ULONG i = 0; i < kUnits; ++i) {
    file[120 + 2 * i] = kUrl[i];
    file[121 + 2 * i] = 0;
  }
  put32(48, NQNC::QncHeaderSum(reinterpret_cast<const BYTE*>(file.data()), kLength));
  const std::string path = Put("cache.qnc", reinterpret_cast<const uint8_t*>(file.data()), file.size());
  auto* cache = new NQNC::CQNCFile();
  cache->AddRef();
  if (cache->OpenCacheFile(WinPath(path).c_str()) == S_OK) {
    static BYTE buffer[16384];
    ULONG done = 0;
    cache->ReadCached(0, sizeof buffer, buffer, &done);
  }
  cache->Release();
}

void OpenCueWav(const uint8_t* data, size_t size) {
  if (size < 1) return;
  // The length byte is clamped to what follows it: 200 with 50 bytes left gives a 50-byte cue and
  // an empty WAV.
  const size_t cueSize = std::min<size_t>(data[0], size - 1);
  Put("sheet.cue", data + 1, cueSize);
  Put("a.wav", data + 1 + cueSize, size - 1 - cueSize);
  NISO::CCDImage* image = nullptr;
  CreateObject<NISO::CCDImage, IQVModuleBase>(reinterpret_cast<void**>(&image));
  if (!image) return;
  if (image->Open(WinPath(Folder() + "/sheet.cue").c_str()) == S_OK) {
    std::string buffer(8 * 2352, '\0');
    ULONG done = 0;
    // The read request sits at the head of the buffer: start 0, 4 sectors, CDDA, with room for 8
    // raw 2352-byte sectors.
    NISO::RAW_READ_INFO r{0, 4, NISO::CDDA};
    memcpy(buffer.data(), &r, sizeof r);
    image->RawRead(buffer.data(), static_cast<ULONG>(buffer.size()), &done);
  }
  static_cast<IQVModuleBase*>(image)->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The modulo lets every byte pick a case; 6, 13, 20 and so on go to the cue path.
  const uint8_t kind = data[0] % 7;
  ++data;
  --size;
  switch (kind) {
    case 0: OpenImage<NVHD::CVHDImage>(Put("disk.vhd", data, size)); break;
    case 1: OpenImage<NVMDK::CVMDKImage>(Put("disk.vmdk", data, size)); break;
    case 2: OpenImage<NVDI::CVDIImage>(Put("disk.vdi", data, size)); break;
    case 3: OpenImage<NQVT::CQVTImage>(Put("disk.qvt", data, size)); break;
    case 4: ParseLayout(data, size); break;
    case 5: OpenCache(data, size); break;
    default: OpenCueWav(data, size); break;
  }
  return 0;
}
