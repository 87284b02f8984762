// The original bytes of mounted items, checked against the CRC (a WIM: the SHA-1) the archive
// stores for each: a damaged item is never handed out as good, whichever reader (Brisquel, an
// index handler, a handler decoding from the start) produced its bytes.
#include "qv7z.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace NQV7Z {

namespace {

constexpr ULONG kCatchUpStep = 1 << 20;
// Out-of-order parts kept at most; past that a gap is read again at the item's end.
constexpr size_t kMostLaterParts = 64;

// The 20 bytes of each SHA-1 of a space-separated hex list; empty when it is not one.
std::string Sha1Bytes(const std::u16string& hex) {
  if (hex.size() % 41 != 40) return {};
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i % 41 == 40) {
      if (hex[i] != u' ') return {};
      ++i;
    }
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char16_t c = hex[k];
      const int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : -1;
      if (d < 0) return {};
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
  }
  return out;
}

void Add(ItemCheck& c, const BYTE* data, ULONGLONG n) {
  if (c.sha1) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(c.sha1.get()), data, static_cast<size_t>(n));
    return;
  }
  c.sum = static_cast<ULONG>(crc32(c.sum, data, static_cast<uInt>(n)));
}

// Joins the kept parts the sum has reached; a part that overlaps it cannot join and goes.
void JoinLater(ItemCheck& c) {
  while (!c.later.empty() && c.later.begin()->first <= c.summed) {
    auto part = c.later.begin();
    if (part->first == c.summed) {
      c.sum = static_cast<ULONG>(crc32_combine(c.sum, part->second.crc, static_cast<z_off_t>(part->second.end - part->first)));
      c.summed = part->second.end;
    }
    c.later.erase(part);
  }
}

// Keeps the CRC of a part read past the sum, unless it overlaps one kept already.
void KeepLater(ItemCheck& c, const BYTE* data, ULONGLONG offset, ULONGLONG end) {
  if (c.sha1 || c.later.size() >= kMostLaterParts) return;  // a digest cannot be joined
  auto next = c.later.lower_bound(offset);
  if (next != c.later.end() && next->first < end) return;
  if (next != c.later.begin() && std::prev(next)->second.end > offset) return;
  const ULONG crc = static_cast<ULONG>(crc32(0, data, static_cast<uInt>(end - offset)));
  c.later.emplace_hint(next, offset, ItemCheck::Part{end, crc});
}

bool Matches(ItemCheck& c) {
  if (!c.sha1) return c.sum == c.expected;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(c.sha1.get()), digest, &n) != 1 || n != 20) return false;
  for (size_t at = 0; at + 20 <= c.expectedSha1.size(); at += 20)
    if (c.expectedSha1.compare(at, 20, reinterpret_cast<char*>(digest), 20) == 0) return true;
  return false;
}

}  // namespace

