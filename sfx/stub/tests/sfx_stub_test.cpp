// QUZ_SFX end to end: the stub, an overlay and an archive made by jx7z are joined into one file,
// run in the terminal front end with fed input, and the extracted tree is compared.
#include <gtest/gtest.h>
#include <jxtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "quzformat.h"
#include "xserver.h"
#include "sfxtest.h"
#include "xserver.h"

// Declared for copying the test's own environment into a child's.
extern char** environ;

namespace {

// A finished child: exit code (-1 until set), captured standard output and standard error.
struct Result {
  int code = -1;
  std::string out, err;
};

// Both programs are looked up in the distribution folder, not on the search path.
std::string Stub() { return jxtest::DistDir() + "/QUZ_SFX"; }
std::string Jx7z() { return jxtest::DistDir() + "/tools/jx7z"; }

// A started program with pipes on its standard input and error; stdout goes to a file.
struct Child {
  // pid -1 means no running child; in is the write end of the child's standard input and err the
  // read end of its standard error.
  pid_t pid = -1;
  int in = -1, err = -1;
  std::string outFile, errText;
  // A child still running, for example after a failed assertion, is killed and reaped; Finish
  // clears pid so a reaped child is left alone.
  ~Child() {
    if (in >= 0) close(in);
    if (err >= 0) close(err);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Reads standard error until it holds text (or the time bound passes).
  bool WaitForError(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + jxtest::kWaitLimit;
    while (errText.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{err, POLLIN, 0};
      // A quiet 200 ms poll is simply retried until the time bound.
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = read(err, buf, sizeof buf);
      // End of file means the child closed standard error, so only the text gathered so far can
      // decide.
      if (n <= 0) return errText.find(text) != std::string::npos;
      errText.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Writes the input once, then closes standard input so the child sees end of input, which
  // several tests use as an answer. It keeps draining standard error while polling for exit,
  // killing the child at the time bound. Last it reads the rest of standard error and the stdout
  // file.
  Result Finish(const std::string& input = "") {
    if (!input.empty()) {
      ssize_t n = write(in, input.data(), input.size());
      (void)n;
    }
    close(in);
    in = -1;
    Result r;
    auto end = std::chrono::steady_clock::now() + jxtest::kWaitLimit;
    int status = 0;
    for (;;) {
      char buf[4096];
      pollfd p{err, POLLIN, 0};
      // Reading standard error each round keeps a chatty child from filling the pipe and blocking,
      // which would stop it from ever exiting.
      if (poll(&p, 1, 50) > 0) {
        ssize_t n = read(err, buf, sizeof buf);
        if (n > 0) errText.append(buf, static_cast<size_t>(n));
      }
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
    }
    // The child is reaped, so the destructor must not signal this pid again.
    pid = -1;
    for (;;) {
      char buf[4096];
      ssize_t n = read(err, buf, sizeof buf);
      if (n <= 0) break;
      errText.append(buf, static_cast<size_t>(n));
    }
    // Shell convention: a normal exit gives its status, a signal gives 128 plus its number, for
    // example 137 for SIGKILL.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = jxtest::ReadFile(outFile);
    r.err = errText;
    return r;
  }
};

// Both pipes are made close-on-exec so only the copies duplicated onto 0 and 2 reach the child.
// Standard output goes to a fresh file in its own temporary folder. A working directory is applied
// by changing the test's own directory around the spawn and restoring it afterwards.
void Start(Child* c, const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr,
           const std::string& cwd = "") {
  int in[2], err[2];
  ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(err, O_CLOEXEC));
  c->outFile = jxtest::MakeTempDir("stdout") + "/out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, c->outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (env) {
    // A given list is used as it stands; an empty vector runs the child with no environment at
    // all.
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
  } else {
    // The terminal front end always: no display reaches the stub from a test.
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "DISPLAY=", 8) && strncmp(*e, "WAYLAND_DISPLAY=", 16)) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  std::string oldCwd;
  if (!cwd.empty()) {
    char buf[4096];
    oldCwd = getcwd(buf, sizeof buf);
    ASSERT_EQ(0, chdir(cwd.c_str()));
  }
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = posix_spawn(&c->pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  if (!oldCwd.empty()) {
    EXPECT_EQ(0, chdir(oldCwd.c_str()));
  }
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's ends so end of file arrives once the child and its descendants
  // have closed theirs.
  close(in[0]);
  close(err[1]);
  c->in = in[1];
  c->err = err[0];
  // Checked only after the pipe ends are stored in c, so the destructor closes them even when the
  // spawn failed.
  ASSERT_EQ(0, rc);
}

Result RunProg(const std::vector<std::string>& argv, const std::string& input = "",
           const std::vector<std::string>* env = nullptr, const std::string& cwd = "") {
  Child c;
  Start(&c, argv, env, cwd);
  return c.Finish(input);
}

// Serialises a destination and setup text into overlay bytes through the same record type the stub
// reads.
std::string Overlay(const std::u16string& dest, const std::u16string& setup) {
  quz::QuzSfxOverlay o;
  o.extractPath = dest;
  o.setupProgram = setup;
  auto b = o.Bytes();
  return std::string(b.begin(), b.end());
}

// stub + overlay + archive as an executable file.
std::string MakeSfx(const std::string& path, const std::string& archive, const std::string& overlay) {
  // The stub is read once per test process and reused for every program built.
  static const std::string stub = jxtest::ReadFile(Stub());
  std::string data = stub + overlay + jxtest::ReadFile(archive);
  EXPECT_TRUE(jxtest::WriteFile(path, data));
  // Execute bits so the joined file can be run directly.
  chmod(path.c_str(), 0755);
  return path;
}

// Archives folder/name with jx7z (items start with name).
void Jx7zAdd(const std::string& archive, const std::string& folder, const std::string& name,
             std::vector<std::string> extra = {}) {
  // Run inside folder so every stored name begins with name and carries no part of folder.
  std::vector<std::string> argv = {Jx7z(), "a", "-tquz", archive, name};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Result r = RunProg(argv, "", nullptr, folder);
  ASSERT_EQ(0, r.code) << r.err;
}

// Empty when the trees match; otherwise diff's report with its exit code, so a failure shows what
// differs.
std::string Diff(const std::string& a, const std::string& b) {
  Result r = RunProg({"/usr/bin/diff", "-r", a, b});
  return r.code == 0 ? "" : r.out + r.err + "(diff exit " + std::to_string(r.code) + ")";
}

// Sets access and modification time alike, on the link itself when path is a link.
void SetMtime(const std::string& path, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// lstat so a link is described rather than its target; a failure is reported with the path.
struct stat Stat(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(0, lstat(p.c_str(), &st)) << p;
  return st;
}

// Sorted names without "." and ".."; a folder that cannot be opened gives an empty list.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Deterministic for a seed: the same seed always gives the same bytes, each the low byte of one
// generator output.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The sample tree: sizes 0, 1, C-1, C, C+1 (C = 32 KiB with -md=15), a MiB, UTF-8 names, an
// empty folder, an executable script, set times.
std::string SampleTree(const std::string& root) {
  const size_t C = 1 << 15;
  std::string t = root + "/tree";
  mkdir(t.c_str(), 0755);
  mkdir((t + "/empty").c_str(), 0755);
  mkdir((t + "/sub").c_str(), 0755);
  mkdir((t + "/sub/日本語").c_str(), 0755);
  jxtest::WriteFile(t + "/zero", "");
  jxtest::WriteFile(t + "/one", "1");
  jxtest::WriteFile(t + "/sub/c-1", Random(C - 1, 1));
  jxtest::WriteFile(t + "/sub/c", Random(C, 2));
  jxtest::WriteFile(t + "/sub/c+1", Random(C + 1, 3));
  std::string text;
  while (text.size() < (1u << 20)) text += "line " + std::to_string(text.size()) + "\n";
  jxtest::WriteFile(t + "/sub/日本語/mib.txt", text);
  jxtest::WriteFile(t + "/run.sh", "#!/bin/sh\necho hi\n");
  chmod((t + "/run.sh").c_str(), 0755);
  // Files get one time and folders another, so a folder time taken from a file would show. Folder
  // times are set last, once every entry exists, because adding an entry changes a folder's time.
  for (const char* p : {"/zero", "/one", "/sub/c-1", "/sub/c", "/sub/c+1", "/sub/日本語/mib.txt", "/run.sh"})
    SetMtime(t + p, 1500000000);
  for (const char* p : {"/empty", "/sub/日本語", "/sub", ""}) SetMtime(t + p, 1400000000);
  return t;
}

// The stub must be executable; outside the sanitizer build it must also fit in 3 MiB (3145728
// bytes), name no shared library and have its head end at its own size.
TEST(SfxStub, StaticProgramWithinBudget) {
  struct stat st = Stat(Stub());
  EXPECT_TRUE(st.st_mode & S_IXUSR);
#ifndef JX_SANITIZE_BUILD  // the sanitizers' build is dynamic and large
  EXPECT_LE(st.st_size, 3145728);
  Result r = RunProg({"/usr/bin/readelf", "-d", Stub()});
  EXPECT_EQ(std::string::npos, r.out.find("NEEDED")) << r.out;
  // E is the file's size: all the stub carries lies in its sections.
  std::unique_ptr<quz::FdFile> f;
  ASSERT_EQ(quz::S_OK, quz::FdFile::Open(Stub(), false, &f));
  uint64_t e = 0;
  ASSERT_EQ(quz::S_OK, quz::SelfExtractorHeadEnd(f.get(), &e));
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), e);
#endif
}

TEST(SfxStub, ExtractsTreeWithTimesAndModes) {
  std::string dir = jxtest::MakeTempDir("tree");
  std::string t = SampleTree(dir);
  // -md=15 is what makes 32 KiB the boundary the sample sizes sit around.
  Jx7zAdd(dir + "/a.quz", dir, "tree", {"-md=15"});
  std::string sfxFile = MakeSfx(dir + "/a.sfx", dir + "/a.quz", Overlay(u"", u""));
  std::string out = dir + "/out";
  Result r = RunProg({sfxFile, "--console", "-y", "-d", out});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ("", Diff(t, out + "/tree"));
  EXPECT_EQ(1500000000, Stat(out + "/tree/sub/c+1").st_mtim.tv_sec);
  EXPECT_EQ(1400000000, Stat(out + "/tree/sub").st_mtim.tv_sec);
  EXPECT_EQ(1400000000, Stat(out + "/tree/empty").st_mtim.tv_sec);
  EXPECT_TRUE(Stat(out + "/tree/run.sh").st_mode & S_IXUSR);
  EXPECT_FALSE(Stat(out + "/tree/one").st_mode & S_IXUSR);
  EXPECT_NE(std::string::npos, r.out.find("Extracting:  tree/run.sh"));
  // No temporary name is left anywhere.
  EXPECT_EQ(std::string::npos, RunProg({"/usr/bin/find", out, "-name", "*.jxsfx"}).out.find("jxsfx"));
}

// Each bad argument list, "-p pw" included, must end with exit code 2 and exactly the usage line
// on standard error.
TEST(SfxStub, UsageAndArguments) {
  std::string dir = jxtest::MakeTempDir("usage");
  std::vector<std::vector<std::string>> bad = {{"-x"}, {"-d"}, {"--console", "extra"}, {"-p", "pw"}};
  for (const auto& args : bad) {
    std::vector<std::string> argv = {Stub()};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r = RunProg(argv);
    EXPECT_EQ(2, r.code);
    EXPECT_EQ("usage: QUZ_SFX [--console] [-y] [-o] [-d FOLDER]\n", r.err);
  }
}

// Destinations from the overlay and the destination prompt.
// prompt: the rows that answer the destination prompt, else those taking the overlay's.
void CheckDestinations(bool prompt) {
  std::string dir = jxtest::MakeTempDir("dest");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/f.txt", "data"));
  Jx7zAdd(dir + "/a.quz", dir, "f.txt");
  std::string native = dir + "/lead";
  // The test folder written as a Z: path with backslashes, which the stub maps back to the same
  // folder.
  std::u16string zpath = u"Z:" + win::Utf8ToUtf16(dir) + u"\\zdrive";
  for (auto& c : zpath)
    if (c == u'/') c = u'\\';
  // Set in the test process, so children inherit it through the copied environment.
  setenv("SFXT_DEST", dir.c_str(), 1);
  struct Row {
    const char* label;
    std::u16string overlay;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string where;  // folder that must hold f.txt
  } rows[] = {
      {"L = 4: the program's folder", u"", {"-y"}, "", 0, dir + "/p0"},
      {"leading variable", u"%SFXT_DEST%\\lead", {"-y"}, "", 0, dir + "/lead"},
      {"inner variable kept", u"Z:" + win::Utf8ToUtf16(dir) + u"\\%SFXT_DEST%", {"-y"}, "", 0, dir + "/%SFXT_DEST%"},
      {"Z: drive", zpath, {"-y"}, "", 0, dir + "/zdrive"},
      {"other drive under -y", u"C:\\Program Files\\x", {"-y"}, "", 2, ""},
      {"Enter accepts the preset", u"%SFXT_DEST%\\enter", {"--console"}, "\n", 0, dir + "/enter"},
      {"a line replaces it", u"C:\\bad", {"--console"}, dir + "/typed\n", 0, dir + "/typed"},
      {"path Error, then a good line", u"", {"--console"}, "C:\\x\n" + dir + "/again\n", 0, dir + "/again"},
      {"end of input cancels", u"", {"--console"}, "", 2, ""},
  };
  int n = 0;
  for (const Row& r : rows) {
    // The folder index counts every row, skipped ones too, so p<n> always matches a row's
    // position; the first row's expected folder is therefore p0, the folder holding its program.
    std::string folder = dir + "/p" + std::to_string(n++);
    // Rows that start with --console answer the prompt; the others take the overlay's destination.
    if ((r.args[0] == "--console") != prompt) continue;
    SCOPED_TRACE(r.label);
    mkdir(folder.c_str(), 0755);
    std::string sfxFile = MakeSfx(folder + "/x.sfx", dir + "/a.quz", Overlay(r.overlay, u""));
    std::vector<std::string> argv = {sfxFile};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    Result res = RunProg(argv, r.input);
    EXPECT_EQ(r.code, res.code) << res.out << res.err;
    if (!r.where.empty()) {
      EXPECT_EQ("data", jxtest::ReadFile(r.where + "/f.txt"));
    }
    // A -y row that fails must name the cause as a path error.
    if (r.code == 2 && r.args[0] == "-y") {
      EXPECT_NE(std::string::npos, res.err.find("path Error"));
    }
  }
}

TEST(SfxStub, DestinationsFromOverlay) { CheckDestinations(false); }
TEST(SfxStub, DestinationsFromPrompt) { CheckDestinations(true); }

// The setup text is split into literal arguments, quotes removed and shell characters, the
// trailing & included, passed as they stand.
TEST(SfxStub, SetupProgramGetsLiteralArguments) {
  std::string dir = jxtest::MakeTempDir("setup");
  mkdir((dir + "/pkg").c_str(), 0755);
  // The script records its arguments, one per line.
  ASSERT_TRUE(jxtest::WriteFile(dir + "/pkg/run me.sh",
                                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                                "mv \"$0.args.tmp\" \"$0.args\"\n"));
  chmod((dir + "/pkg/run me.sh").c_str(), 0755);
  Jx7zAdd(dir + "/a.quz", dir, "pkg");
  std::string out = dir + "/my-app";
  std::string sfxFile = MakeSfx(dir + "/x.sfx", dir + "/a.quz", Overlay(u"", u"pkg\\run me.sh -\"a b\" ;$(id) `x` &"));
  Result r = RunProg({sfxFile, "-y", "-d", out});
  ASSERT_EQ(0, r.code) << r.err;
  std::string args = out + "/pkg/run me.sh.args";
  auto end = std::chrono::steady_clock::now() + jxtest::kWaitLimit;
  // The setup program may still be running after the stub exits, so its list is awaited up to the
  // time bound.
  while (access(args.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ("-a b\n;$(id)\n`x`\n&\n", jxtest::ReadFile(args));

  // After a failure (a refused password) no setup program runs.
  ASSERT_TRUE(jxtest::WriteFile(dir + "/pkg/marker.sh", "#!/bin/sh\ntouch \"$0.ran\"\n"));
  chmod((dir + "/pkg/marker.sh").c_str(), 0755);
  // -mhe encrypts the names, so the archive cannot be opened without the password; empty input
  // refuses it.
  Jx7zAdd(dir + "/p.quz", dir, "pkg", {"-psecret", "-mhe"});
  std::string sfx2 = MakeSfx(dir + "/p.sfx", dir + "/p.quz", Overlay(u"", u"pkg\\marker.sh"));
  r = RunProg({sfx2, "-y", "-d", dir + "/fail"}, "");
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("Open archive Error!"));
  // The marker is absent, so the setup program never ran after the failed open.
  EXPECT_NE(0, access((dir + "/fail/pkg/marker.sh.ran").c_str(), F_OK));
}

// Right, wrong and missing passwords, with names in the clear or encrypted (-mhe).
void CheckPasswords(bool he) {
  std::string dir = jxtest::MakeTempDir("pw");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/s.txt", "secret data"));
  if (he) {
    Jx7zAdd(dir + "/he.quz", dir, "s.txt", {"-ppw1", "-mhe"});
  } else {
    Jx7zAdd(dir + "/plain.quz", dir, "s.txt", {"-ppw1"});
  }
  struct Row {
    const char* label;
    const char* archive;
    std::string input;
    int code;
    bool written;
    const char* message;
  } rows[] = {
      {"right", "plain", "pw1\n", 0, true, ""},
      {"wrong", "plain", "nope\n", 1, false, "CRC error(password error?)"},
      {"missing", "plain", "", 2, false, ""},
      {"right, names encrypted", "he", "pw1\n", 0, true, ""},
      {"wrong, names encrypted", "he", "nope\n", 2, false, "Open archive Error!"},
      {"missing, names encrypted", "he", "", 2, false, "Open archive Error!"},
  };
  // n advances only for rows that run, so each gets a fresh output folder.
  int n = 0;
  for (const Row& r : rows) {
    if ((std::string(r.archive) == "he") != he) continue;
    SCOPED_TRACE(r.label);
    std::string sfxFile = MakeSfx(dir + "/" + r.archive + ".sfx", dir + "/" + r.archive + ".quz", Overlay(u"", u""));
    std::string out = dir + "/o" + std::to_string(n++);
    Result res = RunProg({sfxFile, "-y", "-d", out}, r.input);
    EXPECT_EQ(r.code, res.code) << res.out << res.err;
    EXPECT_EQ(r.written, jxtest::ReadFile(out + "/s.txt") == "secret data");
    // An empty message matches any text, so those rows check only code and output.
    EXPECT_NE(std::string::npos, (res.out + res.err).find(r.message));
    EXPECT_NE(std::string::npos, res.err.find("please input password:"));
    for (const auto& name : List(out)) EXPECT_EQ(std::string::npos, name.find("jxsfx")) << name;
  }
}

TEST(SfxStub, Passwords) { CheckPasswords(false); }
TEST(SfxStub, PasswordsWithEncryptedNames) { CheckPasswords(true); }

// -y is given in every row, yet replace questions are still asked unless -o is also given. Each
// answer line covers one question: end of input is No To All, "a" Yes To All, "s" No To All.
TEST(SfxStub, ReplaceQuestions) {
  std::string dir = jxtest::MakeTempDir("replace");
  mkdir((dir + "/t").c_str(), 0755);
  for (const char* f : {"a", "b", "c"}) jxtest::WriteFile(dir + "/t/" + f, std::string("new ") + f);
  Jx7zAdd(dir + "/a.quz", dir, "t");
  std::string sfxFile = MakeSfx(dir + "/x.sfx", dir + "/a.quz", Overlay(u"", u""));
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    std::string want;  // a b c after the run: n(ew) or o(ld)
    int prompts;
  } rows[] = {
      {"-o replaces all", {"-o"}, "", "nnn", 0},
      {"end of input is No To All", {}, "", "ooo", 1},
      {"n then y", {}, "n\ny\nn\n", "ono", 3},
      {"a is Yes To All", {}, "a\n", "nnn", 1},
      {"s is No To All", {}, "y\ns\n", "noo", 2},
  };
  int k = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Each row gets its own folder holding old versions of a, b and c.
    std::string out = dir + "/o" + std::to_string(k++);
    mkdir(out.c_str(), 0755);
    mkdir((out + "/t").c_str(), 0755);
    for (const char* f : {"a", "b", "c"}) jxtest::WriteFile(out + "/t/" + f, std::string("old ") + f);
    jxtest::WriteFile(out + "/t/a", "");  // a 0-byte file shows "0 bytes"
    std::vector<std::string> argv = {sfxFile, "-y", "-d", out};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    Result res = RunProg(argv, r.input);
    EXPECT_EQ(0, res.code) << res.err;
    std::string got;
    for (const char* f : {"a", "b", "c"}) {
      std::string content = jxtest::ReadFile(out + "/t/" + f);
      // A file still expected to be new but holding old text is marked '?', so the comparison
      // below fails for it.
      got += content.rfind("new", 0) == 0 ? 'n' : r.want[got.size()] == 'n' ? '?' : 'o';
      // A file that was not replaced must hold exactly its old content, empty for a.
      if (content.rfind("new", 0) != 0 && !(std::string(f) == "a" ? content.empty() : content == std::string("old ") + f))
        ADD_FAILURE() << "changed " << f;
    }
    EXPECT_EQ(r.want, got);
    size_t prompts = 0;
    // Each prompt prints "confirm replace files" once, so counting occurrences counts the
    // questions asked.
    for (size_t p = res.err.find("confirm replace files"); p != std::string::npos;
         p = res.err.find("confirm replace files", p + 1))
      ++prompts;
    EXPECT_EQ(static_cast<size_t>(r.prompts), prompts) << res.err;
    if (r.prompts) {
      // The first question is about a, the 0-byte file, so its size text must appear.
      EXPECT_NE(std::string::npos, res.err.find("File Size:  0 bytes")) << res.err;
    }
  }
}

