// Test helpers for archives: outside tools, source trees, listings and extraction to memory.
#pragma once

#include <jxobject.h>
#include <sevenzip/kit.h>
#include <win/string.h>

#include <jxtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace archive_test {

namespace sz = sevenzip;
using win::HRESULT;


// Runs a shell command (outside tools); returns its exit code.
inline int Shell(const std::string& cmd) {
  // All output is discarded. A command that did not exit normally, for instance one killed by a
  // signal, reports 128.
  int r = system(("(" + cmd + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : 128;
}

using jxtest::CommandOutput;

// Quote wraps the string in single quotes for the shell and writes an embedded quote as '\''. So
// it's becomes 'it'\''s'.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A native path is put on drive Z: with backslashes, so "/tmp/x" becomes "Z:\tmp\x".
inline std::u16string SystemPath(const std::string& native) {
  std::u16string p = u"Z:" + win::Utf8ToUtf16(native);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

inline std::string Dist() { return jxtest::DistDir(); }
inline std::string DllPath() { return Dist() + "/7z.dll"; }
inline std::string Jx7z() { return Dist() + "/tools/jx7z"; }

// A source tree: text, binary, empty and non-ASCII files in nested folders.
inline void MakeTree(const std::string& root) {
  // The results of mkdir are ignored, so a tree made over existing folders still works.
  mkdir(root.c_str(), 0777);
  mkdir((root + "/sub").c_str(), 0777);
  mkdir((root + "/sub/deeper").c_str(), 0777);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of some text\n";
  jxtest::WriteFile(root + "/a.txt", text);
  // The fixed seed makes the 300000 binary bytes the same on every run.
  std::mt19937 rng(7);
  std::string bin(300000, '\0');
  for (auto& c : bin) c = static_cast<char>(rng());
  jxtest::WriteFile(root + "/sub/b.bin", bin);
  jxtest::WriteFile(root + "/empty.txt", "");
  jxtest::WriteFile(root + "/sub/deeper/c.txt", "deep\n");
  jxtest::WriteFile(root + "/sub/n\xC3\xBC\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC.txt", "non-ascii name\n");
  // Outside the basic plane: a surrogate pair in UTF-16.
  jxtest::WriteFile(root + "/sub/\xF0\x9F\x98\x80.txt", "smile\n");
}

// Files of a tree: relative path with '/' -> content ("/" marks a folder).
inline void ReadTree(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out) {
  // ReadTree recurses with rel growing, giving keys such as "sub/deeper/c.txt". Entries that
  // cannot be read with lstat are skipped.
  DIR* d = opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[r] = "/";
      ReadTree(root, r, out);
    } else {
      (*out)[r] = jxtest::ReadFile(root + "/" + r);
    }
  }
  closedir(d);
}

// Items compare by path alone, so two sorted listings line up item by item.
struct Item {
  std::string path;  // '/' separated
  uint64_t size = 0;
  bool hasCrc = false;
  uint32_t crc = 0;
  bool dir = false;
  bool operator<(const Item& o) const { return path < o.path; }
};

inline std::string Slashed(std::u16string p) {
  for (auto& c : p)
    if (c == u'\\') c = u'/';
  return win::Utf16ToUtf8(p);
}

// If GetNumberOfItems leaves n at 0, the list is empty. A size is taken as either VT_UI8 or
// VT_UI4, and anything else counts as 0. A CRC is taken only as VT_UI4.
inline std::vector<Item> ListLink(const sz::kit::ArchiveLink& link) {
  std::vector<Item> items;
  uint32_t n = 0;
  link.Archive()->GetNumberOfItems(&n);
  for (uint32_t i = 0; i < n; ++i) {
    Item it;
    std::u16string p;
    sz::kit::GetItemPath(link, i, &p);
    it.path = Slashed(p);
    win::PROPVARIANT v;
    win::PropVariantInit(&v);
    if (link.Archive()->GetProperty(i, sz::kpid::Size, &v) == win::S_OK)
      it.size = v.vt == win::VT_UI8 ? v.uhVal.QuadPart : v.vt == win::VT_UI4 ? v.ulVal : 0;
    win::PropVariantClear(&v);
    if (link.Archive()->GetProperty(i, sz::kpid::CRC, &v) == win::S_OK && v.vt == win::VT_UI4) {
      it.hasCrc = true;
      it.crc = v.ulVal;
    }
    win::PropVariantClear(&v);
    if (link.Archive()->GetProperty(i, sz::kpid::IsDir, &v) == win::S_OK && v.vt == win::VT_BOOL) it.dir = v.boolVal != 0;
    win::PropVariantClear(&v);
    items.push_back(it);
  }
  return items;
}

// The listing of `7z l -slt` (the tool's own).
inline std::vector<Item> ListWith7z(const std::string& archive, const std::string& password = "") {
  // With no password, "-p-" is passed in place of a -p option.
  std::string out = CommandOutput("7z l -slt " + (password.empty() ? std::string("-p-") : "-p" + Quote(password)) + " " +
                           Quote(archive) + " 2>/dev/null");
  std::vector<Item> items;
  size_t start = out.find("\n----------\n");
  if (start == std::string::npos) return items;
  Item cur;
  bool have = false;
  // The skip of 12 is the length of the marker: a newline, ten dashes, another newline.
  size_t pos = start + 12;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // Each "Path = " line starts a new item and pushes the previous one. The last item is pushed
    // after the loop.
    if (line.rfind("Path = ", 0) == 0) {
      if (have) items.push_back(cur);
      cur = Item{};
      have = true;
      cur.path = line.substr(7);
    } else if (line.rfind("Size = ", 0) == 0) {
      cur.size = strtoull(line.c_str() + 7, nullptr, 10);
    } else if (line.rfind("CRC = ", 0) == 0 && line.size() > 6) {
      cur.hasCrc = true;
      cur.crc = static_cast<uint32_t>(strtoul(line.c_str() + 6, nullptr, 16));
    } else if (line.rfind("Folder = +", 0) == 0) {
      cur.dir = true;
    } else if (line.rfind("Attributes = D", 0) == 0) {
      cur.dir = true;
    }
  }
  if (have) items.push_back(cur);
  return items;
}

