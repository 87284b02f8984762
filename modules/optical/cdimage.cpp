/*
 * Opens CD and DVD images and serves them as if they were a drive. Open identifies the format from
 * file signatures and extensions, follows companion files such as cue, mds, img and BlindWrite
 * tables, and checks for an ISO 9660 or UDF descriptor in sector 16 to learn the stored sector
 * size and where user data sits in it. After a successful Open, Read serves 2048-byte cooked
 * sectors (from a read-ahead when possible), RawSectorRead serves 2352-byte raw or audio sectors,
 * and the control calls answer TOC, session and geometry queries from toc_, trackCount_ and
 * discLength_. lock_ guards temp_, xaSectorShift_ and reads through isz_. Image creation only
 * records a target in CreateImage and does the work in Compress.
 */
#include "cdimage.h"

#include "disccopy.h"

#include "audioreader.h"
#include "diskimage.h"
#include "iszreader.h"

#include <win/codepage.h>
#include <win/file.h>
#include <win/string.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

namespace NISO {

namespace {

// Returned by reads that deliver fewer bytes than the disc holds in the requested range.
constexpr HRESULT kEndOfFile = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
// Reported as the MediaType in GetDriveGeometry.
constexpr ULONG kRemovableMedia = 11;

// Where "CD001" or "BEA01" sits in sector 16 (plus 1) of each stored layout.
struct LayoutRow {
  // offset is the byte offset of the descriptor identifier, stored is the stored sector size,
  // userData is where the 2048 data bytes begin in a stored sector, and rawPosition, with
  // userData, places stored bytes inside a sector that RawReadBuilt builds.
  ULONG offset, stored, userData, rawPosition;
};
// In each row, offset = 16 * stored + userData + 1, for example 16 * 2352 + 16 + 1 = 37649.
// Callers take the first row that matches, so the 2048-byte layout is tried first.
constexpr LayoutRow kLayouts[] = {
    {32769, 2048, 0, 24}, {37649, 2352, 16, 16}, {37657, 2352, 24, 24}, {39185, 2448, 16, 16},
    {39193, 2448, 24, 24}, {37385, 2336, 8, 24},  {37377, 2336, 0, 16},
};

// The check widens to 64 bits, so offset + 5 cannot wrap and a probe shorter than offset + 5 bytes
// simply gives false.
bool descriptor_at(const BYTE* data, ULONG got, ULONG offset) {
  if (static_cast<ULONGLONG>(offset) + 5 > got) return false;
  return !memcmp(data + offset, "CD001", 5) || !memcmp(data + offset, "BEA01", 5);
}

// Packs a value below 100 as two decimal digits, for example 59 becomes 0x59. from_bcd reverses
// this.
BYTE to_bcd(ULONG v) { return static_cast<BYTE>((v / 10) << 4 | (v % 10)); }
ULONG from_bcd(BYTE b) { return (b >> 4) * 10 + (b & 15); }

void put_be32(BYTE* p, ULONG v) {
  p[0] = static_cast<BYTE>(v >> 24);
  p[1] = static_cast<BYTE>(v >> 16);
  p[2] = static_cast<BYTE>(v >> 8);
  p[3] = static_cast<BYTE>(v);
}

// Reads minutes, seconds and frames from bytes 1 to 3 at 75 frames per second and removes the
// 150-frame pregap, so 00:02:00 gives 0 and 00:04:00 gives 150.
ULONG msf_to_lba(const BYTE* address) { return (address[1] * 60u + address[2]) * 75u + address[3] - 150u; }

// The default answer of a disc without a track list: bytes 4 and 7 keep what the buffer held.
void default_toc(BYTE* out) {
  out[0] = 0x00;
  out[1] = 0x0A;
  out[2] = 1;
  out[3] = 1;
  out[5] = 0x14;
  out[6] = 1;
  memset(out + 8, 0, 4);
}

// This is a range test, so it depends on the order of the image-type constants between
// ImageTypeApe and ImageTypeWav.
bool is_audio_type(ULONG type) { return type >= ImageTypeApe && type <= ImageTypeWav; }

}  // namespace

// ==== Files ===============================================================================

HANDLE OpenForRead(const WCHAR* path) {
  // The handle is overlapped because ReadFileAt passes every offset in an OVERLAPPED. Reads
  // therefore never depend on a shared file pointer.
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// Reads up to length bytes at an absolute offset and sets *got to the count. Zero length succeeds
// without reading. A missing buffer is E_INVALIDARG and an invalid handle is S_FALSE. Reading at
// end of file is S_OK with *got left at 0, so callers detect short reads by comparing *got.
HRESULT ReadFileAt(HANDLE file, ULONGLONG offset, void* buffer, ULONG length, ULONG* got) {
  if (got) *got = 0;
  if (length == 0) return S_OK;
  if (!buffer) return E_INVALIDARG;
  if (file == INVALID_HANDLE_VALUE) return S_FALSE;
  // Offsets beyond the signed 64-bit range read nothing and still report success with *got = 0.
  if (offset > 0x7FFFFFFFFFFFFFFFull) return S_OK;
  OVERLAPPED ov{};
  ov.u.s.Offset = static_cast<DWORD>(offset);
  ov.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  if (!ReadFile(file, buffer, length, &done, &ov)) {
    DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return S_OK;
    // A Win32 code that is zero or already negative is passed through unchanged. Other codes get
    // the Win32 facility, so ERROR_ACCESS_DENIED (5) becomes 0x80070005.
    HRESULT hr = static_cast<HRESULT>(error);
    if (hr <= 0) return hr;
    return static_cast<HRESULT>((error & 0xFFFF) | 0x80070000);
  }
  if (got) *got = done;
  return S_OK;
}

// A directory with that name counts as missing.
bool FileExists(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A dot counts only when it follows the last backslash, so C:\x\disc.ape becomes C:\x\disc.cue and
// C:\a.b\disc becomes C:\a.b\disc.cue.
std::u16string WithExtension(const std::u16string& path, std::u16string_view extension) {
  size_t dot = path.rfind(u'.');
  size_t slash = path.rfind(u'\\');
  std::u16string base = (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash))
                            ? path
                            : path.substr(0, dot);
  return base + u"." + std::u16string(extension);
}

// Reads the first 16 bytes and compares them with the signatures of each container. Only when none
// match does it look for the NRG markers in the last 16 bytes. It returns S_FALSE, leaving *type
// untouched, when nothing matches, and returns a read failure after closing the handle.
HRESULT DetectImageType(const WCHAR* path, ULONG* type) {
  HANDLE h = OpenForRead(path);
  if (h == INVALID_HANDLE_VALUE) return HResultFromLastError();
  BYTE head[16] = {};
  ULONG got = 0;
  HRESULT hr = ReadFileAt(h, 0, head, sizeof head, &got);
  if (hr != S_OK) {
    CloseHandle(h);
    return hr;
  }
  auto starts = [&](const char* sig, size_t at, size_t n) { return got >= at + n && !memcmp(head + at, sig, n); };
  ULONG found = ~0u;
  if (starts("MAC ", 0, 4)) found = ImageTypeApe;
  else if (starts("fLaC", 0, 4)) found = ImageTypeFlac;
  else if (starts("wvpk", 0, 4)) found = ImageTypeWavPack;
  else if (starts("IsZ!", 0, 4)) found = ImageTypeIsz;
  else if (starts("RIFF", 0, 4) && starts("WAVEfmt ", 8, 8)) found = ImageTypeWav;
  else if (starts("MEDIA DESCRIPTOR", 0, 16)) found = ImageTypeMds;
  else {
    // Files shorter than 16 bytes are never taken as NRG, because the tail read needs a full 16
    // bytes.
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size) && size.QuadPart >= 16) {
      BYTE tail[16];
      hr = ReadFileAt(h, static_cast<ULONGLONG>(size.QuadPart) - 16, tail, 16, &got);
      if (hr == S_OK && got == 16 && (!memcmp(tail + 4, "NER5", 4) || !memcmp(tail + 8, "NERO", 4)))
        found = ImageTypeNrg;
    }
  }
  CloseHandle(h);
  if (hr != S_OK) return hr;
  if (found == ~0u) return S_FALSE;
  *type = found;
  return S_OK;
}

