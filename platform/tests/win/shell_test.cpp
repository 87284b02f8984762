// Drop blocks, item id lists, bitmaps on menu items and quoted path arguments.
#include <win/error.h>
#include <win/memory.h>
#include <win/shell.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace win;

namespace {

// Index 0xFFFFFFFF asks for the path count, and a null buffer asks for one path's length without
// its NUL. The spare 0xCCCC slot must become 0, which shows the call wrote the terminator and
// returned the length it copied.
std::vector<std::u16string> read_all(HDROP drop) {
  std::vector<std::u16string> out;
  UINT n = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
  for (UINT i = 0; i < n; ++i) {
    UINT len = DragQueryFileW(drop, i, nullptr, 0);
    std::u16string s(len + 1, u'\xCCCC');
    EXPECT_EQ(DragQueryFileW(drop, i, s.data(), len + 1), len);
    EXPECT_EQ(s[len], 0);
    s.resize(len);
    out.push_back(s);
  }
  return out;
}

TEST(DropFiles, RoundTripKeepsLongAndOddPaths) {
  // The 600-character path is far beyond MAX_PATH, so it checks that the block sets no per-path
  // length limit.
  std::u16string longPath = u"Z:\\tmp\\" + std::u16string(600, u'x') + u".txt";
  std::vector<std::u16string> paths = {u"C:\\a.txt", u"Z:\\tmp\\with blank\\b c.zip", longPath,
                                       u"Z:\\tmp\\\xF022quoted\xF022.zip"};
  HGLOBAL mem = CreateHDrop(paths);
  ASSERT_NE(mem, nullptr);
  HDROP drop = GlobalLock(mem);
  DROPFILES head;
  std::memcpy(&head, drop, sizeof head);
  // The path list starts straight after the 20-byte DROPFILES head and holds wide characters.
  EXPECT_EQ(head.pFiles, 20u);
  EXPECT_EQ(head.fWide, TRUE);
  // Size = head + every path with its NUL + one closing NUL, in 2-byte units; four paths add 4 + 1
  // = 5 extra characters.
  EXPECT_EQ(GlobalSize(mem), 20 + (paths[0].size() + paths[1].size() + paths[2].size() + paths[3].size() + 5) * 2);
  EXPECT_EQ(read_all(drop), paths);
  GlobalUnlock(mem);
  // DragFinish releases the block, so mem is not freed a second time.
  DragFinish(mem);
}

TEST(DropFiles, QueryEdges) {
  HGLOBAL mem = CreateHDrop({u"C:\\abcdef", u"D:\\x"});
  ASSERT_NE(mem, nullptr);
  WCHAR buf[8];
  // "C:\\abcdef" is 9 characters. Size 10 fits it plus the NUL and returns 9; size 9 copies 8
  // characters plus a NUL and returns 8, so the return is the count copied, not the full length.
  struct Row {
    const char* label;
    UINT index;
    UINT size;
    UINT result;
    const char16_t* text;
  } rows[] = {
      {"fits exactly", 0, 10, 9, u"C:\\abcdef"},
      {"one short", 0, 9, 8, u"C:\\abcde"},
      {"second", 1, 8, 4, u"D:\\x"},
      {"past the end", 2, 8, 0, nullptr},
      {"no room", 0, 0, 0, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A zero-size row still gets a one-element vector so data() is valid, but that row passes buf
    // instead.
    std::vector<WCHAR> out(row.size ? row.size : 1, u'\xCCCC');
    EXPECT_EQ(DragQueryFileW(mem, row.index, row.size ? out.data() : buf, row.size), row.result);
    if (row.text) {
      EXPECT_EQ(std::u16string(out.data()), row.text);
    }
  }
  // An empty list gives no block, and a null drop counts zero paths.
  EXPECT_EQ(CreateHDrop({}), nullptr);
  EXPECT_EQ(DragQueryFileW(nullptr, 0xFFFFFFFFu, nullptr, 0), 0u);
  DragFinish(mem);
}

TEST(DropFiles, DamagedAndForeignBlocks) {
  // A block cut before its closing NULs yields only the paths that are whole.
  HGLOBAL whole = CreateHDrop({u"C:\\one", u"C:\\two"});
  // Cutting 6 bytes (3 wide characters) drops the closing NUL, the NUL of "C:\\two" and its last
  // letter, so only the first path is whole.
  SIZE_T size = GlobalSize(whole);
  HGLOBAL cut = GlobalAlloc(GMEM_FIXED, size - 6);
  std::memcpy(cut, whole, size - 6);
  EXPECT_EQ(DragQueryFileW(cut, 0xFFFFFFFFu, nullptr, 0), 1u);
  // An offset past the block, and a block shorter than its head.
  DROPFILES bad{};
  // Offset 4000 points far past the end of this small block.
  bad.pFiles = 4000;
  HGLOBAL far = GlobalAlloc(GMEM_FIXED, size);
  std::memcpy(far, whole, size);
  std::memcpy(far, &bad, sizeof bad);
  EXPECT_EQ(DragQueryFileW(far, 0xFFFFFFFFu, nullptr, 0), 0u);
  // Eight bytes are shorter than the DROPFILES head itself.
  HGLOBAL tiny = GlobalAlloc(GMEM_FIXED, 8);
  EXPECT_EQ(DragQueryFileW(tiny, 0xFFFFFFFFu, nullptr, 0), 0u);
  // A block not from GlobalAlloc is read to its double NUL; ANSI blocks convert.
  std::vector<uint8_t> ansi(20);
  // The zeroed head leaves fWide false, so the path bytes that follow are read as ANSI text.
  DROPFILES head{};
  head.pFiles = 20;
  std::memcpy(ansi.data(), &head, sizeof head);
  // The single byte \xE9 must come back as U+00E9.
  for (char c : std::string("C:\\caf\xE9.txt")) ansi.push_back(static_cast<uint8_t>(c));
  ansi.insert(ansi.end(), {0, 0});
  EXPECT_EQ(read_all(ansi.data()), std::vector<std::u16string>{u"C:\\caf\u00E9.txt"});
  // The ansi vector is not in this list because its own destructor frees it.
  for (HGLOBAL m : {whole, cut, far, tiny}) GlobalFree(m);
}

TEST(ItemIdList, RoundTrip) {
  LPITEMIDLIST list = ILCreateFromPathW(u"Z:\\tmp\\folder");
  ASSERT_NE(list, nullptr);
  // "Z:\\tmp\\folder" is 13 characters plus a NUL, so cb = 2 + 14*2 = 30. ILGetSize then adds the
  // 2-byte terminator, giving 32.
  EXPECT_EQ(list->mkid.cb, 2 + 14 * 2);
  EXPECT_EQ(ILGetSize(list), 2u + 14 * 2 + 2);
  WCHAR path[MAX_PATH];
  ASSERT_TRUE(SHGetPathFromIDListW(list, path));
  EXPECT_EQ(std::u16string(path), u"Z:\\tmp\\folder");
  ILFree(list);

  EXPECT_EQ(ILCreateFromPathW(u""), nullptr);
  EXPECT_EQ(ILCreateFromPathW(nullptr), nullptr);
  // Longer than MAX_PATH: no path comes back.
  std::u16string longPath = u"Z:\\" + std::u16string(300, u'a');
  list = ILCreateFromPathW(longPath.c_str());
  ASSERT_NE(list, nullptr);
  // A non-NUL first character lets the check below prove that a failed call writes an empty
  // string.
  path[0] = u'x';
  EXPECT_FALSE(SHGetPathFromIDListW(list, path));
  EXPECT_EQ(path[0], 0);
  ILFree(list);
  // An empty list (cb 0 only).
  USHORT empty = 0;
  // A lone zero cb is the terminator, so this list holds no item and yields no path.
  EXPECT_FALSE(SHGetPathFromIDListW(reinterpret_cast<LPCITEMIDLIST>(&empty), path));
}

TEST(Bitmap, BitsRoundTripAndMenuPictures) {
  // 13 x 13 at 24 bits: 39 bytes a row, padded to 40.
  HBITMAP bmp = CreateBitmap(13, 13, 1, 24, nullptr);
  ASSERT_NE(bmp, nullptr);
  BITMAP info{};
  ASSERT_EQ(GetObjectW(bmp, sizeof info, &info), static_cast<int>(sizeof info));
  EXPECT_EQ(info.bmWidth, 13);
  EXPECT_EQ(info.bmHeight, 13);
  EXPECT_EQ(info.bmWidthBytes, 40);
  EXPECT_EQ(info.bmBitsPixel, 24);
  std::vector<uint8_t> bits(40 * 13);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i);
  // 40 bytes a row × 13 rows = 520 bytes. Asking GetBitmapBits for 600 still returns 520, and the
  // resize drops the untouched 0xCC tail.
  EXPECT_EQ(SetBitmapBits(bmp, static_cast<DWORD>(bits.size()), bits.data()), 520);
  std::vector<uint8_t> back(600, 0xCC);
  EXPECT_EQ(GetBitmapBits(bmp, 600, back.data()), 520);
  back.resize(520);
  EXPECT_EQ(back, bits);

  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, 7, u"&Item");
  AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(CreatePopupMenu()), u"Sub");
  // Item 0 gets only an unchecked bitmap and popup item 1 gets both. Position 5 does not exist, so
  // that call fails.
  ASSERT_TRUE(SetMenuItemBitmaps(menu, 0, MF_BYPOSITION, bmp, nullptr));
  ASSERT_TRUE(SetMenuItemBitmaps(menu, 1, MF_BYPOSITION, bmp, bmp));
  EXPECT_FALSE(SetMenuItemBitmaps(menu, 5, MF_BYPOSITION, bmp, bmp));
  MENUITEMINFOW mii{};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_CHECKMARKS | MIIM_ID;
  // FALSE looks item 7 up by command id; the later calls pass TRUE to look up by position.
  ASSERT_TRUE(GetMenuItemInfoW(menu, 7, FALSE, &mii));
  EXPECT_EQ(mii.hbmpUnchecked, bmp);
  EXPECT_EQ(mii.hbmpChecked, nullptr);
  EXPECT_EQ(mii.wID, 7u);
  // This changes both the id (to 8) and the text; the check below expects the bitmap to survive.
  ModifyMenuW(menu, 0, MF_BYPOSITION | MF_STRING, 8, u"Other");
  mii.fMask = MIIM_CHECKMARKS | MIIM_SUBMENU;
  ASSERT_TRUE(GetMenuItemInfoW(menu, 0, TRUE, &mii));
  EXPECT_EQ(mii.hbmpUnchecked, bmp);  // kept across a change of text
  ASSERT_TRUE(GetMenuItemInfoW(menu, 1, TRUE, &mii));
  EXPECT_EQ(mii.hbmpChecked, bmp);
  EXPECT_NE(mii.hSubMenu, nullptr);
  DestroyMenu(menu);

  EXPECT_TRUE(DeleteObject(bmp));
  // The second delete fails because the handle is already gone, and reading bits through it
  // returns 0.
  EXPECT_FALSE(DeleteObject(bmp));
  EXPECT_EQ(GetBitmapBits(bmp, 10, back.data()), 0);
  // Unlike the 24-bit bitmap above, an 8-bit one is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(CreateBitmap(4, 4, 1, 8, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(QuotePathArg, RefusesNamesWindowsForbids) {
  struct Row {
    const char* label;
    std::u16string path;
    bool ok;
  } rows[] = {
      {"plain", u"C:\\a.txt", true},
      {"blanks", u"C:\\my dir\\a b.txt", true},
      {"mapped quote", u"Z:\\tmp\\\xF022x\xF022", true},
      {"empty", u"", false},
      {"quote", u"C:\\a\" -x \"b", false},
      {"newline", u"C:\\a\nb", false},
      {"tab", u"C:\\a\tb", false},
      {"unit separator", u"C:\\a\x1F", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::u16string line = u"prog ";
    // On success the path is appended inside double quotes. On refusal the line stays "prog ", so
    // nothing is half appended.
    EXPECT_EQ(QuotePathArg(row.path, &line), row.ok);
    EXPECT_EQ(line, row.ok ? u"prog \"" + row.path + u"\"" : std::u16string(u"prog "));
  }
}

}  // namespace
