/*
 * Tests file mappings through CreateFileMappingW, OpenFileMappingW, MapViewOfFile, FlushViewOfFile
 * and UnmapViewOfFile: pagefile-backed and file-backed sections, named sections shared within and
 * across processes, and the argument checks with the last error each failure sets. Calls are
 * preceded by SetLastError(0xdeadbeef) so a test can tell a set error from an untouched one. The
 * view offsets accepted here are multiples of 65536, and a view stays valid after its mapping
 * handle closes, so views and handles are released independently. The cross-process case runs
 * read_named_mapping in a child through jxtest::RunChild and checks its exit code.
 */
#include <win/error.h>
#include <win/file.h>
#include <win/mapping.h>
#include <win/string.h>
#include <win/sync.h>

#include <gtest/gtest.h>

#include "jxtest.h"

#include <algorithm>
#include <cstring>

using namespace win;

namespace {

// True when all n bytes at p are zero; for n == 0 it is true, since all_of over an empty range
// holds.
bool all_zero(const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

TEST(Mapping, PagefileBackedIsZeroFilledAndSharedBetweenViews) {
  // 200000 is three 65536-byte granules (196608) plus 3392, so the last byte lies in a partial
  // granule that a whole view must still cover.
  constexpr DWORD kSize = 200000;  // not a multiple of the view alignment
  SetLastError(0xdeadbeef);
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT, 0, kSize, nullptr);
  ASSERT_NE(m, nullptr);
  // Creating a fresh unnamed section sets the last error to 0 instead of leaving the sentinel.
  EXPECT_EQ(GetLastError(), 0u);
  // A size of 0 maps from the offset to the end of the section, here all 200000 bytes.
  auto* whole = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(whole, nullptr);
  EXPECT_TRUE(all_zero(whole, kSize));
  whole[0] = 1;
  whole[65536] = 2;
  whole[kSize - 1] = 3;
  // This view at offset 65536 aliases the first: its index 0 is whole[65536], and its index kSize
  // - 65536 - 1 = 134463 is whole[199999].
  auto* second = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 65536, 0));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second[0], 2);
  EXPECT_EQ(second[kSize - 65536 - 1], 3);
  // Offset 131072 is the second multiple of 65536; a write through this 100-byte view must appear
  // at whole[131077].
  auto* part = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 131072, 100));
  ASSERT_NE(part, nullptr);
  part[5] = 9;
  EXPECT_EQ(whole[131072 + 5], 9);
  SetLastError(0xdeadbeef);
  // Flushing an inner range and flushing with length 0 both succeed; together with the unmaps they
  // leave the sentinel untouched.
  EXPECT_TRUE(FlushViewOfFile(whole + 10, 100));
  EXPECT_TRUE(FlushViewOfFile(part, 0));
  EXPECT_TRUE(UnmapViewOfFile(part));
  EXPECT_TRUE(UnmapViewOfFile(second));
  EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  CloseHandle(m);
  EXPECT_EQ(whole[0], 1);  // the view outlives the handle
  EXPECT_TRUE(UnmapViewOfFile(whole));
}

TEST(Mapping, SizeUsesBothWords) {
  // The section size is built from both DWORDs: high 1, low 0 is 1 << 32 bytes.
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 1, 0, nullptr);  // 4 GiB
  ASSERT_NE(m, nullptr);
  // 0xFFFF0000 is the last 65536-byte granule below 4 GiB, so byte 65535 of this view is the
  // section's final byte.
  auto* tail = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0xFFFF0000u, 0));
  ASSERT_NE(tail, nullptr);
  tail[65535] = 7;
  EXPECT_TRUE(UnmapViewOfFile(tail));
  SetLastError(0xdeadbeef);
  // An offset of high 1, low 0 equals the section size and leaves nothing to map; this is reported
  // as access denied.
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 1, 0, 0), nullptr);  // at the end
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(m);
}

