// Menus and accelerator tables as process-local models behind small tokens.
#include <win/error.h>
#include <win/menu.h>
#include <win/resource.h>
#include <win/string.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace win {
namespace {

// A popup item owns its popup: destroying or deleting the item, or replacing its popup, destroys
// that menu.
struct Item {
  UINT flags = 0;
  UINT id = 0;
  std::u16string text;
  uintptr_t popup = 0;  // token of the owned popup
  HBITMAP unchecked = nullptr;
  HBITMAP checked = nullptr;
};

struct Menu {
  bool popup = false;
  std::vector<Item> items;
};

struct Tables {
  std::mutex lock;
  // One counter serves both menus and accelerator tables, so their tokens never collide, and
  // tokens are never reused.
  uintptr_t next = 0x100;
  std::map<uintptr_t, Menu> menus;
  std::map<uintptr_t, std::vector<ACCEL>> accels;
};

Tables& menu_tables() {
  // Never freed, so it outlives other statics.
  static Tables* t = new Tables;
  return *t;
}

uintptr_t token_of(HMENU m) { return reinterpret_cast<uintptr_t>(m); }
HMENU menu_of(uintptr_t t) { return reinterpret_cast<HMENU>(t); }

// Sets ERROR_INVALID_MENU_HANDLE for unknown tokens; callers hold the lock.
Menu* find_menu(Tables& t, HMENU m) {
  auto it = t.menus.find(token_of(m));
  if (it == t.menus.end()) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return nullptr;
  }
  return &it->second;
}

void destroy_locked(Tables& t, uintptr_t token) {
  auto it = t.menus.find(token);
  if (it == t.menus.end()) return;
  // Popup tokens are copied out first because erasing the menu destroys its items.
  std::vector<uintptr_t> popups;
  for (auto& item : it->second.items)
    if (item.popup) popups.push_back(item.popup);
  t.menus.erase(it);
  // Recurses so nested popups go too; the caller holds the lock.
  for (uintptr_t p : popups) destroy_locked(t, p);
}

// The item by position or by command id (searched depth first through popups).
bool locate(Tables& t, HMENU m, UINT position, UINT flags, Menu** owner, size_t* index) {
  Menu* menu = find_menu(t, m);
  if (!menu) return false;
  // By position, the item must be in this menu itself.
  if (flags & MF_BYPOSITION) {
    if (position >= menu->items.size()) {
      SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
      return false;
    }
    *owner = menu;
    *index = position;
    return true;
  }
  // By id, the search is depth first, and a match inside a popup returns that popup as the owner.
  // Popup items never match by id, and separators are skipped.
  for (size_t i = 0; i < menu->items.size(); ++i) {
    Item& item = menu->items[i];
    if (item.popup) {
      // Recursive calls pass flags 0, so they also search by id.
      if (locate(t, menu_of(item.popup), position, 0, owner, index)) return true;
    } else if (!(item.flags & MF_SEPARATOR) && item.id == position) {
      *owner = menu;
      *index = i;
      return true;
    }
  }
  // This also overwrites any error set by a failed lookup inside the recursion.
  SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
  return false;
}

bool make_item(Tables& t, UINT flags, UINT_PTR idOrPopup, LPCWSTR text, Item* item) {
  // MF_BYPOSITION only says how to find the item, so it is not stored.
  item->flags = flags & ~MF_BYPOSITION;
  if (flags & MF_POPUP) {
    // A popup must already be a live menu in the table.
    if (!t.menus.count(idOrPopup)) {
      SetLastError(ERROR_INVALID_MENU_HANDLE);
      return false;
    }
    item->popup = idOrPopup;
  } else {
    item->id = static_cast<UINT>(idOrPopup);
  }
  // Separators keep no text, and a null text leaves it empty.
  if (!(flags & MF_SEPARATOR) && text) item->text = text;
  return true;
}

HMENU create(bool popup) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  // The token is taken under the lock, so concurrent calls get distinct tokens.
  uintptr_t token = t.next++;
  t.menus[token].popup = popup;
  return menu_of(token);
}

// ---- Resource text --------------------------------------------------------------------------

