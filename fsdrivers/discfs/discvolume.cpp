#include "discvolume.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace discfs {
namespace {

// A replaced name gets a tail made of its recorded name's CRC, as the OSTA rules give it
// ("a/b.txt" shows as "a_b#1A2B.txt"), and a count besides where even that is taken.
std::string tailed_name(const std::string& name, uint16_t crc, unsigned count) {
  char tail[24];
  std::snprintf(tail, sizeof tail, count ? "#%04X~%u" : "#%04X", crc, count);
  const size_t dot = name.rfind('.');
  const size_t at = dot == std::string::npos || dot == 0 || name.size() - dot > 6 ? name.size() : dot;
  // The stem gives way where the tail would take the name past what Linux holds.
  const size_t room = 255 - std::strlen(tail) - (name.size() - at);
  return name.substr(0, std::min(at, room)) + tail + name.substr(at);
}

}  // namespace

Node* Node::Add(std::unique_ptr<Node> child) {
  if (child->name.empty() || child->name == "." || child->name == ".." || byName.count(child->name)) return nullptr;
  child->parent = this;
  Node* n = child.get();
  byName.emplace(n->name, n);
  children.push_back(std::move(child));
  return n;
}

void Node::AddPending(std::vector<PendingName>& pending) {
  std::vector<PendingName*> tailed;
  for (PendingName& p : pending) {
    if (p.form == NameForm::kEscaped && !byName.count(p.node->name)) Add(std::move(p.node));
    else tailed.push_back(&p);
  }
  for (PendingName* p : tailed) {
    const std::string name = p->node->name;
    for (unsigned count = 0; byName.count(p->node->name = tailed_name(name, p->crc, count)); ++count) {
    }
    Add(std::move(p->node));
  }
  pending.clear();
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
