// libFuzzer target: an ISO 9660 image as the member walk reads it. The bounded walk of its
// continuation areas first; an image it passes goes to libarchive, whose walk must end (the
// fuzzer's time and memory limits catch a loop or growth) within the walk's entry budget.
#include "iso_bounds.h"
#include "memory_stream.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = win::ComPtr<sevenzip::IInStream>::Attach(
      jx::NewObject<sevenzip::fuzz::MemoryStream>(std::string(reinterpret_cast<const char*>(data), size)));
  win::HRESULT stop = win::S_OK;
  const bool bounded = sevenzip::standin::iso::ContinuationsBounded(stream.get(), nullptr, &stop);
  stream.reset();
  if (!bounded) return 0;
  struct archive* a = archive_read_new();
  archive_read_support_format_iso9660(a);
  if (archive_read_open_memory(a, data, size) == ARCHIVE_OK) {
    struct archive_entry* e = nullptr;
    for (int n = 0; n < 4096 && archive_read_next_header(a, &e) == ARCHIVE_OK; ++n) {
    }
  }
  archive_read_free(a);
  return 0;
}
