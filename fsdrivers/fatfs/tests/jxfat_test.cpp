// jxfat alone over volumes made by mkfs.vfat: open(2)'s flags as a Linux file system honours
// them, and a random run of writes, cuts, overwrites, renames and removals checked against a copy
// kept in memory, through a remount, with fsck.fat finding each volume sound.
#include <fusedriver.h>
#include <jxtest.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using jxtest::FuseDriver;

struct Kind {
  const char* label;
  const char* mkfs;  // options of mkfs.vfat
  int megabytes;
} const kKinds[] = {
    {"FAT12", "-F 12", 4},
    {"FAT16", "-F 16", 24},
    {"FAT32", "-F 32 -S 512 -s 1", 40},
};

std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string MakeVolume(const std::string& dir, const Kind& kind) {
  const std::string image = dir + "/" + kind.label + ".img";
  int status = 0;
  const std::string said = jxtest::CommandOutput("mkfs.vfat " + std::string(kind.mkfs) + " -C " + Q(image) + " " +
                                                     std::to_string(kind.megabytes * 1024) + " 2>&1",
                                                 &status);
  EXPECT_EQ(status, 0) << said;
  return image;
}

// fsck.fat -n over the image: its exit code and what it said; *used the clusters it counts used.
int Check(const std::string& image, std::string* said, long* used = nullptr) {
  int status = 0;
  *said = jxtest::CommandOutput("fsck.fat -n " + Q(image) + " 2>&1", &status);
  std::smatch m;
  if (used && std::regex_search(*said, m, std::regex("(\\d+)/(\\d+) clusters"))) *used = std::stol(m[1]);
  return status;
}

