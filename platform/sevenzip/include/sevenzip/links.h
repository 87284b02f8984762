// Links made by an extraction, kept inside its destination folder.
//
// Paths are relative to the destination, '/'-separated, already free of "." and "..". A
// symbolic link is made only when its target, resolved component by component as the kernel
// resolves it (through the links already there, written by this extraction or found on disk),
// stays inside the destination; and a new link may not turn an earlier one outward:
//   d/up -> ..        inside (the destination itself)
//   esc -> d/up/..    refused: d/up is the destination, its ".." the folder above
//   x -> y/..         inside while y is missing; a later link y -> . is then refused
//   loop -> loop      made: it resolves nowhere, so it cannot lead out
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace sevenzip::links {

class LinkSet {
 public:
  explicit LinkSet(std::string root) : root_(std::move(root)) {}

  // Whether a symbolic link at 'path' pointing to 'target' may be made; 'why' says why not.
  bool LinkResolvesInside(const std::string& path, const std::string& target, std::string* why) const;
  // Records a link made at 'path' (after LinkResolvesInside said yes).
  void AddLink(const std::string& path, const std::string& target);
  // Records a regular file written at 'path': a hard link may point to it.
  void AddFile(const std::string& path) { files_.insert(path); }
  bool HasFile(const std::string& path) const { return files_.count(path) != 0; }

 private:
  struct Walk {
    bool inside = true;
    std::vector<std::string> visited;  // every path the resolution stood on
  };
  // Resolves 'target' as seen from the folder of 'path', with 'path' taken to point to
  // 'override' (the link about to be made).
  Walk Resolve(const std::string& path, const std::string& target, const std::string& overridePath,
               const std::string& overrideTarget) const;
  // The target of the link at 'path', or false when it is no link.
  bool LinkAt(const std::string& path, const std::string& overridePath, const std::string& overrideTarget,
              std::string* target) const;

  std::string root_;
  std::map<std::string, std::string> links_;            // path -> target
  std::multimap<std::string, std::string> walkedBy_;    // visited path -> link path
  std::set<std::string> files_;
};

// A hard link 'link' to the existing regular file 'existing' (full paths); where the file
// system cannot link, a copy of its bytes. False with 'why' set on failure, nothing left behind.
bool MakeHardLink(const std::string& existing, const std::string& link, std::string* why);

}  // namespace sevenzip::links