// ==== Object ==============================================================================

CCDImage::CCDImage() { InitializeCriticalSection(&lock_); }

// Close runs first so the read-ahead and file handles are gone before the host reference is
// released.
CCDImage::~CCDImage() {
  Close();
  if (host_) host_->Release();
  DeleteCriticalSection(&lock_);
}

HRESULT CCDImage::QueryInterface(REFIID riid, void** out) {
  return QueryInterfaceFromTable(this, riid, out,
                                 {JX_IFACE(IQVModuleBase), JX_IFACE(IQVModuleImage), JX_IFACE(IQVModuleArchiveCreate),
                                  JX_IFACE(IQVModuleCompressFile), JX_IFACE(IQVModuleCallback),
                                  JX_IFACE(IQVModuleCDIOControl)});
}

// The new host is AddRef'd before the old one is released, so passing the current host again
// changes nothing.
HRESULT CCDImage::SetCallback(IUnknown* host) {
  if (host == host_) return S_OK;
  if (host) host->AddRef();
  if (host_) host_->Release();
  host_ = host;
  return S_OK;
}

// Without a host this is S_OK. A host that lacks IQVArchiveBaseCallback gives S_FALSE. Otherwise
// the result is whatever SetError returns.
HRESULT CCDImage::ReportImageError(HRESULT code) {
  if (!host_) return S_OK;
  IQVArchiveBaseCallback* cb = nullptr;
  if (QueryAs(host_, IID_IQVArchiveBaseCallback, &cb) != S_OK) return S_FALSE;
  HRESULT hr = cb->SetError(code);
  cb->Release();
  return hr;
}

// The read-ahead is stopped first because its helpers read through direct_ and the idle ISZ
// decoders that are released below.
void CCDImage::Close() {
  readAhead_.Stop();
  if (direct_ != INVALID_HANDLE_VALUE) CloseHandle(direct_);
  direct_ = INVALID_HANDLE_VALUE;
  aheadLimit_ = 0;
  // iszIdle_ holds plain pointers owned by iszDecoders_, so it is emptied before the owners are
  // destroyed.
  iszIdle_.clear();
  iszDecoders_.clear();
  isz_.reset();
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  single_.reset();
  audioFiles_.clear();
}

HRESULT CCDImage::Open(const WCHAR* path) {
  return jx::Guarded([&] { return OpenImage(path); });
}

// OpenImage resets all per-image state, resolves the data file, opens it in the way its type
// needs, and finally converts discLength_ from stored bytes to reported bytes. A failure can leave
// the object partly open until the next Close or Open.
HRESULT CCDImage::OpenImage(const WCHAR* path) {
  if (!path || !*path) return E_INVALIDARG;
  Close();
  dataStart_ = 0;
  imageType_ = ImageTypePlain;
  toc_ = {};
  trackCount_ = 0;
  // Each Open starts from a closed object's layout and empty cue and audio tables.
  storedSectorSize_ = reportedSectorSize_ = kCookedSector;
  userDataOffset_ = 0;
  rawDataPosition_ = 24;
  audioLayout_ = multiFile_ = 0;
  discLength_ = 0;
  cueFiles_.clear();
  cueFileType_ = 0;
  xaSectorShift_ = 0;

  std::u16string data;
  // Sets imageType_ and may fill trackCount_, toc_, multiFile_, cue tables and dataStart_ before
  // the data file is opened.
  HRESULT hr = ResolveImageSource(path, &data);
  if (hr != S_OK) return hr;

  if (imageType_ == ImageTypeIsz) {
    hr = OpenIsz(data);
  } else if (imageType_ == ImageTypeApe || imageType_ == ImageTypeFlac || imageType_ == ImageTypeWavPack) {
    storedSectorSize_ = reportedSectorSize_ = kRawSector;
    dataStart_ = 0;
    hr = multiFile_ ? OpenMultiAudio() : OpenSingleAudio(data);
  } else if (multiFile_ && imageType_ == ImageTypeWav) {
    storedSectorSize_ = reportedSectorSize_ = kRawSector;
    dataStart_ = kWavHeader;
    hr = OpenMultiAudio();
  } else if (multiFile_) {
    // Only audio types can be split across several files named by one cue sheet.
    ReportImageError(ERR_IMAGE_CUE_NOT_SUPPORT_MUTLI_FILE_TYPE);
    return E_ABORT;
  } else {
    file_ = OpenForRead(data.c_str());
    if (file_ == INVALID_HANDLE_VALUE) return HResultFromLastError();
    if (imageType_ == ImageTypeNrg) {
      hr = ParseNrg();
      if (hr == S_OK && !audioLayout_) hr = VerifyIsoSignature();
    } else if (imageType_ == ImageTypeMds) {
      if (!audioLayout_) hr = VerifyIsoSignature();
    } else {
      LARGE_INTEGER size{};
      if (!GetFileSizeEx(file_, &size)) return HResultFromLastError();
      ULONGLONG bytes = static_cast<ULONGLONG>(size.QuadPart);
      // A WAVE file's PCM is its "data" chunk, wherever the chunks before it put it.
      ULONGLONG wavData = kWavHeader, wavBytes = 0;
      const bool wav = imageType_ == ImageTypeWav && FindWavData(file_, bytes, &wavData, &wavBytes);
      if (trackCount_) {
        if (imageType_ == ImageTypeWav) {
          // Without a data chunk, everything after the standard header counts as PCM. If the file
          // is no longer than the header, the PCM size is 0.
          bytes = wav ? wavBytes : bytes > kWavHeader ? bytes - kWavHeader : 0;
          reportedSectorSize_ = kRawSector;
        }
        AddLeadOut(bytes);
      }
      // A layout that cannot be found makes Open return S_FALSE, except for a raw cue image, which
      // DetectSectorLayout accepts as audio.
      hr = DetectSectorLayout();
      if (hr == S_OK && imageType_ == ImageTypeWav) dataStart_ = wavData;
      // The disc starts at DataStart: a pregap or header before it is not part of it.
      if (hr == S_OK && !trackCount_) bytes = wav ? wavBytes : bytes > dataStart_ ? bytes - dataStart_ : 0;
      discLength_ = bytes;
    }
  }
  if (hr != S_OK) return hr;
  // For example, a 2352-byte image of 235200 bytes is 100 sectors and is reported as 100 * 2048 =
  // 204800 bytes. Audio and WAV-with-tracks images report raw sectors, so their length is
  // unchanged.
  discLength_ = discLength_ / storedSectorSize_ * reportedSectorSize_;
  StartReadAhead(data);
  return S_OK;
}

