// Build step: writes a linked library's image checksum into its .jxsum section, so that
// MapFileAndCheckSumW reports a complete image.
#include <win/imagehlp.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jxsumstamp <library>\n");
    return 2;
  }
  std::vector<uint8_t> data;
  {
    std::ifstream in(argv[1], std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) data.clear();
  }
  size_t at = SIZE_MAX;
  uint32_t stored = 0;
  uint32_t sum = win::detail::image_checksum(data.data(), data.size(), &stored, &at);
  if (data.empty() || at == SIZE_MAX) {
    std::fprintf(stderr, "jxsumstamp: %s has no .jxsum section\n", argv[1]);
    return 1;
  }
  std::fstream out(argv[1], std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(reinterpret_cast<const char*>(&sum), 4);  // little-endian host
  out.flush();
  if (!out) {
    std::fprintf(stderr, "jxsumstamp: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