TEST(Mapping, ViewArgumentsAreChecked) {
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 131072, nullptr);
  ASSERT_NE(m, nullptr);
  // Each row is a view request that must fail with its error; bytes 0 asks for the rest of the
  // section from the offset.
  struct Row {
    const char* label;
    DWORD access, offset;
    SIZE_T bytes;
    DWORD error;
  } rows[] = {
      {"offset 1", FILE_MAP_READ, 1, 0, ERROR_MAPPED_ALIGNMENT},
      {"offset one page", FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
      {"offset 65535", FILE_MAP_READ, 65535, 0, ERROR_MAPPED_ALIGNMENT},
      {"one byte past the end", FILE_MAP_READ, 65536, 65537, ERROR_ACCESS_DENIED},
      {"offset at the end", FILE_MAP_READ, 131072, 0, ERROR_ACCESS_DENIED},
      {"no access", 0, 0, 0, ERROR_INVALID_PARAMETER},
  };
  // The rows show that the offset alone is checked for alignment, a range past the end gives
  // access denied, and zero access is an invalid parameter.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(MapViewOfFile(m, row.access, 0, row.offset, row.bytes), nullptr);
    EXPECT_EQ(GetLastError(), row.error);
  }
  // 65536 + 65536 = 131072 ends exactly at the section size, the boundary that the 65537-byte row
  // exceeds by one.
  void* exact = MapViewOfFile(m, FILE_MAP_READ, 0, 65536, 65536);  // exactly fitting
  EXPECT_NE(exact, nullptr);
  UnmapViewOfFile(exact);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A null handle, an event handle and INVALID_HANDLE_VALUE are all refused as invalid handles, so
  // a handle of the wrong kind is not taken for a mapping.
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), event, INVALID_HANDLE_VALUE}) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(MapViewOfFile(bad, FILE_MAP_READ, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  CloseHandle(event);
  CloseHandle(m);
}

TEST(Mapping, CreationArgumentsAreChecked) {
  // Each row must be refused as an invalid parameter: zero size for a pagefile section, no
  // protection, PAGE_NOACCESS, two protections at once, and a section flag bit outside those
  // accepted.
  struct Row {
    const char* label;
    DWORD protect, high, low;
    DWORD error;
  } rows[] = {
      {"size 0", PAGE_READWRITE, 0, 0, ERROR_INVALID_PARAMETER},
      {"no protection", 0, 0, 4096, ERROR_INVALID_PARAMETER},
      {"no access", PAGE_NOACCESS, 0, 4096, ERROR_INVALID_PARAMETER},
      {"two protections", PAGE_READONLY | PAGE_READWRITE, 0, 4096, ERROR_INVALID_PARAMETER},
      {"unknown section flag", PAGE_READWRITE | 0x01000000, 0, 4096, ERROR_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, row.protect, row.high, row.low, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), row.error);
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0xdeadbeef);
  // With an event, the invalid handle is reported, not the zero size that a pagefile section would
  // be refused for.
  EXPECT_EQ(CreateFileMappingW(event, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);  // not a file
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

TEST(Mapping, ProtectionAndHandleAccessLimitViews) {
  // A PAGE_READONLY section refuses write views with access denied but allows read views.
  HANDLE ro = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, u"read-only-map");
  ASSERT_NE(ro, nullptr);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  void* view = MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 0);
  EXPECT_NE(view, nullptr);
  UnmapViewOfFile(view);

  HANDLE rw = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"rw-map");
  // Opening by name with FILE_MAP_READ limits this handle: its write views fail even though the
  // section itself is PAGE_READWRITE.
  HANDLE readOnly = OpenFileMappingW(FILE_MAP_READ, FALSE, u"rw-map");
  ASSERT_NE(readOnly, nullptr);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  auto* w = static_cast<char*>(MapViewOfFile(rw, FILE_MAP_WRITE, 0, 0, 0));
  auto* r = static_cast<char*>(MapViewOfFile(readOnly, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);
  std::strcpy(w, "through the name");
  // Both handles reach one section, so text written through the writable view is read through the
  // read-only one.
  EXPECT_STREQ(r, "through the name");
  // FILE_MAP_COPY gives a copy-on-write view: the write to copy[0] leaves w[0] as the 't' written
  // above.
  auto* copy = static_cast<char*>(MapViewOfFile(rw, FILE_MAP_COPY, 0, 0, 0));
  ASSERT_NE(copy, nullptr);
  copy[0] = 'X';  // private to this view
  EXPECT_EQ(w[0], 't');
  for (void* v : {static_cast<void*>(w), static_cast<void*>(r), static_cast<void*>(copy)}) UnmapViewOfFile(v);
  for (HANDLE h : {ro, rw, readOnly}) CloseHandle(h);
}

