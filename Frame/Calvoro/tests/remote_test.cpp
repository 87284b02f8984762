// Remote source sizes against loopback servers: python's file server and pyftpdlib.
#include "calvoro.h"
#include "qnc_server.h"

#include <gtest/gtest.h>

#include <win/string.h>

namespace {

using qnctest::Server;
using win::Utf8ToUtf16;

// The HTTP server of size_server.py, killed by its process id at the end.
class HttpServer {
 public:
  // Starts the size server as a child whose stdout is a pipe, then reads one line from that pipe,
  // up to the newline, as the port. If the pipe cannot be made, port stays 0, which the tests'
  // ASSERT_GT catches.
  explicit HttpServer(const std::string& root) {
    qnctest::UnsetProxies();
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child's stdout becomes the pipe's write end, so the first line the server prints (its
      // port) reaches the parent.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execl(JX_SYSTEM_PYTHON, JX_SYSTEM_PYTHON, JX_SIZE_SERVER, root.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit leaves without running the exit handlers copied from
      // the parent.
      _exit(127);
    }
    // The parent drops its write end so that read sees end of file if the child dies before
    // printing, instead of blocking.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    // A server that printed nothing leaves line empty, and atoi gives 0.
    port = atoi(line.c_str());
  }
  ~HttpServer() {
    // Skipped when fork failed or never ran (pid_ -1); waitpid reaps the killed child.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port = 0;

 private:
  pid_t pid_ = -1;
};

TEST(RemoteSizeTest, HttpAndFtpSizes) {
  std::string root = jxtest::MakeTempDir("srv");
  ASSERT_TRUE(jxtest::WriteFile(root + "/a.zip", std::string(123457, 'x')));
  ASSERT_TRUE(jxtest::WriteFile(root + "/empty.zip", ""));
  HttpServer http(root);
  Server ftp("ftp", root);
  ASSERT_GT(http.port, 0);
  ASSERT_GT(ftp.port, 0);
  std::string h = "127.0.0.1:" + std::to_string(http.port);
  std::string f = "127.0.0.1:" + std::to_string(ftp.port);
  struct Case {
    std::string url;
    int known;
    uint64_t size;
  } cases[] = {
      {"http://" + h + "/a.zip", 1, 123457},
      {"HTTP://" + h + "/a.zip", 1, 123457},  // the prefix is compared lower-cased
      {"http://" + h + "/empty.zip", 1, 0},
      {"http://" + h + "/nolength/a.zip", 0, 0},
      {"http://" + h + "/missing.zip", 0, 0},
      {"ftp://" + f + "/a.zip", 1, 123457},
      {"FTP://alice:s3cret@" + f + "/a.zip", 1, 123457},
      {"ftp://" + f + "/missing.zip", 0, 0},
      {"http://127.0.0.1:1/a.zip", 0, 0},  // nothing listens
      {"C:\\a.zip", 0, 0},
      {"https:x", 0, 0},
  };
  for (const auto& c : cases) {
    // 777 is a marker: wherever a case is known, its expected size, 0 for empty.zip too, must have
    // replaced it.
    uint64_t size = 777;
    EXPECT_EQ(calvoro::QueryRemoteFileSize(Utf8ToUtf16(c.url), &size), c.known) << c.url;
    if (c.known) {
      EXPECT_EQ(size, c.size) << c.url;
    }
  }
}

TEST(RemoteSizeTest, ProxyComesFromTheEnvironment) {
  std::string root = jxtest::MakeTempDir("srv");
  ASSERT_TRUE(jxtest::WriteFile(root + "/a.zip", std::string(10, 'x')));
  HttpServer http(root);
  ASSERT_GT(http.port, 0);
  // A proxy where nothing listens: the query goes there and fails; excluded hosts go direct.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  uint64_t size = 0;
  std::u16string url = Utf8ToUtf16("http://127.0.0.1:" + std::to_string(http.port) + "/a.zip");
  EXPECT_EQ(calvoro::QueryRemoteFileSize(url, &size), 0);
  // With the server's host excluded, the second query skips the dead proxy and reaches the server:
  // 1, and the file's 10 bytes.
  setenv("no_proxy", "127.0.0.1", 1);
  EXPECT_EQ(calvoro::QueryRemoteFileSize(url, &size), 1);
  EXPECT_EQ(size, 10u);
  qnctest::UnsetProxies();
}

}  // namespace
