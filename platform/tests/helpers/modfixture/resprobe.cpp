// A program with resources of its own: FindResourceW(nullptr, ...) must find them.
// Usage: resprobe <file equal to resource RCDATA 1>. Exit code 0 when everything matches.
#include <win/error.h>
#include <win/module.h>
#include <win/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

using namespace win;

int main(int argc, char** argv) {
  if (argc != 2) return 10;
  std::ifstream f(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string expected = ss.str();

  HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_RCDATA);
  if (!r) return 11;
  if (FindResourceW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), RT_RCDATA) != r) return 12;
  HGLOBAL g = LoadResource(nullptr, r);
  const void* data = LockResource(g);
  DWORD size = SizeofResource(nullptr, r);
  if (!data || size != expected.size() || memcmp(data, expected.data(), size) != 0) return 13;
  SetLastError(0xdeadbeef);
  if (FindResourceW(nullptr, u"PROBE", u"Missing") || GetLastError() != ERROR_RESOURCE_TYPE_NOT_FOUND) return 14;
  if (!FindResourceW(nullptr, u"probe", u"text")) return 15;
  return 0;
}
