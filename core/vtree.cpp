// CVirtualFile's directory tree: lookups, creation and linking of nodes, paths, removal of a
// source's nodes, the tokens under which nodes are handed to the driver, and the wildcard match
// of directory listings.
//
// Every folder keeps its children twice: a list in insertion order (listings) and a name index
// that compares exact names, as Linux does (lookups; equal names are allowed, the first live
// one counts). Unlinking a node removes exactly the index entries that point to it.
#include "jxkernel.h"

#include <win/names.h>
#include <win/string.h>

namespace NQVCore {

using namespace NQVModule;

bool NameLess::operator()(const std::u16string& a, const std::u16string& b) const {
  return CompareNames(a, b) < 0;
}

bool VirtualNode::isDot() const { return name == u"." || name == u".."; }

void VirtualNode::SetSource(IUnknown* s) {
  if (s) s->AddRef();
  if (source) source->Release();
  source = s;
}

VirtualNode* CVirtualFile::FindChild(VirtualNode* folder, std::u16string_view name) {
  auto range = folder->index.equal_range(std::u16string(name));
  for (auto it = range.first; it != range.second; ++it)
    if (it->second->live()) return it->second;
  return nullptr;
}

VirtualNode* CVirtualFile::FindPath(VirtualNode* start, std::u16string_view path) {
  VirtualNode* node = start;
  if (!start) {
    if (path.empty() || path[0] != u'\\') return nullptr;
    if (path.size() == 1) return root_;
    node = root_;
    path.remove_prefix(1);
  } else if (!path.empty() && path[0] == u'\\') {
    return nullptr;
  }
  for (;;) {
    size_t cut = path.find(u'\\');
    node = FindChild(node, path.substr(0, cut));
    if (!node || cut == std::u16string_view::npos) return node;
    path.remove_prefix(cut + 1);
  }
}

void CVirtualFile::LinkChild(VirtualNode* folder, VirtualNode* node) {
  node->parent = folder;
  if (node->isFolder() && !node->isDot() && node->index.empty()) {
    for (const char16_t* dot : {u".", u".."}) {
      auto* d = new VirtualNode;
      d->name = dot;
      d->namePtr = d->name.c_str();
      d->header.attributes = 0x10;
      d->header.creationTime = node->header.creationTime;
      d->header.lastAccessTime = node->header.lastAccessTime;
      d->header.lastWriteTime = node->header.lastWriteTime;
      d->SetSource(node->source);
      LinkChild(node, d);
    }
  }
  node->prev = folder->lastChild;
  node->next = nullptr;
  if (folder->lastChild) folder->lastChild->next = node;
  else folder->firstChild = node;
  folder->lastChild = node;
  folder->index.emplace(node->name, node);
}

void CVirtualFile::UnlinkChild(VirtualNode* node) {
  VirtualNode* folder = node->parent;
  if (!folder) return;
  auto range = folder->index.equal_range(node->name);
  for (auto it = range.first; it != range.second;) {
    if (it->second == node) it = folder->index.erase(it);
    else ++it;
  }
  if (node->prev) node->prev->next = node->next;
  else folder->firstChild = node->next;
  if (node->next) node->next->prev = node->prev;
  else folder->lastChild = node->prev;
  node->prev = node->next = nullptr;
  node->parent = nullptr;
}

VirtualNode* CVirtualFile::CreatePath(VirtualNode* start, IUnknown* source, ULONG itemIndex,
                                      std::u16string_view path, ULONG attributes, ULONGLONG size,
                                      ULONGLONG lastAccess, ULONGLONG creation, ULONGLONG lastWrite) {
  VirtualNode* node = start ? start : root_;
  if (!path.empty() && path[0] == u'\\') {
    node = root_;
    path.remove_prefix(1);
    if (path.empty()) return root_;
  }
  for (;;) {
    size_t cut = path.find(u'\\');
    std::u16string_view part = path.substr(0, cut);
    const bool last = cut == std::u16string_view::npos;
    const bool wantFolder = !last || (attributes & 0x10);
    // Folders of one exact name merge; a file never merges with anything: a later one of the
    // same name gets a name of its own, so both keep their bytes.
    VirtualNode* child = FindChild(node, part);
    std::u16string unique;
    // Another source at the same path takes the node over, as before.
    const bool own = child && child->source == source;
    if (own && !(wantFolder && child->isFolder())) {
      child = wantFolder ? FindFolderChild(node, part) : nullptr;
      if (!child) {
        unique = UniqueChildName(node, part, wantFolder);
        child = FindChild(node, unique);
      }
    }
    const std::u16string_view itemName = part;
    if (!unique.empty()) part = unique;
    if (own && last && child && child->itemIndex != kNoItem && itemIndex != kNoItem) return child;
    if (last && child) {
      child->SetSource(source);
      child->itemIndex = itemIndex;
      child->header.attributes = attributes;
      child->header.size = size;
      child->header.lastAccessTime = lastAccess;
      child->header.creationTime = creation;
      child->header.lastWriteTime = lastWrite;
      return child;
    }
    if (!child) {
      child = new VirtualNode;
      child->name = part;
      if (!unique.empty()) child->itemName = itemName;
      child->namePtr = child->name.c_str();
      child->SetSource(source);
      if (last) {
        child->itemIndex = itemIndex;
        child->header = NodeHeader{attributes, creation, lastAccess, lastWrite, size};
      } else {
        child->header.attributes = 0x10;
      }
      LinkChild(node, child);
    }
    if (last) return child;
    node = child;
    path.remove_prefix(cut + 1);
  }
}

VirtualNode* CVirtualFile::FindFolderChild(VirtualNode* folder, std::u16string_view name) {
  auto range = folder->index.equal_range(std::u16string(name));
  for (auto it = range.first; it != range.second; ++it)
    if (it->second->live() && it->second->isFolder()) return it->second;
  return nullptr;
}

// "dup.txt" taken: "dup (2).txt", "dup (3).txt", ...; the extension stays last. A folder
// wanted takes the first such name that is free or already a folder, so later items below a
// folder put aside find it again.
std::u16string CVirtualFile::UniqueChildName(VirtualNode* folder, std::u16string_view name, bool folderWanted) {
  size_t dot = name.rfind(u'.');
  if (dot == 0 || dot == std::u16string_view::npos) dot = name.size();
  for (ULONG n = 2;; ++n) {
    std::u16string candidate(name.substr(0, dot));
    candidate += u" (";
    for (char c : std::to_string(n)) candidate += static_cast<char16_t>(c);
    candidate += u')';
    candidate += name.substr(dot);
    VirtualNode* taken = FindChild(folder, candidate);
    if (!taken || (folderWanted && taken->isFolder())) return candidate;
  }
}

void CVirtualFile::FreeSubtree(VirtualNode* node) {
  for (VirtualNode* c = node->firstChild; c;) {
    VirtualNode* next = c->next;
    FreeSubtree(c);
    c = next;
  }
  if (node->token) {
    std::lock_guard guard(handLock_);
    handed_.erase(node->token);
    nt::TokenDelete(node->token);
  }
  if (node->source) node->source->Release();
  delete node;
}

std::u16string CVirtualFile::BuildFullPath(const VirtualNode* node) {
  if (node == root_ || !node->parent) return u"\\";
  size_t length = 0;
  for (const VirtualNode* n = node; n && n != root_; n = n->parent) length += n->name.size() + 1;
  std::u16string path(length, u'\\');
  for (const VirtualNode* n = node; n && n != root_; n = n->parent) {
    length -= n->name.size();
    path.replace(length, n->name.size(), n->name);
    --length;
  }
  return path;
}

// The path below the source's mount path, of the names the items carry at the source: a node
// shown under a name of its own (a file beside a folder of its name) keeps its item's name when a
// folder above it moves.
std::u16string CVirtualFile::ItemPathOf(const VirtualNode* node) {
  for (const SourceEntry& e : sources_) {
    if (e.source != node->source) continue;
    size_t skip = 0;  // components of the mount path
    for (size_t i = 0; i < e.mountPath.size(); ++i)
      if (e.mountPath[i] != u'\\' && (i == 0 || e.mountPath[i - 1] == u'\\')) ++skip;
    std::vector<const VirtualNode*> chain;
    for (const VirtualNode* n = node; n && n != root_; n = n->parent) chain.push_back(n);
    if (chain.size() <= skip) return {};
    std::u16string path;
    for (size_t i = chain.size() - skip; i-- > 0;) {
      const VirtualNode* n = chain[i];
      path += n->itemName.empty() ? n->name : n->itemName;
      if (i) path += u'\\';
    }
    return path;
  }
  return {};
}

void CVirtualFile::SetItemPaths(VirtualNode* node) {
  if (node->itemIndex != kNoItem && node->source) {
    if (auto* write = QueryAs<IQVModuleWriteBuffer>(node->source, IID_IQVModuleWriteBuffer)) {
      PROPVARIANT v{};
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(ItemPathOf(node).c_str());
      if (v.bstrVal) write->SetItemProperty(node->itemIndex, 3, &v);
      PropVariantClear(&v);
      write->Release();
    }
  }
  for (auto& [name, child] : node->index)
    if (!child->isDot()) SetItemPaths(child);
}

bool CVirtualFile::IsFolderEmpty(const VirtualNode* node) {
  for (const VirtualNode* c = node->firstChild; c; c = c->next)
    if (c->live() && lstrcmpW(c->name.c_str(), u".") != 0 && lstrcmpW(c->name.c_str(), u"..") != 0) return false;
  return true;
}

void CVirtualFile::RemoveSourceNodesBelow(VirtualNode* folder, IUnknown* source) {
  for (VirtualNode* c = folder->firstChild; c;) {
    VirtualNode* next = c->next;
    if (c->firstChild && !c->isDot()) RemoveSourceNodesBelow(c, source);
    if (c->source == source) {
      // A folder that still holds another source's nodes stays, as do the dot entries of a
      // folder that stays.
      if (c->isDot() || (c->isFolder() && !IsFolderEmpty(c))) {
        c->SetSource(nullptr);
        for (VirtualNode* d = c->firstChild; d; d = d->next)
          if (d->isDot() && d->source == source) d->SetSource(nullptr);
      } else {
        UnlinkChild(c);
        FreeSubtree(c);
      }
    }
    c = next;
  }
}

void CVirtualFile::RemoveSourceNodes(IUnknown* source) {
  RemoveSourceNodesBelow(root_, source);
  if (root_->source == source) root_->SetSource(nullptr);
}

ULONG CVirtualFile::HandOut(VirtualNode* node) {
  std::lock_guard guard(handLock_);
  if (!node->token) {
    node->token = nt::TokenCreate(nt::TokenKind::UserAddress, &node->header, sizeof(NodeHeader));
    if (node->token) handed_.emplace(node->token, node);
  }
  if (node->token) ++node->handOuts;
  return node->token;
}

NTSTATUS CVirtualFile::TakeBack(ULONG token, ULONG count) {
  std::lock_guard guard(handLock_);
  auto it = handed_.find(token);
  if (it == handed_.end()) return STATUS_INVALID_PARAMETER;
  VirtualNode* node = it->second;
  node->handOuts = count < node->handOuts ? node->handOuts - count : 0;
  // An answer still on its way to the driver keeps the token.
  if (node->handOuts) return STATUS_SUCCESS;
  handed_.erase(it);
  nt::TokenDelete(token);
  node->token = 0;
  return STATUS_SUCCESS;
}

VirtualNode* CVirtualFile::NodeOfToken(ULONG token) {
  if (!token) return nullptr;
  std::lock_guard guard(handLock_);
  auto it = handed_.find(token);
  return it == handed_.end() ? nullptr : it->second;
}

size_t CVirtualFile::CountNodes(const VirtualNode* node) {
  size_t n = 1;
  for (const VirtualNode* c = node->firstChild; c; c = c->next) n += CountNodes(c);
  return n;
}

size_t CVirtualFile::NodeCount() {
  std::shared_lock guard(treeLock_);
  return CountNodes(root_);
}

ULONG CVirtualFile::TokenOfPath(const std::u16string& path) {
  std::shared_lock guard(treeLock_);
  VirtualNode* node = FindPath(nullptr, path);
  return node ? HandOut(node) : 0;
}

// ==== WildcardMatch =========================================================================
namespace {
bool same_char(WCHAR a, WCHAR b, bool ignoreCase) {
  return a == b || (ignoreCase && UpcaseChar(a) == UpcaseChar(b));
}

bool match_at(const WCHAR* pattern, size_t j, const WCHAR* name, size_t i, size_t length, bool ignoreCase) {
  for (; pattern[j]; ++j) {
    switch (pattern[j]) {
      case u'*':
        if (!pattern[j + 1]) return true;
        for (size_t k = i; k <= length; ++k)
          if (match_at(pattern, j + 1, name, k, length, ignoreCase)) return true;
        i = length;
        break;
      case u'?':
        if (i >= length) return false;
        ++i;
        break;
      case u'<': {
        size_t d = 0;
        for (size_t k = i; k < length; ++k)
          if (name[k] == u'.') d = k;
        if (i < length) {
          size_t k = i;
          for (; k < length && k != d; ++k)
            if (match_at(pattern, j + 1, name, k, length, ignoreCase)) return true;
          i = k;
        }
        break;
      }
      case u'>':
        if (i < length) {
          if (name[i] != u'.') {
            ++i;
          } else {
            for (size_t k = i + 1; k < length; ++k)
              if (name[k] == u'.') {
                ++i;
                break;
              }
          }
        }
        break;
      case u'"':
        if (i < length && name[i] == u'.') ++i;
        break;
      default:
        if (i >= length || !same_char(pattern[j], name[i], ignoreCase)) return false;
        ++i;
        break;
    }
  }
  return i == length;
}
}  // namespace

bool WildcardMatch(const WCHAR* pattern, const WCHAR* name, bool ignoreCase) {
  if (!pattern || !name) return false;
  return match_at(pattern, 0, name, 0, static_cast<size_t>(lstrlenW(name)), ignoreCase);
}

}  // namespace NQVCore