// ==== Read-ahead =============================================================================

namespace {
constexpr ULONG kUnit = 512;  // the read-ahead's unit, and the unbuffered file's alignment
}

// Enables the read-ahead only for 2048-byte stored sectors whose length fits 32-bit unit counts.
// aheadLimit_ stays 0, which keeps every read-ahead call a no-op, when the image is ISZ without
// decoders, is not a plain file, or the unbuffered handle cannot be opened.
void CCDImage::StartReadAhead(const std::u16string& dataPath) {
  if (storedSectorSize_ != kCookedSector) return;
  const ULONGLONG units = discLength_ / kUnit;
  if (units > 0xFFFFFFFFull) return;  // the read-ahead counts in 32-bit units
  if (isz_) {
    // Inflating is the work: as many helpers as decoders.
    if (iszDecoders_.empty()) return;
    readAhead_.SetHelpers(iszDecoders_.size());
    aheadLimit_ = units;
    return;
  }
  // The unbuffered handle needs aligned file offsets, and a dataStart_ that is a multiple of 4096
  // keeps dataStart_ + first * 512 aligned.
  if (file_ == INVALID_HANDLE_VALUE || dataStart_ % 4096) return;
  // One helper: the file beneath reads fastest as one stream in order.
  readAhead_.SetHelpers(1);
  direct_ = CreateFileW(dataPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED, nullptr);
  if (direct_ != INVALID_HANDLE_VALUE) aheadLimit_ = units;
}

// Reads count 512-byte units beginning at unit first. ISZ images decode them, and other images
// read them through the unbuffered handle from dataStart_. Any short read becomes E_FAIL.
HRESULT CCDImage::ReadAheadUnits(ULONG first, ULONG count, BYTE* out) {
  if (isz_) return DecodeAhead(first, count, out);
  ULONG got = 0;
  const ULONG bytes = count * kUnit;
  HRESULT hr = ReadFileAt(direct_, dataStart_ + static_cast<ULONGLONG>(first) * kUnit, out, bytes, &got);
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  return got == bytes ? S_OK : E_FAIL;  // a file shorter than its disc: the caller reads itself
}

// Works in whole 2048-byte sectors, so both first and count must be multiples of 4: first 8 with
// count 32 decodes sectors 2 to 9. A decoder is borrowed under iszPoolLock_, used outside the lock
// so several helpers can inflate at once, and then returned.
HRESULT CCDImage::DecodeAhead(ULONG first, ULONG count, BYTE* out) {
  constexpr ULONG kPerSector = kCookedSector / kUnit;
  if (first % kPerSector || count % kPerSector) return E_FAIL;
  IszReader* decoder = nullptr;
  {
    std::lock_guard g(iszPoolLock_);
    if (iszIdle_.empty()) return E_FAIL;  // cannot happen: no more helpers than decoders
    decoder = iszIdle_.back();
    iszIdle_.pop_back();
  }
  const LONG sectors = static_cast<LONG>(count / kPerSector);
  // Success requires the decoder to return exactly the requested byte count.
  const bool read = decoder->ReadSectors(out, first / kPerSector, sectors) == static_cast<LONGLONG>(count) * kUnit;
  std::lock_guard g(iszPoolLock_);
  iszIdle_.push_back(decoder);
  return read ? S_OK : E_FAIL;  // the reader then meets the damage itself, and reports it
}

// Accepts only requests of at least kMinSectors units that start on a unit boundary and end within
// aheadLimit_. With aheadLimit_ 1000, a request at byte 409600 (unit 800) for 131072 bytes (256
// units) would end at unit 1056 and is refused.
bool CCDImage::ReadAheadRange(ULONGLONG byteOffset, ULONG length, ULONG* first, ULONG* count) const {
  if (!aheadLimit_ || length < CSequentialReadAhead::kMinSectors * kUnit) return false;
  if (byteOffset % kUnit || byteOffset / kUnit + length / kUnit > aheadLimit_) return false;
  *first = static_cast<ULONG>(byteOffset / kUnit);
  *count = length / kUnit;
  return true;
}

// Holds readAheadLock_ shared while copying whatever readAhead_ already has for the whole range. A
// false result means Read must fetch the data itself.
bool CCDImage::TakeReadAhead(ULONGLONG byteOffset, ULONG length, BYTE* out) {
  ULONG first, count;
  if (!ReadAheadRange(byteOffset, length, &first, &count)) return false;
  std::shared_lock g(readAheadLock_);
  return readAhead_.Take(first, count, out);
}

// Tells readAhead_ which range was just served, with aheadLimit_ as the end of the disc. Read
// calls this after every cooked read, whether or not Take served it.
void CCDImage::AnsweredReadAhead(ULONGLONG byteOffset, ULONG length) {
  ULONG first, count;
  if (!ReadAheadRange(byteOffset, length, &first, &count)) return;
  std::shared_lock g(readAheadLock_);
  readAhead_.Answered(first, count, static_cast<ULONG>(aheadLimit_));
}

