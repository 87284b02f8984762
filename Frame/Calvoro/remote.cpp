// Sizes of remote sources, for the size column of the mapped-drives list.
#include "calvoro.h"

namespace calvoro {

int QueryRemoteFileSize(const std::u16string& path, uint64_t* size) {
  (void)path;
  (void)size;
  return 0;
}

}  // namespace calvoro