// Names that would leave the destination, and a link inside it.
TEST(SfxStub, NothingIsWrittenOutsideTheDestination) {
  std::string dir = jxtest::MakeTempDir("escape");
  std::string out = dir + "/deep/out";
  // Names as a foreign writer may store them (ours would not): the format tests' writer.
  std::string script =
      "import sys; sys.path.insert(0, sys.argv[1]); import quzverify as q\n"
      "tree = [('..\\\\..\\\\evil1', b'x'), ('\\\\abs-evil', b'x'), ('C:evil3', b'x'),\n"
      "        ('ok\\\\..\\\\..\\\\evil4', b'x'), ('link\\\\evil5', b'x'), ('good', b'fine')]\n"
      "open(sys.argv[2], 'wb').write(q.build(tree))\n";
  // The archive comes from the format tests' Python writer, given the test folder and the output
  // path.
  Result w = RunProg({"/usr/bin/python3", "-c", script, QUZ_TEST_DIR, dir + "/e.quz"});
  ASSERT_EQ(0, w.code) << w.err;
  mkdir((dir + "/deep").c_str(), 0755);
  mkdir(out.c_str(), 0755);
  mkdir((dir + "/elsewhere").c_str(), 0755);
  // A link inside the destination that points outside it; the evil5 name goes through it.
  ASSERT_EQ(0, symlink((dir + "/elsewhere").c_str(), (out + "/link").c_str()));
  std::string sfxFile = MakeSfx(dir + "/e.sfx", dir + "/e.quz", Overlay(u"", u""));
  Result r = RunProg({sfxFile, "-y", "-d", out});
  // Code 1: the hostile items are item errors, while the good item is still extracted.
  EXPECT_EQ(1, r.code) << r.out << r.err;
  EXPECT_EQ("fine", jxtest::ReadFile(out + "/good"));
  // Nothing new appears beside the destination or in the link's target.
  EXPECT_EQ(std::vector<std::string>({"deep", "e.quz", "e.sfx", "elsewhere"}), List(dir));
  EXPECT_EQ(std::vector<std::string>({"good", "link"}), List(out));
  EXPECT_TRUE(List(dir + "/elsewhere").empty());
  EXPECT_NE(std::string::npos, r.out.find("*Extract error: " + out + "/../../evil1 :name with .."));
  EXPECT_NE(std::string::npos, r.out.find("absolute name"));
  EXPECT_NE(std::string::npos, r.out.find("drive prefix"));
  EXPECT_NE(std::string::npos, r.out.find("*Extract error: " + out + "/link/evil5 :"));
}