std::optional<std::string> Contents(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

bool Put(const std::string& path, const std::string& data, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  const int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return close(fd) == 0 && ok;
}

long FreeClusters(const std::string& folder) {
  struct statvfs st{};
  return statvfs(folder.c_str(), &st) == 0 ? static_cast<long>(st.f_bfree) : -1;
}

long ClusterBytes(const std::string& folder) {
  struct statvfs st{};
  return statvfs(folder.c_str(), &st) == 0 ? static_cast<long>(st.f_bsize) : 1;
}

off_t FolderBytes(const std::string& folder) {
  struct stat st{};
  return stat(folder.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string Bytes(std::mt19937& random, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

// Each flag of open(2) a Linux file system honours, on each FAT type: a file overwritten keeps
// only the new bytes (also through creat), appends go to the end, O_EXCL refuses a name that is
// there in any case, O_DIRECTORY and O_NOFOLLOW as on any file system; the clusters an
// overwrite lets go are free again, the volume is sound and the new sizes hold after a remount.
TEST(JxFat, OpenFlagsAreHonoured) {
  const std::string dir = jxtest::MakeTempDir("flags"), folder = dir + "/mnt";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::mt19937 random(7);
  const std::string big = Bytes(random, 200000), hundred = Bytes(random, 100000);
  struct Row {
    const char* label;
    const char* name;                // made first with `before` when that is set
    std::optional<std::string> before;
    const char* opened;              // the name given to open
    int flags;
    std::string written;
    int error;                       // what open fails with, 0 when it succeeds
    std::optional<std::string> after;  // the file's bytes then
  } rows[] = {
      // overwrites
      {"O_TRUNC", "trunc.txt", big, "trunc.txt", O_WRONLY | O_TRUNC, "hi\n", 0, "hi\n"},
      {"creat", "creat.txt", big, "creat.txt", O_WRONLY | O_CREAT | O_TRUNC, "five\n", 0, "five\n"},
      {"O_RDWR|O_TRUNC, nothing written", "empty.bin", hundred, "empty.bin", O_RDWR | O_TRUNC, "", 0, ""},
      {"O_TRUNC, another case", "Case.TXT", big, "case.txt", O_WRONLY | O_CREAT | O_TRUNC, "case\n", 0, "case\n"},
      {"without O_TRUNC", "keep.txt", std::string("0123456789"), "keep.txt", O_WRONLY, "ab", 0, "ab23456789"},
      // appends
      {"O_APPEND", "log.txt", std::string("one\n"), "log.txt", O_WRONLY | O_APPEND, "two\n", 0, "one\ntwo\n"},
      {"O_APPEND|O_CREAT, new", "new.log", std::nullopt, "new.log", O_WRONLY | O_APPEND | O_CREAT, "first\n", 0,
       "first\n"},
      // O_EXCL
      {"O_CREAT|O_EXCL, there", "excl.txt", std::string("kept\n"), "excl.txt", O_WRONLY | O_CREAT | O_EXCL, "", EEXIST,
       "kept\n"},
      {"O_CREAT|O_EXCL, there in another case", "Upper.TXT", std::string("kept\n"), "upper.txt",
       O_WRONLY | O_CREAT | O_EXCL, "", EEXIST, "kept\n"},
      {"O_CREAT|O_EXCL, new", "fresh.txt", std::nullopt, "fresh.txt", O_WRONLY | O_CREAT | O_EXCL, "fresh\n", 0,
       "fresh\n"},
      // O_DIRECTORY, O_NOFOLLOW
      {"O_DIRECTORY on a file", "plain.txt", std::string("plain\n"), "plain.txt", O_RDONLY | O_DIRECTORY, "", ENOTDIR,
       "plain\n"},
      {"O_NOFOLLOW on a file", "nofollow.txt", std::string("plain\n"), "nofollow.txt", O_RDONLY | O_NOFOLLOW, "", 0,
       "plain\n"},
      {"missing, no O_CREAT", "missing.txt", std::nullopt, "missing.txt", O_WRONLY | O_TRUNC, "", ENOENT, std::nullopt},
  };
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.label);
    const std::string image = MakeVolume(dir, kind);
    long freeAfter = 0;
    {
      FuseDriver fat;
      ASSERT_TRUE(fat.Start("jxfat", {}, image, folder)) << fat.Errors();
      // The rows' files are in a folder of their own, whose growth counts beside them.
      const std::string rowsFolder = folder + "/rows";
      ASSERT_EQ(mkdir(rowsFolder.c_str(), 0755), 0);
      const long freeAtFirst = FreeClusters(folder), clusterBytes = ClusterBytes(folder);
      for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string path = rowsFolder + "/" + row.name;
        if (row.before) ASSERT_TRUE(Put(path, *row.before));
        errno = 0;
        const int fd = open((rowsFolder + "/" + row.opened).c_str(), row.flags, 0644);
        EXPECT_EQ(fd < 0 ? errno : 0, row.error) << std::strerror(errno);
        if (fd >= 0) {
          if (!row.written.empty())
            EXPECT_EQ(write(fd, row.written.data(), row.written.size()), static_cast<ssize_t>(row.written.size()));
          EXPECT_EQ(close(fd), 0);
        }
        EXPECT_EQ(Contents(path), row.after);
        struct stat st{};
        if (row.after) EXPECT_EQ(stat(path.c_str(), &st) == 0 ? st.st_size : -1, static_cast<off_t>(row.after->size()));
      }
      // A folder opens with O_DIRECTORY; a name that is no folder fails as one.
      const int d = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      EXPECT_GE(d, 0);
      if (d >= 0) close(d);
      EXPECT_EQ(open((rowsFolder + "/plain.txt/x").c_str(), O_RDONLY), -1);
      EXPECT_EQ(errno, ENOTDIR);
      // What the overwrites let go is free again: the files left and their folder's growth hold
      // the rest.
      long held = static_cast<long>(FolderBytes(rowsFolder) / clusterBytes) - 1;
      for (const Row& row : rows)
        if (row.after) held += static_cast<long>((row.after->size() + clusterBytes - 1) / clusterBytes);
      EXPECT_EQ(FreeClusters(folder), freeAtFirst - held);
      freeAfter = FreeClusters(folder);
      EXPECT_EQ(fat.Stop(), 0) << fat.Errors();
    }
    std::string said;
    long used = -1;
    EXPECT_EQ(Check(image, &said, &used), 0) << said;
    FuseDriver again;
    ASSERT_TRUE(again.Start("jxfat", {"-r"}, image, folder)) << again.Errors();
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.label) + ", mounted again");
      EXPECT_EQ(Contents(folder + "/rows/" + row.name), row.after);
    }
    EXPECT_EQ(FreeClusters(folder), freeAfter);
    // A volume shown read-only refuses every change, O_TRUNC too.
    for (int flags : {O_WRONLY, O_RDONLY | O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC}) {
      errno = 0;
      EXPECT_EQ(open((folder + "/rows/trunc.txt").c_str(), flags, 0644), -1) << flags;
      EXPECT_EQ(errno, EROFS) << flags;
    }
    EXPECT_EQ(Contents(folder + "/rows/trunc.txt"), "hi\n");
    EXPECT_EQ(again.Stop(), 0);
  }
}

