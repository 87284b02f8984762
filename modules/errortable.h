// The module error table, looked up by exact 32-bit value.
#pragma once

#include <win/types.h>

#include <span>

namespace NERR {

struct ErrorTableRow {
  win::HRESULT code;
  const char* name;        // the key under which the language module translates the text
  const char16_t* text;    // English
  bool warning;
};

std::span<const ErrorTableRow> ErrorTable();
const ErrorTableRow* FindErrorRow(win::HRESULT code);

}  // namespace NERR