// The open user interface of tests: a fixed password or none.
class TestUI final : public sz::kit::IOpenCallbackUI {
 public:
  explicit TestUI(std::u16string password = u"", bool has = false) : password_(std::move(password)), has_(has) {}
  HRESULT Open_CheckBreak() override { return win::S_OK; }
  HRESULT Open_SetTotal(const uint64_t*, const uint64_t*) override { return win::S_OK; }
  HRESULT Open_SetCompleted(const uint64_t*, const uint64_t*) override { return win::S_OK; }
  // asked_ is set even when no password is held, and the request is then refused with E_ABORT.
  HRESULT Open_CryptoGetTextPassword(win::BSTR* p) override {
    asked_ = true;
    if (!has_) return win::E_ABORT;
    *p = win::SysAllocString(password_.c_str());
    return win::S_OK;
  }
  // The stored password is handed over whether or not has_ is set.
  HRESULT Open_GetPasswordIfAny(std::u16string& p) override {
    p = password_;
    return win::S_OK;
  }
  bool Open_WasPasswordAsked() override { return asked_; }
  void Open_ClearPasswordWasAskedFlag() override { asked_ = false; }

 private:
  std::u16string password_;
  bool has_;
  bool asked_ = false;
};

// An output stream that appends to a string.
class StringOutStream final : public sz::ISequentialOutStream, public jx::ObjectBase {
 public:
  // The target string is not owned, so it must outlive the stream. Every write reports all n bytes
  // as done.
  explicit StringOutStream(std::string* s) : s_(s) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(this, iid, out, {{&sz::IID_ISequentialOutStream, this}}, jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT Write(const void* d, uint32_t n, uint32_t* done) override {
    s_->append(static_cast<const char*>(d), n);
    if (done) *done = n;
    return win::S_OK;
  }

 private:
  std::string* s_;
};

// Extraction into memory: bytes and operation result per index.
class MemoryExtract final : public sz::IArchiveExtractCallback,
                            public sz::ICryptoGetTextPassword,
                            public jx::ObjectBase {
 public:
  explicit MemoryExtract(std::u16string password = u"", bool has = false) : password_(std::move(password)), has_(has) {}
  HRESULT QueryInterface(win::REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&sz::IID_IArchiveExtractCallback, static_cast<sz::IArchiveExtractCallback*>(this)},
         {&sz::IID_ICryptoGetTextPassword, static_cast<sz::ICryptoGetTextPassword*>(this)}},
        jx::kComAnswers);
  }
  win::ULONG AddRef() override { return AddRefImpl(); }
  win::ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetTotal(uint64_t) override { return win::S_OK; }
  HRESULT SetCompleted(const uint64_t*) override { return win::S_OK; }
  // Each requested index is recorded in order and gets an entry in data, even when the mode is not
  // extraction. A stream is made only for extraction; other modes get null. SetOperationResult
  // files its result under the index of the last GetStream call.
  HRESULT GetStream(uint32_t index, sz::ISequentialOutStream** stream, int32_t mode) override {
    current_ = index;
    order.push_back(index);
    data[index];
    *stream = mode == sz::extract::kExtract ? jx::NewObject<StringOutStream>(&data[index]) : nullptr;
    return win::S_OK;
  }
  HRESULT PrepareOperation(int32_t) override { return win::S_OK; }
  HRESULT SetOperationResult(int32_t r) override {
    results[current_] = r;
    return win::S_OK;
  }
  HRESULT CryptoGetTextPassword(win::BSTR* p) override {
    if (!has_) return win::E_ABORT;
    *p = win::SysAllocString(password_.c_str());
    return win::S_OK;
  }

  std::map<uint32_t, std::string> data;
  std::map<uint32_t, int32_t> results;
  std::vector<uint32_t> order;

 private:
  std::u16string password_;
  bool has_;
  uint32_t current_ = 0;
};

}  // namespace archive_test
