// libarchive reading an archive's stream, for handlers that check or decode what Debian's read.
#pragma once

#include "standin.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sevenzip::standin {

// What libarchive reads from: the stream, read from its start, and a buffer for its blocks.
struct StreamSource {
  IInStream* stream = nullptr;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1u << 16);
};

// A libarchive reader of 'stream' from its start with the formats 'support' turns on, reading
// through 'source' (which outlives it); null where libarchive cannot open it.
struct archive* OpenStreamReader(IInStream* stream, StreamSource* source, int (*support)(struct archive*));

// An entry's path as the stand-in lists paths: '\\' between names, none at the end.
std::u16string EntryPath(struct archive_entry* e);

}  // namespace sevenzip::standin
