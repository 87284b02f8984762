// The two context-menu classes: the right-click menu of files, folders and drives, and the
// right-drag menu of a target folder. Both merge the items of every plug-in that accepted the
// selection (CMenuItems), build the menu and hand a chosen item back to its plug-in.
#include "jextorshl.h"

#include <win/codepage.h>
#include <win/memory.h>
#include <win/string.h>

#include <algorithm>

namespace jextorshl {
namespace {

// One item as a plug-in reported it. objectIndex points back into CMenuItems::objects, and
// commandValue is the value that plug-in gets back in Invoke and GetHelpText. When the plug-in
// passed a null text, hasText is false and text stays empty.
struct MenuItemRecord {
  std::u16string text;
  bool hasText = false;
  int orderKey = 0;
  unsigned objectIndex = 0;
  int commandValue = 0;
};

// Owns the plug-in objects that accepted the selection and releases them on destruction. Collect
// fills items from those objects, Build puts at most as many items as there are free ids into the
// menu and records that number in shown, and At maps a command offset back to an item using both.
class CMenuItems {
 public:
  ~CMenuItems() {
    // Each entry holds exactly one reference, the one ContextMenu::Initialize handed over when it
    // pushed the object, so each is released once here.
    for (IUnknown* o : objects) o->Release();
  }

  // Every object's items, sorted by order key (ties keep arrival order).
  unsigned Collect() {
    // Cleared first so that a repeated QueryContextMenu on the same object does not list every
    // item twice.
    items.clear();
    for (unsigned i = 0; i < objects.size(); ++i) {
      IQV3ShlMenuExt* menu = nullptr;
      // An object without this interface is skipped and offers no items. The object was kept under
      // the drop interface in drop mode, but it is asked for this interface here in both modes.
      if (objects[i]->QueryInterface(IID_IQV3ShlMenuExt, reinterpret_cast<void**>(&menu)) != S_OK || !menu) continue;
      // The context lives on the stack only for this iteration, so OnItem may use it only during
      // the EnumItems call.
      Context context{this, i};
      menu->EnumItems(&OnItem, &context);
      menu->Release();
    }
    // A stable sort keeps arrival order among equal keys. For example, plug-in 0 offers keys 5 and
    // 1 and plug-in 1 offers key 1; the result is (p0, 1), (p1, 1), (p0, 5).
    std::stable_sort(items.begin(), items.end(),
                     [](const MenuItemRecord& a, const MenuItemRecord& b) { return a.orderKey < b.orderKey; });
    return static_cast<unsigned>(items.size());
  }

  // Inserts the items by position; items whose id would pass idCmdLast are left out. Returns
  // the number inserted.
  unsigned Build(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast, bool icons, bool cascaded) {
    // Room is the number of ids in [idCmdFirst, idCmdLast]. For example, 100..102 gives 3, and
    // idCmdLast below idCmdFirst gives 0. The +1 is done in size_t so that the full UINT range
    // does not wrap to 0.
    size_t room = idCmdLast >= idCmdFirst ? static_cast<size_t>(idCmdLast - idCmdFirst) + 1 : 0;
    size_t n = std::min(items.size(), room);
    // Set before the early return so that At rejects every offset after a Build that placed
    // nothing.
    shown = static_cast<unsigned>(n);
    auto set_icons = [&](HMENU m, UINT position) {
      if (icons) SetMenuItemBitmaps(m, position, MF_BYPOSITION, UncheckedBitmap(), CheckedBitmap());
    };
    if (n == 0) return 0;
    // A single item is always inserted inline, even when the cascaded switch is on.
    if (cascaded && n >= 2) {
      HMENU sub = CreatePopupMenu();
      for (size_t k = 0; k < n; ++k) {
        // Ids run idCmdFirst + k, so the offset k that the shell later passes back selects
        // items[k].
        InsertMenuW(sub, static_cast<UINT>(k), MF_BYPOSITION | MF_STRING, idCmdFirst + k, items[k].text.c_str());
        set_icons(sub, static_cast<UINT>(k));
      }
      // If no insertion into the submenu succeeded, the empty submenu is destroyed instead of
      // being attached.
      if (GetMenuItemCount(sub) > 0) {
        // The whole submenu takes the one position indexMenu. Once it is inserted as MF_POPUP, the
        // parent menu owns the submenu and destroys it with itself.
        InsertMenuW(menu, indexMenu, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), u"Quorvel");
        set_icons(menu, indexMenu);
      } else {
        DestroyMenu(sub);
      }
    } else {
      for (size_t k = 0; k < n; ++k) {
        // In flat mode the items take consecutive positions starting at indexMenu.
        InsertMenuW(menu, indexMenu + static_cast<UINT>(k), MF_BYPOSITION | MF_STRING, idCmdFirst + k,
                    items[k].text.c_str());
        set_icons(menu, indexMenu + static_cast<UINT>(k));
      }
    }
    // QueryContextMenu turns this count into the HRESULT code, which the shell reads as the number
    // of ids used.
    return shown;
  }

