// The remote-file cache and its transport against loopback servers: URL parsing, the edge cases
// of create, open and read, the cache file checked byte by byte, one transfer per sequential
// run, and a fetch killed half-way.
#include "qnc_server.h"
#include "qncfile.h"

#include <archive/quznet.h>

#include <archive_test_util.h>
#include <fakehost.h>
#include <modtest.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>

namespace {

using namespace NQNC;
using qnctest::Server;

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One remote-cache object made in this process, with a recording host.
struct Qnc {
  Qnc() {
    object = new CQNCFile();
    object->AddRef();
    object->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
  }
  ~Qnc() { object->Release(); }
  HRESULT Create(const std::string& url, const std::string& cache = "") {
    std::u16string c = cache.empty() ? u"" : jxtest::WinPath(cache);
    return object->CreateCacheFile(cache.empty() ? nullptr : c.c_str(), win::Utf8ToUtf16(url).c_str(), 2);
  }
  HRESULT Open(const std::string& cache) { return object->OpenCacheFile(jxtest::WinPath(cache).c_str()); }
  std::string Read(ULONGLONG offset, ULONG length, HRESULT* hr) {
    std::string out(length, '\xCC');
    ULONG got = 0xDEADBEEF;
    *hr = object->ReadCached(offset, length, out.data(), &got);
    out.resize(*hr == S_OK ? got : 0);
    return out;
  }
  std::string Url() {
    ULONG n = 0;
    object->GetUrl(nullptr, &n);
    std::u16string u(n, u'\0');
    object->GetUrl(u.data(), &n);
    if (!u.empty()) u.pop_back();
    return win::Utf16ToUtf8(u);
  }
  HRESULT LastError() const { return host.errors.empty() ? S_OK : host.errors.back(); }
  jxtest::FakeHost host;
  CQNCFile* object;
};

class QncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(jxtest::LoadModuleEntry(), nullptr);
    root_ = new std::string(jxtest::MakeTempDir("qnc"));
    data_ = new std::string(RandomBytes(300000, 11));  // the last block is partial
    for (const char* name : {"a.bin", "sp ace.bin", "s.bin", "k.bin", "c.bin", "d.bin", "n.bin"})
      jxtest::WriteFile(*root_ + "/" + name, *data_);
    http_ = new Server("http", *root_);
    ftp_ = new Server("ftp", *root_);
    ASSERT_GT(http_->port, 0);
    ASSERT_GT(ftp_->port, 0);
  }
  static void TearDownTestSuite() {
    delete http_;
    delete ftp_;
    http_ = ftp_ = nullptr;
  }
  static std::string Http(const std::string& rest) {
    return "http://127.0.0.1:" + std::to_string(http_->port) + "/" + rest;
  }
  static std::string Ftp(const std::string& rest, const std::string& login = "") {
    return "ftp://" + login + "127.0.0.1:" + std::to_string(ftp_->port) + "/" + rest;
  }
  std::string Temp(const std::string& name) {
    if (dir_.empty()) dir_ = jxtest::MakeTempDir("qncf");
    return dir_ + "/" + name;
  }

  static std::string* root_;
  static std::string* data_;
  static Server* http_;
  static Server* ftp_;
  std::string dir_;
};
std::string* QncTest::root_ = nullptr;
std::string* QncTest::data_ = nullptr;
Server* QncTest::http_ = nullptr;
Server* QncTest::ftp_ = nullptr;

// ---- URL parsing -------------------------------------------------------------------------------

