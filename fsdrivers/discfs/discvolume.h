// The tree of a disc's file system as jxdisc shows it, shared by its ISO 9660 and UDF readers:
// folders are read when first looked into, files are read a piece at a time as asked.
#pragma once

#include "bytes.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace discfs {

// A run of a file's bytes in the image.
struct Extent {
  uint64_t at = 0;
  uint64_t length = 0;
  bool zeros = false;  // recorded as unwritten (UDF): reads as zeros, nothing in the image
};

struct Node;

// A child whose name is not the disc's name whole, named once every whole name of its folder is
// known. `crc` is taken over the recorded name.
struct PendingName {
  std::unique_ptr<Node> node;
  uint16_t crc = 0;
  NameForm form = NameForm::kReplaced;
};

struct Node {
  std::string name;
  mode_t mode = S_IFREG | 0444;
  uint32_t links = 1;
  uint64_t size = 0;
  timespec mtime{}, atime{}, ctime{};
  std::string target;            // a symbolic link's
  std::vector<Extent> extents;   // the file's bytes, or the folder's records
  std::vector<uint64_t> extentEnds;  // where each extent ends in the file (UDF)
  uint64_t ino = 0;              // the file's own number where the volume has one (UDF), shared by hard links
  bool damaged = false;          // its entry cannot be read: opening or listing it fails
  Node* parent = nullptr;
  bool loaded = false;           // a folder's entries have been read
  std::vector<std::unique_ptr<Node>> children;
  std::unordered_map<std::string, Node*> byName;
  // zisofs: the extents hold the compressed form; `size` is the decoded size.
  bool zisofs = false;
  uint8_t zLog2 = 0;

  bool isDir() const { return S_ISDIR(mode); }
  // Adds a child unless one of that name is there already; the child or nullptr.
  Node* Add(std::unique_ptr<Node> child);
  // Adds children whose names were changed on the way, after the whole names: a name with bytes
  // given back keeps its form where it is free, and every other gets a tail no name of the
  // folder has, so none hides another file.
  void AddPending(std::vector<PendingName>& pending);
};

// Bytes of the image, wherever they come from (a file, memory in the fuzz target).
class Image {
 public:
  virtual ~Image() = default;
  // False when the range lies outside the image or cannot be read.
  virtual bool Read(uint64_t at, void* buffer, size_t length) = 0;
  virtual uint64_t Size() const = 0;
};

class Volume {
 public:
  virtual ~Volume() = default;
  // The node at an absolute path ("/a/b"), or -errno.
  int Lookup(const std::string& path, Node** found);
  // Reads a folder's entries once; -errno when they cannot be read.
  virtual int Load(Node* dir) = 0;
  // Reads file bytes; the count read (short only at the end of the file) or -errno.
  virtual ssize_t Read(Node* file, char* buffer, size_t length, uint64_t offset) = 0;
  virtual int OpenFile(Node*) { return 0; }
  virtual void CloseFile(Node*) {}
  virtual std::string Kind() const = 0;
  Node root;
};

}  // namespace discfs
