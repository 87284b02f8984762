// The start-up the system's own FUSE drivers share: the mount options escaped as libfuse wants
// them, and the driver run in the foreground, single-threaded, until its folder is unmounted.
#pragma once

#include <fuse.h>

#include <string>
#include <vector>

namespace fuserun {

// fuse's option list treats commas and backslashes as its own.
inline std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Serves `ops` at `folder` with the options "fsname=SOURCE,subtype=PROGRAM,<options>".
inline int Run(const std::string& program, const std::string& source, const std::string& folder,
               const std::string& options, const fuse_operations& ops, void* data) {
  const std::string all = "fsname=" + Escaped(source) + ",subtype=" + program + (options.empty() ? "" : ",") + options;
  std::vector<std::string> args = {program, folder, "-f", "-s", "-o", all};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return fuse_main(static_cast<int>(args.size()), argv.data(), &ops, data);
}

}  // namespace fuserun
