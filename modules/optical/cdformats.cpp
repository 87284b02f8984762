// The descriptions that imaging programs store beside or inside their images: the MDS file of an
// MDF (little-endian) and the NRG trailer with its chunks (big-endian). Every position read from
// a description is checked against the bytes read before it is followed.
#include "cdimage.h"
#include "partparser.h"

#include <win/codepage.h>
#include <win/file.h>
#include <win/string.h>

#include <cstring>

namespace NISO {

using NPART::ReadBE32;
using NPART::ReadBE64;

namespace {

// MDS files larger than this are refused before anything is read.
constexpr ULONG kMaxMds = 0xA00000;
// Cap on the NRG chunk area read into memory at once.
constexpr ULONG kMaxNrgChunks = 64u << 20;
// Sizes of an MDS session block and track block; every bounds check below uses them.
constexpr ULONG kMdsSession = 24;
constexpr ULONG kMdsTrack = 80;

ULONG le16(const BYTE* p) { return p[0] | p[1] << 8; }

// Any size outside these four makes SetSectorLayout and both parsers refuse the image.
bool valid_sector_size(ULONG size) { return size == 2048 || size == 2336 || size == 2352 || size == 2448; }

// Low 3 bits of an MDS track mode -> layout mode (6: not supported).
constexpr ULONG kMdsModes[8] = {3, 1, 2, 3, 4, 5, 6, 3};

struct NrgMode {
  ULONG sector, subchannel, layout;
};
// Maps an NRG mode byte to sector size, subchannel bytes per sector and layout mode; the caller
// requires sector plus subchannel to equal the stored size, so 0x0F fits only 2448-byte sectors.
bool nrg_mode(BYTE mode, NrgMode* out) {
  switch (mode) {
    case 0x00: *out = {2048, 0, 2}; return true;
    case 0x02: *out = {2048, 0, 4}; return true;
    case 0x03: *out = {2336, 0, 5}; return true;
    case 0x05: *out = {2352, 0, 2}; return true;
    case 0x06: *out = {2352, 0, 6}; return true;
    case 0x07: *out = {2352, 0, 1}; return true;
    case 0x0F: *out = {2352, 96, 2}; return true;
    case 0x10: *out = {2352, 96, 1}; return true;
    case 0x11: *out = {2352, 96, 6}; return true;
    default: return false;
  }
}

// Minutes, seconds and frames at 75 frames per second: sector 1150 gives 0, 15, 25.
void put_msf_sector(BYTE* address, ULONGLONG sector) {
  address[0] = 0;
  address[1] = static_cast<BYTE>(sector / 4500);
  address[2] = static_cast<BYTE>(sector / 75 % 60);
  address[3] = static_cast<BYTE>(sector % 75);
}

}  // namespace

// userDataOffset_ is reset first, so a refused size leaves it 0. Layouts 4 and 5 show how the
// stored size picks the offset: 2352 or 2448 give 24, 2336 gives 8, 2048 gives 0, while
// rawDataPosition_ depends on the layout alone.
HRESULT CCDImage::SetSectorLayout(ULONG layoutMode, ULONG sectorSize) {
  userDataOffset_ = 0;
  // Any other size would make every later position computation meaningless.
  if (!valid_sector_size(sectorSize)) return S_FALSE;
  const bool raw = sectorSize == 2352 || sectorSize == 2448;
  switch (layoutMode) {
    case 1:
      userDataOffset_ = 0;
      rawDataPosition_ = 0;
      return S_OK;
    case 2:
    case 3:
      userDataOffset_ = raw ? 16 : 0;
      rawDataPosition_ = 16;
      return S_OK;
    case 4:
    case 5:
      userDataOffset_ = raw ? 24 : sectorSize == 2336 ? 8 : 0;
      rawDataPosition_ = 24;
      return S_OK;
    case 6:
      userDataOffset_ = sectorSize == 2352 ? 16 : 0;
      rawDataPosition_ = 16;
      return S_OK;
    default:
      return S_FALSE;
  }
}

// ==== MDS ======================================================================================

HRESULT CCDImage::ParseMds(const WCHAR* path, std::u16string* dataPath) {
  // Reads the whole MDS into memory and follows its session block to the first track; the data
  // path and, when none is built yet, the TOC come from the track blocks.
  HANDLE h = OpenForRead(path);
  if (h == INVALID_HANDLE_VALUE) return HResultFromLastError();
  LARGE_INTEGER fileSize{};
  if (!GetFileSizeEx(h, &fileSize)) {
    HRESULT hr = HResultFromLastError();
    CloseHandle(h);
    return hr;
  }
  if (fileSize.QuadPart > kMaxMds) {
    CloseHandle(h);
    return S_FALSE;
  }
  const ULONG size = static_cast<ULONG>(fileSize.QuadPart);
  // Two extra zero bytes end any name read near the end of the file, in either the 8-bit or the
  // 16-bit walk below.
  std::vector<BYTE> mds(size + 2, 0);
  ULONG got = 0;
  HRESULT hr = ReadFileAt(h, 0, mds.data(), size, &got);
  CloseHandle(h);
  if (hr != S_OK) return hr;
  // Files without the 16-byte signature are not MDS and are quietly refused.
  if (got < 16 || memcmp(mds.data(), "MEDIA DESCRIPTOR", 16)) return S_FALSE;
  const std::u16string mdsPath = path;

  // With a value of 2 or more at byte 16, only the layout detected in the MDF and its size are
  // used.
  if (mds[16] >= 2) {
    // Descriptions this object does not read: the MDF beside it is served as a plain image.
    std::u16string mdf = WithExtension(mdsPath, u"mdf");
    if (!FileExists(mdf)) {
      ReportImageError(ERR_IMAGE_MDS_NOT_SUPPORT);
      return E_ABORT;
    }
    HANDLE data = OpenForRead(mdf.c_str());
    LARGE_INTEGER dataSize{};
    if (data == INVALID_HANDLE_VALUE || !GetFileSizeEx(data, &dataSize)) {
      ReportImageError(static_cast<HRESULT>(GetLastError()));
      if (data != INVALID_HANDLE_VALUE) CloseHandle(data);
      return E_ABORT;
    }
    // file_ is swapped for the duration of the detection so it examines the MDF, then restored
    // before the MDF handle is closed.
    HANDLE saved = file_;
    file_ = data;
    hr = DetectSectorLayout();
    file_ = saved;
    CloseHandle(data);
    if (hr != S_OK) {
      imageType_ = ImageTypeMds;
      ReportImageError(ERR_IMAGE_MDS_NOT_SUPPORT);
      return E_ABORT;
    }
    imageType_ = ImageTypeMds;
    if (dataPath) *dataPath = mdf;
    const ULONGLONG bytes = static_cast<ULONGLONG>(dataSize.QuadPart);
    // The disc is the MDF's bytes past dataStart_, or 0 when there are none.
    discLength_ = bytes > dataStart_ ? bytes - dataStart_ : 0;
    return S_OK;
  }

  // The session offset lives at byte 80, so at least 84 bytes are needed.
  if (got < 84) return S_FALSE;
  const ULONG sessionAt = le32(&mds[80]);
  // The session block must fit in the bytes read, and a zero at byte 20 refuses the file.
  if (static_cast<ULONGLONG>(sessionAt) + kMdsSession > got || le16(&mds[20]) == 0) return S_FALSE;
  const BYTE* session = &mds[sessionAt];
  const LONG firstSector = static_cast<LONG>(le32(session));
  const ULONG lastSector = le32(session + 4);
  const ULONG blocks = session[10];
  const ULONG lastTrack = le16(session + 14);
  const ULONG tracksAt = le32(session + 20);
  if (static_cast<ULONGLONG>(lastTrack) * kMdsTrack + tracksAt > got) return S_FALSE;
  // The walk below visits every track block: all of them must lie in the file.
  if (static_cast<ULONGLONG>(blocks) * kMdsTrack + tracksAt > got) return S_FALSE;
  // Worked values: a first sector of -150 gives byte 0, and 0 gives 352800; the result must fit in
  // 32 bits and not be negative.
  const LONGLONG start = (static_cast<LONGLONG>(firstSector) + 150) * 2352;
  if (start < 0 || start > 0xFFFFFFFFll) return S_FALSE;
  dataStart_ = static_cast<ULONGLONG>(start);

  // The first track block with 1 at byte 4 supplies the sector size, mode and name offset.
  const BYTE* first = nullptr;
  for (ULONG i = 0; i < blocks && !first; ++i)
    if (mds[tracksAt + i * kMdsTrack + 4] == 1) first = &mds[tracksAt + i * kMdsTrack];
  if (!first) return S_FALSE;
  storedSectorSize_ = le16(first + 16);
  // Only the low three bits pick the layout, so every mode byte maps somewhere.
  const ULONG mode = kMdsModes[first[0] & 7];
  // A refused layout restores the cooked sector size so no odd size stays behind.
  if (mode == 6 || !valid_sector_size(storedSectorSize_)) {
    storedSectorSize_ = kCookedSector;
    return S_FALSE;
  }
  // Worked value: 1000 sectors of 2352 bytes give 2352000 bytes.
  discLength_ = static_cast<ULONGLONG>(lastSector) * storedSectorSize_;
  hr = SetSectorLayout(mode, storedSectorSize_);
  if (hr != S_OK) return hr;

  const ULONG nameAt = le32(first + 52);
  if (dataPath) {
    if (nameAt >= got) return S_FALSE;
    std::u16string name;
    // 16-bit little-endian names are read when byte 16 is 1 and byte 17 at least 5; otherwise the
    // name is in the system's ANSI code page.
    if (mds[16] == 1 && mds[17] >= 5) {
      for (ULONG at = nameAt; at + 1 < mds.size(); at += 2) {
        char16_t c = static_cast<char16_t>(mds[at] | mds[at + 1] << 8);
        if (!c) break;
        name.push_back(c);
      }
    } else {
      const char* s = reinterpret_cast<const char*>(&mds[nameAt]);
      const size_t n = strlen(s);  // the buffer ends with two zero bytes
      if (n) {
        // The first call sizes the result; MB_ERR_INVALID_CHARS makes any invalid byte refuse the
        // image.
        int chars = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s, static_cast<int>(n), nullptr, 0);
        if (chars <= 0) return S_FALSE;
        name.resize(chars);
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s, static_cast<int>(n), name.data(), chars);
      }
    }
    // "*.mdf" stands for the MDS path with the mdf extension.
    if (EqualsNoCase(name, u"*.mdf")) {
      *dataPath = WithExtension(mdsPath, u"mdf");
    } else {
      // The MDS path must have a backslash so the name can be placed in its folder.
      size_t slash = mdsPath.rfind(u'\\');
      if (slash == std::u16string::npos) return S_FALSE;
      std::u16string candidate = mdsPath.substr(0, slash + 1) + name;
      // Tried in order: the named file beside the MDS, then the MDS name with mdf, else an error
      // is reported.
      if (!name.empty() && FileExists(candidate)) {
        *dataPath = candidate;
      } else if (FileExists(WithExtension(mdsPath, u"mdf"))) {
        *dataPath = WithExtension(mdsPath, u"mdf");
      } else {
        ReportImageError(ERR_IMAGE_MDS_NO_FILE);
        return E_ABORT;
      }
    }
  }

  // A TOC already built is kept; only an empty one is filled from the track blocks.
  if (trackCount_ == 0) {
    if (mode == 1) {
      audioLayout_ = 1;
      reportedSectorSize_ = kRawSector;
    }
    const BYTE* leadOut = nullptr;
    ULONG entries = 0;
    // Points 1 to 0x99 become tracks numbered from 1 in block order, whatever their point; the
    // 0xA2 block becomes the lead-out and every other point is skipped.
    for (ULONG i = 0; i < blocks; ++i) {
      const BYTE* t = &mds[tracksAt + i * kMdsTrack];
      const BYTE point = t[4];
      if (point == 0xA2) {
        leadOut = t;
      } else if (point >= 1 && point <= 0x99) {
        // Every track must share the first's sector size and name offset, or the image is refused.
        if (le16(t + 16) != storedSectorSize_ || le32(t + 52) != nameAt) return S_FALSE;
        // The TOC holds 99 tracks and the lead-out.
        if (entries >= kMaxTracks) {
          trackCount_ = 0;
          return S_FALSE;
        }
        TRACK_DATA& e = toc_.TrackData[entries];
        e.ControlAdr = t[2];
        e.TrackNumber = static_cast<BYTE>(entries + 1);
        e.Address[0] = 0;
        e.Address[1] = t[9];
        e.Address[2] = t[10];
        e.Address[3] = t[11];
        ++entries;
      }
    }
    trackCount_ = entries;
    // The lead-out goes right after the last track; without such a block that entry is left
    // untouched.
    if (leadOut) {
      TRACK_DATA& e = toc_.TrackData[entries];
      e.ControlAdr = leadOut[2];
      e.TrackNumber = 0xAA;
      e.Address[0] = 0;
      e.Address[1] = leadOut[9];
      e.Address[2] = leadOut[10];
      e.Address[3] = leadOut[11];
    }
    FinishToc();
  }
  return S_OK;
}

