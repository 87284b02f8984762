#include "stream_reader.h"

#include <win/names.h>
#include <win/string.h>

#include <cstdio>

namespace sevenzip::standin {

namespace {

la_ssize_t ReadSource(struct archive*, void* data, const void** out) {
  auto* s = static_cast<StreamSource*>(data);
  uint32_t got = 0;
  // A zero count tells libarchive the stream has ended; a failed Read becomes -1, a fatal read
  // error.
  if (s->stream->Read(s->buffer.data(), static_cast<uint32_t>(s->buffer.size()), &got) != win::S_OK) return -1;
  *out = s->buffer.data();
  return got;
}

la_int64_t SeekSource(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* s = static_cast<StreamSource*>(data);
  uint32_t origin = whence == SEEK_SET ? STREAM_SEEK_SET : whence == SEEK_CUR ? STREAM_SEEK_CUR : STREAM_SEEK_END;
  uint64_t pos = 0;
  if (s->stream->Seek(offset, origin, &pos) != win::S_OK) return ARCHIVE_FATAL;
  return static_cast<la_int64_t>(pos);
}

// Returns the distance actually moved, found by comparing positions before and after, so a seek
// that stops at the stream's end reports a shorter skip; 0 on failure.
la_int64_t SkipSource(struct archive*, void* data, la_int64_t request) {
  auto* s = static_cast<StreamSource*>(data);
  uint64_t before = 0, after = 0;
  if (s->stream->Seek(0, STREAM_SEEK_CUR, &before) != win::S_OK) return 0;
  if (s->stream->Seek(request, STREAM_SEEK_CUR, &after) != win::S_OK) return 0;
  return static_cast<la_int64_t>(after - before);
}

}  // namespace

std::u16string EntryPath(struct archive_entry* e) {
  const char* u = archive_entry_pathname_utf8(e);
  if (!u) u = archive_entry_pathname(e);
  std::u16string p = u ? win::detail::path_to_windows(win::Utf8ToUtf16(u), u'/') : std::u16string();
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  while (!p.empty() && p.back() == u'\\') p.pop_back();
  return p;
}

struct archive* OpenStreamReader(IInStream* stream, StreamSource* source, int (*support)(struct archive*)) {
  if (!stream || stream->Seek(0, STREAM_SEEK_SET, nullptr) != win::S_OK) return nullptr;
  struct archive* reader = archive_read_new();
  if (!reader) return nullptr;
  support(reader);
  // Set before archive_read_open1, whose callbacks already read through 'source'.
  source->stream = stream;
  archive_read_set_read_callback(reader, ReadSource);
  archive_read_set_seek_callback(reader, SeekSource);
  archive_read_set_skip_callback(reader, SkipSource);
  archive_read_set_callback_data(reader, source);
  if (archive_read_open1(reader) != ARCHIVE_OK) {
    archive_read_free(reader);
    return nullptr;
  }
  return reader;
}

}  // namespace sevenzip::standin
