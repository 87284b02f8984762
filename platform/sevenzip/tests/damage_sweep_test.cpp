// Damaged archives, by a seeded sweep: each variant of a good archive (cut at a length, or one
// byte changed near its headers) is tested, listed and extracted by jx7z beside 7z and bsdtar.
// Wherever either outside tool reports an error, jx7z t fails too; a variant that lists fewer
// items never passes; nothing crashes or hangs, and a file left under an item's name is whole.
#include "archive_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace archive_test;

namespace {

constexpr int kVariants = 3;  // per archive and kind of damage
constexpr size_t kHeadRegion = 512;  // bytes at each end where the headers of these formats lie

std::string In(const std::string& dir, const std::string& cmd) { return "cd " + Quote(dir) + " && LC_ALL=C.UTF-8 " + cmd; }

// A command bounded in time: a hang shows as 124.
int Run(const std::string& dir, const std::string& cmd, std::string* out = nullptr) {
  int code = -1;
  std::string o = CommandOutput(In(dir, "timeout 120 " + cmd + " 2>/dev/null"), &code);
  if (out) *out = o;
  return code;
}

size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Regular files of a tree (links are left out: what they point to may be missing).
void Files(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out) {
  std::map<std::string, std::string> all;
  ReadTree(root, rel, &all);
  for (auto& [path, data] : all) {
    struct stat st;
    if (data != "/" && lstat((root + "/" + path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) (*out)[path] = data;
  }
}

enum class Damage { kCut, kChanged };

void Sweep(const std::string& work, const std::string& name, Damage damage, uint32_t seed) {
  std::string original = jxtest::ReadFile(work + "/" + name);
  ASSERT_GT(original.size(), 16u);
  std::string listing;
  ASSERT_EQ(Run(work, Jx7z() + " l " + name, &listing), 0);
  size_t items = Lines(listing);
  ASSERT_EQ(Run(work, Jx7z() + " x " + name + " -o whole"), 0);
  std::map<std::string, std::string> whole;
  Files(work + "/whole", "", &whole);
  ASSERT_FALSE(whole.empty());

  std::mt19937 random(seed);
  std::string ext = name.substr(name.rfind('.'));
  for (int v = 0; v < kVariants; ++v) {
    std::string data = original;
    std::string label;
    if (damage == Damage::kCut) {
      size_t at = 1 + random() % (original.size() - 1);
      data.resize(at);
      label = "cut at " + std::to_string(at);
    } else {
      size_t region = std::min(kHeadRegion, original.size());
      size_t at = random() % region;
      if (v % 2) at = original.size() - 1 - at;
      data[at] = static_cast<char>(data[at] ^ (1 + random() % 255));
      label = "byte " + std::to_string(at) + " changed";
    }
    SCOPED_TRACE(label);
    std::string variant = "v" + std::to_string(v) + ext;
    ASSERT_TRUE(jxtest::WriteFile(work + "/" + variant, data));
    int sevenZip = Run(work, "7z t " + variant);
    int bsdtar = sevenZip != 0 ? 0 : Run(work, "bsdtar -tf " + variant);
    int test = Run(work, Jx7z() + " t " + variant);
    std::string listed;
    int list = Run(work, Jx7z() + " l " + variant, &listed);
    std::string out = "out" + std::to_string(v);
    int extract = Run(work, Jx7z() + " x " + variant + " -o " + out);
    for (int code : {test, list, extract}) EXPECT_LE(code, 2) << "crash or hang";
    if (sevenZip != 0 || bsdtar != 0) {
      EXPECT_NE(test, 0) << "7z " << sevenZip << ", bsdtar " << bsdtar;
    }
    if (Lines(listed) < items) {
      EXPECT_NE(list, 0) << "lists " << Lines(listed) << " of " << items;
      EXPECT_NE(test, 0);
    }
    // What was written is whole: no partial files, and every file of an original name holds
    // the original's bytes.
    std::map<std::string, std::string> written;
    Files(work + "/" + out, "", &written);
    for (const auto& [path, bytes] : written) {
      EXPECT_EQ(path.find(".jx7z-partial"), std::string::npos) << path;
      auto it = whole.find(path);
      if (it != whole.end()) {
        EXPECT_TRUE(it->second == bytes) << path;
      }
    }
  }
}

std::string RarFixture(const std::string& file, const std::string& work) {
  std::string to = work + "/" + file;
  jxtest::WriteFile(to, jxtest::ReadFile(std::string(JX_RAR_TEST_DATA) + "/" + file));
  return file;
}

// A small tree of several items with text that compresses.
void MakeSources(const std::string& work) {
  ASSERT_EQ(Shell(In(work, "mkdir -p s/d/e && for i in 1 2 3 4 5 6; do seq 1 $((i * 150)) > s/d/f$i.txt; done && "
                          "seq 1 2000 > s/d/e/long.txt && echo tiny > s/t.txt")),
            0);
}

// One test per archive and kind of damage, so they run side by side.
TEST(DamageSweep, Rar4Cut) {
  std::string w = jxtest::MakeTempDir("rar4");
  Sweep(w, RarFixture("rar_compress_normal.rar", w), Damage::kCut, 4);
}
TEST(DamageSweep, Rar4Changed) {
  std::string w = jxtest::MakeTempDir("rar4");
  Sweep(w, RarFixture("rar_compress_normal.rar", w), Damage::kChanged, 40);
}

TEST(DamageSweep, Rar5Cut) {
  std::string w = jxtest::MakeTempDir("rar5");
  Sweep(w, RarFixture("rar5_multiple_files.rar", w), Damage::kCut, 5);
}
TEST(DamageSweep, Rar5Changed) {
  std::string w = jxtest::MakeTempDir("rar5");
  Sweep(w, RarFixture("rar5_multiple_files.rar", w), Damage::kChanged, 50);
}

void MakeZip(const std::string& w) {
  MakeSources(w);
  ASSERT_EQ(Shell(In(w, "cd s && zip -qr ../a.zip d t.txt")), 0);
}
TEST(DamageSweep, ZipCut) {
  std::string w = jxtest::MakeTempDir("zip");
  MakeZip(w);
  Sweep(w, "a.zip", Damage::kCut, 2);
}
TEST(DamageSweep, ZipChanged) {
  std::string w = jxtest::MakeTempDir("zip");
  MakeZip(w);
  Sweep(w, "a.zip", Damage::kChanged, 20);
}

void Make7z(const std::string& w) {
  MakeSources(w);
  ASSERT_EQ(Shell(In(w, "cd s && 7z a -bd ../a.7z d t.txt")), 0);
}
TEST(DamageSweep, SevenZipCut) {
  std::string w = jxtest::MakeTempDir("7z");
  Make7z(w);
  Sweep(w, "a.7z", Damage::kCut, 7);
}
TEST(DamageSweep, SevenZipChanged) {
  std::string w = jxtest::MakeTempDir("7z");
  Make7z(w);
  Sweep(w, "a.7z", Damage::kChanged, 70);
}

}  // namespace
