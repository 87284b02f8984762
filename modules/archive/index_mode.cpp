// Mounting RAR, ZIP and WIM archives: the type detection and the open through the format
// library's index handlers, the fast index built before a mount (the item table, the index
// query, index extraction) and Brisquel.dll's reads and extraction of ZIP archives.
#include "archive_file.h"
#include "qv7z.h"

#include <qverror.h>

#include <win/module.h>
#include <win/string.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace NQV7Z {

namespace {

constexpr BYTE kWimSignature[8] = {'M', 'S', 'W', 'I', 'M', 0, 0, 0};
// This is the largest prefix of the file searched for a marker when none is found at the archive's
// start.
constexpr ULONG kScanSize = 0x80000;

// A string shorter than the prefix never matches; the comparison ignores case.
bool StartsWithNoCase(const std::u16string& s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && win::EqualsNoCase(std::u16string_view(s).substr(0, prefix.size()), prefix);
}

// A missing or non-string property gives an empty method, which BrisquelMethod rejects.
std::u16string MethodOf(const PROPVARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal) : std::u16string();
}

// What Brisquel.dll decodes: stored and deflated items. "Deflate64" shares the prefix but is
// another method zlib cannot decode.
bool BrisquelMethod(const std::u16string& method) {
  if (StartsWithNoCase(method, u"Store")) return true;
  // For example, "Store" and "Deflate" are accepted, "Deflate64" is refused, and "" is refused.
  return StartsWithNoCase(method, u"Deflate") && !StartsWithNoCase(method, u"Deflate64");
}

// The file beside the named loaded module is reached by appending "\..\" and the name to the
// module's own path. For example, C:\a\m.dll\..\x.dll names C:\a\x.dll.
std::u16string ModuleFolderFile(const char16_t* name) {
  HMODULE self = GetModuleHandleW(u"JXModule.dll");
  if (!self) return {};
  WCHAR path[1024];
  DWORD n = GetModuleFileNameW(self, path, 1024);
  // GetModuleFileNameW returns the buffer size when it truncates, so a path that filled the buffer
  // is refused.
  if (n == 0 || n >= 1024) return {};
  return std::u16string(path, n) + u"\\..\\" + name;
}

}  // namespace

// ---- Detection ----------------------------------------------------------------------------------

bool ParseRarMarker(const BYTE* p, size_t n, IndexDetection* result) {
  // True for any RAR signature, even when the header past it is too short. The volume fields are
  // set only once the header confirms them.
  if (n >= 7 && memcmp(p, "Rar!\x1A\x07\x00", 7) == 0) {
    // RAR 4: the main header's type at 9, its 16-bit flags at 10: volume 0x0001, first 0x0100.
    if (n >= 12 && p[9] == 0x73 && (p[10] & 1)) {
      result->rarVolume = true;
      // For example, flags 0x0101 mark the first volume and 0x0001 a later one.
      result->rarNotFirstVolume = !(U16(p + 10) & 0x0100);
    }
    return true;
  }
  if (n >= 8 && memcmp(p, "Rar!\x1A\x07\x01\x00", 8) == 0) {
    // RAR 5: CRC32, header size, type 1 (main), flags, optional extra and data sizes, then the
    // archive flags: volume 0x0001, volume number present (every volume but the first) 0x0002.
    size_t at = 12;
    // Reading starts at 12, past the 8-byte signature and the 4-byte CRC32. The two optional sizes
    // are read into skip and dropped.
    uint64_t size = 0, type = 0, flags = 0, skip = 0, archive = 0;
    // The chain stops at the first VInt that fails or at a header type other than 1. In that case
    // the signature still counts as RAR, with no volume facts.
    if (VInt(p, n, &at, &size) && VInt(p, n, &at, &type) && type == 1 && VInt(p, n, &at, &flags) &&
        (!(flags & 1) || VInt(p, n, &at, &skip)) && (!(flags & 2) || VInt(p, n, &at, &skip)) &&
        VInt(p, n, &at, &archive) && (archive & 1)) {
      result->rarVolume = true;
      result->rarNotFirstVolume = (archive & 2) != 0;
    }
    return true;
  }
  return false;
}