struct Parser {
  std::u16string_view s;
  size_t pos = 0;
  // Blanks are spaces, tabs and carriage returns; a newline ends the line.
  void skip_blanks() {
    while (pos < s.size() && (s[pos] == u' ' || s[pos] == u'\t' || s[pos] == u'\r')) ++pos;
  }
  // Reads the next word on this line: a quoted word up to the next quote, with no escapes, or a
  // bare word up to a blank. Returns false at the end of the line or on an unclosed quote, without
  // leaving the line.
  bool word(std::u16string* out) {
    skip_blanks();
    out->clear();
    if (pos >= s.size() || s[pos] == u'\n') return false;
    if (s[pos] == u'"') {
      size_t end = s.find(u'"', pos + 1);
      if (end == std::u16string_view::npos) return false;
      *out = s.substr(pos + 1, end - pos - 1);
      pos = end + 1;
      return true;
    }
    size_t start = pos;
    while (pos < s.size() && s[pos] != u' ' && s[pos] != u'\t' && s[pos] != u'\r' && s[pos] != u'\n') ++pos;
    *out = s.substr(start, pos - start);
    return true;
  }
  // Moves past the next newline, or to the end of the text.
  void next_line() {
    size_t nl = s.find(u'\n', pos);
    pos = nl == std::u16string_view::npos ? s.size() : nl + 1;
  }
};

// Fills `menu` until END or the end of the text; false on a damaged text.
bool parse_items(Parser& p, HMENU menu, bool nested) {
  std::u16string w;
  while (p.pos < p.s.size()) {
    // Blank lines, and lines that start with an unclosed quote, are skipped.
    if (!p.word(&w)) {
      p.next_line();
      continue;
    }
    // END closes a popup; at top level it counts as damage and returns false.
    if (w == u"END") {
      p.next_line();
      return nested;
    }
    if (w == u"SEPARATOR") {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else if (w == u"ITEM") {
      std::u16string id, text;
      if (!p.word(&id) || !p.word(&text)) return false;
      // stoul throws on an id that is not a number, and LoadMenuW turns that into a failure.
      AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(std::stoul(Utf16ToUtf8(id))), text.c_str());
    } else if (w == u"POPUP") {
      std::u16string text;
      if (!p.word(&text)) return false;
      // The popup's items start on the next line, and the nested call consumes lines through its
      // END, hence the continue below.
      p.next_line();
      HMENU sub = CreatePopupMenu();
      if (!parse_items(p, sub, true)) {
        // A damaged popup is destroyed along with any popups it already holds.
        DestroyMenu(sub);
        return false;
      }
      AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), text.c_str());
      continue;
    } else {
      // Any other first word counts as damage.
      return false;
    }
    p.next_line();
  }
  // Running out of text is fine at top level but means a missing END inside a popup. For example,
  // POPUP "File", then ITEM 100 "Open", then END gives a bar with one popup that holds item 100.
  return !nested;
}

}  // namespace

HMENU CreateMenu() { return create(false); }
HMENU CreatePopupMenu() { return create(true); }

BOOL DestroyMenu(HMENU menu) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  if (!find_menu(t, menu)) return FALSE;
  destroy_locked(t, token_of(menu));
  return TRUE;
}

BOOL IsMenu(HMENU menu) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  return t.menus.count(token_of(menu)) ? TRUE : FALSE;
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR idOrPopup, LPCWSTR text) {
  // Position -1 is past any item count, so InsertMenuW appends.
  return InsertMenuW(menu, static_cast<UINT>(-1), flags | MF_BYPOSITION, idOrPopup, text);
}

BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR idOrPopup, LPCWSTR text) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  Menu* m = find_menu(t, menu);
  if (!m) return FALSE;
  Item item;
  // The item is built before the position is found, so an invalid popup fails without changing the
  // menu.
  if (!make_item(t, flags, idOrPopup, text, &item)) return FALSE;
  Menu* owner = m;
  size_t index = m->items.size();
  // By position, any index past the end appends.
  if (flags & MF_BYPOSITION) {
    if (position < m->items.size()) index = position;
  } else if (!locate(t, menu, position, 0, &owner, &index)) {
    owner = m;
    index = m->items.size();
  }
  owner->items.insert(owner->items.begin() + static_cast<ptrdiff_t>(index), std::move(item));
  return TRUE;
}