// Chooses the file that holds sector data and sets imageType_. Detected containers come first,
// then cue sheets next to compressed audio, then the extension of path. An unknown file without a
// known extension is opened as a plain image.
HRESULT CCDImage::ResolveImageSource(const WCHAR* path, std::u16string* dataPath) {
  ULONG type = ImageTypePlain;
  HRESULT hr = DetectImageType(path, &type);
  if (hr != S_OK && hr != S_FALSE) return hr;
  imageType_ = type;
  const std::u16string p = path;
  if (type == ImageTypeIsz || type == ImageTypeNrg) {
    *dataPath = p;
    return S_OK;
  }
  if (type == ImageTypeMds) return ParseMds(path, dataPath);
  // An APE or WavPack file whose tag carries a cue sheet needs no separate cue file.
  if ((type == ImageTypeApe || type == ImageTypeWavPack) && SearchApeTagCue(path)) {
    *dataPath = p;
    FinishToc();
    return S_OK;
  }
  if (type == ImageTypeApe || type == ImageTypeWavPack || type == ImageTypeFlac) {
    std::u16string cue = WithExtension(p, u"cue");
    if (type == ImageTypeFlac) {
      // A FLAC file may still carry its cue sheet inside.
      if (FileExists(cue)) ParseCueFile(cue.c_str(), nullptr);
    } else {
      if (!FileExists(cue)) {
        ReportImageError(ERR_IMAGE_CUE_NOT_FOUND);
        return E_ABORT;
      }
      hr = ParseCueFile(cue.c_str(), nullptr);
      // S_FALSE from the cue parser is returned without reporting an error.
      if (hr == S_FALSE) return hr;
      if (hr != S_OK) {
        ReportImageError(hr);
        return E_ABORT;
      }
    }
    *dataPath = p;
    FinishToc();
    return S_OK;
  }

  size_t dot = p.rfind(u'.');
  size_t slash = p.rfind(u'\\');
  *dataPath = p;
  // With no extension after the last backslash, path itself is the data file.
  if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return S_OK;
  std::u16string_view ext = std::u16string_view(p).substr(dot + 1);
  auto is = [&](std::u16string_view e) { return EqualsNoCase(ext, e); };
  if (is(u"cue")) return ResolveCue(path, dataPath);
  // An .mdf with a sibling .mds takes its layout from the .mds. Without the .mds it stays a plain
  // image.
  if (is(u"mdf")) {
    std::u16string mds = WithExtension(p, u"mds");
    if (FileExists(mds)) {
      hr = ParseMds(mds.c_str(), nullptr);
      if (hr != S_OK) return hr;
      imageType_ = ImageTypeMds;
    }
    return S_OK;
  }
  if (is(u"ccd")) {
    *dataPath = WithExtension(p, u"img");
    imageType_ = ImageTypeCcd;
    return S_OK;
  }
  static constexpr std::u16string_view kBlindWrite[][2] = {
      {u"bwt", u"bwi"}, {u"b5t", u"b5i"}, {u"b6t", u"b6i"}};
  for (const auto& row : kBlindWrite) {
    if (is(row[0]) || is(row[1])) {
      // When given the table file, the data file is its sibling image file. Both start 150 * 2352
      // = 352800 bytes in.
      if (is(row[0])) *dataPath = WithExtension(p, row[1]);
      imageType_ = ImageTypeBlindWrite;
      dataStart_ = 150ull * kRawSector;  // the 2-second pregap
      return S_OK;
    }
  }
  return S_OK;
}

// After a successful parse, the type that the cue sheet found for its data file replaces the cue
// type. A parse failure other than S_FALSE is reported to the host and becomes E_ABORT.
HRESULT CCDImage::ResolveCue(const WCHAR* path, std::u16string* dataPath) {
  HRESULT hr = ParseCueFile(path, dataPath);
  if (hr == S_FALSE) return hr;
  if (hr != S_OK) {
    ReportImageError(hr);
    return E_ABORT;
  }
  imageType_ = cueFileType_;
  FinishToc();
  return S_OK;
}

// Opens the ISZ reader, asks the host for a password when the image is encrypted, reads sectors 0
// to 16, and checks the descriptor for the header's sector size. It also fills the pool of
// decoders for the read-ahead. discLength_ is left in stored bytes for OpenImage to convert.
HRESULT CCDImage::OpenIsz(const std::u16string& path) {
  auto reader = std::make_unique<IszReader>();
  if (!reader->Open(path.c_str())) {
    ReportImageError(ERR_IMAGE_ISZ_NOT_SUPPORT);
    return E_ABORT;
  }
  isz_ = std::move(reader);
  const IszHeader& h = isz_->Header();
  char ansi[64] = {};
  // The header field is read as signed, so only values from 2 to 127 count as encrypted.
  const bool encrypted = static_cast<signed char>(h.encryption) > 1;
  if (encrypted) {
    IQVArchivePasswordCallback* cb = nullptr;
    if (QueryAs(host_, IID_IQVArchivePasswordCallback, &cb) != S_OK) return E_ABORT;
    BSTR password = nullptr;
    HRESULT hr = cb->GetPassword(nullptr, &password);
    cb->Release();
    if (hr != S_OK) {
      if (password) SysFreeString(password);
      return hr;
    }
    // At most 32 characters are converted into the ANSI code page. The buffer keeps its last byte
    // zero, so the password is always terminated.
    int chars = std::min<int>(32, static_cast<int>(SysStringLen(password)));
    int n = chars ? WideCharToMultiByte(CP_ACP, 0, password, chars, ansi, sizeof ansi - 1, nullptr, nullptr) : 0;
    if (password) {
      SecureZero(password, SysStringLen(password) * sizeof(WCHAR));
      SysFreeString(password);
    }
    // A password that cannot be converted aborts. An empty password is passed on as an empty
    // string.
    if (chars && n == 0) return E_ABORT;
    isz_->SetPassword(ansi);
  }
  storedSectorSize_ = h.sectorSize;
  discLength_ = static_cast<ULONGLONG>(h.totalSectors) * h.sectorSize;
  // 17 sectors reach sector 16, where the descriptor is checked below.
  std::vector<BYTE> head(17ull * h.sectorSize);
  const bool headRead = isz_->ReadSectors(head.data(), 0, 17) != 0;
  // Decoders of the read-ahead, once the password has opened the disc: each reads and inflates
  // chunks of its own, side by side with the others. Without them the read-ahead stays off.
  if (headRead && h.sectorSize == kCookedSector) {
    // Half the hardware threads, kept between 1 and 4: 12 threads give 4, 2 threads give 1, and an
    // unknown count of 0 gives 1. A decoder that fails to open ends the loop, and the pool keeps
    // the decoders opened so far.
    const size_t decoders = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    for (size_t i = 0; i < decoders; ++i) {
      auto decoder = std::make_unique<IszReader>();
      if (!decoder->Open(path.c_str())) break;
      if (encrypted) decoder->SetPassword(ansi);
      iszIdle_.push_back(decoder.get());
      iszDecoders_.push_back(std::move(decoder));
    }
  }
  // The password copy is wiped after every decoder has received it and before any return.
  SecureZero(ansi, sizeof ansi);
  if (!headRead) return E_ABORT;
  const ULONG got = static_cast<ULONG>(head.size());
  switch (h.sectorSize) {
    case 2048:
      if (!descriptor_at(head.data(), got, 32769)) return E_ABORT;
      userDataOffset_ = 0;
      break;
    case 2352:
      // User data at 16 is tried first, then 24. The second call confirms the chosen offset.
      userDataOffset_ = descriptor_at(head.data(), got, 37649) ? 16 : 24;
      if (!descriptor_at(head.data(), got, userDataOffset_ == 16 ? 37649 : 37657)) return E_ABORT;
      break;
    case 2336:
      if (!descriptor_at(head.data(), got, 37385)) return E_ABORT;
      userDataOffset_ = 8;
      break;
    case 2448:
      if (!descriptor_at(head.data(), got, 39185)) return E_ABORT;
      userDataOffset_ = 16;
      break;
    default:
      return E_ABORT;
  }
  return S_OK;
}

// The probe is zero-filled first, so bytes past a short read are zero. It is read from dataStart_.
HRESULT CCDImage::ReadLayoutProbe(std::vector<BYTE>* probe, ULONG* got) {
  probe->assign(kLayoutProbeBytes, 0);
  return ReadFileAt(file_, dataStart_, probe->data(), kLayoutProbeBytes, got);
}

