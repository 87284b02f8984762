// Quz archives made by jx7z, listed and extracted by `jx7z --module` from an HTTP URL, an FTP
// URL, memory mode and the cache file left behind with the servers gone, against the local file.
#include "qnc_server.h"

#include <archive_test_util.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using archive_test::Jx7z;
using archive_test::Quote;
using archive_test::Shell;
using qnctest::Server;

int Jx(const std::string& args, std::string* out = nullptr) {
  int code = 0;
  std::string o = archive_test::CommandOutput(Quote(Jx7z()) + " " + args + " 2>&1", &code);
  if (out) *out = o;
  return code;
}

// One archive made by jx7z (with a password or without), listed and extracted from each source.
void CheckRemoteSources(const std::string& name, const std::string& password) {
  qnctest::UnsetProxies();
  const std::string root = jxtest::MakeTempDir("qncquz");
  const std::string srv = root + "/srv";
  mkdir(srv.c_str(), 0777);
  archive_test::MakeTree(root + "/tree");
  struct Archive {
    std::string name;
    std::string password;
  } archives[] = {{name, password}};
  for (const Archive& a : archives)
    ASSERT_EQ(Shell("cd " + Quote(root + "/tree") + " && " + Quote(Jx7z()) + " a -tquz " + Quote(srv + "/" + a.name) +
                    " * " + a.password),
              0);

  Server http("http", srv);
  Server ftp("ftp", srv);
  ASSERT_GT(http.port, 0);
  ASSERT_GT(ftp.port, 0);
  int n = 0;
  for (const Archive& a : archives) {
    SCOPED_TRACE(a.name);
    const std::string local = srv + "/" + a.name;
    const std::string ref = root + "/ref-" + a.name;
    std::string listing, out;
    ASSERT_EQ(Jx("--module l " + Quote(local) + " " + a.password, &listing), 0) << listing;
    ASSERT_EQ(Jx("--module x " + Quote(local) + " -o " + Quote(ref) + " " + a.password, &out), 0) << out;
    const std::string httpUrl = "HTTP://127.0.0.1:" + std::to_string(http.port) + "/ok/" + a.name;
    const std::string ftpUrl = "ftp://alice:s3cret@127.0.0.1:" + std::to_string(ftp.port) + "/" + a.name;
    const std::string httpCache = root + "/h-" + a.name + ".qnc";
    const std::string ftpCache = root + "/f-" + a.name + ".bin";  // any name: the magic decides
    struct Source {
      const char* label;
      std::string source, cache;
    } sources[] = {{"http cache", httpUrl, httpCache},
                   {"http memory", httpUrl, ""},
                   {"ftp cache", ftpUrl, ftpCache},
                   {"ftp memory", ftpUrl, ""}};
    for (const Source& s : sources) {
      SCOPED_TRACE(s.label);
      std::string cacheArg = s.cache.empty() ? "" : " --cache " + Quote(s.cache);
      EXPECT_EQ(Jx("--module l " + Quote(s.source) + cacheArg + " " + a.password, &out), 0) << out;
      EXPECT_EQ(out, listing);
      const std::string dir = root + "/out" + std::to_string(n++);
      EXPECT_EQ(Jx("--module x " + Quote(s.source) + cacheArg + " -o " + Quote(dir) + " " + a.password, &out), 0)
          << out;
      EXPECT_EQ(Shell("diff -r " + Quote(ref) + " " + Quote(dir)), 0);
      EXPECT_EQ(out.find("s3cret"), std::string::npos);
    }
    // Fill what the extraction did not read, so that the caches are complete.
    struct stat st;
    ASSERT_EQ(stat(local.c_str(), &st), 0);
    const std::string all = " 0 " + std::to_string(st.st_size) + " > /dev/null";
    EXPECT_EQ(Jx("qnc " + Quote(httpCache) + all), 0);
    // The FTP cache keeps no password, so it cannot finish itself: fetched whole anew.
    EXPECT_EQ(Jx("qnc " + Quote(ftpUrl) + " --cache " + Quote(ftpCache) + all), 0);
    EXPECT_EQ(Jx("qnc " + Quote(ftpCache) + " --info", &out), 0);
    EXPECT_EQ(out, "size " + std::to_string(st.st_size) + "\nurl ftp://alice@127.0.0.1:" + std::to_string(ftp.port) +
                       "/" + a.name + "\n");
  }
  http.Stop();
  ftp.Stop();
  for (const Archive& a : archives) {
    SCOPED_TRACE(a.name);
    std::string listing, out;
    Jx("--module l " + Quote(srv + "/" + a.name) + " " + a.password, &listing);
    for (const std::string& cache : {root + "/h-" + a.name + ".qnc", root + "/f-" + a.name + ".bin"}) {
      SCOPED_TRACE(cache);
      EXPECT_EQ(Jx("--module l " + Quote(cache) + " " + a.password, &out), 0) << out;
      EXPECT_EQ(out, listing);
      const std::string dir = root + "/offline" + std::to_string(n++);
      EXPECT_EQ(Jx("--module x " + Quote(cache) + " -o " + Quote(dir) + " " + a.password, &out), 0) << out;
      EXPECT_EQ(Shell("diff -r " + Quote(root + "/ref-" + a.name) + " " + Quote(dir)), 0);
    }
  }
}

TEST(QncQuz, RemoteSourcesExtractAsTheLocalFile) { CheckRemoteSources("plain.quz", ""); }
TEST(QncQuz, RemoteSourcesWithAPassword) { CheckRemoteSources("secret.quz", "-pS3cret"); }

}  // namespace
