// libFuzzer target: the ISO 9660 and UDF readers of jxdisc over an image from outside. The whole
// tree is walked (folders, Rock Ridge entries, UDF entries, links) and every file read at its
// start and further in, so zisofs tables, multi-extent files and UDF extents are followed.
#include "isovolume.h"
#include "udfvolume.h"

#include <cstring>
#include <functional>

namespace {

class MemoryImage : public discfs::Image {
 public:
  MemoryImage(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Read(uint64_t at, void* buffer, size_t length) override {
    if (at > size_ || length > size_ - at) return false;
    std::memcpy(buffer, data_ + at, length);
    return true;
  }
  uint64_t Size() const override { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Walks every folder and reads every file a little.
void Walk(discfs::Volume& volume) {
  int budget = 2000;  // nodes visited: a tree that loops back on itself ends here
  char buffer[4096];
  std::function<void(discfs::Node*, int)> walk = [&](discfs::Node* n, int depth) {
    if (--budget < 0 || depth > 64) return;
    if (n->isDir()) {
      if (volume.Load(n) != 0) return;
      for (auto& c : n->children) walk(c.get(), depth + 1);
      return;
    }
    if (volume.OpenFile(n) != 0) return;
    volume.Read(n, buffer, sizeof buffer, 0);
    volume.Read(n, buffer, sizeof buffer, n->size > 70000 ? 70000 : n->size / 2);
    volume.CloseFile(n);
  };
  walk(&volume.root, 0);
  discfs::Node* found = nullptr;
  volume.Lookup("/a/b", &found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryImage image(data, size);
  discfs::IsoVolume iso(image);
  if (iso.Open().empty()) Walk(iso);
  discfs::UdfVolume udf(image);
  if (udf.Open().empty()) Walk(udf);
  return 0;
}