// Returns where the executable image ends, which is where an appended archive begins. It returns 0
// for anything else or when PE headers cannot be read.
ULONGLONG ArchiveStart(const ReadOnlyFile& file) {
  BYTE head[64] = {};
  if (file.ReadAt(0, head, sizeof head) < sizeof head) return 0;
  if (head[0] == 'M' && head[1] == 'Z') {
    // The PE header offset is stored at 0x3C of the DOS header.
    uint32_t pe = U32(head + 0x3C);
    BYTE ph[24];
    if (file.ReadAt(pe, ph, sizeof ph) != sizeof ph || memcmp(ph, "PE\0\0", 4) != 0) return 0;
    uint16_t sections = U16(ph + 6), optional = U16(ph + 20);
    // The section table follows the 24 bytes of signature and file header plus the optional
    // header. Each 40-byte entry has its raw size at 16 and raw offset at 20. For example,
    // sections ending at 0x400+0x1000 and 0x1400+0x200 give 0x1600.
    ULONGLONG table = pe + 24ull + optional, end = 0;
    for (uint16_t i = 0; i < sections; ++i) {
      BYTE s[40];
      if (file.ReadAt(table + 40ull * i, s, sizeof s) != sizeof s) return 0;
      end = std::max<ULONGLONG>(end, static_cast<ULONGLONG>(U32(s + 20)) + U32(s + 16));
    }
    return end;
  }
  // Only 32- or 64-bit ELF files with data byte 1 are read; class 2 selects the 64-bit field
  // offsets.
  if (memcmp(head, "\x7F" "ELF", 4) == 0 && (head[4] == 1 || head[4] == 2) && head[5] == 1) {
    const bool wide = head[4] == 2;
    const ULONGLONG shoff = wide ? U64(head + 0x28) : U32(head + 0x20);
    const uint16_t entSize = U16(head + (wide ? 0x3A : 0x2E)), count = U16(head + (wide ? 0x3C : 0x30));
    // The end starts at the end of the section header table, so it is returned even when no
    // section is walked.
    ULONGLONG end = shoff + static_cast<ULONGLONG>(entSize) * count;
    // An entry size below the standard one, or more than 4096 entries, is not walked.
    if (entSize < (wide ? 64 : 40) || count > 4096) return end;
    for (uint16_t i = 0; i < count; ++i) {
      BYTE s[64];
      // A short read ends the walk, keeping the furthest end found so far.
      if (file.ReadAt(shoff + static_cast<ULONGLONG>(entSize) * i, s, wide ? 64 : 40) != (wide ? 64u : 40u)) break;
      if (U32(s + 4) == 8) continue;  // SHT_NOBITS takes no room in the file
      const ULONGLONG offset = wide ? U64(s + 0x18) : U32(s + 0x10);
      const ULONGLONG size = wide ? U64(s + 0x20) : U32(s + 0x14);
      end = std::max(end, offset + size);
    }
    return end;
  }
  return 0;
}

