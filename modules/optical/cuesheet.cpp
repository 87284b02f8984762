// Cue sheets: from a ".cue" file (with its FILE lines), from an APE tag's "Cuesheet" item or a
// FLAC "cuesheet=" comment (without). Only audio discs get a track table; a sheet whose first
// TRACK is not AUDIO describes a data disc and leaves the TOC empty.
#include "audioreader.h"
#include "cdimage.h"

#include <win/codepage.h>
#include <win/file.h>
#include <win/string.h>

#include <cstdio>
#include <cstring>

namespace NISO {

namespace {

// Bytes a cue sheet may have, whether it is read from a file or from memory; a larger sheet gives
// S_FALSE rather than an error.
constexpr size_t kMaxCueFile = 1u << 20;
// A line of this many characters or more, counted before its trailing '\r' is removed, ends
// parsing of the whole sheet with S_FALSE.
constexpr size_t kMaxCueLine = 360;
// A FILE name this long or longer is rejected as ERR_IMAGE_CUE_ILLEGAL.
constexpr size_t kMaxName = 260;
// Largest APE tag, in bytes, that SearchApeTagCue will read into memory.
constexpr ULONG kMaxApeTag = 16u << 20;

std::u16string_view skip_blanks(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
  return s.substr(i);
}

// Compares only the start of the line and ignores case, so "index 01" and "INDEX 01" both match.
bool keyword(std::u16string_view line, std::u16string_view word) {
  return line.size() >= word.size() && EqualsNoCase(line.substr(0, word.size()), word);
}

std::string narrow(std::u16string_view s) {
  std::string out;
  // Each character at or above 0x80 becomes '?', so a time or track number holding one fails its
  // sscanf.
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Text of a cue sheet in memory: ANSI, else UTF-16 when it holds "INDEX", else UTF-8.
HRESULT decode_memory(const BYTE* text, size_t length, std::u16string* out) {
  // Empty text, or text over kMaxCueFile bytes, gives S_FALSE, and ParseCueMemory then returns it
  // without parsing.
  if (length == 0 || length > kMaxCueFile) return S_FALSE;
  const auto* s = reinterpret_cast<const char*>(text);
  const int n = static_cast<int>(length);
  // MB_ERR_INVALID_CHARS makes the ANSI code page fail on bytes it cannot map; only then are
  // UTF-16 and UTF-8 tried.
  int chars = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s, n, nullptr, 0);
  if (chars > 0) {
    out->resize(chars);
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s, n, out->data(), chars);
    return S_OK;
  }
  if (length >= 2) {
    // An odd last byte is dropped. The UTF-16 reading is kept only when "INDEX" appears in it
    // ignoring case, since every track needs an INDEX 01 line.
    std::u16string wide(length / 2, u'\0');
    memcpy(wide.data(), text, wide.size() * 2);
    if (ToUpper(wide).find(u"INDEX") != std::u16string::npos) {
      *out = std::move(wide);
      return S_OK;
    }
  }
  chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, n, nullptr, 0);
  // Neither UTF-16 nor valid UTF-8: the error comes from the failed UTF-8 conversion.
  if (chars <= 0) return HResultFromLastError();
  out->resize(chars);
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, n, out->data(), chars);
  return S_OK;
}

