#include "discvolume.h"

#include <cerrno>

namespace discfs {

Node* Node::Add(std::unique_ptr<Node> child) {
  if (child->name.empty() || child->name == "." || child->name == ".." || byName.count(child->name)) return nullptr;
  child->parent = this;
  Node* n = child.get();
  byName.emplace(n->name, n);
  children.push_back(std::move(child));
  return n;
}

int Volume::Lookup(const std::string& path, Node** found) {
  Node* n = &root;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) {
      if (!n->isDir()) return -ENOTDIR;
      if (int e = Load(n)) return e;
      auto it = n->byName.find(path.substr(at, end - at));
      if (it == n->byName.end()) return -ENOENT;
      n = it->second;
    }
    at = end + 1;
  }
  *found = n;
  return 0;
}

}  // namespace discfs