BOOL ModifyMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR idOrPopup, LPCWSTR text) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  Menu* owner = nullptr;
  size_t index = 0;
  if (!locate(t, menu, position, flags, &owner, &index)) return FALSE;
  Item item;
  if (!make_item(t, flags, idOrPopup, text, &item)) return FALSE;
  Item& old = owner->items[index];
  // The check-mark bitmaps survive a modify.
  item.unchecked = old.unchecked;
  item.checked = old.checked;
  // The old popup is destroyed unless the new item names the same one.
  if (old.popup && old.popup != item.popup) destroy_locked(t, old.popup);
  old = std::move(item);
  return TRUE;
}

static BOOL remove_item(HMENU menu, UINT position, UINT flags, bool destroy) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  Menu* owner = nullptr;
  size_t index = 0;
  if (!locate(t, menu, position, flags, &owner, &index)) return FALSE;
  // The popup token is read before erase invalidates the item.
  uintptr_t popup = owner->items[index].popup;
  owner->items.erase(owner->items.begin() + static_cast<ptrdiff_t>(index));
  // RemoveMenu leaves the popup as a live menu of its own, while DeleteMenu destroys it.
  if (destroy && popup) destroy_locked(t, popup);
  return TRUE;
}

BOOL RemoveMenu(HMENU menu, UINT position, UINT flags) { return remove_item(menu, position, flags, false); }
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) { return remove_item(menu, position, flags, true); }

int GetMenuItemCount(HMENU menu) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  Menu* m = find_menu(t, menu);
  // Returns -1 for an unknown menu.
  return m ? static_cast<int>(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  Menu* m = find_menu(t, menu);
  if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) return static_cast<UINT>(-1);
  const Item& item = m->items[static_cast<size_t>(position)];
  // Popup items have no id and report -1, as do positions out of range.
  return item.popup ? static_cast<UINT>(-1) : item.id;
}

HMENU GetSubMenu(HMENU menu, int position) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  Menu* m = find_menu(t, menu);
  if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) return nullptr;
  return m->items[static_cast<size_t>(position)].popup ? menu_of(m->items[static_cast<size_t>(position)].popup) : nullptr;
}

int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int size, UINT flags) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  Menu* owner = nullptr;
  size_t index = 0;
  if (!locate(t, menu, item, flags, &owner, &index)) return 0;
  const std::u16string& text = owner->items[index].text;
  // With no buffer, returns the text length without the terminator.
  if (!buffer) return static_cast<int>(text.size());
  if (size <= 0) return 0;
  // Truncates to size - 1 characters and returns how many were copied.
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
  return static_cast<int>(n);
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  Menu* owner = nullptr;
  size_t index = 0;
  if (!locate(t, menu, item, flags, &owner, &index)) return static_cast<UINT>(-1);
  const Item& it = owner->items[index];
  if (it.popup) {
    auto p = t.menus.find(it.popup);
    size_t count = p == t.menus.end() ? 0 : p->second.items.size();
    // For a popup, the bits from 8 up carry its item count, so 3 items give 0x300, ORed with the
    // low flag byte and MF_POPUP.
    return static_cast<UINT>(count << 8) | (it.flags & 0xFF) | MF_POPUP;
  }
  return it.flags;
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT check) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  Menu* owner = nullptr;
  size_t index = 0;
  // check also chooses between position and id through MF_BYPOSITION; the result is -1 when no
  // item matches.
  if (!locate(t, menu, item, check, &owner, &index)) return static_cast<DWORD>(-1);
  Item& it = owner->items[index];
  DWORD old = it.flags & MF_CHECKED;
  it.flags = (it.flags & ~MF_CHECKED) | (check & MF_CHECKED);
  // Returns only the previous MF_CHECKED bit.
  return old;
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  Menu* owner = nullptr;
  size_t index = 0;
  if (!locate(t, menu, item, enable, &owner, &index)) return static_cast<BOOL>(-1);
  Item& it = owner->items[index];
  // Returns the previous grayed and disabled bits.
  BOOL old = static_cast<BOOL>(it.flags & (MF_GRAYED | MF_DISABLED));
  it.flags = (it.flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
  return old;
}

BOOL SetMenuItemBitmaps(HMENU menu, UINT position, UINT flags, HBITMAP unchecked, HBITMAP checked) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  Menu* owner = nullptr;
  size_t index = 0;
  if (!locate(t, menu, position, flags, &owner, &index)) return FALSE;
  // The handles are stored as given; the menu neither owns nor checks them.
  owner->items[index].unchecked = unchecked;
  owner->items[index].checked = checked;
  return TRUE;
}

