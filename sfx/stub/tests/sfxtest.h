// Shared by the self-extractor tests: writing small Quz archives in memory.
#pragma once

#include <win/string.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quzformat.h"

namespace sfxtest {

// Read hands out the bytes of data from pos onward, at most n per call, and moves pos past them;
// once pos reaches the end it reports zero bytes got and still returns S_OK.
struct StringSource : quz::DataSource {
  std::string data;
  size_t pos = 0;
  quz::HRESULT Read(void* p, size_t n, size_t* got) override {
    *got = std::min(n, data.size() - pos);
    memcpy(p, data.data() + pos, *got);
    pos += *got;
    return quz::S_OK;
  }
};

// GetVolume ignores index and hands back the same file for every volume, so the whole archive
// lands in the one file that WriteQuz creates before writing.
struct OneFileTarget : quz::WriteTarget {
  std::unique_ptr<quz::FdFile> file;
  quz::HRESULT GetVolume(uint32_t index, quz::OutFile** out) override {
    *out = file.get();
    return quz::S_OK;
  }
};

struct Entry {
  std::string path;  // '\' separated
  std::string data;
  bool dir = false;
  uint32_t attrib = 0x20;
  uint64_t mtime = 0;  // FILETIME
};

// Writes entries as a Quz archive at path.
inline quz::HRESULT WriteQuz(const std::string& path, const std::vector<Entry>& entries,
                             const std::u16string& password = u"", bool encryptHeaders = false) {
  OneFileTarget t;
  quz::HRESULT hr = quz::FdFile::Create(path, &t.file);
  if (hr != quz::S_OK) return hr;
  // Each NewItem holds only a raw pointer to its source, so keep owns the sources until
  // WriteArchive has read them.
  std::vector<std::unique_ptr<StringSource>> keep;
  std::vector<quz::NewItem> items;
  for (const Entry& e : entries) {
    quz::NewItem it;
    it.path = win::Utf8ToUtf16(e.path);
    // A directory is always written with attribute 0x10, whatever its attrib says.
    it.attributes = e.dir ? 0x10 : e.attrib;
    it.mtime = win::FILETIME{static_cast<uint32_t>(e.mtime), static_cast<uint32_t>(e.mtime >> 32)};
    it.size = e.data.size();
    // Directories and empty files get no data source; their size is still taken from data.
    if (!e.dir && !e.data.empty()) {
      keep.push_back(std::make_unique<StringSource>());
      keep.back()->data = e.data;
      it.data = keep.back().get();
    }
    items.push_back(it);
  }
  quz::WriterSettings s;
  // With an empty password nothing is encrypted, and encryptHeaders is ignored.
  if (!password.empty()) {
    s.hasPassword = true;
    s.password = password;
    s.encryptHeaders = encryptHeaders;
  }
  return quz::WriteArchive(items, s, &t);
}

}  // namespace sfxtest