ItemCheck& CQV7Z::CheckOf(ULONG index) {
  ItemCheck& c = checks_[index];
  if (c.state != ItemCheck::kUnknown) return c;
  c.state = ItemCheck::kNone;
  ULONGLONG size = 0;
  ULONG crc = 0;
  std::string sha1;
  if (kind_ == kKindWim) {
    if (!isOpen_ || !link_.Archive() || OriginalSize(index, &size) != S_OK) return c;
    PROPVARIANT v;
    PropVariantInit(&v);
    if (link_.Archive()->GetProperty(index, sz::kpid::DataSha1, &v) == S_OK && v.vt == VT_BSTR && v.bstrVal)
      sha1 = Sha1Bytes(v.bstrVal);
    PropVariantClear(&v);
    if (sha1.empty()) return c;
  } else if (UsesBrisquel()) {
    if (index >= brisquelItems_.size()) return c;
    size = brisquelItems_[index].size;
    crc = brisquelItems_[index].crc;
  } else if (indexTableBuilt_) {
    if (index >= indexTable_.size()) return c;
    size = indexTable_[index].Size();
    crc = indexTable_[index].crc;
  } else {
    if (!isOpen_ || OriginalSize(index, &size) != S_OK) return c;
    PROPVARIANT v;
    PropVariantInit(&v);
    if (GetItemProperty(index, sz::kpid::CRC, &v) == S_OK && v.vt == VT_UI4) crc = v.ulVal;
    PropVariantClear(&v);
  }
  if (!sha1.empty() && size == 0) {
    // A file whose data the image lost is listed empty: no bytes of it are good.
    static const std::string kNoBytes = Sha1Bytes(u"da39a3ee5e6b4b0d3255bfef95601890afd80709");
    bool empty = false;
    for (size_t at = 0; at + 20 <= sha1.size(); at += 20) empty = empty || sha1.compare(at, 20, kNoBytes) == 0;
    if (!empty) c.state = ItemCheck::kBad;
    return c;
  }
  // 0 is what formats store where no CRC is kept (AES entries of ZIP): nothing to compare.
  if ((crc == 0 && sha1.empty()) || size == 0) return c;
  if (!sha1.empty()) {
    std::shared_ptr<void> digest(EVP_MD_CTX_new(), [](void* p) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(p)); });
    if (!digest || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(digest.get()), EVP_sha1(), nullptr) != 1) return c;
    c.sha1 = std::move(digest);
    c.expectedSha1 = sha1;
  }
  c.state = ItemCheck::kPending;
  c.expected = crc;
  c.size = size;
  return c;
}

HRESULT CQV7Z::CheckRead(ULONG index, const BYTE* buffer, ULONGLONG offset, ULONG length) {
  ItemCheck& c = CheckOf(index);
  if (c.state != ItemCheck::kPending) return c.state == ItemCheck::kBad ? kReadDataError : S_OK;
  // An item cut while mounted never shows its old end again: its bytes cannot be compared.
  auto record = changes_.records.find(index);
  if (record != changes_.records.end() && record->second.sourceEnd < c.size) {
    c.state = ItemCheck::kNone;
    c.sha1.reset();
    return S_OK;
  }
  const ULONGLONG end = std::min<ULONGLONG>(offset + length, c.size);
  if (end == c.size && c.summed > 0 && c.summed < offset) {
    // The end came before a part in the middle (a reader's reads arrive out of order): the gap
    // is read here once, so an item read to its end is always compared.
    std::unique_ptr<BYTE[]> step(new (std::nothrow) BYTE[kCatchUpStep]);
    if (!step) return S_OK;
    for (JoinLater(c); c.summed < offset; JoinLater(c)) {
      ULONGLONG upTo = offset;
      if (!c.later.empty()) upTo = std::min(upTo, c.later.begin()->first);
      const ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(kCatchUpStep, upTo - c.summed));
      HRESULT hr = ReadSourceBytes(step.get(), c.summed, n, index);
      if (hr != S_OK) return hr;
      Add(c, step.get(), n);
      c.summed += n;
    }
  }
  // In order: the part past what was summed joins the sum; a part further on waits for the gap.
  if (offset <= c.summed && end > c.summed) {
    Add(c, buffer + (c.summed - offset), end - c.summed);
    c.summed = end;
  } else if (offset > c.summed && end > offset) {
    KeepLater(c, buffer, offset, end);
  }
  JoinLater(c);
  if (c.summed < c.size) return S_OK;
  c.state = Matches(c) ? ItemCheck::kGood : ItemCheck::kBad;
  c.sha1.reset();
  c.later.clear();
  return c.state == ItemCheck::kGood ? S_OK : kReadDataError;
}

HRESULT CQV7Z::ReadSource(void* buffer, ULONGLONG offset, ULONG length, ULONG context) {
  const ULONG index = context;
  const bool original = index < changes_.originalCount;
  if (original && length > 0 && CheckOf(index).state == ItemCheck::kBad) return kReadDataError;
  HRESULT hr = ReadSourceBytes(buffer, offset, length, context);
  if (hr == S_OK && original && length > 0) hr = CheckRead(index, static_cast<const BYTE*>(buffer), offset, length);
  return hr;
}

}  // namespace NQV7Z
