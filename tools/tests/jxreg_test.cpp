// jxreg: values of each type written and read back, key listings, deletes, exit codes and the
// layout of reg query.
#include "jxtest.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

namespace {

// Runs the built jxreg with the arguments handed to the shell as written, so the single quotes in
// each row do the quoting; 2>&1 merges error messages into the output that the rows compare.
std::string jxreg(const std::string& args, int* status) {
  return jxtest::CommandOutput(jxtest::DistDir() + "/tools/jxreg " + args + " 2>&1", status);
}

// The rows run in order against one shared key, so later rows read what earlier ones set and the
// final deletes clear it; reordering them breaks the expectations. For example, "dword back"
// prints 0x10 as 16, and 4294967296 is one past the DWORD range, so that row fails with exit 2,
// the code used for bad input, while a missing key or value exits 1.
TEST(JxregTest, ValuesKeysAndDeletes) {
  // label names the row in failure traces; status and out are the expected exit code and merged
  // output.
  struct Row {
    const char* label;
    std::string args;
    int status;
    std::string out;
  } rows[] = {
      {"string", "set 'HKCU\\Software\\T' Name REG_SZ 'a b é'", 0, ""},
      {"string back", "get 'HKCU\\Software\\T' Name", 0, "a b é\n"},
      {"default value", "set 'HKCU\\Software\\T' '' REG_EXPAND_SZ '%TEMP%\\x'", 0, ""},
      {"default back", "get 'HKCU\\Software\\T'", 0, "%TEMP%\\x\n"},
      {"dword", "set 'HKCU\\Software\\T' D REG_DWORD 0x10", 0, ""},
      {"dword back", "get 'HKCU\\Software\\T' D", 0, "16\n"},
      {"dword too big", "set 'HKCU\\Software\\T' D REG_DWORD 4294967296", 2, "jxreg: not a number: 4294967296\n"},
      {"qword", "set 'HKCU\\Software\\T' Q REG_QWORD 18446744073709551615", 0, ""},
      {"qword back", "get 'HKCU\\Software\\T' Q", 0, "18446744073709551615\n"},
      {"multi", "set 'HKCU\\Software\\T\\Sub' M REG_MULTI_SZ 'one\\0two'", 0, ""},
      {"multi back", "get 'HKCU\\Software\\T\\Sub' M", 0, "one\ntwo\n"},
      {"binary", "set 'HKCU\\Software\\T\\Sub' B REG_BINARY 00ff10", 0, ""},
      {"binary back", "get 'HKCU\\Software\\T\\Sub' B", 0, "00ff10\n"},
      {"keys", "keys 'HKCU\\Software\\T'", 0, "Sub\n"},
      {"missing value", "get 'HKCU\\Software\\T' Nope", 1, "jxreg: HKEY_CURRENT_USER\\Software\\T \"Nope\": not found\n"},
      {"missing key", "keys 'HKCU\\Software\\Nope'", 1, "jxreg: HKEY_CURRENT_USER\\Software\\Nope: not found\n"},
      {"bad root", "get 'HKXX\\a'", 2, "jxreg: KEY must start with HKLM, HKCU or HKCR: HKXX\\a\n"},
      {"machine key without the flag", "set 'HKLM\\Software\\T' a REG_SZ b", 2,
       "jxreg: HKEY_LOCAL_MACHINE\\Software\\T: access denied (machine keys change only with JEXTOR_ADMIN=1)\n"},
      {"delete a value", "delete 'HKCU\\Software\\T\\Sub' B", 0, ""},
      {"value gone", "get 'HKCU\\Software\\T\\Sub' B", 1, "jxreg: HKEY_CURRENT_USER\\Software\\T\\Sub \"B\": not found\n"},
      {"delete the key and below", "delete 'HKCU\\Software\\T'", 0, ""},
      {"key gone", "keys 'HKCU\\Software\\T'", 1, "jxreg: HKEY_CURRENT_USER\\Software\\T: not found\n"},
      {"usage", "frobnicate HKCU", 2, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Starts at -1, a value no row expects, so a status left unset fails the check.
    int status = -1;
    std::string out = jxreg(r.args, &status);
    EXPECT_EQ(status, r.status);
    // The usage row checks only its exit code of 2; its text is not compared.
    if (std::string(r.label) != "usage") {
      EXPECT_EQ(out, r.out);
    }
  }
  // The administrator flag opens the machine hive.
  int status = -1;
  // The variable is set as a shell prefix on this one command, so the plain helper cannot be used;
  // an HKLM write that failed without the flag now succeeds.
  jxtest::CommandOutput("JEXTOR_ADMIN=1 " + jxtest::DistDir() + "/tools/jxreg set 'HKLM\\Software\\T' a REG_SZ b", &status);
  EXPECT_EQ(status, 0);
  // Reads back without the flag and through the long root name.
  EXPECT_EQ(jxreg("get 'HKEY_LOCAL_MACHINE\\Software\\T' a", &status), "b\n");
}

// The query layout mirrors reg query: the default value shows as (Default), a DWORD of 255 prints
// as 0xff, binary 0a0B prints upper-case as 0A0B, and the lower-case root hkcu is accepted.
TEST(JxregTest, QueryPrintsAsRegQuery) {
  int status = -1;
  for (const char* set : {"'' REG_SZ top", "Name REG_SZ 'a b'", "D REG_DWORD 255"})
    jxreg(std::string("set 'HKCU\\Software\\Q' ") + set, &status);
  jxreg("set 'HKCU\\Software\\Q\\Sub' M REG_MULTI_SZ 'x\\0y'", &status);
  jxreg("set 'HKCU\\Software\\Q\\Sub' Name REG_BINARY 0a0B", &status);
  // Setting a value under Empty\Deep creates both keys, leaving Empty with a subkey but no values
  // of its own.
  jxreg("set 'HKCU\\Software\\Q\\Empty\\Deep' Name REG_QWORD 1", &status);
  // With /v and /s, a search prints an "End of search" count and exits 1 on zero matches; without
  // /s, a missing value gives the ERROR line instead.
  struct Row {
    const char* args;
    int status;
    std::string out;
  } rows[] = {
      {"query 'hkcu\\Software\\Q'", 0,
       "\nHKEY_CURRENT_USER\\Software\\Q\n    (Default)    REG_SZ    top\n    Name    REG_SZ    a b\n"
       "    D    REG_DWORD    0xff\n\nHKEY_CURRENT_USER\\Software\\Q\\Empty\nHKEY_CURRENT_USER\\Software\\Q\\Sub\n\n"},
      {"query 'HKCU\\Software\\Q' /s", 0,
       "\nHKEY_CURRENT_USER\\Software\\Q\n    (Default)    REG_SZ    top\n    Name    REG_SZ    a b\n"
       "    D    REG_DWORD    0xff\n\nHKEY_CURRENT_USER\\Software\\Q\\Empty\n"
       "HKEY_CURRENT_USER\\Software\\Q\\Empty\\Deep\n    Name    REG_QWORD    0x1\n\n"
       "HKEY_CURRENT_USER\\Software\\Q\\Sub\n    M    REG_MULTI_SZ    x\\0y\n    Name    REG_BINARY    0A0B\n\n"},
      {"query 'HKCU\\Software\\Q' /v Name", 0, "\nHKEY_CURRENT_USER\\Software\\Q\n    Name    REG_SZ    a b\n\n"},
      {"query 'HKCU\\Software\\Q' /ve", 0, "\nHKEY_CURRENT_USER\\Software\\Q\n    (Default)    REG_SZ    top\n\n"},
      {"query 'HKCU\\Software\\Q\\Sub' /ve", 0,
       "\nHKEY_CURRENT_USER\\Software\\Q\\Sub\n    (Default)    REG_SZ    (value not set)\n\n"},
      {"query 'HKCU\\Software\\Q' /v Name /s", 0,
       "\nHKEY_CURRENT_USER\\Software\\Q\n    Name    REG_SZ    a b\n\n"
       "HKEY_CURRENT_USER\\Software\\Q\\Empty\\Deep\n    Name    REG_QWORD    0x1\n\n"
       "HKEY_CURRENT_USER\\Software\\Q\\Sub\n    Name    REG_BINARY    0A0B\n\nEnd of search: 3 match(es) found.\n"},
      {"query 'HKCU\\Software\\Q' /v Nope /s", 1, "\nEnd of search: 0 match(es) found.\n"},
      {"query 'HKCU\\Software\\Q' /v Nope", 1, "ERROR: The system was unable to find the specified registry key or value.\n"},
      {"query 'HKCU\\Software\\Nope'", 1, "ERROR: The system was unable to find the specified registry key or value.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    // status is reused from the setup calls, so it is checked only after this call has written it.
    EXPECT_EQ(jxreg(r.args, &status), r.out);
    EXPECT_EQ(status, r.status);
  }
}

}  // namespace
