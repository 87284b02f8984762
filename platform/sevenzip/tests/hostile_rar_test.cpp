// Hostile RAR headers given to the mount handler: a crafted file is refused in bounded time and
// memory. The open runs in a child process whose peak resident size is compared with a child
// that loads the same library and opens nothing.
#include "archive_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace archive_test;
namespace kit = sevenzip::kit;

namespace {

constexpr long kMaxGrowthKb = 64 * 1024;

// Writes a RAR 4 archive whose one file header claims the given 64-bit packed size.
std::string MakeRar4(const std::string& dir, const std::string& name, const std::string& packed) {
  const std::string path = dir + "/" + name;
  const std::string script = R"(
import struct, sys, zlib
def block(kind, flags, body):
    head = struct.pack('<BHH', kind, flags, 7 + len(body)) + body
    return struct.pack('<H', zlib.crc32(head) & 0xFFFF) + head
packed = int(sys.argv[2], 0)
main = block(0x73, 0, bytes(6))
name = b'a'
body = struct.pack('<IIBIIBBHI', packed & 0xFFFFFFFF, 5, 3, 0, 0, 29, 0x30, len(name), 0x20)
body += struct.pack('<II', packed >> 32, 0) + name
f = block(0x74, 0x8100, body)
open(sys.argv[1], 'wb').write(b'Rar!\x1a\x07\x00' + main + f + b'hello')
)";
  jxtest::WriteFile(dir + "/make.py", script);
  EXPECT_EQ(Shell("python3 " + Quote(dir + "/make.py") + " " + Quote(path) + " " + packed), 0);
  return path;
}

}  // namespace

// Opens args[0] with the mount handler; 1 when it opened, 0 when not. "-" opens nothing. A
// walk that refuses a header leaves the listing of the inner handler, read from the start.
JX_CHILD(open_index_rar) {
  kit::Codecs codecs;
  if (codecs.Load(SystemPath(DllPath()).c_str()) != win::S_OK) return 3;
  if (args.at(0) == "-") return 0;
  kit::OpenOptions options;
  options.formats = {codecs.FindFormat(u"IndexRar")};
  TestUI ui;
  kit::ArchiveLink link;
  return link.Open(codecs, options, SystemPath(args.at(0)).c_str(), &ui) == win::S_OK ? 1 : 0;
}

TEST(HostileRar, WrappingPackedSizeEndsTheWalkInBoundedMemory) {
  const std::string dir = jxtest::MakeTempDir("hostilerar");
  setenv("QUORVEL3_INDEXPATH", (dir + "/index").c_str(), 1);
  long baseline = 0;
  ASSERT_EQ(jxtest::RunChildPeak("open_index_rar", {"-"}, &baseline), 0);
  struct Row {
    const char* label;
    const char* packed;
    int result;
  } rows[] = {
      {"sum wraps back to the header", "0xFFFFFFFFFFFFFFD7", 1},  // 2^64 - 41: the header's size
      {"sum wraps past the header", "0xFFFFFFFFFFFFFFF0", 1},
      {"beyond the file", "0x100000000", 1},
      {"the real size", "5", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string path = MakeRar4(dir, "a.rar", row.packed);
    long peak = 0;
    EXPECT_EQ(jxtest::RunChildPeak("open_index_rar", {path}, &peak), row.result);
    EXPECT_LT(peak - baseline, kMaxGrowthKb);
  }
  unsetenv("QUORVEL3_INDEXPATH");
}
