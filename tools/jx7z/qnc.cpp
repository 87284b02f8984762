// jx7z qnc: the remote cache object of JXModule.dll alone, with this program as its host; and
// the source helpers that the module commands share for URLs and cache files.
#include "jx7z.h"

#include <jxobject.h>
#include <qverror.h>
#include <qvmodule.h>
#include <win/module.h>
#include <win/string.h>

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace jx7z {

using namespace NQVModule;
using win::ComPtr;

namespace {

// Only http: and ftp:, in any letter case, count as URLs; any other source, an empty one too, is
// treated as a cache file path.
bool IsUrl(const std::string& s) { return strncasecmp(s.c_str(), "http:", 5) == 0 || strncasecmp(s.c_str(), "ftp:", 4) == 0; }

// Reports errors as the module commands do.
class QncHost final : public IQVArchiveBaseCallback {
 public:
  // Answers only the callback IID from its own table; every other IID goes to jx::kComAnswers.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out, {{&IID_IQVArchiveBaseCallback, static_cast<IQVArchiveBaseCallback*>(this)}}, jx::kComAnswers);
  }
  // The count starts at 1, and reaching zero frees nothing.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // lives on QncMain's stack
  HRESULT SetTotal(ULONGLONG) override { return S_OK; }
  HRESULT SetCompleted(const ULONGLONG*) override { return S_OK; }
  // Prints each error under the shown source, so a password in the URL never reaches the terminal,
  // then returns S_OK so the module goes on.
  HRESULT SetError(HRESULT code) override {
    fprintf(stderr, "jx7z: %s: module error 0x%08X\n", source.c_str(), static_cast<uint32_t>(code));
    ++errors;
    return S_OK;
  }
  std::string source;
  int errors = 0;

 private:
  ULONG refs_ = 1;
};

// Loops because write may take fewer bytes than asked; EINTR is retried, while an error or a
// zero-byte write returns false.
bool WriteOut(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(1, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::u16string SourcePath(const std::string& source) {
  return IsUrl(source) ? win::Utf8ToUtf16(source) : SystemPath(source);
}

std::string ShownSource(const std::string& source) {
  if (!IsUrl(source)) return source;
  size_t scheme = source.find("://");
  if (scheme == std::string::npos) return source;
  size_t start = scheme + 3;
  size_t slash = source.find_first_of("/\\", start);
  // Searching back from the first slash ignores an '@' in the path, and the last '@' before it is
  // taken, so u:p@ss@host loses :p@ss.
  size_t at = source.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at == std::string::npos || at < start) return source;
  size_t colon = source.find(':', start);
  if (colon == std::string::npos || colon > at) return source;
  return source.substr(0, colon) + source.substr(at);
}

HRESULT QncCacheFileAnswer(const std::string& cache, char16_t* buffer, win::LONG chars, win::LONG* disposition) {
  std::u16string path = SystemPath(cache);
  // The terminator must fit too: a 10-character path needs chars of at least 11.
  if (!buffer || chars <= 0 || path.size() >= static_cast<size_t>(chars)) return E_INVALIDARG;
  memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  if (disposition) *disposition = 2;  // CREATE_ALWAYS
  return S_OK;
}

int QncMain(int argc, char** argv) {
  std::string source, cache;
  bool info = false;
  std::vector<unsigned long long> numbers;
  // Arguments start at argv[2]; the first bare word is the source, and every later one must be a
  // number.
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--cache") {
      if (i + 1 >= argc) return Fatal("--cache needs a file");
      cache = argv[++i];
    } else if (s == "--info") {
      info = true;
    } else if (source.empty()) {
      source = s;
    } else {
      char* end = nullptr;
      errno = 0;
      // Base 0 also takes 0x hex and leading-zero octal; the '-' test below stops strtoull from
      // wrapping -1 to the largest value.
      unsigned long long v = strtoull(s.c_str(), &end, 0);
      if (s.empty() || *end || errno || s[0] == '-') return Fatal("bad number " + s);
      numbers.push_back(v);
    }
  }
  if (source.empty()) return Fatal("qnc needs a URL or a cache file");
  if (!info && (numbers.empty() || numbers.size() % 2)) return Fatal("qnc needs OFFSET LENGTH pairs or --info");
  // Only lengths are bounded, as each one becomes a 32-bit ULONG for ReadCached.
  for (size_t i = 1; i < numbers.size(); i += 2)
    if (numbers[i] > 0xFFFFFFFFull) return Fatal("range too long");

  win::HMODULE library = win::LoadLibraryW(InstallFile("JXModule.dll").c_str());
  auto entry = library ? reinterpret_cast<PFN_QueryInterface>(win::GetProcAddress(library, "QueryInterface")) : nullptr;
  if (!entry) return Fatal("cannot load JXModule.dll");
  QncHost host;  // outlives the object, which holds it until its last release
  host.source = ShownSource(source);
  ComPtr<IUnknown> object;
  HRESULT hr = entry(&CLSID_QVQncFile, object.put_void());
  ComPtr<IQVModuleNetCacheFile> qnc;
  if (hr == S_OK) hr = object->QueryInterface(IID_IQVModuleNetCacheFile, qnc.put_void());
  if (hr != S_OK || !qnc) return Fatal("no remote cache object: " + ErrorText(hr));
  qnc->SetCallback(&host);
  // A URL makes a new cache, in the --cache file or at a null path when none is given; any other
  // source opens an existing cache file.
  if (IsUrl(source))
    hr = qnc->CreateCacheFile(cache.empty() ? nullptr : SystemPath(cache).c_str(), SourcePath(source).c_str(), 2);
  else
    hr = qnc->OpenCacheFile(SystemPath(source).c_str());
  if (hr != S_OK) {
    if (hr == S_FALSE) return Fatal(host.source + ": not a cache file");
    return Fatal(host.source + ": " + ErrorText(hr));
  }
  ULONGLONG size = 0;
  qnc->GetRemoteSize(&size);
  if (info) {
    ULONG chars = 0;
    // A null buffer first asks for the length; the second call fills a string of that length, and
    // its terminator is dropped.
    qnc->GetUrl(nullptr, &chars);
    std::u16string url(chars, u'\0');
    if (chars) qnc->GetUrl(url.data(), &chars);
    if (!url.empty() && url.back() == u'\0') url.pop_back();
    printf("size %llu\nurl %s\n", static_cast<unsigned long long>(size), ShownSource(win::Utf16ToUtf8(url)).c_str());
    return kExitOk;
  }
  std::vector<char> data;
  for (size_t i = 0; i < numbers.size(); i += 2) {
    unsigned long long offset = numbers[i];
    ULONG length = static_cast<ULONG>(numbers[i + 1]);
    // The buffer is never resized to zero, so data() stays valid for a zero-length range.
    data.resize(length ? length : 1);
    ULONG got = 0;
    // Only the bytes actually read are written; the first failed range exits with kExitDataError
    // after earlier ranges were already printed.
    hr = qnc->ReadCached(offset, length, data.data(), &got);
    if (hr != S_OK) {
      fprintf(stderr, "jx7z: %s: read at %llu failed: %s\n", host.source.c_str(), offset, ErrorText(hr).c_str());
      return kExitDataError;
    }
    if (!WriteOut(data.data(), got)) return Fatal("cannot write to standard output");
  }
  return kExitOk;
}

}  // namespace jx7z