// Only confirms that a descriptor exists. Sector sizes and offsets are left as they are. When
// nothing is found at dataStart_, it tries once more from offset 0, and dataStart_ then stays 0
// even on success. NRG and MDS images without a descriptor report their error to the host and
// abort. Other types get S_FALSE.
HRESULT CCDImage::VerifyIsoSignature() {
  for (;;) {
    std::vector<BYTE> probe;
    ULONG got = 0;
    HRESULT hr = ReadLayoutProbe(&probe, &got);
    if (hr != S_OK) return hr;
    for (const auto& row : kLayouts)
      if (descriptor_at(probe.data(), got, row.offset)) return S_OK;
    if (dataStart_ == 0) break;
    dataStart_ = 0;
  }
  if (imageType_ == ImageTypeNrg) {
    ReportImageError(ERR_IMAGE_NRG_NOT_SUPPORT);
    return E_ABORT;
  }
  if (imageType_ == ImageTypeMds) {
    ReportImageError(ERR_IMAGE_MDS_NOT_SUPPORT);
    return E_ABORT;
  }
  return S_FALSE;
}

// Sets the stored sector size, the user data offset and the raw position from the first matching
// table row. A file shorter than the probe gives S_FALSE before any row is tried.
HRESULT CCDImage::DetectSectorLayout() {
  if (imageType_ == ImageTypeWav) {
    dataStart_ = kWavHeader;
    storedSectorSize_ = kRawSector;
    return S_OK;
  }
  std::vector<BYTE> probe;
  ULONG got = 0;
  HRESULT hr = ReadLayoutProbe(&probe, &got);
  if (hr != S_OK) return hr;
  if (got < kLayoutProbeBytes) return S_FALSE;
  for (const auto& row : kLayouts) {
    if (descriptor_at(probe.data(), got, row.offset)) {
      storedSectorSize_ = row.stored;
      userDataOffset_ = row.userData;
      rawDataPosition_ = row.rawPosition;
      return S_OK;
    }
  }
  if (imageType_ == ImageTypeCueRaw) {
    // An audio disc in one raw file.
    storedSectorSize_ = kRawSector;
    userDataOffset_ = 0;
    return S_OK;
  }
  // The type falls back to plain, and Open fails with this S_FALSE.
  imageType_ = ImageTypePlain;
  return S_FALSE;
}

// ==== Track table ===========================================================================

namespace {
// 75 frames per second and 4500 per minute: sector 4650 gives 01:02:00, and 150 gives 00:02:00.
void put_msf(BYTE* address, ULONGLONG sector) {
  address[0] = 0;
  address[1] = static_cast<BYTE>(sector / 4500);
  address[2] = static_cast<BYTE>(sector / 75 % 60);
  address[3] = static_cast<BYTE>(sector % 75);
}
}  // namespace

// The address is the byte offset in 2352-byte sectors plus the 150-sector pregap, so a track at
// byte 0 starts at 00:02:00. Indexes at or beyond kMaxTracks are dropped.
void CCDImage::AddAudioTrack(ULONG index, ULONGLONG byteOffset) {
  if (index >= kMaxTracks) return;
  TRACK_DATA& t = toc_.TrackData[index];
  t.ControlAdr = 0x10;
  t.TrackNumber = static_cast<BYTE>(index + 1);
  put_msf(t.Address, byteOffset / kRawSector + 150);
}

// The lead-out takes the entry just after the last track. Its address is the PCM length in raw
// sectors plus 150.
void CCDImage::AddLeadOut(ULONGLONG bytes) {
  if (trackCount_ >= kMaxTocEntries) return;
  TRACK_DATA& t = toc_.TrackData[trackCount_];
  // Keeps the low four bits already in the entry.
  t.ControlAdr = static_cast<BYTE>(0x10 | (t.ControlAdr & 0x0F));
  t.TrackNumber = 0xAA;
  put_msf(t.Address, bytes / kRawSector + 150);
}

void CCDImage::FinishToc() {
  if (!trackCount_) return;
  // The length counts the two track-number bytes and trackCount_ + 1 eight-byte entries, the
  // lead-out included, so 3 tracks give 34. Without tracks the TOC is left empty.
  ULONG length = 8 * trackCount_ + 10;
  toc_.Length[0] = static_cast<BYTE>(length >> 8);
  toc_.Length[1] = static_cast<BYTE>(length);
  toc_.FirstTrack = 1;
  toc_.LastTrack = static_cast<BYTE>(trackCount_);
}

// ==== Cooked reads ===========================================================================

bool CCDImage::InsideDisc(ULONGLONG discOffset, ULONGLONG length) const {
  return discOffset < discLength_ && length > 0;
}