TEST(Mapping, NamedMappingLivesWhileAViewDoes) {
  SetLastError(0xdeadbeef);
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x8400, u"Local\\hand-over");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  SetLastError(0xdeadbeef);
  // Creating an existing name returns a handle to it and sets ERROR_ALREADY_EXISTS; the larger
  // size asked, 0x10000, does not replace the existing one.
  HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x10000, u"hand-over");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  SetLastError(0xdeadbeef);
  // 0x8401 is one byte past the 0x8400 bytes the section really has, so this view is refused.
  EXPECT_EQ(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0x8401), nullptr);  // the existing size counts
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(again);

  auto* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  // 0x83FF is the last byte of the 0x8400-byte section.
  view[0x83FF] = 'z';
  // The only handle closes here, yet the open view keeps the named section alive, so
  // OpenFileMappingW below still finds it.
  CloseHandle(m);
  HANDLE opened = OpenFileMappingW(FILE_MAP_READ, FALSE, u"hand-over");
  ASSERT_NE(opened, nullptr);
  auto* seen = static_cast<char*>(MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen[0x83FF], 'z');
  UnmapViewOfFile(seen);
  CloseHandle(opened);
  EXPECT_TRUE(UnmapViewOfFile(view));
  SetLastError(0xdeadbeef);
  // Once the last view and the last handle are gone, the name no longer resolves.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"hand-over"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Mapping, UnknownAddresses) {
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  auto* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  int local = 0;
  // Null, a stack address and the first byte past the 4096-byte view are none of them a view;
  // unmapping and flushing each report ERROR_INVALID_ADDRESS.
  for (const void* bad : {static_cast<const void*>(nullptr), static_cast<const void*>(&local),
                          static_cast<const void*>(view + 4096)}) {
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(UnmapViewOfFile(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(FlushViewOfFile(bad, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  }
  EXPECT_TRUE(UnmapViewOfFile(view));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(UnmapViewOfFile(view));  // twice
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  CloseHandle(m);
}

// Child side of the cross-process test: exit codes 10 to 13 name the step that failed, so the
// parent's expected 0 means the name opened, the view mapped, the first 4096 bytes held i * 7 and
// the rest of the 0x20000 bytes were zero.
JX_CHILD(read_named_mapping) {
  HANDLE m = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, Utf8ToUtf16(args.at(0)).c_str());
  if (!m) return 10;
  auto* p = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  if (!p) return 11;
  for (int i = 0; i < 4096; ++i)
    if (p[i] != static_cast<unsigned char>(i * 7)) return 12;
  if (!all_zero(p + 4096, 0x20000 - 4096)) return 13;
  // Seven bytes copy the six letters and the terminating zero; 0x1FFF0 + 7 stays inside the
  // 0x20000-byte section.
  std::memcpy(p + 0x1FFF0, "answer", 7);
  UnmapViewOfFile(p);
  CloseHandle(m);
  return 0;
}

TEST(MappingProcesses, WrittenByOneReadByAnother) {
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x20000,
                                u"{2BBED632-A496-44b6-B4D3-000000000000}_Map");
  auto* p = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i) p[i] = static_cast<unsigned char>(i * 7);
  // The parent created the name without a prefix and the child opens it with Global\, so the
  // child's success shows that both spellings reach one section.
  EXPECT_EQ(jxtest::RunChild("read_named_mapping", {"Global\\{2BBED632-A496-44b6-B4D3-000000000000}_Map"}), 0);
  // The child's write is visible after it has ended because the parent's view still holds the
  // section.
  EXPECT_STREQ(reinterpret_cast<char*>(p + 0x1FFF0), "answer");
  UnmapViewOfFile(p);
  CloseHandle(m);
}

}  // namespace

namespace {

// Prefixes Z: and turns every / into \, so /tmp/x becomes Z:\tmp\x.
std::u16string WinForm(const std::string& native) {
  std::u16string p = u"Z:" + Utf8ToUtf16(native);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

TEST(FileMapping, ViewsReachTheFileAndGrowAWritableOne) {
  std::string dir = jxtest::MakeTempDir("fmap");
  ASSERT_TRUE(jxtest::WriteFile(dir + "/data.bin", "hello"));
  HANDLE file = CreateFileW(WinForm(dir + "/data.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Larger than the file: a writable file grows to the size asked, zero-filled.
  HANDLE map = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
  ASSERT_NE(map, nullptr) << GetLastError();
  auto* view = static_cast<char*>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr) << GetLastError();
  EXPECT_EQ(std::string(view, 5), "hello");
  // Bytes 5 to 8191 lay past the 5-byte file and come up zero.
  EXPECT_TRUE(all_zero(view + 5, 8192 - 5));
  memcpy(view + 4096, "page two", 8);
  // The file is read back below through ordinary file reads, after this flush, the unmap and both
  // closes.
  ASSERT_TRUE(FlushViewOfFile(view, 0));
  ASSERT_TRUE(UnmapViewOfFile(view));
  CloseHandle(map);
  CloseHandle(file);
  std::string bytes = jxtest::ReadFile(dir + "/data.bin");
  // The file is now exactly the 8192 bytes the mapping asked for.
  ASSERT_EQ(bytes.size(), 8192u);
  EXPECT_EQ(bytes.substr(4096, 8), "page two");

  // A read-only handle cannot be grown nor mapped for writing.
  HANDLE ro = CreateFileW(WinForm(dir + "/data.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          0, nullptr);
  ASSERT_NE(ro, INVALID_HANDLE_VALUE);
  SetLastError(0xdeadbeef);
  // A read-only file handle cannot back a PAGE_READWRITE section; the error is access denied.
  EXPECT_EQ(CreateFileMappingW(ro, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // 16384 bytes would grow the 8192-byte file, which a read-only handle may not do.
  EXPECT_EQ(CreateFileMappingW(ro, nullptr, PAGE_READONLY, 0, 16384, nullptr), nullptr);
  // Size 0 takes the file's current size, 8192, so no growth is needed.
  HANDLE rmap = CreateFileMappingW(ro, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(rmap, nullptr) << GetLastError();
  auto* rview = static_cast<const char*>(MapViewOfFile(rmap, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(rview, nullptr) << GetLastError();
  EXPECT_EQ(std::string(rview + 4096, 8), "page two");
  UnmapViewOfFile(rview);
  CloseHandle(rmap);
  CloseHandle(ro);
}

}  // namespace