// Short names stored with OEM letters, as DOS, cameras and mtools write them (no long name):
// read in the OEM code page (437 here), not shown as control characters.
TEST(JxFat, ShortNamesAreReadInTheOemCodePage) {
  const std::string dir = jxtest::MakeTempDir("oem"), folder = dir + "/mnt";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string image = MakeVolume(dir, kKinds[1]);
  const std::string anger = "\xc3\x84RGER.TXT", summer = "\xc3\x89T\xc3\x89.TXT";  // ÄRGER.TXT, ÉTÉ.TXT
  ASSERT_TRUE(jxtest::WriteFile(dir + "/a", "anger\n") && jxtest::WriteFile(dir + "/b", "summer\n"));
  int status = 0;
  const std::string said = jxtest::CommandOutput("cd " + Q(dir) + " && export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 && "
                                                 "mcopy -i " + Q(image) + " a " + Q("::" + anger) + " && mcopy -i " +
                                                     Q(image) + " b " + Q("::" + summer) + " 2>&1",
                                                 &status);
  ASSERT_EQ(status, 0) << said;
  // mtools wrote them as short names alone, in the OEM page (0x8E is Ä, 0x90 É).
  ASSERT_NE(jxtest::ReadFile(image).find("\x8eRGER   TXT"), std::string::npos);
  FuseDriver fat;
  ASSERT_TRUE(fat.Start("jxfat", {"-r"}, image, folder)) << fat.Errors();
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
  }
  EXPECT_EQ(names, (std::set<std::string>{anger, summer}));
  EXPECT_EQ(Contents(folder + "/" + anger), "anger\n");
  EXPECT_EQ(Contents(folder + "/" + summer), "summer\n");
  EXPECT_EQ(fat.Stop(), 0);
}

// The shadow of a volume: each file's path (case as written) and bytes.
using Shadow = std::map<std::string, std::string>;

void ExpectVolumeIs(const std::string& folder, const Shadow& shadow, const std::vector<std::string>& folders) {
  std::set<std::string> listed;
  for (const std::string& sub : folders) {
    DIR* d = opendir((folder + sub).c_str());
    ASSERT_NE(d, nullptr) << sub;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      const std::string path = sub + "/" + name;
      if (name != "." && name != ".." && std::find(folders.begin(), folders.end(), path) == folders.end())
        listed.insert(path);
    }
    closedir(d);
  }
  std::set<std::string> expected;
  for (const auto& [path, bytes] : shadow) {
    expected.insert(path);
    EXPECT_TRUE(Contents(folder + path) == bytes) << path << ": " << bytes.size() << " bytes expected";
  }
  EXPECT_EQ(listed, expected);
}

