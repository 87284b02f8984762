// The menu model and accelerator tables of the layer (win/menu.h).
#include <gtest/gtest.h>
#include <win/error.h>
#include <win/menu.h>
#include <win/string.h>

using namespace win;

namespace {

// The buffer starts zeroed and holds 63 characters plus the terminator; longer item texts come
// back cut to that length.
std::string text_of(HMENU m, UINT item, UINT flags) {
  WCHAR t[64] = {};
  GetMenuStringW(m, item, t, 64, flags);
  return Utf16ToUtf8(t);
}

TEST(Menu, ItemsByPositionAndCommand) {
  HMENU bar = CreateMenu();
  HMENU popup = CreatePopupMenu();
  ASSERT_TRUE(AppendMenuW(popup, MF_STRING, 10, u"Ten"));
  ASSERT_TRUE(AppendMenuW(popup, MF_SEPARATOR, 0, nullptr));
  ASSERT_TRUE(AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), u"&Pop"));
  ASSERT_TRUE(InsertMenuW(popup, 0, MF_BYPOSITION | MF_STRING, 5, u"Five"));
  ASSERT_TRUE(InsertMenuW(popup, 10, MF_BYCOMMAND | MF_STRING, 7, u"Seven"));  // before command 10
  EXPECT_EQ(GetMenuItemCount(popup), 4);
  // Five went in at position 0 and Seven before Ten, so the order is Five, Seven, Ten, separator,
  // and position 1 holds command 7.
  EXPECT_EQ(GetMenuItemID(popup, 1), 7u);
  // An item that opens a popup has no command ID, so -1 comes back.
  EXPECT_EQ(GetMenuItemID(bar, 0), static_cast<UINT>(-1));
  EXPECT_EQ(GetSubMenu(bar, 0), popup);
  // By command, the search goes into popups.
  EXPECT_EQ(text_of(bar, 10, MF_BYCOMMAND), "Ten");
  // A null buffer with length 0 asks only for the text length: "Ten" gives 3.
  EXPECT_EQ(GetMenuStringW(bar, 10, nullptr, 0, MF_BYCOMMAND), 3);
  // CheckMenuItem returns the item's earlier check state; it started unchecked, so 0.
  EXPECT_EQ(CheckMenuItem(bar, 10, MF_CHECKED), 0u);
  EXPECT_EQ(GetMenuState(bar, 10, MF_BYCOMMAND) & MF_CHECKED, MF_CHECKED);
  // For a popup item the bits from 8 up carry the submenu's item count: four items give (4 << 8) |
  // MF_POPUP.
  EXPECT_EQ(GetMenuState(bar, 0, MF_BYPOSITION), (4u << 8) | MF_POPUP);
  EXPECT_TRUE(ModifyMenuW(bar, 7, MF_BYCOMMAND | MF_STRING, 8, u"Eight"));
  EXPECT_EQ(GetMenuItemID(popup, 1), 8u);
  EXPECT_TRUE(DeleteMenu(popup, 0, MF_BYPOSITION));
  // Seeding a different value shows that the failing lookup sets the error itself.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetMenuState(bar, 99, MF_BYCOMMAND), static_cast<UINT>(-1));
  EXPECT_EQ(GetLastError(), ERROR_MENU_ITEM_NOT_FOUND);
  // Destroying the bar destroys its popups; stale tokens are invalid.
  EXPECT_TRUE(DestroyMenu(bar));
  EXPECT_FALSE(IsMenu(popup));
  EXPECT_EQ(GetMenuItemCount(popup), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
}

TEST(Menu, RemoveKeepsThePopup) {
  HMENU bar = CreateMenu();
  HMENU popup = CreatePopupMenu();
  AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), u"P");
  EXPECT_TRUE(RemoveMenu(bar, 0, MF_BYPOSITION));
  EXPECT_TRUE(IsMenu(popup));
  // 0x7FFFFFF is no menu handle, so it cannot be appended as a popup.
  EXPECT_FALSE(AppendMenuW(bar, MF_POPUP, 0x7FFFFFF, u"bad"));
  // RemoveMenu detached the popup, so destroying the bar would not reach it; it is destroyed on
  // its own.
  DestroyMenu(popup);
  DestroyMenu(bar);
}

TEST(Menu, Resources) {
  HMENU m = LoadMenuW(nullptr, reinterpret_cast<LPCWSTR>(128));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetMenuItemCount(m), 3);
  EXPECT_EQ(text_of(m, 0, MF_BYPOSITION), "&File");
  EXPECT_EQ(text_of(m, 57664, MF_BYCOMMAND), "&About");
  DestroyMenu(m);
  struct Row {
    uintptr_t id;
    DWORD error;
  } rows[] = {{200, ERROR_INVALID_DATA}, {999, ERROR_RESOURCE_NAME_NOT_FOUND}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(LoadMenuW(nullptr, reinterpret_cast<LPCWSTR>(r.id)), nullptr);
    EXPECT_EQ(GetLastError(), r.error);
  }
}

TEST(Menu, AcceleratorTables) {
  ACCEL in[2] = {{FVIRTKEY, 112, 1}, {FVIRTKEY | FCONTROL, 'A', 2}};
  HACCEL t = CreateAcceleratorTableW(in, 2);
  ASSERT_NE(t, nullptr);
  // A null output array with count 0 returns the number of entries, here 2.
  EXPECT_EQ(CopyAcceleratorTableW(t, nullptr, 0), 2);
  ACCEL out[3] = {};
  // Only one entry is copied, so out[1] keeps its zeroed key.
  EXPECT_EQ(CopyAcceleratorTableW(t, out, 1), 1);
  EXPECT_EQ(out[0].key, 112);
  EXPECT_EQ(out[1].key, 0);
  EXPECT_TRUE(DestroyAcceleratorTable(t));
  // The handle is stale after the first destroy, so the second one fails.
  EXPECT_FALSE(DestroyAcceleratorTable(t));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ACCEL_HANDLE);
  // A table of zero entries is refused.
  EXPECT_EQ(CreateAcceleratorTableW(in, 0), nullptr);
}

}  // namespace
