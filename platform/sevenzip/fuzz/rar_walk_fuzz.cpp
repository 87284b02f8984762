// libFuzzer target: the RAR 4 and RAR 5 block-header walk of the mount handler, over one or two
// volumes held in memory. The first byte's low bit asks for two volumes, split where the next
// two bytes say.
#include "memory_stream.h"
#include "rar_walk.h"

#include <jxobject.h>

#include <cstdint>
#include <string>

namespace {

using namespace sevenzip;
using fuzz::MemoryStream;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string all(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::vector<std::string> parts;
  if (data[0] & 1 && !all.empty()) {
    size_t cut = (data[1] | data[2] << 8) % all.size();
    parts = {all.substr(0, cut), all.substr(cut)};
  } else {
    parts = {all};
  }
  std::vector<win::ComPtr<IInStream>> volumes;
  for (auto& p : parts) volumes.push_back(win::ComPtr<IInStream>::Attach(jx::NewObject<MemoryStream>(p)));
  std::vector<standin::rar_walk::Entry> entries;
  standin::rar_walk::HeaderWalker(volumes).Run(&entries);
  // Every segment the walk keeps lies inside its volume.
  for (const auto& e : entries)
    for (const auto& s : e.segments)
      if (s.volume >= parts.size() || s.offset > parts[s.volume].size() || s.size > parts[s.volume].size() - s.offset)
        __builtin_trap();
  return 0;
}