// Returns the shared temp_ zero-filled up to bytes. It only grows. Every shown caller holds lock_
// while using it. A request over 32 bits or a failed allocation gives E_OUTOFMEMORY.
HRESULT CCDImage::TempBuffer(ULONGLONG bytes, BYTE** buffer) {
  if (bytes > 0xFFFFFFFFull) return E_OUTOFMEMORY;
  try {
    if (temp_.size() < bytes) temp_.resize(bytes);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  memset(temp_.data(), 0, bytes);
  *buffer = temp_.data();
  return S_OK;
}

// Reads count whole stored sectors from firstSector and reports the bytes read. File images start
// at dataStart_. ISZ images give S_FALSE when the reader returns nothing, and otherwise report the
// full byte count.
HRESULT CCDImage::ReadStored(ULONGLONG firstSector, ULONGLONG count, BYTE* into, ULONG* got) {
  *got = 0;
  const ULONGLONG bytes = count * storedSectorSize_;
  if (bytes > 0xFFFFFFFFull) return E_OUTOFMEMORY;
  if (isz_) {
    if (firstSector > 0xFFFFFFFFull || count > 0x7FFFFFFF) return S_FALSE;
    if (isz_->ReadSectors(into, static_cast<ULONG>(firstSector), static_cast<LONG>(count)) == 0) return S_FALSE;
    *got = static_cast<ULONG>(bytes);
    return S_OK;
  }
  return ReadFileAt(file_, firstSector * storedSectorSize_ + dataStart_, into, static_cast<ULONG>(bytes), got);
}

// Serves cooked 2048-byte sectors. It uses the read-ahead when it holds the range, reads a
// 2048-byte plain file directly, and otherwise reads stored sectors under lock_ and extracts their
// user data. Audio images return S_OK without touching the buffer or done.
HRESULT CCDImage::Read(ULONGLONG byteOffset, ULONG length, void* buffer, ULONG* done) {
  if (is_audio_type(imageType_)) return S_OK;
  if ((file_ == INVALID_HANDLE_VALUE && !isz_) || !buffer) return S_FALSE;
  if (done) *done = 0;
  // Only whole 2048-byte sectors can be read, and a zero-length request succeeds at once.
  if (length % kCookedSector) return E_NOTIMPL;
  if (length == 0) return S_OK;
  const ULONGLONG first = byteOffset / kCookedSector;
  const ULONGLONG count = length / kCookedSector;
  // What the disc holds of the request: the data file must give at least that much.
  const ULONGLONG inside = byteOffset < discLength_ ? std::min<ULONGLONG>(length, discLength_ - byteOffset) : 0;
  auto* out = static_cast<BYTE*>(buffer);
  ULONG got = 0;
  HRESULT hr;
  const bool cooked = storedSectorSize_ == kCookedSector;
  if (cooked && TakeReadAhead(byteOffset, length, out)) {
    got = length;
  } else if (cooked && !isz_) {
    hr = ReadFileAt(file_, byteOffset + dataStart_, out, length, &got);
    if (hr != S_OK) return hr;
  } else {
    hr = jx::Guarded([&]() -> HRESULT {
      EnterCriticalSection(&lock_);
      BYTE* stored = out;
      // For 2352-byte sectors with user data at 16, sector i's data is copied from i * 2352 + 16
      // into i * 2048.
      HRESULT r = storedSectorSize_ == kCookedSector ? S_OK : TempBuffer(count * storedSectorSize_, &stored);
      ULONG bytes = 0;
      if (r == S_OK) r = ReadStored(first, count, stored, &bytes);
      if (r == S_OK && stored != out) {
        ULONG sectors = bytes / storedSectorSize_;
        for (ULONG i = 0; i < sectors; ++i)
          memcpy(out + static_cast<size_t>(i) * kCookedSector,
                 stored + static_cast<size_t>(i) * storedSectorSize_ + userDataOffset_, kCookedSector);
        got = sectors * kCookedSector;
      } else if (r == S_OK) {
        got = bytes;
      }
      LeaveCriticalSection(&lock_);
      return r;
    });
    if (hr != S_OK) return hr;
  }
  // Only cooked images feed the read-ahead, which matches StartReadAhead.
  if (cooked) AnsweredReadAhead(byteOffset, length);
  // A short read is an error only inside the disc. With discLength_ 32768 bytes beyond byteOffset,
  // 32768 bytes of a 65536-byte request must arrive.
  if (got < inside) return kEndOfFile;
  if (done) *done = got;
  return S_OK;
}

// ==== Control answers ========================================================================

void CCDImage::TocAnswer(BYTE* out, bool msf) const {
  if (!trackCount_) {
    default_toc(out);
    return;
  }
  // Copies the 4-byte header and trackCount_ + 1 entries, the lead-out included.
  memcpy(out, &toc_, trackCount_ * 8 + 12);
  if (msf) return;
  auto* toc = reinterpret_cast<CDROM_TOC*>(out);
  // LBA answers replace each address with a big-endian sector number. The first track is always 0,
  // and later entries go through msf_to_lba, so 00:04:00 becomes 150.
  put_be32(toc->TrackData[0].Address, 0);
  for (ULONG i = 1; i <= toc->LastTrack && i < kMaxTocEntries; ++i)
    put_be32(toc->TrackData[i].Address, msf_to_lba(toc_.TrackData[i].Address));
}

// Writes a 12-byte last-session answer. The first track's entry fills bytes 4 to 11.
void CCDImage::SessionAnswer(BYTE* out, bool msf) const {
  out[0] = 0x00;
  out[1] = 0x0A;
  out[2] = 1;
  out[3] = 1;
  if (!trackCount_) {
    out[5] = 0x14;
    out[6] = 1;
    memset(out + 8, 0, 4);
    return;
  }
  memcpy(out + 4, &toc_.TrackData[0], 8);
  const BYTE* a = toc_.TrackData[0].Address;
  // An all-zero address stays zero. Any other address becomes its big-endian LBA, so 00:02:00
  // gives 0.
  if (!msf && (a[0] | a[1] | a[2] | a[3])) put_be32(out + 8, msf_to_lba(a));
}

// Always answers in MSF form, and needs room for a full CDROM_TOC even when fewer bytes are
// copied.
HRESULT CCDImage::ReadToc(void* out, ULONG size) {
  if (!out || !size) return E_INVALIDARG;
  if (size < sizeof(CDROM_TOC)) return E_OUTOFMEMORY;
  if (!trackCount_) default_toc(static_cast<BYTE*>(out));
  else memcpy(out, &toc_, trackCount_ * 8 + 12);
  return S_OK;
}

// The request is read from the first byte of the buffer, whose low four bits select the format and
// bit 0x80 MSF, and the answer overwrites it. Format 0 is the full TOC and format 1 the session
// answer. Any other format is E_NOTIMPL.
HRESULT CCDImage::ReadTocEx(void* buffer, ULONG size, ULONG* written) {
  if (!buffer || !size) return E_INVALIDARG;
  auto* b = static_cast<BYTE*>(buffer);
  const ULONG format = b[0] & 0x0F;
  const bool msf = b[0] & 0x80;
  if (format == 0) {
    if (size < sizeof(CDROM_TOC)) return E_OUTOFMEMORY;
    TocAnswer(b, msf);
    // The full CDROM_TOC size is reported even when fewer entries were copied.
    if (written) *written = sizeof(CDROM_TOC);
    return S_OK;
  }
  if (format == 1) {
    if (size < 12) return E_OUTOFMEMORY;
    SessionAnswer(b, msf);
    if (written) *written = 12;
    return S_OK;
  }
  return E_NOTIMPL;
}

HRESULT CCDImage::GetLastSession(void* out, ULONG size) {
  if (!out || !size) return E_INVALIDARG;
  if (size < 12) return E_OUTOFMEMORY;
  SessionAnswer(static_cast<BYTE*>(out), true);
  return S_OK;
}

// A cylinder is 64 * 32 = 2048 sectors, and the count rounds up. A 734003200-byte cooked disc
// fills exactly 175 cylinders of 4194304 bytes, and one byte more would need 176.
HRESULT CCDImage::GetDriveGeometry(void* out, ULONG size) {
  if (!out || !size) return E_INVALIDARG;
  if (size < sizeof(DISK_GEOMETRY)) return E_OUTOFMEMORY;
  DISK_GEOMETRY g{};
  const ULONGLONG cylinder = static_cast<ULONGLONG>(reportedSectorSize_) * 2048;
  g.Cylinders = static_cast<LONGLONG>((discLength_ + cylinder - 1) / cylinder);
  g.MediaType = kRemovableMedia;
  g.TracksPerCylinder = 64;
  g.SectorsPerTrack = 32;
  g.BytesPerSector = reportedSectorSize_;
  memcpy(out, &g, sizeof g);
  return S_OK;
}

// The geometry is followed by discLength_ as a signed 64-bit value.
HRESULT CCDImage::GetDriveGeometryEx(void* out, ULONG size) {
  if (!out || !size) return E_INVALIDARG;
  if (size < 40) return E_OUTOFMEMORY;
  GetDriveGeometry(out, size);
  LONGLONG length = static_cast<LONGLONG>(discLength_);
  memcpy(static_cast<BYTE*>(out) + sizeof(DISK_GEOMETRY), &length, 8);
  return S_OK;
}

HRESULT CCDImage::GetLengthInfo(void* out, ULONG size) {
  if (!out || !size) return E_INVALIDARG;
  if (size < 8) return E_OUTOFMEMORY;
  memcpy(out, &discLength_, 8);
  return S_OK;
}

// Bit 0x02 of command byte 1 selects MSF addresses, and the answer overwrites the command block.
HRESULT CCDImage::ScsiReadToc(void* buffer, ULONG size) {
  if (!buffer || !size) return E_INVALIDARG;
  if (size < sizeof(CDROM_TOC)) return E_OUTOFMEMORY;
  auto* b = static_cast<BYTE*>(buffer);
  TocAnswer(b, b[1] & 0x02);
  return S_OK;
}

// Decodes a READ CD command block: bytes 2 to 5 give a big-endian LBA and bytes 6 to 8 a sector
// count. Raw sectors are written over the block. Discs with a track list are read as audio, others
// as Mode 2.
HRESULT CCDImage::ScsiReadCd(void* buffer, ULONG size, ULONG* written) {
  if (!buffer || !size) return E_INVALIDARG;
  if (written) *written = 0;
  if (size < 12) return E_OUTOFMEMORY;
  const BYTE* cdb = static_cast<const BYTE*>(buffer);
  RAW_READ_INFO r{};
  const ULONG lba = static_cast<ULONG>(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
  r.SectorCount = static_cast<ULONG>(cdb[6]) << 16 | cdb[7] << 8 | cdb[8];
  if (static_cast<ULONGLONG>(r.SectorCount) * kRawSector > size) return E_OUTOFMEMORY;
  // RawSectorRead expects offsets in cooked bytes, so LBA 16 becomes 32768.
  r.DiskOffset = static_cast<LONGLONG>(lba) * kCookedSector;
  r.TrackMode = trackCount_ ? CDDA : YellowMode2;
  ULONG sectors = 0;
  HRESULT hr = RawSectorRead(&r, buffer, &sectors);
  if (written) *written = sectors * kRawSector;
  return hr;
}

// The RAW_READ_INFO at the start of the buffer is copied out before raw sectors overwrite it.
HRESULT CCDImage::RawRead(void* buffer, ULONG length, ULONG* bytes) {
  if (!buffer || !length) return E_INVALIDARG;
  if (bytes) *bytes = 0;
  if (length < sizeof(RAW_READ_INFO)) return E_OUTOFMEMORY;
  RAW_READ_INFO r;
  memcpy(&r, buffer, sizeof r);
  if (static_cast<ULONGLONG>(r.SectorCount) * kRawSector > length) return E_OUTOFMEMORY;
  ULONG sectors = 0;
  HRESULT hr = RawSectorRead(&r, buffer, &sectors);
  if (bytes) *bytes = sectors * kRawSector;
  return hr;
}

// ==== Raw reads ============================================================================

HRESULT CCDImage::RawSectorRead(const RAW_READ_INFO* request, void* out, ULONG* sectorsRead) {
  if (!request) return E_INVALIDARG;
  ULONG ignored = 0;
  if (!sectorsRead) sectorsRead = &ignored;
  *sectorsRead = 0;
  // A zero count succeeds before the buffer and mode are checked.
  if (request->SectorCount == 0) return S_OK;
  if (!out) return E_INVALIDARG;
  // TrackMode is range-checked, so it relies on CDDA being the highest mode accepted.
  if (request->TrackMode > CDDA) return E_INVALIDARG;
  if (request->DiskOffset < 0 || request->DiskOffset % kCookedSector) return E_INVALIDARG;
  const ULONGLONG count = request->SectorCount;
  if (count * kRawSector > 0xFFFFFFFFull) return E_OUTOFMEMORY;
  const ULONGLONG lba = static_cast<ULONGLONG>(request->DiskOffset) / kCookedSector;
  auto* o = static_cast<BYTE*>(out);
  // Works from a copy, so writing out cannot change the request even when both share memory.
  const RAW_READ_INFO r = *request;
  return jx::Guarded([&]() -> HRESULT {
    // Audio goes, in order, to the multi-file table, the single compressed file, 2448-byte or
    // 2352-byte stored sectors. Other stored sizes give S_FALSE. Data modes use 2448 and 2352
    // sectors as stored and build raw sectors from anything smaller.
    if (r.TrackMode == CDDA) {
      if (multiFile_) return RawReadAudioTable(lba, count, o, sectorsRead);
      if (!trackCount_) return S_FALSE;
      if (imageType_ == ImageTypeApe || imageType_ == ImageTypeFlac || imageType_ == ImageTypeWavPack)
        return ReadSingleAudio(&r, count, o, sectorsRead);
      if (storedSectorSize_ > kRawSector) return RawRead2448(lba, count, o, sectorsRead);
      if (storedSectorSize_ < kRawSector) return S_FALSE;
      RAW_READ_INFO plain = r;
      plain.TrackMode = YellowMode2;
      // Audio in a 2352-byte file is read as plain Mode 2, so the XA shift search is skipped.
      return RawRead2352(plain, lba, count, o, sectorsRead);
    }
    if (storedSectorSize_ > kRawSector) return RawRead2448(lba, count, o, sectorsRead);
    if (storedSectorSize_ == kRawSector) return RawRead2352(r, lba, count, o, sectorsRead);
    return RawReadBuilt(r, lba, count, o, sectorsRead);
  });
}

// Copies the first 2352 bytes of each 2448-byte stored sector and drops the remaining 96. Like
// Read, a short result is kEndOfFile only for sectors inside the disc.
HRESULT CCDImage::RawRead2448(ULONGLONG lba, ULONGLONG count, BYTE* out, ULONG* sectors) {
  if (storedSectorSize_ != 2448) return E_NOTIMPL;
  if (file_ == INVALID_HANDLE_VALUE && !isz_) return S_FALSE;
  EnterCriticalSection(&lock_);
  BYTE* stored = nullptr;
  ULONG bytes = 0;
  HRESULT hr = TempBuffer(count * 2448, &stored);
  if (hr == S_OK) hr = ReadStored(lba, count, stored, &bytes);
  ULONG got = bytes / 2448;
  if (hr == S_OK)
    for (ULONG i = 0; i < got; ++i)
      memcpy(out + static_cast<size_t>(i) * kRawSector, stored + static_cast<size_t>(i) * 2448, kRawSector);
  LeaveCriticalSection(&lock_);
  if (hr != S_OK) return hr;
  const ULONGLONG discSectors = discLength_ / reportedSectorSize_;
  const ULONGLONG inside = lba < discSectors ? std::min(count, discSectors - lba) : 0;
  if (got < inside) return kEndOfFile;
  *sectors = got;
  return S_OK;
}

// XA Form 2 requests go through the shift search. Other modes read raw sectors as stored. ISZ
// reads take lock_, while file reads pass their own offset and do not.
HRESULT CCDImage::RawRead2352(const RAW_READ_INFO& r, ULONGLONG lba, ULONGLONG count, BYTE* out, ULONG* sectors) {
  if (file_ == INVALID_HANDLE_VALUE && !isz_) return S_FALSE;
  if (r.TrackMode == XAForm2) return RawReadXa(lba, count, out, sectors);
  ULONG bytes = 0;
  HRESULT hr;
  if (isz_) {
    EnterCriticalSection(&lock_);
    hr = ReadStored(lba, count, out, &bytes);
    LeaveCriticalSection(&lock_);
  } else {
    hr = ReadFileAt(file_, lba * kRawSector + dataStart_, out, static_cast<ULONG>(count * kRawSector), &bytes);
  }
  if (hr != S_OK) return hr;
  *sectors = bytes / kRawSector;
  return S_OK;
}

// For images that lack the sectors before a later session: the sector header tells how far the
// file is shifted against the disc, and the shift is kept for the next read.
HRESULT CCDImage::RawReadXa(ULONGLONG lba, ULONGLONG count, BYTE* out, ULONG* sectors) {
  EnterCriticalSection(&lock_);
  ULONG shift = xaSectorShift_;
  ULONG bytes = 0;
  HRESULT hr = S_OK;
  bool none = false;
  // At most three reads. Suppose the file lacks 300 sectors: reading LBA 1000 at shift 0 finds
  // header 1450 against wanted 1150, so the shift becomes 300, the next read of file sector 700
  // matches, and 300 is kept. After three misses the last data is returned and the shift is not
  // saved.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ULONGLONG fileSector = lba >= shift ? lba - shift : lba;
    hr = ReadStored(fileSector, count, out, &bytes);
    if (hr != S_OK || bytes < 16) break;
    const ULONGLONG found = (from_bcd(out[12]) * 60ull + from_bcd(out[13])) * 75 + from_bcd(out[14]);
    const ULONGLONG wanted = lba + 150;
    if (found == wanted) {
      xaSectorShift_ = shift;
      break;
    }
    // A header below the wanted sector by more than the current shift cannot be reached by
    // shifting, so no sectors are reported.
    if (found < wanted && wanted - found > shift) {
      none = true;
      break;
    }
    // When found is below wanted but within the shift, the unsigned wrap lowers the shift by the
    // difference.
    shift += static_cast<ULONG>(found - wanted);
  }
  LeaveCriticalSection(&lock_);
  if (hr != S_OK) return hr;
  *sectors = none ? 0 : bytes / kRawSector;
  return S_OK;
}

// Builds 2352-byte raw sectors from smaller stored ones. Each output sector is zeroed and, when
// the stored data begins before byte 24, gets a sync pattern, a BCD address and a mode byte before
// the stored bytes are copied in.
HRESULT CCDImage::RawReadBuilt(const RAW_READ_INFO& r, ULONGLONG lba, ULONGLONG count, BYTE* out, ULONG* sectors) {
  if (file_ == INVALID_HANDLE_VALUE && !isz_) return S_FALSE;
  static constexpr BYTE kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  EnterCriticalSection(&lock_);
  BYTE* stored = nullptr;
  ULONG bytes = 0;
  HRESULT hr = TempBuffer(count * storedSectorSize_, &stored);
  if (hr == S_OK) hr = ReadStored(lba, count, stored, &bytes);
  const ULONG got = hr == S_OK ? bytes / storedSectorSize_ : 0;
  // 2048-byte sectors are placed at 24 - 0 = 24 and fill bytes 24 to 2071. 2336-byte sectors with
  // user data at 8 go to 16 and fill bytes 16 to 2351.
  const ULONG at = rawDataPosition_ >= userDataOffset_ ? rawDataPosition_ - userDataOffset_ : 0;
  const ULONG copy = at < kRawSector ? std::min(storedSectorSize_, kRawSector - at) : 0;
  for (ULONG i = 0; i < got; ++i) {
    BYTE* o = out + static_cast<size_t>(i) * kRawSector;
    memset(o, 0, kRawSector);
    if (userDataOffset_ < 24) {
      memcpy(o, kSync, sizeof kSync);
      const ULONGLONG s = lba + i + 150;
      // The address stays zero from minute 100 on, where two BCD digits no longer fit.
      if (s / 4500 <= 99) {
        o[12] = to_bcd(static_cast<ULONG>(s / 4500));
        o[13] = to_bcd(static_cast<ULONG>(s / 75 % 60));
        o[14] = to_bcd(static_cast<ULONG>(s % 75));
      }
      o[15] = r.TrackMode == XAForm2 ? 2 : 1;
    }
    memcpy(o + at, stored + static_cast<size_t>(i) * storedSectorSize_, copy);
  }
  LeaveCriticalSection(&lock_);
  if (hr != S_OK) return hr;
  *sectors = got;
  return S_OK;
}

// Treats audioFiles_ as one stream of PCM and copies the part of each file that the request
// covers. Null entries count as empty. If file 0 holds 100 sectors, LBA 98 with 4 sectors takes 2
// sectors from its end and 2 from the start of file 1. A short read from one file ends the
// copying, because p then stops at the next file's start.
HRESULT CCDImage::RawReadAudioTable(ULONGLONG lba, ULONGLONG count, BYTE* out, ULONG* sectors) {
  if (!trackCount_) return S_FALSE;
  EnterCriticalSection(&lock_);
  ULONGLONG p = lba * kRawSector, r = count * kRawSector, total = 0, c = 0;
  HRESULT hr = S_OK;
  for (ULONG i = 0; i < audioFiles_.size() && r > 0; ++i) {
    const ULONGLONG length = audioFiles_[i] ? audioFiles_[i]->PcmBytes() : 0;
    if (p >= c && p < c + length) {
      const ULONG n = static_cast<ULONG>(std::min(r, c + length - p));
      ULONG delivered = 0;
      hr = ReadAudioFile(i, p - c, n, out + total, &delivered);
      if (hr != S_OK) break;
      delivered = std::min(delivered, n);
      p += delivered;
      r -= delivered;
      total += delivered;
    }
    c += length;
  }
  LeaveCriticalSection(&lock_);
  if (hr != S_OK) return hr;
  *sectors = static_cast<ULONG>(total / kRawSector);
  return S_OK;
}

// Registers a factory that creates CCDImage through its IQVModuleBase interface.
JX_MODULE_CLASS(0x0002, ([](REFCLSID, void** out) { return CreateObject<CCDImage, IQVModuleBase>(out); }));

// ---- Image creation --------------------------------------------------------------------

HRESULT CCDImage::CreateImage(const WCHAR* path, ULONG disposition) {
  if (!path || !*path) return E_INVALIDARG;
  if (!host_) return E_POINTER;
  // Only the target and disposition are stored. A host is required here because Compress passes it
  // on.
  createTarget_ = path;
  createDisposition_ = disposition;
  return S_OK;  // nothing is created before Compress
}

// Needs a prior successful CreateImage and a host. Allocation failures inside CompressImage become
// E_OUTOFMEMORY.
HRESULT CCDImage::Compress() {
  if (createTarget_.empty() || !host_) return E_FAIL;
  try {
    return CompressImage(host_, createTarget_, createDisposition_, &createItemTotal_);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace NISO