  // The item at offset, with the object that offered it; nullptr when there is none.
  const MenuItemRecord* At(UINT_PTR offset) const {
    // The offset is checked against both shown and the current item count, so an offset beyond
    // either returns nullptr.
    if (offset >= shown || offset >= items.size()) return nullptr;
    const MenuItemRecord& item = items[offset];
    return item.objectIndex < objects.size() ? &item : nullptr;
  }

  std::vector<IUnknown*> objects;  // one reference each, in plug-in order
  // In order-key order after Collect; the index into this vector is the command offset.
  std::vector<MenuItemRecord> items;
  // The number of items the last Build placed; At rejects offsets at or past it.
  unsigned shown = 0;

 private:
  struct Context {
    CMenuItems* self;
    unsigned objectIndex;
  };
  // Called once per item during EnumItems. Exceptions such as a failed allocation are swallowed so
  // that none crosses into the plug-in; such an item is simply dropped.
  static void OnItem(void* context, const WCHAR* text, int orderKey, int commandValue) {
    try {
      auto* c = static_cast<Context*>(context);
      MenuItemRecord r;
      r.hasText = text != nullptr;
      if (text) r.text = text;
      r.orderKey = orderKey;
      r.objectIndex = c->objectIndex;
      r.commandValue = commandValue;
      c->self->items.push_back(std::move(r));
    } catch (...) {
    }
  }
};

// The right-click and the right-drag menus differ only in the class they ask the plug-ins for
// and the interface that runs an item.
class ContextMenu final : public IShellExtInit, public IContextMenu, public jx::ObjectBase {
 public:
  // drop_ selects the plug-in class and interface used in Initialize and InvokeCommand, and turns
  // GetCommandString off.
  explicit ContextMenu(bool drop) : drop_(drop) {}

  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, riid, out,
        {{&IID_IShellExtInit, static_cast<IShellExtInit*>(this)}, {&IID_IContextMenu, static_cast<IContextMenu*>(this)}},
        jx::kComAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // Creates one object per discovered plug-in and keeps only those whose own Initialize returns
  // exactly S_OK (S_FALSE drops it). The folder is passed on only in drop mode, as the drop
  // target.
  HRESULT Initialize(LPCITEMIDLIST folder, IDataObject* data, HKEY) override {
    try {
      if (!ShellSwitch(u"IntegrateShell", 1)) return E_FAIL;
      // The HDROP handed to the plug-ins stays locked only while locked lives, that is, for the
      // duration of this call.
      LockedDrop locked(data);
      HDROP drop = locked.get();
      if (!drop) return E_INVALIDARG;
      unsigned count = DiscoverShellPlugins();
      for (unsigned i = 0; i < count; ++i) {
        IUnknown* object = nullptr;
        if (CreatePluginObject(i, drop_ ? &CLSID_QV3ExtDropMenu : &CLSID_QV3ExtExplorerMenu,
                               reinterpret_cast<void**>(&object)) != 0 ||
            !object)
          continue;
        bool keep = false;
        if (drop_) {
          IQV3DropMenuShlExt* menu = nullptr;
          if (object->QueryInterface(IID_IQV3DropMenuShlExt, reinterpret_cast<void**>(&menu)) == S_OK && menu) {
            keep = menu->Initialize(folder, drop) == S_OK;
            menu->Release();
          }
        } else {
          IQV3ShlMenuExt* menu = nullptr;
          if (object->QueryInterface(IID_IQV3ShlMenuExt, reinterpret_cast<void**>(&menu)) == S_OK && menu) {
            keep = menu->Initialize(drop) == S_OK;
            menu->Release();
          }
        }
        // The reference moves into items_.objects; the CMenuItems destructor releases it.
        if (keep) items_.objects.push_back(object);
        else object->Release();
      }
      // When no plug-in accepted the selection, the call fails so that the shell adds no menu from
      // this object.
      if (items_.objects.empty()) return drop_ ? E_FAIL : E_INVALIDARG;
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  HRESULT QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast, UINT flags) override {
    try {
      // When the shell asks only for the default item, nothing is added and 0 ids are reported.
      if (flags & CMF_DEFAULTONLY) return MAKE_HRESULT(0, 0, 0);
      if (!ShellSwitch(u"IntegrateShell", 1)) return MAKE_HRESULT(0, 0, 0);
      // Read afresh on every call; the cascaded switch defaults to off and the icon switch to on.
      bool cascaded = ShellSwitch(u"CascadedMenu", 0);
      bool icons = ShellSwitch(u"IconMenu", 1);
      // Items are enumerated again on every call, so the menu shows the plug-ins' current answers.
      items_.Collect();
      return MAKE_HRESULT(0, 0, items_.Build(menu, indexMenu, idCmdFirst, idCmdLast, icons, cascaded));
    } catch (...) {
      return MAKE_HRESULT(0, 0, 0);
    }
  }

  // S_OK once the item was handed to its plug-in.
  HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override {
    // Only numeric offsets are accepted; a verb given as a string is rejected.
    if (!info || !IsVerbOffset(info->lpVerb)) return E_INVALIDARG;
    // The low word is the offset k. For example, the item inserted with id idCmdFirst + 3 arrives
    // as 3 and selects items[3].
    const MenuItemRecord* item = items_.At(reinterpret_cast<uintptr_t>(info->lpVerb) & 0xFFFF);
    if (!item) return E_INVALIDARG;
    IUnknown* object = items_.objects[item->objectIndex];
    if (drop_) {
      IQV3DropMenuShlExt* menu = nullptr;
      if (object->QueryInterface(IID_IQV3DropMenuShlExt, reinterpret_cast<void**>(&menu)) != S_OK || !menu)
        return E_INVALIDARG;
      menu->Invoke(item->commandValue);
      menu->Release();
    } else {
      IQV3ShlMenuExt* menu = nullptr;
      if (object->QueryInterface(IID_IQV3ShlMenuExt, reinterpret_cast<void**>(&menu)) != S_OK || !menu)
        return E_INVALIDARG;
      menu->Invoke(item->commandValue);
      menu->Release();
    }
    return S_OK;
  }

  // Help text is served only for the right-click menu; the drop menu returns E_NOTIMPL.
  HRESULT GetCommandString(UINT_PTR offset, UINT flags, UINT*, char* buffer, UINT cchMax) override {
    if (drop_) return E_NOTIMPL;
    // GCS_HELPTEXTW includes the GCS_UNICODE bit, so with that bit set the buffer is treated as
    // WCHARs and cchMax counts WCHARs.
    if (!(flags & (GCS_HELPTEXTA | GCS_UNICODE)) || !buffer || cchMax == 0) return E_INVALIDARG;
    const MenuItemRecord* item = items_.At(offset);
    if (!item) return E_INVALIDARG;
    IQV3ShlMenuExt* menu = nullptr;
    if (items_.objects[item->objectIndex]->QueryInterface(IID_IQV3ShlMenuExt, reinterpret_cast<void**>(&menu)) != S_OK ||
        !menu)
      return E_INVALIDARG;
    BSTR text = nullptr;
    menu->GetHelpText(&text, item->commandValue);
    menu->Release();
    // A null BSTR gives empty help, so an empty string is written. SysStringLen takes the length
    // from the BSTR itself.
    std::u16string help = text ? std::u16string(text, SysStringLen(text)) : std::u16string();
    SysFreeString(text);
    if (flags & GCS_UNICODE) {
      auto* out = reinterpret_cast<WCHAR*>(buffer);
      // The text is cut to cchMax - 1 characters to leave room for the terminator. For example,
      // cchMax 5 and help "abcdefg" give "abcd".
      size_t n = std::min(help.size(), static_cast<size_t>(cchMax - 1));
      std::copy_n(help.data(), n, out);
      out[n] = 0;
    } else {
      // Four bytes per UTF-16 unit plus one covers the multibyte output. The conversion is given
      // an explicit length, so it writes no terminator; one is added after the copy.
      std::string ansi(help.size() * 4 + 1, '\0');
      int n = WideCharToMultiByte(CP_ACP, 0, help.c_str(), static_cast<int>(help.size()), ansi.data(),
                                  static_cast<int>(ansi.size()), nullptr, nullptr);
      // A failed conversion (n <= 0) yields an empty string.
      size_t len = std::min(static_cast<size_t>(n > 0 ? n : 0), static_cast<size_t>(cchMax - 1));
      std::copy_n(ansi.data(), len, buffer);
      buffer[len] = 0;
    }
    return S_OK;
  }

 private:
  ModuleLockHolder lock_;
  bool drop_;
  CMenuItems items_;
};

// The Release after QueryInterface drops this function's own reference, so the caller holds only
// the reference QueryInterface handed out.
HRESULT create(bool drop, REFIID riid, void** out) {
  auto* menu = jx::NewObject<ContextMenu>(drop);
  HRESULT hr = menu->QueryInterface(riid, out);
  menu->Release();
  return hr;
}

}  // namespace

// The right-click class uses the non-drop mode, and the right-drag class below uses the drop mode.
HRESULT CreateExplorerContextMenu(REFIID riid, void** out) { return create(false, riid, out); }
HRESULT CreateDragDropContextMenu(REFIID riid, void** out) { return create(true, riid, out); }

}  // namespace jextorshl