// A random run against a copy in memory, with fixed seeds so that a failure shows again:
// writes at any offset (holes read as zeros), cuts and growth, overwrites through O_TRUNC,
// appends, renames (also over another file and into other folders) and removals. Then the
// volume is checked whole, by fsck.fat (its count of used clusters equal to what the driver
// said was free) and after a remount.
TEST(JxFat, RandomWorkMatchesAShadowCopy) {
  const std::string dir = jxtest::MakeTempDir("model"), folder = dir + "/mnt";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::vector<std::string> folders = {"", "/sub", "/sub/A longer folder name"};
  const std::vector<std::string> names = {"a.bin", "Mixed Case.txt", "a rather long file name.data", "Z"};
  for (const Kind& kind : kKinds) {
    for (unsigned seed : {1u, 2u}) {
      SCOPED_TRACE(std::string(kind.label) + ", seed " + std::to_string(seed));
      const std::string image = MakeVolume(dir, kind);
      std::mt19937 random(seed);
      auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
      auto any_name = [&] { return folders[pick(folders.size())] + "/" + names[pick(names.size())]; };
      Shadow shadow;
      auto existing = [&]() -> std::string {
        if (shadow.empty()) return {};
        auto it = shadow.begin();
        std::advance(it, static_cast<long>(pick(shadow.size())));
        return it->first;
      };
      long freeAtEnd = 0;
      {
        FuseDriver fat;
        ASSERT_TRUE(fat.Start("jxfat", {}, image, folder)) << fat.Errors();
        for (size_t k = 1; k < folders.size(); ++k) ASSERT_EQ(mkdir((folder + folders[k]).c_str(), 0755), 0);
        std::string what;  // the last change, for a failure's message
        for (int step = 0; step < 300 && !::testing::Test::HasFatalFailure(); ++step) {
          SCOPED_TRACE("step " + std::to_string(step) + ", after: " + what);
          const size_t op = pick(8);
          if (op <= 1) {  // a write somewhere in a file, made when missing
            const std::string path = any_name();
            std::string& bytes = shadow[path];
            const size_t at = pick(bytes.size() + 5000), length = 1 + pick(20000);
            const std::string data = Bytes(random, length);
            const int fd = open((folder + path).c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0) << path;
            ASSERT_EQ(pwrite(fd, data.data(), length, static_cast<off_t>(at)), static_cast<ssize_t>(length)) << path;
            ASSERT_EQ(close(fd), 0);
            if (bytes.size() < at + length) bytes.resize(at + length, '\0');
            bytes.replace(at, length, data);
            what = "write " + path;
          } else if (op == 2) {  // an overwrite through O_TRUNC
            const std::string path = pick(3) ? existing() : any_name();
            if (path.empty()) continue;
            const std::string data = Bytes(random, pick(30000));
            ASSERT_TRUE(Put(folder + path, data)) << path;
            shadow[path] = data;
            what = "overwrite " + path;
          } else if (op == 3) {  // an append
            const std::string path = existing();
            if (path.empty()) continue;
            const std::string data = Bytes(random, 1 + pick(9000));
            ASSERT_TRUE(Put(folder + path, data, O_WRONLY | O_APPEND)) << path;
            shadow[path] += data;
            what = "append " + path;
          } else if (op == 4) {  // a cut or growth
            const std::string path = existing();
            if (path.empty()) continue;
            const size_t size = pick(40000);
            ASSERT_EQ(truncate((folder + path).c_str(), static_cast<off_t>(size)), 0) << path;
            shadow[path].resize(size, '\0');
            what = "truncate " + path;
          } else if (op == 5) {  // a rename, over another file where that name is taken
            const std::string from = existing(), to = any_name();
            if (from.empty()) continue;
            ASSERT_EQ(rename((folder + from).c_str(), (folder + to).c_str()), 0) << from << " -> " << to;
            const std::string bytes = shadow[from];
            shadow.erase(from);
            shadow[to] = bytes;
            what = "rename " + from + " " + to;
          } else if (op == 6) {  // a removal
            const std::string path = existing();
            if (path.empty()) continue;
            ASSERT_EQ(unlink((folder + path).c_str()), 0) << path;
            shadow.erase(path);
            what = "unlink " + path;
          } else {  // a file read back
            const std::string path = existing();
            if (path.empty()) continue;
            ASSERT_TRUE(Contents(folder + path) == shadow[path]) << path;
          }
        }
        ExpectVolumeIs(folder, shadow, folders);
        freeAtEnd = FreeClusters(folder);
        EXPECT_EQ(fat.Stop(), 0) << fat.Errors();
      }
      std::string said;
      long used = -1;
      EXPECT_EQ(Check(image, &said, &used), 0) << said;
      FuseDriver again;
      ASSERT_TRUE(again.Start("jxfat", {}, image, folder)) << again.Errors();
      ExpectVolumeIs(folder, shadow, folders);
      struct statvfs st{};
      ASSERT_EQ(statvfs(folder.c_str(), &st), 0);
      EXPECT_EQ(static_cast<long>(st.f_bfree), freeAtEnd);
      EXPECT_EQ(static_cast<long>(st.f_blocks) - static_cast<long>(st.f_bfree), used) << said;
      EXPECT_EQ(again.Stop(), 0);
      unlink(image.c_str());
    }
  }
}

}  // namespace