TEST(SfxStub, DamagedArchives) {
  std::string dir = jxtest::MakeTempDir("damage");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/s.bin", "stored-" + std::string(5000, 'q')));
  // -mx=0 stores the bytes as they are, so the text can be found inside the archive and a byte in
  // it flipped.
  Jx7zAdd(dir + "/a.quz", dir, "s.bin", {"-mx=0"});
  std::string archive = jxtest::ReadFile(dir + "/a.quz");
  std::string head = jxtest::ReadFile(Stub());

  // Truncated: the database is gone.
  ASSERT_TRUE(jxtest::WriteFile(dir + "/cut.sfx", head + Overlay(u"", u"") + archive.substr(0, archive.size() / 2)));
  chmod((dir + "/cut.sfx").c_str(), 0755);
  Result r = RunProg({dir + "/cut.sfx", "-y", "-d", dir + "/o1"});
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("Open archive Error!"));

  // A flipped byte inside the stored item: the file it would replace stays.
  std::string flipped = archive;
  size_t at = flipped.find("stored-");
  ASSERT_NE(std::string::npos, at);
  // Offset 100 from the start of the text falls inside the run of q characters.
  flipped[at + 100] ^= 0x55;
  ASSERT_TRUE(jxtest::WriteFile(dir + "/flip.sfx", head + Overlay(u"", u"") + flipped));
  chmod((dir + "/flip.sfx").c_str(), 0755);
  mkdir((dir + "/o2").c_str(), 0755);
  jxtest::WriteFile(dir + "/o2/s.bin", "precious");
  // -o would replace the existing file, but the damaged item must leave it untouched.
  r = RunProg({dir + "/flip.sfx", "-y", "-o", "-d", dir + "/o2"});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.out.find("*Extract error: " + dir + "/o2/s.bin :Data error"));
  EXPECT_EQ("precious", jxtest::ReadFile(dir + "/o2/s.bin"));
  // Only the original name remains, so no temporary file was left beside it.
  EXPECT_EQ(std::vector<std::string>({"s.bin"}), List(dir + "/o2"));

  // An overlay length of 0xFFFFFFF0: defaults, and no archive where it points.
  ASSERT_TRUE(jxtest::WriteFile(dir + "/len.sfx", head + std::string("\xF0\xFF\xFF\xFF", 4) + archive));
  chmod((dir + "/len.sfx").c_str(), 0755);
  r = RunProg({dir + "/len.sfx", "-y", "-d", dir + "/o3"});
  EXPECT_EQ(2, r.code);
}