// The file a FILE line names, beside the cue sheet; or the cue sheet's own name with the named
// file's extension.
HRESULT resolve_file_name(const std::u16string& cuePath, std::u16string_view text, std::u16string* out) {
  text = skip_blanks(text);
  std::u16string_view name;
  // A quoted name runs to the closing quote. An unquoted one ends at the first blank, and a line
  // with no blank after the name is illegal.
  if (!text.empty() && text[0] == u'"') {
    size_t end = text.find(u'"', 1);
    if (end == std::u16string_view::npos) return ERR_IMAGE_CUE_ILLEGAL;
    name = text.substr(1, end - 1);
  } else {
    size_t end = text.find_first_of(u" \t", 1);
    if (end == std::u16string_view::npos) return ERR_IMAGE_CUE_ILLEGAL;
    name = text.substr(0, end);
  }
  if (name.empty() || name.size() >= kMaxName) return ERR_IMAGE_CUE_ILLEGAL;
  std::u16string path;
  // A name holding a backslash is used as it stands; any other name is joined to the cue sheet's
  // folder.
  if (name.find(u'\\') != std::u16string_view::npos) {
    path = name;
  } else {
    size_t slash = cuePath.rfind(u'\\');
    // A cue path with no folder part gives S_FALSE, which callers return as it is.
    if (slash == std::u16string::npos) return S_FALSE;
    path = cuePath.substr(0, slash + 1) + std::u16string(name);
  }
  if (FileExists(path)) {
    *out = path;
    return S_OK;
  }
  size_t dot = name.rfind(u'.');
  // Example: for "D:\a\disc.cue" whose FILE "x.flac" is missing, "D:\a\disc.flac" is tried. A name
  // with no dot falls back to the cue path itself.
  std::u16string other = dot == std::u16string_view::npos ? cuePath : WithExtension(cuePath, name.substr(dot + 1));
  if (FileExists(other)) {
    *out = other;
    return S_OK;
  }
  return ERR_IMAGE_CUE_NO_FILE;
}


}  // namespace

HRESULT CCDImage::ParseCueFile(const WCHAR* cuePath, std::u16string* dataPath) {
  HANDLE h = OpenForRead(cuePath);
  if (h == INVALID_HANDLE_VALUE) return HResultFromLastError();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    HRESULT hr = HResultFromLastError();
    CloseHandle(h);
    return hr;
  }
  // An oversized sheet is not an error; S_FALSE lets the caller treat the file as having no usable
  // sheet.
  if (size.QuadPart > static_cast<LONGLONG>(kMaxCueFile)) {
    CloseHandle(h);
    return S_FALSE;
  }
  std::vector<BYTE> bytes(static_cast<size_t>(size.QuadPart));
  ULONG got = 0;
  HRESULT hr = ReadFileAt(h, 0, bytes.data(), static_cast<ULONG>(bytes.size()), &got);
  CloseHandle(h);
  if (hr != S_OK) return hr;
  // The file may give fewer bytes than its size said; only those are decoded.
  bytes.resize(got);
  std::u16string text;
  const auto* s = reinterpret_cast<const char*>(bytes.data());
  // A UTF-16LE byte order mark: the rest is copied as UTF-16 and an odd last byte is dropped.
  if (got >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    text.resize((got - 2) / 2);
    memcpy(text.data(), bytes.data() + 2, text.size() * 2);
  } else if (got >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    // A UTF-8 file holding only its byte order mark leaves the text empty, and an empty text still
    // reaches ParseCueText.
    if (got > 3) {
      int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s + 3, static_cast<int>(got - 3), nullptr, 0);
      if (n <= 0) return S_FALSE;
      text.resize(n);
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s + 3, static_cast<int>(got - 3), text.data(), n);
    }
  } else if (got) {
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s, static_cast<int>(got), nullptr, 0);
    if (n <= 0) return HResultFromLastError();
    text.resize(n);
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s, static_cast<int>(got), text.data(), n);
  }
  const std::u16string path = cuePath;
  return ParseCueText(text, &path, dataPath);
}

HRESULT CCDImage::ParseCueMemory(const BYTE* text, size_t length) {
  std::u16string wide;
  HRESULT hr = decode_memory(text, length, &wide);
  if (hr != S_OK) return hr;
  return ParseCueText(wide, nullptr, nullptr);
}

