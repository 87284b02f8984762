/*
 * Builds the format table that the exported entry points index, once per process. Debian's formats
 * come first in Debian's order, each with the name and class id read from the library. Each is
 * linked to an own handler that is marked as replacing and whose name matches without regard to
 * case. Own handlers not marked as replacing are then appended with their own name and class id,
 * so a row's index stays fixed for the process.
 */
#include "bridge.h"
#include "standin.h"

#include <win/string.h>

#include <cstring>

namespace sevenzip::standin {

namespace {

std::vector<Format> Build() {
  std::vector<Format> table;
  const auto& own = OwnHandlers();
  std::vector<bool> used(own.size(), false);
  if (const p7::Library* lib = p7::Debian()) {
    uint32_t count = 0;
    if (lib->GetNumberOfFormats(&count) != win::S_OK) count = 0;
    for (uint32_t i = 0; i < count; ++i) {
      Format f;
      f.debianIndex = static_cast<int>(i);
      p7::PROPVARIANT v{};
      // A row whose name can't be read keeps an empty name, so no replacing handler can match it.
      if (lib->GetHandlerProperty2(i, handler_prop::Name, &v) == win::S_OK && v.vt == win::VT_BSTR)
        f.name = bridge::FromWide(v.bstrVal);
      bridge::ClearDebianProp(&v);
      // A class id is copied only when the string holds exactly 16 bytes; otherwise the row keeps
      // its default id.
      if (lib->GetHandlerProperty2(i, handler_prop::ClassID, &v) == win::S_OK && v.vt == win::VT_BSTR &&
          lib->SysStringByteLen(v.bstrVal) == sizeof(GUID))
        memcpy(&f.clsid, v.bstrVal, sizeof(GUID));
      bridge::ClearDebianProp(&v);
      // When several replacing handlers match one name, the last of them is the one linked.
      for (size_t k = 0; k < own.size(); ++k) {
        if (own[k].replaces && win::EqualsNoCase(own[k].name, f.name)) {
          f.own = &own[k];
          used[k] = true;
        }
      }
      table.push_back(std::move(f));
    }
  }
  for (size_t k = 0; k < own.size(); ++k) {
    if (own[k].replaces) continue;  // nothing to replace without Debian's row
    Format f;
    f.name = own[k].name;
    f.clsid = own[k].clsid;
    f.own = &own[k];
    table.push_back(std::move(f));
  }
  return table;
}

}  // namespace

const std::vector<Format>& Formats() {
  // A function-local static is built once, even under concurrent first calls, and later calls
  // return that same table.
  static const std::vector<Format> table = Build();
  return table;
}

}  // namespace sevenzip::standin