// Extraction under a 100000-byte file size limit of a 200000-byte item must fail with "File too
// large", keep the file it would have replaced and leave no temporary name.
TEST(SfxStub, FullDiskKeepsTheReplacedFile) {
  std::string dir = jxtest::MakeTempDir("full");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/big", Random(200000, 9)));
  Jx7zAdd(dir + "/a.quz", dir, "big");
  std::string sfxFile = MakeSfx(dir + "/x.sfx", dir + "/a.quz", Overlay(u"", u""));
  mkdir((dir + "/o").c_str(), 0755);
  jxtest::WriteFile(dir + "/o/big", "keep me");
  // A file size limit stands in for a full disk: writes past it fail with EFBIG.
  Result r = RunProg({"/usr/bin/prlimit", "--fsize=100000", sfxFile, "-y", "-o", "-d", dir + "/o"});
  EXPECT_EQ(1, r.code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("*Extract error: " + dir + "/o/big :File too large"));
  EXPECT_EQ("keep me", jxtest::ReadFile(dir + "/o/big"));
  EXPECT_EQ(std::vector<std::string>({"big"}), List(dir + "/o"));
}

TEST(SfxStub, TerminateMidItemLeavesNothing) {
  std::string dir = jxtest::MakeTempDir("term");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/f.txt", "data"));
  // -ppw without -mhe keeps names readable, so the password is asked only once the item is being
  // extracted.
  Jx7zAdd(dir + "/a.quz", dir, "f.txt", {"-ppw"});
  std::string sfxFile = MakeSfx(dir + "/x.sfx", dir + "/a.quz", Overlay(u"", u""));
  mkdir((dir + "/o").c_str(), 0755);
  Child c;
  Start(&c, {sfxFile, "-y", "-d", dir + "/o"});
  // The item's output is open while the password is asked.
  ASSERT_TRUE(c.WaitForError("please input password:"));
  // Exactly one entry, the item's output open while the prompt waits.
  EXPECT_EQ(1u, List(dir + "/o").size());
  kill(c.pid, SIGTERM);
  // SIGTERM must end the program with 2 and remove the open output.
  Result r = c.Finish();
  EXPECT_EQ(2, r.code);
  EXPECT_TRUE(List(dir + "/o").empty());
}