HRESULT CCDImage::ParseCueText(std::u16string_view text, const std::u16string* cuePath, std::u16string* dataPath) {
  // FILE lines are handled only when both paths are given; sheets from tags and comments pass
  // neither.
  const bool fileLines = dataPath && cuePath;
  bool accepted = false, sawAudio = false;
  // On failure only the track count is reset; toc_ entries already written stay but lie past
  // trackCount_.
  auto fail = [&](HRESULT code) {
    trackCount_ = 0;
    return code;
  };
  size_t at = 0;
  // The <= test also parses a last line with no '\n'; a text ending in '\n' yields one more empty
  // line, which matches no keyword.
  while (at <= text.size()) {
    size_t end = text.find(u'\n', at);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() >= kMaxCueLine) return S_FALSE;
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    line = skip_blanks(line);

    if (fileLines && keyword(line, u"FILE")) {
      std::u16string_view rest = line.substr(4);
      std::u16string resolved;
      // From the third FILE on, each earlier file must hold one INDEX 01, and the new file must
      // have the type detected for the previous one.
      if (multiFile_) {
        // Each file of a multi-file sheet holds exactly one track.
        if (cueFiles_.size() != trackCount_) return fail(ERR_IMAGE_CUE_NOT_SUPPORT_MUTLI_FILE_TYPE);
        HRESULT hr = resolve_file_name(*cuePath, rest, &resolved);
        if (hr != S_OK) return hr;
        ULONG type = ~0u;
        if (DetectImageType(resolved.c_str(), &type) != S_OK || type != cueFileType_)
          return fail(ERR_IMAGE_CUE_NOT_SUPPORT_MULTI_TYPE);
        cueFiles_.push_back(resolved);
      } else if (accepted) {
        // The second FILE turns the sheet into a file table: the first file must have held exactly
        // one track. Both paths are stored and multiFile_ is set.
        if (trackCount_ != 1) return fail(ERR_IMAGE_CUE_NOT_SUPPORT_MUTLI_FILE_TYPE);
        cueFiles_.push_back(*dataPath);
        HRESULT hr = resolve_file_name(*cuePath, rest, &resolved);
        if (hr != S_OK) return hr;
        ULONG type = ~0u;
        if (DetectImageType(resolved.c_str(), &type) != S_OK) return fail(ERR_IMAGE_CUE_NOT_SUPPORT_MUTLI_FILE_TYPE);
        if (type != cueFileType_) return fail(ERR_IMAGE_CUE_NOT_SUPPORT_MULTI_TYPE);
        cueFiles_.push_back(resolved);
        multiFile_ = 1;
      }
      // Every FILE line, multi-file or not, overwrites *dataPath with its file, and cueFileType_
      // with that file's type. S_FALSE from detection means raw sector data.
      HRESULT hr = resolve_file_name(*cuePath, rest, dataPath);
      if (hr != S_OK) return hr;
      ULONG type = ImageTypeCueRaw;
      hr = DetectImageType(dataPath->c_str(), &type);
      if (hr != S_OK && hr != S_FALSE) return hr;
      cueFileType_ = hr == S_FALSE ? static_cast<ULONG>(ImageTypeCueRaw) : type;
      accepted = true;
    } else if (keyword(line, u"INDEX")) {
      std::u16string_view rest = skip_blanks(line.substr(5));
      // Only INDEX 01 starts a track; INDEX 00 and other indexes are skipped.
      if (rest.size() < 2 || rest[0] != u'0' || rest[1] != u'1') continue;
      // The TOC holds 99 tracks and the lead-out.
      if (trackCount_ >= kMaxTracks) return fail(ERR_IMAGE_CUE_ILLEGAL);
      // With a file table, addresses are not read from the sheet; OpenMultiAudio places each
      // file's track at its running byte offset.
      if (!multiFile_) {
        std::string time = narrow(skip_blanks(rest.substr(2)).substr(0, 8));
        int m = -1, s = -1, f = -1;
        if (sscanf(time.c_str(), "%2d:%2d:%2d", &m, &s, &f) != 3 || m < 0 || s < 0 || s > 59 || f < 0 || f > 74)
          return fail(ERR_IMAGE_CUE_ILLEGAL);
        TRACK_DATA& t = toc_.TrackData[trackCount_];
        // Adr 1 in the high nibble and Control 0 in the low one, marking an audio track.
        t.ControlAdr = 0x10;
        t.TrackNumber = static_cast<BYTE>(trackCount_ + 1);
        // The 2-second lead-in.
        t.Address[0] = 0;
        // Two seconds are added with a carry into the minutes. Example: INDEX 01 03:59:10 gives
        // 04:01:10; 00:00:00 gives 00:02:00.
        t.Address[1] = static_cast<BYTE>(s + 2 >= 60 ? m + 1 : m);
        t.Address[2] = static_cast<BYTE>((s + 2) % 60);
        t.Address[3] = static_cast<BYTE>(f);
      }
      ++trackCount_;
    } else if (keyword(line, u"TRACK")) {
      std::u16string_view rest = skip_blanks(line.substr(5));
      // The track number is read from the first two characters; a missing number leaves n at -1,
      // which the order check then rejects.
      std::string number = narrow(rest.substr(0, 2));
      int n = -1;
      sscanf(number.c_str(), "%2d", &n);
      std::u16string_view type = skip_blanks(rest.size() > 2 ? rest.substr(2) : std::u16string_view());
      // A TRACK that is not AUDIO stops parsing at once with S_OK and an empty table, even after
      // earlier audio tracks.
      if (!keyword(type, u"AUDIO")) {
        trackCount_ = 0;  // a data disc: no audio TOC
        return S_OK;
      }
      // TRACK numbers must follow the INDEX 01 count: TRACK 02 is accepted only after exactly one
      // INDEX 01.
      if (n != static_cast<int>(trackCount_) + 1) return fail(ERR_IMAGE_CUE_ILLEGAL);
      sawAudio = true;
    }
  }
  if (fileLines && !accepted) return fail(ERR_IMAGE_CUE_NO_FILE);
  // A sheet without an AUDIO track succeeds with no track table.
  if (!sawAudio) return fail(S_OK);
  // The last file of a table must also have held exactly one track.
  if (multiFile_ && cueFiles_.size() != trackCount_) return fail(ERR_IMAGE_CUE_NOT_SUPPORT_MUTLI_FILE_TYPE);
  return S_OK;
}

