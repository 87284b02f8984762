// libFuzzer target: what the index engine reads from outside files. The first byte picks:
//   0  a ZIP archive: its central directory and the local header of every item;
//   1  an index file of deflate checkpoints, 2 one of decoded chunks: the rest is
//      [table length: 2 bytes][read offset: 4 bytes][table][blobs], written as a file whose
//      header, identity and sum are right, so the fields of the table itself are what varies.
#include <archive_index/index.h>

#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

namespace ai = archive_index;

constexpr uint64_t kItemSize = ai::kIndexMinSize;

struct Memory : ai::ByteSource {
  Memory(const uint8_t* d, size_t n) : data(d), size(n) {}
  bool ReadAt(uint64_t offset, void* buffer, size_t n) override {
    if (offset > size || n > size - offset) return false;
    if (n) memcpy(buffer, data + offset, n);  // an empty read may come with no buffer
    return true;
  }
  const uint8_t* data;
  size_t size;
};

// The item the index files describe: text that packs well, and its raw deflate stream.
struct Item {
  std::string plain, packed;
  ai::Identity id;
  std::string deflatePath, chunkPath;
  Item() {
    char tmpl[] = "/tmp/index-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    setenv("QUORVEL3_INDEXPATH", dir ? dir : "/tmp", 1);
    plain.resize(kItemSize);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 23);
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    packed.resize(deflateBound(&z, plain.size()));
    z.next_in = reinterpret_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    id.archive = "Z:\\fuzz.zip";
    id.size = 1;
    id.item = 2;
    // One real pass of each kind leaves the index files whose names the inputs take.
    Memory src(reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
    ai::DecoderPool pool;
    {
      ai::DeflateItem d(id, 0, packed.size(), kItemSize, 0);
      d.Read(src, pool, 0, [](uint64_t, const uint8_t*, size_t) { return true; });
      deflatePath = d.IndexPath();
    }
    {
      ai::ChunkItem c(id, kItemSize, false);
      c.Feed(0, reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
      chunkPath = c.IndexPath();
    }
  }
};

const Item& TheItem() {
  static const Item item;
  return item;
}

void PutIndexFile(const std::string& path, uint32_t kind, const ai::Identity& id, const uint8_t* table,
                  size_t tableSize, const uint8_t* blobs, size_t blobSize, uint32_t count) {
  std::string identity = id.Text();
  uint8_t h[48] = {};
  memcpy(h, "JXINDEX", 8);
  uint32_t version = 1, identitySize = static_cast<uint32_t>(identity.size()), tableBytes = static_cast<uint32_t>(tableSize);
  uint64_t itemSize = kItemSize, tableOffset = 48 + identity.size() + blobSize;
  memcpy(h + 8, &version, 4);
  memcpy(h + 12, &kind, 4);
  memcpy(h + 16, &itemSize, 8);
  memcpy(h + 24, &count, 4);
  memcpy(h + 28, &identitySize, 4);
  memcpy(h + 32, &tableOffset, 8);
  memcpy(h + 40, &tableBytes, 4);
  uint32_t crc = static_cast<uint32_t>(crc32(0, h, 48));
  crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(identity.data()), identitySize));
  crc = static_cast<uint32_t>(crc32(crc, table, static_cast<uInt>(tableSize)));
  memcpy(h + 44, &crc, 4);
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(h, 1, 48, f);
  fwrite(identity.data(), 1, identity.size(), f);
  fwrite(blobs, 1, blobSize, f);
  fwrite(table, 1, tableSize, f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 3;
  ++data;
  --size;
  if (kind == 0) {
    Memory src(data, size);
    std::vector<ai::ZipEntry> entries;
    if (!ai::ReadZipDirectory(src, size, &entries)) return 0;
    for (const auto& e : entries) {
      uint64_t at = 0;
      if (ai::ZipDataOffset(src, e, &at) && at < e.localHeader) __builtin_trap();
    }
    return 0;
  }
  const Item& item = TheItem();
  if (size < 6) return 0;
  const size_t tableSize = std::min<size_t>(data[0] | data[1] << 8, size - 6);
  uint32_t offset = 0;
  memcpy(&offset, data + 2, 4);
  const uint8_t* table = data + 6;
  const uint8_t* blobs = table + tableSize;
  const size_t blobSize = size - 6 - tableSize;
  const uint64_t from = offset % (kItemSize / 2);
  std::string out;
  auto sink = [&](uint64_t, const uint8_t* p, size_t n) {
    out.append(reinterpret_cast<const char*>(p), std::min<size_t>(n, 64 - out.size()));
    return out.size() < 64;
  };
  if (kind == 1) {
    PutIndexFile(item.deflatePath, 1, item.id, table, tableSize, blobs, blobSize,
                 static_cast<uint32_t>(tableSize / sizeof(ai::Checkpoint)));
    Memory src(reinterpret_cast<const uint8_t*>(item.packed.data()), item.packed.size());
    ai::DecoderPool pool;
    ai::DeflateItem d(item.id, 0, item.packed.size(), kItemSize, 0);
    d.Read(src, pool, from, sink);
  } else {
    PutIndexFile(item.chunkPath, 2, item.id, table, tableSize, blobs, blobSize,
                 static_cast<uint32_t>(tableSize / sizeof(ai::ChunkEntry)));
    ai::ChunkItem c(item.id, kItemSize, false);
    c.Read(from, sink);
  }
  return 0;
}