// A self-extracting file of one 160 MB item stored as it is (its extraction takes a moment).
std::string LargeSfx(const std::string& dir, unsigned seed) {
  EXPECT_TRUE(jxtest::WriteFile(dir + "/big.bin", Random(size_t{160} << 20, seed)));
  Jx7zAdd(dir + "/a.quz", dir, "big.bin", {"-mx=0"});
  // The source is deleted once archived so only the archive and the program use disk space.
  unlink((dir + "/big.bin").c_str());
  return MakeSfx(dir + "/x.sfx", dir + "/a.quz", Overlay(u"", u""));
}

// The test's environment with the display given, so the stub shows its window there.
std::vector<std::string> DisplayEnv(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "DISPLAY=", 8) && strncmp(*e, "QT_QPA_PLATFORM=", 16)) env.push_back(*e);
  env.push_back("DISPLAY=" + display);
  env.push_back("QT_QPA_PLATFORM=xcb");
  return env;
}

// The display going away while the window extracts: the extraction stops as on Cancel, nothing
// half-written stays in the destination, and the program ends with 2.
TEST(SfxStub, LostDisplayStopsTheWindowsExtraction) {
  // Skipped, not failed, when the display tools are missing.
  if (system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "needs Xvfb and xdotool";
  std::string dir = jxtest::MakeTempDir("lost");
  std::string sfxFile = LargeSfx(dir, 7);
  mkdir((dir + "/o").c_str(), 0755);
  auto screen = std::make_unique<jxtest::VirtualDisplay>();
  ASSERT_FALSE(screen->display().empty());
  std::vector<std::string> env = DisplayEnv(screen->display());
  Child c;
  Start(&c, {sfxFile, "-d", dir + "/o"}, &env);
  // Install, as a person presses it, until the extraction has begun.
  const std::string tool = "DISPLAY=" + screen->display() + " timeout 60 xdotool ";
  // Each round presses Return in any visible window; done once the output folder has gained an
  // entry, that is, extraction began.
  bool begun = jxtest::WaitUntil([&] {
    if (!List(dir + "/o").empty()) return true;
    RunProg({"/bin/sh", "-c", tool + "search --onlyvisible --name . windowfocus --sync key Return"});
    return !List(dir + "/o").empty();
  }, std::chrono::milliseconds(200));
  ASSERT_TRUE(begun);
  screen.reset();  // the display goes
  Result r = c.Finish();
  EXPECT_EQ(2, r.code) << r.err;
  EXPECT_TRUE(List(dir + "/o").empty()) << r.err;
}

// Esc while the window extracts stops the extraction and ends the program with 2, every time:
// the extraction's end, reported meanwhile, never ends it a second time.
TEST(SfxStub, EscDuringTheWindowsExtractionEndsItCleanly) {
  if (system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "needs Xvfb and xdotool";
  std::string dir = jxtest::MakeTempDir("esc");
  std::string sfxFile = LargeSfx(dir, 9);
  jxtest::VirtualDisplay screen;
  ASSERT_FALSE(screen.display().empty());
  std::vector<std::string> env = DisplayEnv(screen.display());
  const std::string tool = "DISPLAY=" + screen.display() + " timeout 60 xdotool search --onlyvisible --name . windowfocus --sync key ";
  // Eight runs, because Esc can arrive just before or after the extraction ends and either order
  // must end cleanly.
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE(run);
    const std::string out = dir + "/o" + std::to_string(run);
    mkdir(out.c_str(), 0755);
    Child c;
    Start(&c, {sfxFile, "-d", out}, &env);
    ASSERT_TRUE(jxtest::WaitUntil([&] {
      if (!List(out).empty()) return true;
      RunProg({"/bin/sh", "-c", tool + "Return"});
      return !List(out).empty();
    }, std::chrono::milliseconds(100)));
    RunProg({"/bin/sh", "-c", tool + "Escape"});
    Result r = c.Finish();
    const std::vector<std::string> left = List(out);
    // Checked on every run, however it ended.
    EXPECT_EQ(std::string::npos, r.err.find("terminate")) << r.err;
    // Stopped, nothing left; or the extraction had ended just before, its file whole.
    if (r.code == 0) EXPECT_EQ(std::vector<std::string>{"big.bin"}, left);
    else EXPECT_EQ(2, r.code) << r.err;
    // The text after << is built only on failure, when left is not empty, so front() has an
    // element.
    if (r.code != 0) EXPECT_TRUE(left.empty()) << left.front() << " " << r.err;
  }
}

TEST(SfxStub, VolumeSets) {
  std::string dir = jxtest::MakeTempDir("vol");
  mkdir((dir + "/v").c_str(), 0755);
  ASSERT_TRUE(jxtest::WriteFile(dir + "/v/a.bin", Random(150000, 4)));
  ASSERT_TRUE(jxtest::WriteFile(dir + "/v/b.txt", "small"));
  // -v 64k splits the archive into volumes named x.partN.exe; 150000 stored bytes need at least
  // three.
  Jx7zAdd(dir + "/x.exe", dir, "v", {"-mx=0", "-v", "64k"});
  std::vector<std::string> parts = List(dir);
  ASSERT_GE(std::count_if(parts.begin(), parts.end(), [](const std::string& n) { return n.find(".part") != std::string::npos; }), 3);
  // The first part becomes the self-extracting program.
  ASSERT_EQ(0, rename((dir + "/x.part1.exe").c_str(), (dir + "/part1.quz").c_str()));
  MakeSfx(dir + "/x.part1.exe", dir + "/part1.quz", Overlay(u"", u""));
  ASSERT_EQ(0, unlink((dir + "/part1.quz").c_str()));
  Result r = RunProg({dir + "/x.part1.exe", "-y", "-d", dir + "/o"});
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ("", Diff(dir + "/v", dir + "/o/v"));

  // The last part missing: the item with a piece there is an item error.
  std::string last;
  // Highest name in string order, which is the last volume while there are fewer than ten.
  for (const auto& n : parts)
    if (n.find(".part") != std::string::npos && n > last) last = n;
  ASSERT_EQ(0, unlink((dir + "/" + last).c_str()));
  r = RunProg({dir + "/x.part1.exe", "-y", "-d", dir + "/o2"});
  EXPECT_EQ(1, r.code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find(":Missing volume"));
}

// With an empty environment and no -d, the destination is the program's own folder, so f.txt lands
// next to x.sfx.
TEST(SfxStub, RunsAloneUnderEmptyEnvironment) {
  std::string dir = jxtest::MakeTempDir("alone");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/f.txt", "data"));
  Jx7zAdd(dir + "/a.quz", dir, "f.txt");
  std::string empty = jxtest::MakeTempDir("empty");
  std::string sfxFile = MakeSfx(empty + "/x.sfx", dir + "/a.quz", Overlay(u"", u""));
  std::vector<std::string> env;
  Result r = RunProg({sfxFile, "-y"}, "", &env);
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ("data", jxtest::ReadFile(empty + "/f.txt"));
}

// A dialog that cannot start (here: no such Qt platform) hands over to the terminal.
TEST(SfxStub, DialogFallsBackToTheTerminal) {
  std::string dir = jxtest::MakeTempDir("fallback");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/f.txt", "data"));
  Jx7zAdd(dir + "/a.quz", dir, "f.txt");
  std::string sfxFile = MakeSfx(dir + "/x.sfx", dir + "/a.quz", Overlay(u"", u""));
  // An unknown Qt platform keeps the window from starting; HOME points into the test folder.
  std::vector<std::string> env = {"DISPLAY=:97", "QT_QPA_PLATFORM=no-such-platform", "HOME=" + dir};
  // The single newline accepts the prompt's preset, the -d folder.
  Result r = RunProg({sfxFile, "-d", dir + "/o"}, "\n", &env);
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Destination folder(will be created if does not exist) [" + dir + "/o]: "));
  EXPECT_EQ("data", jxtest::ReadFile(dir + "/o/f.txt"));
}

// The window takes a destination longer than 259 characters whole: the files land there, never
// in a folder cut from it.
TEST(SfxStub, DialogTakesALongDestinationWhole) {
  // Unlike the other window tests, missing tools fail this test instead of skipping it.
  for (const char* tool : {"Xvfb", "xdotool"})
    ASSERT_EQ(0, system((std::string("command -v ") + tool + " >/dev/null").c_str())) << tool;
  jxtest::VirtualDisplay screen;
  ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";
  std::string dir = jxtest::MakeTempDir("longdest");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/f.txt", "data"));
  Jx7zAdd(dir + "/a.quz", dir, "f.txt");
  std::string sfxFile = MakeSfx(dir + "/x.sfx", dir + "/a.quz", Overlay(u"", u""));
  std::string dest = dir + "/" + std::string(150, 'D') + "/" + std::string(150, 'E');
  ASSERT_GT(dest.size(), 300u);
  // The test's own environment (its sandbox folders), with the display.
  std::vector<std::string> env = {"DISPLAY=" + screen.display(), "QT_QPA_PLATFORM=xcb"};
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "DISPLAY=", 8) && strncmp(*e, "QT_QPA_PLATFORM=", 16)) env.push_back(*e);
  Child c;
  Start(&c, {sfxFile, "-d", dest}, &env);
  // Install is the window's default button: Enter presses it, as a person does.
  const std::string x = "DISPLAY=" + screen.display() + " timeout 60 xdotool ";
  std::string window;
  ASSERT_TRUE(jxtest::WaitUntil([&] {
    // The first window with this title; its id comes with a trailing newline, which is trimmed.
    window = jxtest::CommandOutput(x + "search --onlyvisible --name 'Quz self-extracting archive' 2>/dev/null | head -n 1");
    while (!window.empty() && window.back() == '\n') window.pop_back();
    return !window.empty();
  }, std::chrono::milliseconds(100))) << "no window";
  jxtest::CommandOutput(x + "windowfocus --sync " + window + " key --window " + window + " Return");
  Result r = c.Finish();
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ("data", jxtest::ReadFile(dest + "/f.txt"));
  // Only the long folder was created beside the test's files, so nothing was made from a cut-down
  // path.
  EXPECT_EQ(std::vector<std::string>({std::string(150, 'D'), "a.quz", "f.txt", "x.sfx"}), List(dir));
  EXPECT_EQ(std::vector<std::string>({std::string(150, 'E')}), List(dir + "/" + std::string(150, 'D')));
}