bool CCDImage::SearchApeTagCue(const WCHAR* path) {
  HANDLE h = OpenForRead(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  LARGE_INTEGER size{};
  BYTE footer[32];
  ULONG got = 0;
  if (GetFileSizeEx(h, &size) && size.QuadPart >= 32 &&
      ReadFileAt(h, static_cast<ULONGLONG>(size.QuadPart) - 32, footer, 32, &got) == S_OK && got == 32 &&
      !memcmp(footer, "APETAGEX", 8)) {
    const ULONG tagSize = le32(footer + 12);
    const ULONGLONG fileSize = static_cast<ULONGLONG>(size.QuadPart);
    if (tagSize >= 32 && tagSize <= kMaxApeTag && static_cast<ULONGLONG>(tagSize) + 32 <= fileSize) {
      std::vector<BYTE> tag(tagSize);
      // The tagSize bytes ending just before the footer must start with the "APETAGEX" header too;
      // its item count is at byte 16.
      if (ReadFileAt(h, fileSize - 32 - tagSize, tag.data(), tagSize, &got) == S_OK && got == tagSize &&
          !memcmp(tag.data(), "APETAGEX", 8)) {
        const ULONG items = le32(tag.data() + 16);
        size_t at = 32;
        // An item, from byte 32, is a 4-byte value size, 4 further bytes, a NUL-terminated key and
        // then the value. A key with no NUL or a value overrunning the tag stops the search.
        for (ULONG i = 0; i < items && at + 8 < tag.size(); ++i) {
          const ULONG valueSize = le32(tag.data() + at);
          const BYTE* key = tag.data() + at + 8;
          const BYTE* keyEnd = static_cast<const BYTE*>(memchr(key, 0, tag.size() - (at + 8)));
          if (!keyEnd) break;
          const size_t value = static_cast<size_t>(keyEnd - tag.data()) + 1;
          if (valueSize > tag.size() - value) break;
          // The key must be exactly "Cuesheet", case sensitive. The result is true only if that
          // sheet parses to S_OK, with no FILE lines.
          if (keyEnd - key == 8 && !memcmp(key, "Cuesheet", 8)) {
            found = ParseCueMemory(tag.data() + value, valueSize) == S_OK;
            break;
          }
          at = value + valueSize;
        }
      }
    }
  }
  CloseHandle(h);
  return found;
}

// ==== Opening the audio files =================================================================

HRESULT CCDImage::OpenSingleAudio(const std::u16string& path) {
  AudioOpen o;
  // An APE file needs a track table already; without one this returns S_FALSE before the file is
  // opened.
  if (imageType_ == ImageTypeApe) {
    if (!trackCount_) return S_FALSE;
    o = OpenApeReader(path);
  } else if (imageType_ == ImageTypeFlac) {
    // A FLAC reader is told whether no track table exists yet, so that its own cue sheet can
    // supply one.
    o = OpenFlacReader(path, trackCount_ == 0);
  } else {
    o = OpenWavPackReader(path);
  }
  if (o.result != S_OK) {
    // S_FALSE passes through unreported; any other open failure is reported to the host and
    // becomes E_ABORT.
    if (o.result == S_FALSE) return S_FALSE;
    ReportImageError(o.result);
    return E_ABORT;
  }
  if (!trackCount_) {
    // Only a FLAC file may bring its own cue sheet.
    HRESULT hr = ERR_IMAGE_CUE_NOT_FOUND;
    if (imageType_ == ImageTypeFlac && o.sawCue &&
        ParseCueMemory(reinterpret_cast<const BYTE*>(o.cueText.data()), o.cueText.size()) == S_OK && trackCount_) {
      FinishToc();
      hr = S_OK;
    }
    if (hr != S_OK) {
      ReportImageError(hr);
      return E_ABORT;
    }
  }
  // The lead-out and the disc length are in decoded PCM bytes, so the disc's sectors are 2352-byte
  // blocks of PCM.
  const ULONGLONG length = o.reader->PcmBytes();
  AddLeadOut(length);
  discLength_ = length;
  single_ = std::move(o.reader);
  return S_OK;
}

HRESULT CCDImage::OpenMultiAudio() {
  ULONGLONG c = 0;
  for (ULONG i = 0; i < cueFiles_.size(); ++i) {
    // Track i is added at the PCM bytes of all earlier files, before file i is opened. Example:
    // files of 10,000,000 and 5,000,000 bytes give tracks at 0 and 10,000,000 and a lead-out at
    // 15,000,000.
    AddAudioTrack(i, c);
    AudioOpen o;
    switch (cueFileType_) {
      case ImageTypeApe: o = OpenApeReader(cueFiles_[i]); break;
      case ImageTypeFlac: o = OpenFlacReader(cueFiles_[i], false); break;
      case ImageTypeWavPack: o = OpenWavPackReader(cueFiles_[i]); break;
      case ImageTypeWav: o = OpenWavReader(cueFiles_[i]); break;
      // A file table whose type has no PCM reader fails with
      // ERR_IMAGE_CUE_NOT_SUPPORT_MUTLI_FILE_TYPE.
      default: o.result = ERR_IMAGE_CUE_NOT_SUPPORT_MUTLI_FILE_TYPE; break;
    }
    if (o.result != S_OK) {
      if (o.result == S_FALSE) return S_FALSE;
      ReportImageError(o.result);
      return E_ABORT;
    }
    c += o.reader->PcmBytes();
    audioFiles_.push_back(std::move(o.reader));
  }
  AddLeadOut(c);
  discLength_ = c;
  return S_OK;
}

HRESULT CCDImage::ReadSingleAudio(const RAW_READ_INFO* request, ULONGLONG count, void* out, ULONG* sectors) {
  if (!single_) return S_FALSE;
  // The single decoder is shared, so its reads are serialized on the object's lock.
  EnterCriticalSection(&lock_);
  ULONG bytes = 0;
  // DiskOffset is in 2048-byte cooked sectors but the PCM is in 2352-byte ones. Example:
  // DiskOffset 4096 gives LBA 2, read at PCM byte 4704.
  const ULONGLONG lba = static_cast<ULONGLONG>(request->DiskOffset) / kCookedSector;
  HRESULT hr = single_->ReadPcm(lba * kRawSector, static_cast<ULONG>(count * kRawSector), static_cast<BYTE*>(out), &bytes);
  LeaveCriticalSection(&lock_);
  // Only whole sectors are counted, and on failure *sectors is left untouched.
  if (hr == S_OK) *sectors = bytes / kRawSector;
  return hr;
}

HRESULT CCDImage::ReadAudioFile(ULONG index, ULONGLONG offset, ULONG length, void* out, ULONG* bytes) {
  *bytes = 0;
  // *bytes is zeroed first, so an index past the file table gives S_FALSE with 0 bytes. This
  // method takes no lock.
  if (index >= audioFiles_.size() || !audioFiles_[index]) return S_FALSE;
  return audioFiles_[index]->ReadPcm(offset, length, static_cast<BYTE*>(out), bytes);
}

}  // namespace NISO