// Returns S_OK with the type found, S_FALSE when no marker is found, or the failure of opening or
// reading the file.
HRESULT DetectIndexArchive(const WCHAR* path, IndexDetection* result) {
  *result = IndexDetection{};
  ReadOnlyFile file(path);
  if (!file.ok()) return HRESULT_FROM_WIN32(GetLastError());
  // The whole 64-bit size: the end record of an archive over 4 GiB is at its real end.
  const ULONGLONG size = file.Size();
  result->fileSize = size;
  BYTE tail[16] = {};
  // The 22 bytes before the end are where a ZIP end record without a comment begins. A file under
  // 22 bytes leaves tail all zero, matching nothing.
  if (size >= 22 && file.ReadAt(size - 22, tail, sizeof tail) != sizeof tail) return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
  // 64 bytes of head: a RAR 5 main header needs more than 16 to tell its volume flags.
  BYTE head[64] = {};
  // A short read leaves zeroes, which match no signature.
  file.ReadAt(0, head, sizeof head);
  if ((head[0] == 'M' && head[1] == 'Z') || memcmp(head, "\x7F" "ELF", 4) == 0) {
    const ULONGLONG start = ArchiveStart(file);
    // A found start replaces the head with the bytes there, and behindExe is set even if nothing
    // matches at that point.
    if (start > 0) {
      memset(head, 0, sizeof head);
      file.ReadAt(start, head, sizeof head);
      result->behindExe = true;
    }
  }
  // Signatures are tried at the archive's start in this order: WIM, RAR, then ZIP by local header
  // or end record.
  if (memcmp(head, kWimSignature, 8) == 0) {
    result->type = kTypeWim;
    return S_OK;
  }
  if (ParseRarMarker(head, sizeof head, result)) {
    result->type = kTypeRar;
    return S_OK;
  }
  if (memcmp(head, "PK\3\4", 4) == 0 || memcmp(tail, "PK\5\6", 4) == 0) {
    result->type = kTypeZip;
    return S_OK;
  }
  // The scan starts at offset 0 of the file, including any executable before the archive.
  std::vector<BYTE> scan;
  try {
    scan.resize(static_cast<size_t>(std::min<ULONGLONG>(size, kScanSize)));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  size_t n = file.ReadAt(0, scan.data(), scan.size());
  if (n != scan.size()) return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
  // With fewer than 8 bytes the scan is skipped.
  if (n < 8) return S_FALSE;
  // Every byte offset is tried, and the first marker found wins. At one offset, RAR is tested
  // before ZIP, and ZIP before WIM, which needs 8 bytes.
  for (size_t at = 0; at + 4 <= n; ++at) {
    const BYTE* p = scan.data() + at;
    if (ParseRarMarker(p, n - at, result)) {
      result->type = kTypeRar;
      return S_OK;
    }
    if (memcmp(p, "PK\3\4", 4) == 0) {
      result->type = kTypeZip;
      return S_OK;
    }
    if (at + 8 <= n && memcmp(p, kWimSignature, 8) == 0) {
      result->type = kTypeWim;
      return S_OK;
    }
  }
  return S_FALSE;
}

// ---- Index-mode open ----------------------------------------------------------------------------

HRESULT CQV7Z::OpenIndexMode() {
  // S_FALSE says this path does not apply: a kind other than RAR, ZIP or WIM, no marker, or a
  // marker of another type.
  if (kind_ != kKindRar && kind_ != kKindZip && kind_ != kKindWim) return S_FALSE;
  IndexDetection found;
  HRESULT hr = DetectIndexArchive(path_.c_str(), &found);
  // Running out of memory and finding no marker are returned without a report to the host.
  if (hr == E_OUTOFMEMORY || hr == S_FALSE) return hr;
  if (FAILED(hr)) return ReportError(hr);
  // The volume flag is kept even when the not-first-volume refusal follows.
  if (found.rarVolume) rarMultiVolume_ = 1;
  if (found.rarNotFirstVolume) return ReportError(ERR_RAR_NOT_FIRST_VOLUME);
  if (found.type != kind_) return S_FALSE;
  behindExe_ = found.behindExe ? 1 : 0;
  const char16_t* name = kind_ == kKindRar ? u"IndexRar" : kind_ == kKindZip ? u"IndexZip" : u"IndexWim";
  const int format = codecs_.FindFormat(name);
  if (format < 0) {
    // A library without the RAR or WIM index handler still mounts through the ordinary one.
    if (kind_ != kKindZip) return OpenIndexInterim();
    return S_FALSE;
  }
  // Reads of a ZIP start out allowed for the reader behind brisquel_; building the tables later
  // clears brisquelUsable_ when an item rules it out.
  if (kind_ == kKindZip) brisquelUsable_ = 1;
  C7ZOpenCallback ui(host_.get(), static_cast<IQVModuleBase*>(this));
  ui.relay.archiveFileSize = static_cast<ULONG>(found.fileSize);
  ui.relay.prefixFlag = behindExe_;
  ui.relay.mountMode = 0;
  hr = OpenArchiveLinkEx(codecs_, {format}, path_.c_str(), link_, &volumePaths_, &volumesSize_, &ui);
  // An unsupported ZIP method is reported by name and ends the open as E_FAIL, bypassing
  // FinishIndexOpen.
  if (hr == sz::expand_code::kZipMethod) {
    ReportError(ERR_ZIP_NOT_SUPPORT_METHOD);
    return E_FAIL;
  }
  return FinishIndexOpen(hr);
}

// isOpen_ follows the handler's result, and E_ABORT is reported to the host. Other failures are
// returned unreported.
HRESULT CQV7Z::FinishIndexOpen(HRESULT hr) {
  isOpen_ = hr == S_OK;
  if (hr == E_ABORT) return ReportError(E_ABORT);
  if (hr != S_OK) return hr;
  // An archive whose handler met damage while opening would show a tree with items silently
  // missing: it is not mounted. A handler's own text names what it met (a missing volume).
  hr = RefuseIfDamaged();
  if (hr != S_OK) return hr;
  // Encrypted items mounted without their password would fail every read: the password is
  // proven on one of them before the drive appears.
  hr = CheckItemPassword();
  // A failed password check closes the link again, so no drive appears for an archive that was
  // opened.
  if (hr != S_OK) {
    link_.Close();
    isOpen_ = false;
    return hr;
  }
  return PrepareMount();
}

// The ordinary handlers are tried in turn (Rar then Rar5, or Wim), stopping at success or abort.
// If none is found, S_FALSE goes through FinishIndexOpen and is returned as is.
HRESULT CQV7Z::OpenIndexInterim() {
  std::vector<const char16_t*> names = kind_ == kKindRar ? std::vector<const char16_t*>{u"Rar", u"Rar5"}
                                                         : std::vector<const char16_t*>{u"Wim"};
  C7ZOpenCallback ui(host_.get(), static_cast<IQVModuleBase*>(this));
  HRESULT hr = S_FALSE;
  for (const char16_t* name : names) {
    int format = codecs_.FindFormat(name);
    if (format < 0) continue;
    hr = OpenArchiveLinkEx(codecs_, {format}, path_.c_str(), link_, &volumePaths_, &volumesSize_, &ui);
    if (hr == S_OK || hr == E_ABORT) break;
  }
  return FinishIndexOpen(hr);
}

// ---- Fast index -------------------------------------------------------------------------------

HRESULT CQV7Z::BuildIndexTable() {
  // brisquelUsable_ starts at 1; an encrypted item, or a ZIP method other than Store or Deflate,
  // clears it.
  brisquelUsable_ = 1;
  crcSum_ = 0;
  indexTable_.clear();
  indexTableBuilt_ = false;
  ULONG count = 0;
  HRESULT hr = GetItemCount(&count);
  if (hr != S_OK) return hr;
  ULONG columns = 0;
  hr = GetPropertyCount(&columns);
  if (hr != S_OK) return hr;
  try {
    // One zeroed entry per item, so a property an item lacks stays 0.
    indexTable_.assign(count, ItemIndexEntry{});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  sz::IInArchive* archive = link_.Archive();
  // Columns are outer and items inner, so each property is read for every item. A column whose
  // info cannot be read is skipped.
  for (ULONG c = 0; c < columns; ++c) {
    PROPID id = 0;
    if (GetPropertyInfo(c, &id) != S_OK) continue;
    for (ULONG i = 0; i < count; ++i) {
      ItemIndexEntry& e = indexTable_[i];
      PropVar v;
      if (archive->GetProperty(i, id, &v.v) != S_OK) continue;
      switch (id) {
        case sz::kpid::Size:
          if (v.v.vt == VT_UI8) {
            // For example, a size of 0x100000010 gives sizeHigh 1 and sizeLow 0x10; a VT_UI4 size
            // leaves sizeHigh 0.
            e.sizeHigh = static_cast<ULONG>(v.v.uhVal.QuadPart >> 32);
            e.sizeLow = static_cast<ULONG>(v.v.uhVal.QuadPart);
          } else if (v.v.vt == VT_UI4) {
            e.sizeLow = v.v.ulVal;
          }
          break;
        case sz::kpid::PackSize:
          // Only the low 32 bits of the packed size and of the modification time are kept; both
          // feed sevenzip::IndexTag.
          if (v.v.vt == VT_UI8) e.packLow = static_cast<ULONG>(v.v.uhVal.QuadPart);
          else if (v.v.vt == VT_UI4) e.packLow = v.v.ulVal;
          break;
        case sz::kpid::MTime:
          if (v.v.vt == VT_FILETIME) e.mtimeLow = v.v.filetime.dwLowDateTime;
          break;
        case sz::kpid::Solid:
          if (v.v.vt == VT_BOOL && v.v.boolVal) e.flags |= ItemIndexEntry::kSolid;
          break;
        case sz::kpid::Encrypted:
          if (v.v.vt == VT_BOOL && v.v.boolVal) {
            e.flags |= ItemIndexEntry::kEncrypted;
            brisquelUsable_ = 0;
          }
          break;
        case sz::kpid::CRC:
          if (v.v.vt == VT_UI4) {
            e.crc = v.v.ulVal;
            // crcSum_ adds every item's CRC; it becomes the single tag of the solid-archive query.
            crcSum_ += v.v.ulVal;
          }
          break;
        case sz::kpid::Method: {
          std::u16string m = MethodOf(v.v);
          if (kind_ == kKindRar) {
            // A RAR method starting with "m0:" marks a stored item; rfind at 0 makes this a
            // case-sensitive prefix test.
            if (m.rfind(u"m0:", 0) == 0) e.flags |= ItemIndexEntry::kStored;
          } else if (kind_ == kKindZip) {
            if (!BrisquelMethod(m)) brisquelUsable_ = 0;
            // A ZIP method naming Store without ZipCrypto marks the item stored.
            if (m.find(u"Store") != std::u16string::npos && m.find(u"ZipCrypto") == std::u16string::npos)
              e.flags |= ItemIndexEntry::kStored;
          }
          break;
        }
        case sz::kpid::Position:
          if (v.v.vt == VT_UI8) e.position = v.v.uhVal.QuadPart;
          break;
        default: break;
      }
    }
  }
  // Set only after every column, so CheckOf uses the table only once it is complete.
  indexTableBuilt_ = true;
  return S_OK;
}

HRESULT CQV7Z::SetHostTotal(ULONGLONG total) {
  ComPtr<IQVArchiveBaseCallback> base;
  if (QueryAs(host_.get(), IID_IQVArchiveBaseCallback, base.put()) != S_OK) return S_OK;
  return base->SetTotal(total);
}

// The tag is passed as the one index, with count 0, mode 0xFFF and no callback. The handler's
// answer is the result BuildFastIndex compares with S_OK and kNoIndex.
HRESULT CQV7Z::IndexQuery(ULONG tag) {
  const uint32_t t = tag;
  return link_.Archive()->Extract(&t, 0, 0xFFF, nullptr);
}

HRESULT CQV7Z::IndexExtract(ULONG index) {
  // An index outside the table points the reader at a size of 0.
  ULONGLONG size = index < indexTable_.size() ? indexTable_[index].Size() : 0;
  reader_.Point(index, 0, size, nullptr, false);
  reader_.toHost = 1;
  auto* callback = jx::NewObject<C7ZExtractBufCallback>(std::nothrow, host_.get(), static_cast<IQVModuleBase*>(this), &reader_);
  if (!callback) {
    reader_.toHost = 0;
    return E_OUTOFMEMORY;
  }
  const uint32_t one = index;
  HRESULT hr = link_.Archive()->Extract(&one, 1, 1, callback);
  // The reference from NewObject is dropped once Extract has returned.
  callback->Release();
  reader_.toHost = 0;
  reader_.index = 0xFFFFFFFF;  // the window holds nothing of this pass
  reader_.window.Empty();
  // A handler that met damage reports it as the item's result.
  if (hr == S_OK && reader_.Result() != sz::extract::kOK) hr = E_FAIL;
  return hr;
}

HRESULT CQV7Z::BuildFastIndex() {
  return jx::Guarded([&]() -> HRESULT {
    // Only RAR and ZIP in mount mode build an index; every other case succeeds with nothing to do.
    if ((kind_ != kKindRar && kind_ != kKindZip) || !mountMode_) return S_OK;
    if (!isOpen_) return E_FAIL;
    HRESULT hr = BuildIndexTable();
    if (hr != S_OK) return hr;
    const ULONG count = static_cast<ULONG>(indexTable_.size());
    if (count == 0) return S_OK;
    // Brisquel.dll reads one file: a ZIP split in parts (.z01, ...) is read through its handler.
    if (kind_ == kKindZip && brisquelUsable_ && volumePaths_.size() <= 1) {
      hr = BuildBrisquelTable();
      if (hr != S_OK) return hr;
      return LoadBrisquel();
    }
    bool solid = false;
    for (const auto& e : indexTable_) solid = solid || (e.flags & ItemIndexEntry::kSolid);
    // A solid archive with two or more items is queried once, by crcSum_; S_OK means its index
    // already exists.
    if (count >= 2 && solid) {
      if (rarMultiVolume_) {
        ReportError(ERR_RAR_NOT_SUPPORT_SOLID_VOLUME);
        return S_FALSE;
      }
      HRESULT answer = IndexQuery(crcSum_);
      if (answer == S_OK) return S_OK;
      ULONGLONG total = 0;
      for (const auto& e : indexTable_) total += e.Size();
      // Archives below kIndexMinSize in total need no index.
      if (total < kIndexMinSize) return S_OK;
      // With no index available, only an archive over kNoIndexMaxSize is refused; smaller ones
      // mount without it.
      if (answer == sz::expand_code::kNoIndex) return total > kNoIndexMaxSize ? ReportError(ERR_MAKE_INDEX_NULL) : S_OK;
      hr = SetHostTotal(total);
      if (hr != S_OK) return hr;
      // Only the last non-empty item is extracted: in a solid stream, decoding it passes through
      // every item before it.
      ULONG last = count;
      // The loop runs from count-1 down to 0. For example, sizes 5, 7, 0 give last = 1.
      for (ULONG i = count; i-- > 0;)
        if (indexTable_[i].Size() != 0) {
          last = i;
          break;
        }
      if (last == count) return S_OK;
      hr = IndexExtract(last);
      if (hr == E_ABORT) return ReportError(ERR_RAR_MAKEINDEX_ABORT);
      if (hr != S_OK) return ReportError(ERR_RAR_MAKEINDEX_ERROR);
      return S_OK;
    }
    // Each item keeps S_OK unless it is queried, so small and stored items are never extracted.
    std::vector<HRESULT> answers(count, S_OK);
    ULONGLONG total = 0;
    for (ULONG i = 0; i < count; ++i) {
      const ItemIndexEntry& e = indexTable_[i];
      if (e.Size() < kIndexMinSize || (e.flags & ItemIndexEntry::kStored)) continue;
      const ULONG tag = sevenzip::IndexTag(e.crc, i, e.packLow, e.mtimeLow);
      answers[i] = IndexQuery(tag);
      // One unindexable item over kNoIndexMaxSize ends the whole build.
      if (answers[i] == sz::expand_code::kNoIndex && e.Size() > kNoIndexMaxSize) return ReportError(ERR_MAKE_INDEX_NULL);
      // The total counts only items whose query did not answer S_OK; it is given to the host
      // before any extraction.
      if (answers[i] != S_OK) total += e.Size();
    }
    if (total == 0) return S_OK;
    hr = SetHostTotal(total);
    if (hr != S_OK) return hr;
    for (ULONG i = 0; i < count; ++i) {
      if (answers[i] == S_OK) continue;
      hr = IndexExtract(i);
      if (hr == S_OK) continue;
      // The check entry is written under lock_. After a full reset its state is kBad, so CheckOf
      // returns it as bad and ReadSource refuses the item's reads with kReadDataError.
      if (hr == E_FAIL) {
        // The handler cannot decode this item (damage, a method it lacks): the others are still
        // mounted, and every read of this one fails at once instead of decoding it again.
        EnterCriticalSection(&lock_);
        ItemCheck& c = checks_[i];
        c = ItemCheck{};
        c.state = ItemCheck::kBad;
        LeaveCriticalSection(&lock_);
        continue;
      }
      // Any other failure ends the build with the matching report; extraction of the remaining
      // items stops.
      switch (hr) {
        case E_ABORT: return ReportError(E_ABORT);
        case sz::expand_code::kNoIndex: return ReportError(ERR_MAKE_INDEX_NULL);
        case sz::expand_code::kRarVersion: return ReportError(ERR_RAR_VER_NOT_SUPPROT);
        case sz::expand_code::kZipMethod: return ReportError(ERR_ZIP_NOT_SUPPORT_METHOD);
        default: return ReportError(ERR_RAR_MAKEINDEX_ERROR);
      }
    }
    return S_OK;
  });
}

// ---- Brisquel.dll ---------------------------------------------------------------------------------

HRESULT CQV7Z::BuildBrisquelTable() {
  // Size, position, CRC and stored flag are rebuilt for every item, and brisquelUsable_ is decided
  // again from methods and encryption.
  brisquelItems_.clear();
  ULONG count = 0;
  HRESULT hr = GetItemCount(&count);
  if (hr != S_OK) return hr;
  try {
    brisquelItems_.assign(count, BrisquelItemEntry{});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  sz::IInArchive* archive = link_.Archive();
  brisquelUsable_ = 1;
  for (ULONG i = 0; i < count; ++i) {
    BrisquelItemEntry& e = brisquelItems_[i];
    PropVar size, position, crc, method, encrypted;
    if (archive->GetProperty(i, sz::kpid::Size, &size.v) == S_OK)
      e.size = size.v.vt == VT_UI8 ? size.v.uhVal.QuadPart : size.v.vt == VT_UI4 ? size.v.ulVal : 0;
    if (archive->GetProperty(i, sz::kpid::Position, &position.v) == S_OK && position.v.vt == VT_UI8)
      e.position = position.v.uhVal.QuadPart;
    if (archive->GetProperty(i, sz::kpid::CRC, &crc.v) == S_OK && crc.v.vt == VT_UI4) e.crc = crc.v.ulVal;
    archive->GetProperty(i, sz::kpid::Method, &method.v);
    const std::u16string m = MethodOf(method.v);
    // An item is stored when its method starts with "Store", in any case.
    e.stored = StartsWithNoCase(m, u"Store") ? 1 : 0;
    if (!BrisquelMethod(m)) brisquelUsable_ = 0;
    if (archive->GetProperty(i, sz::kpid::Encrypted, &encrypted.v) == S_OK && encrypted.v.vt == VT_BOOL &&
        encrypted.v.boolVal)
      brisquelUsable_ = 0;
  }
  return S_OK;
}

void CQV7Z::UnloadBrisquel() {
  // The object is released before the library that holds its code is freed.
  if (brisquel_) brisquel_->Release();
  brisquel_ = nullptr;
  if (brisquelLibrary_) FreeLibrary(brisquelLibrary_);
  brisquelLibrary_ = nullptr;
}

HRESULT CQV7Z::LoadBrisquel() {
  // Unloading first lets repeated loads replace, not stack, the library and object.
  UnloadBrisquel();
  std::u16string path = ModuleFolderFile(u"Brisquel.dll");
  brisquelLibrary_ = path.empty() ? nullptr : LoadLibraryW(path.c_str());
  if (!brisquelLibrary_) return E_FAIL;
  // The library's entry is its exported "QueryInterface" function, resolved by name.
  auto entry = reinterpret_cast<brisquel::PFN_BrisquelQueryInterface>(GetProcAddress(brisquelLibrary_, "QueryInterface"));
  void* object = nullptr;
  if (!entry || entry(&brisquel::IID_IBrisquelReader, &object) != S_OK || !object) {
    UnloadBrisquel();
    return E_FAIL;
  }
  brisquel_ = static_cast<brisquel::IBrisquelReader*>(object);
  // The reader opens the archive file itself at path_.
  if (brisquel_->Open(path_.c_str()) != S_OK) {
    UnloadBrisquel();
    return E_FAIL;
  }
  return S_OK;
}

// Each ReadAt step may return fewer bytes than asked, so the loop asks for the rest. For example,
// length 100 read as 60 then 40. got is clamped so a longer answer never overruns buffer.
HRESULT CQV7Z::BrisquelRead(ULONG index, BYTE* buffer, ULONGLONG offset, ULONG length) {
  if (!brisquel_ || index >= brisquelItems_.size()) return E_FAIL;
  const BrisquelItemEntry& e = brisquelItems_[index];
  ULONG done = 0;
  while (done < length) {
    const void* data = nullptr;
    ULONG got = length - done;
    HRESULT hr = brisquel_->ReadAt(e.position, e.stored, offset + done, &data, &got);
    // A step that brings nothing fails the read instead of asking forever.
    if (hr != S_OK || !data || got == 0) return E_FAIL;
    got = std::min(got, length - done);
    memcpy(buffer + done, data, got);
    done += got;
  }
  return S_OK;
}

HRESULT CQV7Z::BrisquelExtract(const ULONG* indices, ULONG count, bool test) {
  std::vector<ULONG> all;
  // A count of 0xFFFFFFFF means every item; a count of 0 or null indices is refused.
  if (count == 0xFFFFFFFF) {
    all.resize(brisquelItems_.size());
    for (ULONG i = 0; i < all.size(); ++i) all[i] = i;
    indices = all.data();
    count = static_cast<ULONG>(all.size());
  } else if (count == 0 || !indices) {
    return E_INVALIDARG;
  }
  if (!brisquel_) return E_FAIL;
  // Every index is checked before any item is prepared or written.
  for (ULONG k = 0; k < count; ++k)
    if (indices[k] >= brisquelItems_.size()) return E_INVALIDARG;
  ComPtr<IQVArchiveBaseCallback> base;
  // The base callback is optional: without it no total is set and no per-item results are sent.
  QueryAs(host_.get(), IID_IQVArchiveBaseCallback, base.put());
  if (base) {
    ULONGLONG total = 0;
    for (ULONG k = 0; k < count; ++k) total += brisquelItems_[indices[k]].size;
    HRESULT hr = base->SetTotal(total);
    if (hr != S_OK) return hr;
  }
  auto setError = [&](HRESULT code) { return base ? base->SetError(code) : S_OK; };
  for (ULONG k = 0; k < count; ++k) {
    const ULONG index = indices[k];
    const BrisquelItemEntry& e = brisquelItems_[index];
    ComPtr<IQVArchiveExtractCallback> extract;
    // The extract interface is required and is queried again for each item.
    if (QueryAs(host_.get(), IID_IQVArchiveExtractCallback, extract.put()) != S_OK) return E_NOTIMPL;
    HRESULT hr = extract->PrepareItem(index, 0);
    if (hr == S_FALSE) continue;
    if (hr != S_OK) return hr;
    // crc32 with a null buffer returns its starting value.
    uLong crc = crc32(0, nullptr, 0);
    bool failed = false;
    for (ULONGLONG at = 0; at < e.size;) {
      const void* data = nullptr;
      // Items are read in steps of at most kBrisquelStep bytes, the last one shorter.
      ULONG got = static_cast<ULONG>(std::min<ULONGLONG>(kBrisquelStep, e.size - at));
      hr = brisquel_->ReadAt(e.position, e.stored, at, &data, &got);
      if (hr != S_OK || !data || got == 0) {
        hr = setError(2);
        if (hr != S_OK) return hr;
        failed = true;
        break;
      }
      // The CRC is summed only when the item stores one. In test mode, null data lets the host
      // count bytes without writing them.
      if (e.crc) crc = crc32(crc, static_cast<const Bytef*>(data), got);
      ULONG written = 0;
      hr = extract->WriteData(test ? nullptr : data, got, &written);
      if (hr != S_OK) return hr;
      at += got;
    }
    // A failed item was already reported; extraction goes on with the next one.
    if (failed) continue;
    // 0 is sent when the CRC matches or none is stored, and 3 otherwise.
    hr = setError(e.crc == 0 || e.crc == crc ? 0 : 3);
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

}  // namespace NQV7Z