// ==== NRG ========================================================================================

HRESULT CCDImage::ParseNrg() {
  // Finds the chunk area from the trailer and reads its first DAOI or DAOX chunk for the layout
  // and, on audio discs, the TOC; with neither chunk the layout is detected from the data.
  LARGE_INTEGER fileSize{};
  if (!GetFileSizeEx(file_, &fileSize)) return HResultFromLastError();
  const ULONGLONG size = static_cast<ULONGLONG>(fileSize.QuadPart);
  if (size < 12) return S_FALSE;
  BYTE trailer[12];
  ULONG got = 0;
  HRESULT hr = ReadFileAt(file_, size - 12, trailer, 12, &got);
  if (hr != S_OK) return hr;
  if (got != 12) return S_FALSE;
  ULONGLONG start;
  // "NER5" ends the file with a 64-bit area offset; otherwise "NERO" at bytes 4 to 7 comes with a
  // 32-bit offset at 8.
  if (!memcmp(trailer, "NER5", 4)) start = ReadBE64(trailer + 4);
  else if (!memcmp(trailer + 4, "NERO", 4)) start = ReadBE32(trailer + 8);
  else return S_FALSE;
  const ULONGLONG end = size - 12;
  // The chunk area lies between its offset and the trailer and is capped in size.
  if (start > end || end - start > kMaxNrgChunks) return S_FALSE;
  // Until a chunk says otherwise, the disc is everything before the chunk area.
  discLength_ = start;
  std::vector<BYTE> area(static_cast<size_t>(end - start));
  if (!area.empty()) {
    hr = ReadFileAt(file_, start, area.data(), static_cast<ULONG>(area.size()), &got);
    if (hr != S_OK) return hr;
    if (got != area.size()) return S_FALSE;
  }

  // Each chunk is a 4-byte id, a 4-byte big-endian size and its body.
  for (size_t at = 0; at + 8 <= area.size();) {
    const BYTE* chunk = &area[at];
    const ULONG dataSize = ReadBE32(chunk + 4);
    if (!memcmp(chunk, "END!", 4)) break;
    const bool daoi = !memcmp(chunk, "DAOI", 4), daox = !memcmp(chunk, "DAOX", 4);
    if (daoi || daox) {
      // The chunk and its track entries must lie inside the chunk area.
      if (dataSize > area.size() - at - 8 || dataSize < 22) return S_FALSE;
      const ULONG entrySize = daoi ? 30 : 42;
      // Worked case: a DAOI size of 82 holds (82 - 22) / 30 = 2 entries, so the last track must be
      // the first plus 1.
      const ULONG count = (dataSize - 22) / entrySize;
      const ULONG firstTrack = chunk[28], lastTrack = chunk[29];
      if (lastTrack < firstTrack || count != lastTrack - firstTrack + 1 || count > kMaxTracks) return S_FALSE;
      // All entries, starting 30 bytes into the chunk, must end within its 8-byte header and body.
      if (30 + static_cast<ULONGLONG>(count) * entrySize > dataSize + 8ull) return S_FALSE;
      // DAOI entries hold 32-bit offsets at 22 and 26, DAOX entries 64-bit offsets at 26 and 34.
      auto index1 = [&](ULONG i) {
        const BYTE* e = chunk + 30 + i * entrySize;
        return daoi ? static_cast<ULONGLONG>(ReadBE32(e + 22)) : ReadBE64(e + 26);
      };
      auto endOffset = [&](ULONG i) {
        const BYTE* e = chunk + 30 + i * entrySize;
        return daoi ? static_cast<ULONGLONG>(ReadBE32(e + 26)) : ReadBE64(e + 34);
      };
      const BYTE* firstEntry = chunk + 30;
      dataStart_ = index1(0);
      storedSectorSize_ = ReadBE32(firstEntry + 10);
      NrgMode m;
      // The first entry's mode decides the layout for the whole disc; layout 6 is refused.
      if (!nrg_mode(firstEntry[14], &m) || m.sector + m.subchannel != storedSectorSize_ || m.layout == 6) {
        storedSectorSize_ = kCookedSector;
        return S_FALSE;
      }
      hr = SetSectorLayout(m.layout, storedSectorSize_);
      if (hr != S_OK) return hr;
      if (m.layout == 1) {
        audioLayout_ = 1;
        reportedSectorSize_ = kRawSector;
        if (trackCount_ == 0) {
          for (ULONG i = 0; i < count; ++i) {
            if (index1(i) < dataStart_) return S_FALSE;
            TRACK_DATA& t = toc_.TrackData[i];
            t.ControlAdr = 0x10;
            t.TrackNumber = static_cast<BYTE>(i + 1);
            // Worked case: a track 1000 sectors after dataStart_ gets sector 1150, address
            // 00:15:25.
            put_msf_sector(t.Address, (index1(i) - dataStart_) / storedSectorSize_ + 150);
          }
          trackCount_ = count;
          const ULONGLONG last = endOffset(count - 1);
          if (last < dataStart_) return S_FALSE;
          TRACK_DATA& lead = toc_.TrackData[count];
          lead.ControlAdr = 0x10;
          lead.TrackNumber = 0xAA;
          put_msf_sector(lead.Address, (last - dataStart_) / storedSectorSize_ + 150);
          // An audio disc ends where its last track ends.
          discLength_ = last - dataStart_;
          FinishToc();
        }
        return S_OK;
      }
      // A data disc is read in cooked 2048-byte sectors whatever its stored size: reporting the
      // raw size would make the disc longer than its cooked reads can fill.
      discLength_ = start > dataStart_ ? start - dataStart_ : 0;
      return S_OK;
    }
    at += 8 + static_cast<size_t>(dataSize);
    // Stops the walk if adding the chunk size wrapped around.
    if (at < 8 + static_cast<size_t>(dataSize)) break;
  }
  // Neither DAOI nor DAOX found: the layout is detected from the data itself.
  return DetectSectorLayout();
}

}  // namespace NISO