TEST(SfxStub, ChineseTexts) {
  std::string dir = jxtest::MakeTempDir("zh");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/f.txt", "data"));
  Jx7zAdd(dir + "/a.quz", dir, "f.txt");
  // A C: destination cannot be used, so a run without -d must fail with a path error.
  std::string sfxFile = MakeSfx(dir + "/x.sfx", dir + "/a.quz", Overlay(u"C:\\x", u""));
  // LANG alone selects the Chinese texts.
  std::vector<std::string> zh = {"LANG=zh_CN.UTF-8"};
  Result r = RunProg({sfxFile, "-y"}, "", &zh);
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find("路径错误!"));
  // JEXTOR_ACP=936 selects the Chinese texts even with an English LANG.
  std::vector<std::string> acp = {"JEXTOR_ACP=936", "LANG=en_US.UTF-8"};
  r = RunProg({sfxFile, "-y", "-d", dir + "/o"}, "", &acp);
  EXPECT_EQ(0, r.code);
  EXPECT_NE(std::string::npos, r.out.find("正在解压:  f.txt"));
  // LC_ALL takes precedence over LANG, so the texts are English.
  std::vector<std::string> en = {"LC_ALL=en_US.UTF-8", "LANG=zh_CN.UTF-8"};
  r = RunProg({sfxFile, "-y"}, "", &en);
  EXPECT_NE(std::string::npos, r.err.find("path Error"));
}

}  // namespace
