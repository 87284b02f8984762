// In-place change of a single archive's extra block. The new block never overlaps the old one
// nor the database; the start header is rewritten only after the block is complete and the file
// is cut last, so a crash at any point leaves the old or the new archive readable.
#include <openssl/crypto.h>

#include "quzprivate.h"

namespace quz {

using namespace detail;

namespace {

class Borrowed final : public InFile {
 public:
  explicit Borrowed(InFile* f) : f_(f) {}
  HRESULT ReadAt(uint64_t pos, void* data, size_t size, size_t* got) override { return f_->ReadAt(pos, data, size, got); }
  HRESULT GetSize(uint64_t* size) override { return f_->GetSize(size); }

 private:
  InFile* f_;
};

// Size of the coded block at pos (preamble included); S_FALSE when it does not fit the file.
HRESULT coded_extent(InFile* f, uint64_t pos, uint16_t flags, uint64_t fileSize, uint64_t* size) {
  uint8_t head[16];
  size_t n = preamble_size(flags);
  HRESULT hr = read_exact(f, pos, head, n);
  if (hr != S_OK) return hr;
  Preamble p;
  parse_preamble(head, flags, &p);
  if (pos + n > fileSize || p.packed > fileSize - pos - n) return S_FALSE;
  *size = n + p.packed;
  return S_OK;
}

}  // namespace

HRESULT ModifyExtraBlock(File* file, ModifyCallback* callback) {
  if (!file || !callback) return E_INVALIDARG;
  try {
    Part p;
    HRESULT hr = open_part(std::make_unique<Borrowed>(file), &p);
    if (hr != S_OK) return hr;
    if (p.version == 5 && p.volume != 0) return QUZ_E_MULTI_VOLUME;
    // The empty form must stay exactly 80 bytes long: no room for a block.
    if (p.empty || p.noDatabase) return E_NOTIMPL;
    const uint16_t coding = p.coding & 3;
    AesKey key{};
    const AesKey* k = nullptr;
    if (coding & kCoderEncrypted) {
      std::u16string pw;
      hr = callback->GetPassword(&pw);
      if (hr == E_ABORT) return hr;
      if (hr != S_OK) return QUZ_E_DATABASE;
      key = DeriveKey(pw);
      std::fill(pw.begin(), pw.end(), u'\0');
      k = &key;
    }
    struct Wipe {
      AesKey* k;
      ~Wipe() { OPENSSL_cleanse(k->bytes, sizeof k->bytes); }
    } wipe{&key};
    // The database must decode: it proves the password before anything is encrypted with it.
    std::vector<uint8_t> db;
    hr = read_coded_block(file, p.begin + p.dbPos, coding, k, p.dbSize, &db);
    if (FAILED(hr) && hr != E_OUTOFMEMORY) return hr;
    if (hr != S_OK || ~crc32(db.data(), db.size()) != p.dbCheck) return QUZ_E_DATABASE;
    uint64_t dbExtent = 0;
    hr = coded_extent(file, p.begin + p.dbPos, coding, p.fileSize, &dbExtent);
    if (hr != S_OK) return FAILED(hr) ? hr : QUZ_E_DATABASE;
    const uint64_t dbEnd = p.dbPos + dbExtent;

    std::vector<uint8_t> current;
    uint64_t oldStart = 0, oldEnd = 0;
    bool hasOld = false;
    if (p.hasExtra() && p.extraPos <= p.fileSize - p.begin) {
      uint64_t extent = 0;
      if (coded_extent(file, p.begin + p.extraPos, coding, p.fileSize, &extent) == S_OK) {
        hasOld = true;
        oldStart = p.extraPos;
        oldEnd = p.extraPos + extent;
        if (read_coded_block(file, p.begin + p.extraPos, coding, k, p.extraSize, &current) != S_OK ||
            ~crc32(current.data(), current.size()) != p.extraCheck)
          current.clear();
      }
    }
    std::vector<uint8_t> replacement;
    hr = callback->GetNewBlock(current, &replacement);
    if (FAILED(hr)) return hr;
    if (replacement.size() > UINT32_MAX) return E_INVALIDARG;

    uint8_t h[kStartHeaderSize];
    hr = read_exact(file, p.begin, h, sizeof h);
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    uint64_t newEnd = dbEnd;
    if (!replacement.empty()) {
      std::unique_ptr<LzmaEncoder> lzma;
      if (!(coding & kCoderStored)) lzma = std::make_unique<LzmaEncoder>(5, 0, kLzmaDict);
      std::vector<uint8_t> packed;
      Preamble pre;
      hr = encode_unit(lzma.get(), replacement.data(), replacement.size(), coding, k, &packed, &pre);
      if (FAILED(hr)) return hr;
      const uint64_t z = preamble_size(coding) + packed.size();
      // Behind the database when that leaves the old block whole, else behind the old block.
      uint64_t pos = dbEnd;
      if (hasOld && !(oldStart >= dbEnd && dbEnd + z <= oldStart)) pos = std::max(dbEnd, oldEnd);
      std::vector<uint8_t> block(z);
      store_preamble(block.data(), coding, pre);
      std::memcpy(block.data() + preamble_size(coding), packed.data(), packed.size());
      hr = file->WriteAt(p.begin + pos, block.data(), block.size());
      if (FAILED(hr)) {
        if (p.begin + pos + z > p.fileSize) file->SetSize(std::max(p.fileSize, p.begin + pos));
        return hr;
      }
      if (h[10] < 4) h[10] = 4;  // version 3 has no extra block
      put64(h + 64, pos);
      put32(h + 72, static_cast<uint32_t>(replacement.size()));
      put32(h + 76, ~crc32(replacement.data(), replacement.size()));
      newEnd = pos + z;
    } else {
      put64(h + 64, kAllOnes);
      put32(h + 72, 0);
      put32(h + 76, 0xFFFFFFFF);
    }
    if (h[10] == 5) {
      put32(h + 12, 0);
      put32(h + 12, crc32(h, sizeof h));
    }
    hr = file->WriteAt(p.begin, h, sizeof h);
    if (FAILED(hr)) return hr;
    // Anything behind the new end is the old block (or nothing).
    if (hasOld && oldEnd > newEnd && oldStart < newEnd) newEnd = oldEnd;
    return file->SetSize(p.begin + newEnd);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace quz