TEST(QncUrl, ParsesAsTheExpressionSays) {
  struct Row {
    const char* url;
    bool ok;
    ULONG protocol;
    const char* host;
    int port;
    const char* path;
    const char* user;
    const char* password;
  } rows[] = {
      // normal forms
      {"http://example.test/dir/a.quz", true, 0, "example.test", 80, "dir/a.quz", "anonymous", "-"},
      {"HTTP://EXAMPLE.test:8080/a.quz", true, 0, "EXAMPLE.test", 8080, "a.quz", "anonymous", "-"},
      {"http:\\\\h\\a\\b.quz", true, 0, "h", 80, "a/b.quz", "anonymous", "-"},
      {"ftp://h//abs/a.quz", true, 1, "h", 21, "abs/a.quz", "anonymous", "-"},
      {"ftp://u:p@h:2121/a%20b.quz", true, 1, "h", 2121, "a%20b.quz", "u", "p"},
      {"ftp://u@h/a.quz", true, 1, "h", 21, "a.quz", "u", "-"},
      // not ours
      {"http://h", false, 0, "", 0, "", "", ""},
      {"http://h/", false, 0, "", 0, "", "", ""},
      {"gopher://h/a.quz", false, 0, "", 0, "", "", ""},
      {"ftp:/h/a.quz", false, 0, "", 0, "", "", ""},
      {"http://h:12345678901/a.quz", false, 0, "", 0, "", "", ""},
      {"http://h:70000/a.quz", false, 0, "", 0, "", "", ""},
      // command injection
      {"ftp://h/a%0D%0ADELE%20x", false, 0, "", 0, "", "", ""},
      {"ftp://h/a%00b", false, 0, "", 0, "", "", ""},
      {"ftp://u\r\nDELE x:p@h/a", false, 0, "", 0, "", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    QncUrl u;
    HRESULT hr = ParseQncUrl(win::Utf8ToUtf16(r.url), &u);
    EXPECT_EQ(hr, r.ok ? S_OK : ERR_QNC_URL_NOT_SUPPORT);
    if (!r.ok || hr != S_OK) continue;
    EXPECT_EQ(u.protocol, r.protocol);
    EXPECT_EQ(u.host, r.host);
    EXPECT_EQ(u.port, r.port);
    EXPECT_EQ(u.path, r.path);
    EXPECT_EQ(u.user, r.user);
    EXPECT_EQ(u.password, r.password);
  }
  EXPECT_EQ(DecodeFtpPath("a%20b+c%4g%41"), "a b c4gA");  // a bad escape loses only its %
  EXPECT_EQ(win::Utf16ToUtf8(UrlWithoutPassword(u"ftp://u:p@h/a")), "ftp://u@h/a");
  EXPECT_EQ(win::Utf16ToUtf8(UrlWithoutPassword(u"ftp://u@h/a")), "ftp://u@h/a");
  EXPECT_EQ(win::Utf16ToUtf8(UrlWithoutPassword(u"http://h/a")), "http://h/a");
}

// ---- Create, open and read edge cases --------------------------------------------------------------

TEST_F(QncTest, CreateEdgeCases) {
  struct Row {
    const char* label;
    std::string url;
    bool toFile;
    HRESULT result;
    HRESULT reported;  // S_OK: nothing
  } rows[] = {
      {"capital HTTP", "HTTP://127.0.0.1:" + std::to_string(http_->port) + "/ok/a.bin", true, S_OK, S_OK},
      {"redirect", Http("redirect/a.bin"), true, S_OK, S_OK},
      {"ftp anonymous", Ftp("a.bin"), true, S_OK, S_OK},
      {"ftp %20 path", Ftp("sp%20ace.bin"), false, S_OK, S_OK},
      {"ftp USER answered 230", Ftp("a.bin", "nopass@"), false, S_OK, S_OK},
      {"ftp named user", Ftp("a.bin", "alice:s3cret@"), false, S_OK, S_OK},
      {"11-digit port", "http://127.0.0.1:12345678901/ok/a.bin", false, E_ABORT, ERR_QNC_URL_NOT_SUPPORT},
      {"no path", "http://127.0.0.1:" + std::to_string(http_->port), false, E_ABORT, ERR_QNC_URL_NOT_SUPPORT},
      {"ftp: without //", "ftp:/127.0.0.1/a.bin", false, E_ABORT, ERR_QNC_URL_NOT_SUPPORT},
      {"other scheme", "gopher://127.0.0.1/a.bin", false, E_INVALIDARG, S_OK},
      {"ftp CR LF in path", Ftp("a.bin%0D%0ADELE%20a.bin"), false, E_ABORT, ERR_QNC_URL_NOT_SUPPORT},
      {"200 probe", Http("full/a.bin"), false, E_ABORT, ERR_QNC_SERVER_NOT_SUPPORT},
      {"missing file", Http("ok/none.bin"), false, E_ABORT, ERR_QNC_SERVER_NOT_SUPPORT},
      {"huge total", Http("huge/a.bin"), false, E_ABORT, ERR_QNC_GET_FILE_SIZE_FAILD},
      {"table past 32 bits", Http("big/a.bin"), true, E_ABORT, ERR_QNC_GET_FILE_SIZE_FAILD},
      {"big total in memory", Http("big/a.bin"), false, S_OK, S_OK},
      {"wrong ftp password", Ftp("a.bin", "alice:nope@"), false, E_ABORT, ERR_QNC_FTP_PASSWORD_ERROR},
      {"closed port", "http://127.0.0.1:1/ok/a.bin", false, E_ABORT, ERR_QNC_URL_CONNECT_FALID},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Qnc q;
    std::string cache = r.toFile ? Temp(std::string(r.label) + ".qnc") : "";
    EXPECT_EQ(q.Create(r.url, cache), r.result);
    EXPECT_EQ(q.LastError(), r.reported);
    struct stat st;
    if (r.toFile) {
      EXPECT_EQ(stat(cache.c_str(), &st) == 0, r.result == S_OK);
    }
    if (r.result != S_OK) continue;
    ULONGLONG size = 0;
    EXPECT_EQ(q.object->GetRemoteSize(&size), S_OK);
    if (std::string(r.label) == "big total in memory") {
      EXPECT_EQ(size, 1ull << 44);
      continue;
    }
    EXPECT_EQ(size, data_->size());
    HRESULT hr;
    EXPECT_EQ(q.Read(1000, 5000, &hr), data_->substr(1000, 5000));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(q.Read(size - 4, 10, &hr), data_->substr(size - 4));  // clipped at the end
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(q.Read(size + 10, 10, &hr), "");
    EXPECT_EQ(hr, S_OK);
  }
  // The 230 answer to USER: no PASS was sent for that user.
  std::string log = ftp_->Log();
  size_t at = log.find("USER nopass\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.compare(at + 12, 4, "PASS"), 0);
}

// libcurl is mapped by the first remote open only, so every other process starts without it.
JX_CHILD(curl_loads_with_the_first_remote_open) {
  auto mapped = [] { return jxtest::ReadFile("/proc/self/maps").find("/libcurl.so") != std::string::npos; };
  if (!jxtest::LoadModuleEntry()) return 1;
  if (mapped()) return 2;
  Qnc q;
  if (q.Create(args.at(0)) != S_OK) return 3;
  return mapped() ? 0 : 4;
}

TEST_F(QncTest, CurlLoadsWithTheFirstRemoteOpen) {
  EXPECT_EQ(jxtest::RunChild("curl_loads_with_the_first_remote_open", {Http("ok/a.bin")}), 0);
}

TEST_F(QncTest, ReadsOnlyTheAskedRangeOfAShiftedOrStalledServer) {
  for (const char* mode : {"shift", "late200"}) {
    // A 206 that starts elsewhere than asked, or a 200 with the whole file, is not taken for the
    // range; nothing is stored.
    SCOPED_TRACE(mode);
    Qnc q;
    std::string cache = Temp(std::string(mode) + ".qnc");
    ASSERT_EQ(q.Create(Http(std::string(mode) + "/a.bin"), cache), S_OK);
    HRESULT hr;
    EXPECT_EQ(q.Read(8192, 100, &hr), "");
    EXPECT_NE(hr, S_OK);
    std::string file = jxtest::ReadFile(cache);
    ULONG stored = 0;
    memcpy(&stored, file.data() + 28, 4);
    EXPECT_EQ(stored, 0u);
  }
  {
    // A server that stops sending: the read gives up after the stall time and the next request
    // takes over where the bytes stopped.
    Qnc q;
    q.object->Transport().http.stallMs = 500;
    ASSERT_EQ(q.Create(Http("stall/s.bin")), S_OK);
    HRESULT hr;
    EXPECT_EQ(q.Read(0, 200000, &hr), data_->substr(0, 200000));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(q.object->Transport().http.requestCount, 2u);
  }
}

// (The FTP server's PASV replies name 127.0.0.2, where nothing listens: every FTP read here also
// shows that the data connection goes to the server's own address.)
TEST_F(QncTest, SequentialReadsShareOneTransfer) {
  struct Row {
    const char* label;
    bool ftp;
    bool toFile;
  } rows[] = {{"http file", false, true}, {"http memory", false, false}, {"ftp file", true, true},
              {"ftp memory", true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Server* server = r.ftp ? ftp_ : http_;
    Qnc q;
    ASSERT_EQ(q.Create(r.ftp ? Ftp("c.bin") : Http("ok/c.bin"), r.toFile ? Temp(std::string(r.label) + ".qnc") : ""),
              S_OK);
    server->ClearLog();
    HRESULT hr;
    for (ULONG at = 0; at < 65536; at += 4096) ASSERT_EQ(q.Read(at, 4096, &hr), data_->substr(at, 4096));
    if (r.ftp) EXPECT_EQ(server->Count("RETR"), 1);
    else EXPECT_EQ(server->Count("GET /ok/c.bin bytes="), 1);
  }
  // At the transport: a read at the stream position continues, any other opens a new transfer.
  for (bool ftp : {false, true}) {
    SCOPED_TRACE(ftp ? "ftp transport" : "http transport");
    CQncTransport t;
    ASSERT_EQ(t.Connect(win::Utf8ToUtf16(ftp ? Ftp("d.bin") : Http("ok/d.bin")).c_str()), S_OK);
    std::string buf(4096, '\0');
    ULONG got = 0;
    auto transfers = [&] { return ftp ? t.ftp.transferCount : t.http.requestCount; };
    for (ULONGLONG at : {0, 4096}) {
      ASSERT_EQ(t.ReadRange(at, 4096, buf.data(), &got), S_OK);
      EXPECT_EQ(buf, data_->substr(at, 4096));
    }
    EXPECT_EQ(transfers(), 1u);
    ASSERT_EQ(t.ReadRange(8192, 4096, buf.data(), &got), S_OK);
    EXPECT_EQ(transfers(), 1u);
    ASSERT_EQ(t.ReadRange(0, 4096, buf.data(), &got), S_OK);
    EXPECT_EQ(buf, data_->substr(0, 4096));
    EXPECT_EQ(transfers(), 2u);
  }
}

// ---- The cache file byte by byte --------------------------------------------------------------------

// What a cache file says, read by this test's own parser; failures name the field.
struct ParsedCache {
  ULONGLONG size = 0, stamp = 0;
  ULONG block = 0, stored = 0, tableOffset = 0, dataOffset = 0;
  std::string url;
  std::vector<ULONG> table;
};

template <class T>
T At(const std::string& f, size_t o) {
  T v{};
  memcpy(&v, f.data() + o, sizeof v);
  return v;
}

ParsedCache ParseCache(const std::string& f, const std::string& source) {
  ParsedCache p;
  EXPECT_GE(f.size(), 512u);
  EXPECT_EQ(f.substr(0, 8), std::string("QnC\x02\x15\x0E\x0E\x19", 8));
  EXPECT_EQ(At<uint16_t>(f, 8), 1);
  EXPECT_EQ(At<uint16_t>(f, 10), 0);
  ULONG headerLength = At<ULONG>(f, 12);
  p.size = At<ULONGLONG>(f, 16);
  p.block = At<ULONG>(f, 24);
  p.stored = At<ULONG>(f, 28);
  p.tableOffset = At<ULONG>(f, 32);
  p.dataOffset = At<ULONG>(f, 36);
  p.stamp = At<ULONGLONG>(f, 40);
  ULONG urlUnits = At<ULONG>(f, 112);
  EXPECT_EQ(headerLength, 120 + 2 * urlUnits);
  EXPECT_EQ(p.block, 4096u);
  EXPECT_EQ(p.size, source.size());
  for (size_t i = 52; i < 112; ++i) EXPECT_EQ(f[i], 0) << "byte " << i;
  EXPECT_EQ(At<ULONG>(f, 116), 0u);
  ULONG sum = 0;
  for (size_t i = 0; i < headerLength; ++i)
    if ((i < 28 || i >= 32) && (i < 48 || i >= 52)) sum += static_cast<uint8_t>(f[i]);
  EXPECT_EQ(At<ULONG>(f, 48), ~sum);
  std::u16string url;
  for (ULONG i = 0; i + 1 < urlUnits; ++i) url += static_cast<char16_t>(At<uint16_t>(f, 120 + 2 * i));
  EXPECT_EQ(At<uint16_t>(f, 120 + 2 * (urlUnits - 1)), 0);
  p.url = win::Utf16ToUtf8(url);
  ULONG blocks = static_cast<ULONG>((p.size + 4095) / 4096);
  EXPECT_EQ(p.tableOffset, (headerLength + 511) / 512 * 512);
  EXPECT_EQ(p.dataOffset, (p.tableOffset + 4 * blocks + 511) / 512 * 512);
  for (size_t i = p.tableOffset + 4 * blocks; i < p.dataOffset; ++i) EXPECT_EQ(static_cast<uint8_t>(f[i]), 0xFF);
  std::set<ULONG> slots;
  for (ULONG b = 0; b < blocks; ++b) {
    ULONG slot = At<ULONG>(f, p.tableOffset + 4 * b);
    p.table.push_back(slot);
    if (slot == 0xFFFFFFFF) continue;
    EXPECT_LT(slot, p.stored) << "block " << b;
    EXPECT_TRUE(slots.insert(slot).second) << "slot " << slot << " twice";
    std::string expect = source.substr(static_cast<size_t>(b) * 4096, 4096);
    expect.resize(4096, '\0');
    EXPECT_EQ(f.substr(p.dataOffset + static_cast<size_t>(slot) * 4096, 4096), expect) << "block " << b;
  }
  EXPECT_EQ(f.size(), p.dataOffset + static_cast<size_t>(p.stored) * 4096);
  return p;
}

TEST_F(QncTest, CacheFileHoldsWhatTheLayoutSays) {
  std::string cache = Temp("layout.qnc");
  {
    Qnc q;
    ASSERT_EQ(q.Create(Http("ok/a.bin"), cache), S_OK);
    HRESULT hr;
    EXPECT_EQ(q.Read(299990, 100, &hr), data_->substr(299990));  // the partial last block first
    EXPECT_EQ(q.Read(5000, 3000, &hr), data_->substr(5000, 3000));
    EXPECT_EQ(q.Read(200000, 10000, &hr), data_->substr(200000, 10000));
  }
  ParsedCache p = ParseCache(jxtest::ReadFile(cache), *data_);
  EXPECT_EQ(p.url, Http("ok/a.bin"));
  EXPECT_EQ(p.stored, 1u + 1u + 4u);  // block 73; block 1; blocks 48..51
  EXPECT_EQ(p.table[73], 0u);
  EXPECT_EQ(p.table[1], 1u);
  EXPECT_EQ(p.table[48], 2u);
  struct stat st;
  ASSERT_EQ(stat((*root_ + "/a.bin").c_str(), &st), 0);
  struct tm tm;
  gmtime_r(&st.st_mtime, &tm);
  EXPECT_EQ(p.stamp, static_cast<ULONGLONG>(tm.tm_year + 1900) | static_cast<ULONGLONG>(tm.tm_mon + 1) << 16 |
                         static_cast<ULONGLONG>(tm.tm_wday) << 32 | static_cast<ULONGLONG>(tm.tm_mday) << 48);

  // Reopened: the URL comes back; blocks already there are read without the network.
  Qnc q;
  ASSERT_EQ(q.Open(cache), S_OK);
  EXPECT_EQ(q.Url(), Http("ok/a.bin"));
  http_->ClearLog();
  HRESULT hr;
  EXPECT_EQ(q.Read(200000, 10000, &hr), data_->substr(200000, 10000));
  EXPECT_EQ(http_->Count("GET"), 0);
  EXPECT_EQ(q.Read(0, 300000, &hr), *data_);
  ParseCache(jxtest::ReadFile(cache), *data_);
}

TEST_F(QncTest, ReopenChecksTheHeaderAndTheServer) {
  std::string base = Temp("base.qnc");
  {
    Qnc q;
    ASSERT_EQ(q.Create(Http("ok/n.bin"), base), S_OK);
    HRESULT hr;
    q.Read(0, 10000, &hr);
  }
  const std::string good = jxtest::ReadFile(base);
  auto patched = [&](size_t offset, const std::string& bytes) {
    std::string f = good;
    f.replace(offset, bytes.size(), bytes);
    return f;
  };
  auto u32 = [](ULONG v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // Another block size, with the table and data offsets its layout gives and nothing stored.
  auto blocks = [&](ULONG size) {
    auto round = [](ULONGLONG v) { return static_cast<ULONG>((v + 511) / 512 * 512); };
    const ULONG table = round(At<ULONG>(good, 12));
    return patched(24, u32(size) + u32(0) + u32(table) + u32(round(table + 4 * ((300000ull + size - 1) / size))));
  };
  struct Row {
    const char* label;
    std::string file;
    HRESULT result;
    HRESULT reported;
  } rows[] = {
      {"unchanged", good, S_OK, S_OK},
      {"only offset 28 changed", patched(28, u32(2)), S_OK, S_OK},
      {"not a cache file", patched(0, "X"), S_FALSE, S_OK},
      {"version 2", patched(8, std::string("\x02\x00", 2)), E_ABORT, ERR_QNC_VER_NOT_SUPPORT},
      {"URL changed", patched(130, "x"), E_ABORT, ERR_QNC_HEADER_INVALID},
      {"block size 0", patched(24, u32(0)), E_ABORT, ERR_QNC_HEADER_INVALID},
      {"block size 16 MiB", blocks(16u << 20), E_ABORT, ERR_QNC_HEADER_INVALID},
      {"block size 8192", blocks(8192), E_ABORT, ERR_QNC_HEADER_INVALID},
      {"block size 512", blocks(512), E_ABORT, ERR_QNC_HEADER_INVALID},
      {"header length off", patched(12, u32(At<ULONG>(good, 12) + 2)), E_ABORT, ERR_QNC_HEADER_INVALID},
      {"table offset off", patched(32, u32(At<ULONG>(good, 32) + 512)), E_ABORT, ERR_QNC_HEADER_INVALID},
      {"count past the size", patched(28, u32(1000)), E_ABORT, ERR_QNC_HEADER_INVALID},
      {"cut inside the table", good.substr(0, At<ULONG>(good, 36) - 4), E_ABORT, ERR_QNC_HEADER_INVALID},
      {"cut inside the header", good.substr(0, 100), E_ABORT, ERR_QNC_HEADER_INVALID},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Header fields other than the count are in the sum: re-sum so that only the field is wrong.
    const std::string label = r.label;
    if (r.file.size() >= 120 && label != "URL changed" && label != "not a cache file" && label != "only offset 28 changed") {
      ULONG length = std::min<ULONG>(At<ULONG>(r.file, 12), static_cast<ULONG>(r.file.size()));
      ULONG sum = QncHeaderSum(reinterpret_cast<const BYTE*>(r.file.data()), std::min<ULONG>(length, 2560));
      r.file.replace(48, 4, u32(sum));
    }
    std::string path = Temp("reopen.qnc");
    jxtest::WriteFile(path, r.file);
    Qnc q;
    EXPECT_EQ(q.Open(path), r.result);
    EXPECT_EQ(q.LastError(), r.reported);
    if (r.result == S_OK) {
      HRESULT hr;
      EXPECT_EQ(q.Read(0, 300000, &hr), *data_);
    }
  }

  // The server's file changed since: its size, or its date.
  std::string path = Temp("changed.qnc");
  jxtest::WriteFile(path, good);
  jxtest::WriteFile(*root_ + "/n.bin", *data_ + "x");
  {
    Qnc q;
    EXPECT_EQ(q.Open(path), E_ABORT);
    EXPECT_EQ(q.LastError(), ERR_QNC_FILE_SIZE_NOT_MATCH);
  }
  jxtest::WriteFile(*root_ + "/n.bin", *data_);
  struct utimbuf old = {86400 * 400, 86400 * 400};
  utime((*root_ + "/n.bin").c_str(), &old);
  {
    Qnc q;
    EXPECT_EQ(q.Open(path), E_FAIL);
    EXPECT_EQ(q.LastError(), ERR_QNC_FILE_TIME_MODIFIED);
  }
}

TEST_F(QncTest, CrashLeftoversCountAsNotFetched) {
  std::string path = Temp("crash.qnc");
  {
    Qnc q;
    ASSERT_EQ(q.Create(Http("ok/a.bin"), path), S_OK);
    HRESULT hr;
    for (ULONG at = 0; at < 16 * 4096; at += 4096) q.Read(at, 4096, &hr);
  }
  std::string f = jxtest::ReadFile(path);
  ULONG table = At<ULONG>(f, 32);
  ULONG two = 2, zero = 0;
  f.replace(28, 4, std::string(reinterpret_cast<const char*>(&two), 4));  // entries 2.. past the count
  f.replace(table + 4 * 1, 4, std::string(reinterpret_cast<const char*>(&zero), 4));  // slot 0 named twice
  jxtest::WriteFile(path, f);
  {
    Qnc q;
    ASSERT_EQ(q.Open(path), S_OK);
    HRESULT hr;
    EXPECT_EQ(q.Read(0, 300000, &hr), *data_);
  }
  ParsedCache p = ParseCache(jxtest::ReadFile(path), *data_);
  for (ULONG slot : p.table) EXPECT_NE(slot, 0xFFFFFFFFu);
}

TEST_F(QncTest, FtpPasswordStaysOutOfTheCacheFile) {
  std::string path = Temp("alice.qnc");
  {
    Qnc q;
    ASSERT_EQ(q.Create(Ftp("a.bin", "alice:s3cret@"), path), S_OK);
    EXPECT_EQ(q.Url(), Ftp("a.bin", "alice@"));
    HRESULT hr;
    q.Read(0, 100, &hr);
  }
  std::string f = jxtest::ReadFile(path);
  EXPECT_EQ(f.find("s3cret"), std::string::npos);
  EXPECT_EQ(f.find(std::string("s\0003\000c\000r\000e\000t", 11)), std::string::npos);
  {
    // Incomplete: the server wants the password the file does not keep.
    Qnc q;
    EXPECT_EQ(q.Open(path), E_ABORT);
    EXPECT_EQ(q.LastError(), ERR_QNC_FTP_PASSWORD_ERROR);
  }
  {
    Qnc q;
    ASSERT_EQ(q.Create(Ftp("a.bin", "alice:s3cret@"), path), S_OK);
    HRESULT hr;
    EXPECT_EQ(q.Read(0, 300000, &hr), *data_);
  }
  // Complete: opens and reads without the server.
  ftp_->ClearLog();
  Qnc q;
  ASSERT_EQ(q.Open(path), S_OK);
  EXPECT_EQ(q.Url(), Ftp("a.bin", "alice@"));
  HRESULT hr;
  EXPECT_EQ(q.Read(0, 300000, &hr), *data_);
  EXPECT_EQ(ftp_->Log(), "");
}

TEST_F(QncTest, KilledFetchLeavesACacheThatReopens) {
  std::string path = Temp("killed.qnc");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::string jx7z = archive_test::Jx7z();
    // The second range runs into the server's stall after 96 KiB.
    execl(jx7z.c_str(), jx7z.c_str(), "qnc", Http("stall/k.bin").c_str(), "--cache", path.c_str(), "0", "65536",
          "65536", "200000", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string first;
  char buf[8192];
  while (first.size() < 65536) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    first.append(buf, static_cast<size_t>(n));
  }
  // The first range is out, so it is stored; the second is waiting on the stalled server.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  ASSERT_EQ(first, data_->substr(0, 65536));
  ParsedCache p = ParseCache(jxtest::ReadFile(path), *data_);
  EXPECT_EQ(p.stored, 16u);
  Qnc q;
  ASSERT_EQ(q.Open(path), S_OK);
  HRESULT hr;
  EXPECT_EQ(q.Read(0, 300000, &hr), *data_);
  ParseCache(jxtest::ReadFile(path), *data_);
}

TEST_F(QncTest, RemoteStreamAndOpenCallback) {
  auto* stream = new NQuzNet::CInFileStream();
  ASSERT_NE(stream->Cache(), nullptr);
  char buf[16];
  uint32_t got = 7;
  EXPECT_EQ(stream->Read(buf, sizeof buf, &got), S_OK);  // nothing created yet: size 0
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(stream->GetSize(nullptr), E_INVALIDARG);
  ASSERT_EQ(stream->CreateCache(win::Utf8ToUtf16(Http("ok/a.bin")).c_str(), u"", 0), S_OK);
  uint64_t size = 0, position = 0;
  EXPECT_EQ(stream->GetSize(&size), S_OK);
  EXPECT_EQ(size, data_->size());
  EXPECT_EQ(stream->Seek(10, 2, &position), S_OK);
  EXPECT_EQ(position, size + 10);
  EXPECT_EQ(stream->Read(buf, sizeof buf, &got), S_OK);  // past the end
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(stream->Seek(-4, 2, &position), S_OK);
  EXPECT_EQ(stream->Read(buf, sizeof buf, &got), S_OK);
  EXPECT_EQ(std::string(buf, got), data_->substr(size - 4));
  EXPECT_EQ(stream->Seek(0, 3, nullptr), E_INVALIDARG);
  stream->Release();

  // The remote open callback: no volumes, no size, errors to the host only while the open runs.
  jxtest::FakeHost host;
  NQV7Z::C7ZOpenCallback ui(static_cast<IQVArchiveBaseCallback*>(&host), nullptr);
  auto* callback = new NQuzNet::COpenCallbackImp();
  callback->ui = &ui;
  callback->expandUi = &ui;
  callback->InitRemote(u"http://h/dir/a.quz");
  EXPECT_EQ(callback->folderPrefix, u"http://h/dir/");
  sevenzip::IInStream* volume = reinterpret_cast<sevenzip::IInStream*>(&host);
  EXPECT_EQ(callback->GetStream(u"a.quz", &volume), S_FALSE);
  EXPECT_EQ(volume, nullptr);
  uint32_t value = 5;
  EXPECT_EQ(callback->GetArchiveFileSize(&value), S_FALSE);
  EXPECT_EQ(callback->GetMountMode(&value), S_FALSE);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(callback->GetExecutablePrefixFlag(), 0);
  IQVArchiveBaseCallback* base = nullptr;
  ASSERT_EQ(callback->QueryInterface(IID_IQVArchiveBaseCallback, reinterpret_cast<void**>(&base)), S_OK);
  EXPECT_EQ(base->SetError(ERR_QNC_URL_CONNECT_FALID), S_OK);
  EXPECT_EQ(host.errors, std::vector<HRESULT>{ERR_QNC_URL_CONNECT_FALID});
  callback->ui = nullptr;  // the open ended
  callback->expandUi = nullptr;
  EXPECT_EQ(base->SetError(ERR_QNC_HEADER_INVALID), S_FALSE);
  EXPECT_EQ(host.errors.size(), 1u);
  base->Release();
  callback->Release();
}

}  // namespace

// A server that restarts between two reads closed the connections it had: the next read makes
// them anew and answers, for FTP as for HTTP, instead of failing for ever after.
TEST_F(QncTest, ReadsGoOnAfterTheServerRestarts) {
  const std::string root = jxtest::MakeTempDir("qncr");
  jxtest::WriteFile(root + "/r.bin", *data_);
  for (const char* kind : {"http", "ftp"}) {
    SCOPED_TRACE(kind);
    const bool ftp = std::string(kind) == "ftp";
    auto server = std::make_unique<Server>(kind, root);
    ASSERT_GT(server->port, 0);
    const int port = server->port;
    const std::string url = ftp ? "ftp://127.0.0.1:" + std::to_string(port) + "/r.bin"
                                : "http://127.0.0.1:" + std::to_string(port) + "/ok/r.bin";
    CQncTransport t;
    ASSERT_EQ(t.Connect(win::Utf8ToUtf16(url).c_str()), S_OK);
    std::string buf(4096, '\0');
    ULONG got = 0;
    ASSERT_EQ(t.ReadFully(0, 4096, buf.data(), &got), S_OK);
    EXPECT_EQ(buf, data_->substr(0, 4096));
    server.reset();  // killed: its connections are gone
    server = std::make_unique<Server>(kind, root, port);
    ASSERT_EQ(server->port, port);
    for (ULONGLONG at : {100000ull, 0ull}) {
      std::fill(buf.begin(), buf.end(), '\0');
      ASSERT_EQ(t.ReadFully(at, 4096, buf.data(), &got), S_OK);
      EXPECT_EQ(got, 4096u);
      EXPECT_EQ(buf, data_->substr(at, 4096));
    }
  }
}