BOOL GetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, MENUITEMINFOW* info) {
  // cbSize must match exactly.
  if (!info || info->cbSize != sizeof(MENUITEMINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  Menu* owner = nullptr;
  size_t index = 0;
  if (!locate(t, menu, item, byPosition ? MF_BYPOSITION : 0, &owner, &index)) return FALSE;
  const Item& it = owner->items[index];
  // Only fields whose fMask bit is set are read or written.
  if (info->fMask & MIIM_STATE) info->fState = it.flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED);
  if (info->fMask & MIIM_ID) info->wID = it.popup ? 0 : it.id;
  if (info->fMask & MIIM_SUBMENU) info->hSubMenu = it.popup ? menu_of(it.popup) : nullptr;
  if (info->fMask & MIIM_CHECKMARKS) {
    info->hbmpChecked = it.checked;
    info->hbmpUnchecked = it.unchecked;
  }
  if (info->fMask & MIIM_STRING) {
    // A null buffer or a zero cch asks for the length, which is stored in cch without the
    // terminator.
    if (!info->dwTypeData || info->cch == 0) {
      info->cch = static_cast<UINT>(it.text.size());
    } else {
      // Otherwise the text is cut to cch - 1 characters, and cch gets the copied count.
      size_t n = std::min(it.text.size(), static_cast<size_t>(info->cch - 1));
      std::memcpy(info->dwTypeData, it.text.data(), n * sizeof(WCHAR));
      info->dwTypeData[n] = 0;
      info->cch = static_cast<UINT>(n);
    }
  }
  return TRUE;
}

HMENU LoadMenuW(HINSTANCE module, LPCWSTR name) {
  HRSRC res = FindResourceW(module, name, RT_MENU);
  if (!res) return nullptr;
  HGLOBAL data = LoadResource(module, res);
  DWORD size = SizeofResource(module, res);
  if (!data) return nullptr;
  // The resource is UTF-8 text, converted whole to UTF-16.
  std::u16string text = Utf8ToUtf16(std::string_view(static_cast<const char*>(LockResource(data)), size));
  Parser p{text};
  std::u16string first;
  // peek is a copy, so finding the first word leaves p at the start.
  Parser peek = p;
  while (peek.pos < text.size() && !peek.word(&first)) peek.next_line();
  // Text that begins with ITEM or SEPARATOR becomes a popup menu; anything else becomes a menu
  // bar.
  HMENU menu = first == u"ITEM" || first == u"SEPARATOR" ? CreatePopupMenu() : CreateMenu();
  bool ok = false;
  // Conversion and number parsing can throw, and any exception counts as damaged text.
  try {
    ok = parse_items(p, menu, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    // Destroying the partial menu also destroys the popups already appended to it.
    DestroyMenu(menu);
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return menu;
}

// ---- Accelerators ---------------------------------------------------------------------------

HACCEL CreateAcceleratorTableW(const ACCEL* entries, int count) {
  // A missing or empty entry list is rejected.
  if (!entries || count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  uintptr_t token = t.next++;
  // The entries are copied, so the caller's array may go away afterwards.
  t.accels[token].assign(entries, entries + count);
  return reinterpret_cast<HACCEL>(token);
}

BOOL DestroyAcceleratorTable(HACCEL table) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  if (!t.accels.erase(reinterpret_cast<uintptr_t>(table))) {
    SetLastError(ERROR_INVALID_ACCEL_HANDLE);
    return FALSE;
  }
  return TRUE;
}

int CopyAcceleratorTableW(HACCEL table, ACCEL* entries, int count) {
  Tables& t = menu_tables();
  std::lock_guard g(t.lock);
  auto it = t.accels.find(reinterpret_cast<uintptr_t>(table));
  if (it == t.accels.end()) {
    SetLastError(ERROR_INVALID_ACCEL_HANDLE);
    return 0;
  }
  // With no buffer, returns the table's entry count.
  if (!entries) return static_cast<int>(it->second.size());
  // Copies at most count entries and returns how many were copied.
  int n = std::min(count, static_cast<int>(it->second.size()));
  if (n > 0) std::memcpy(entries, it->second.data(), static_cast<size_t>(n) * sizeof(ACCEL));
  return n;
}

}  // namespace win
