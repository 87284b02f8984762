// The items of a plug-in's menu as the tools print them: "ID TEXT" joined by ';', "-" for a
// separator, popups flattened in order.
#pragma once

#include <win/menu.h>
#include <win/string.h>

#include <string>

inline void MenuItems(win::HMENU menu, std::string* out) {
  int n = win::GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    if (win::HMENU sub = win::GetSubMenu(menu, i)) {
      MenuItems(sub, out);
      continue;
    }
    win::UINT id = win::GetMenuItemID(menu, i);
    win::WCHAR text[256] = {};
    win::GetMenuStringW(menu, static_cast<win::UINT>(i), text, 256, win::MF_BYPOSITION);
    if (!out->empty()) *out += ";";
    *out += id == 0 ? std::string("-") : std::to_string(id) + " " + win::Utf16ToUtf8(text);
  }
}
