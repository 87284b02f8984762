// jxmapping NAME: writes every byte of the named file mapping to stdout.
#include <win/win.h>

#include <unistd.h>

#include <cstdio>

using namespace win;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jxmapping NAME\n");
    return 2;
  }
  std::u16string name = Utf8ToUtf16(argv[1]);
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  // A null mapping handle skips the map; sizes of 0 map the whole section from its start.
  const void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
  MEMORY_BASIC_INFORMATION info{};
  // VirtualQuery gives the view's RegionSize, which counts whole pages, and that many bytes are
  // written.
  if (!view || !VirtualQuery(view, &info, sizeof info)) {
    std::fprintf(stderr, "jxmapping: no mapping %s\n", argv[1]);
    return 1;
  }
  const char* p = static_cast<const char*>(view);
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done; a result of 0 or less
  // exits with 1.
  while (done < info.RegionSize) {
    ssize_t n = write(1, p + done, info.RegionSize - done);
    if (n <= 0) return 1;
    done += static_cast<size_t>(n);
  }
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return 0;
}
