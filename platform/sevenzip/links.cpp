/*
 * Checks symbolic links made during extraction so that none resolves outside root_, and makes hard
 * links with a copy as fallback. LinkSet resolves a relative target one component at a time
 * against the files under root_, following links already on disk up to the kernel's hop limit.
 * AddLink indexes in walkedBy_ every path a link's resolution passed through. LinkResolvesInside
 * can then recheck those earlier links when a new link appears at such a path.
 */
#include <sevenzip/links.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>

namespace sevenzip::links {

namespace {

// The kernel gives up after this many links in one lookup; what lies beyond cannot be reached.
constexpr int kMaxHops = 40;

// Splits on every slash and keeps empty parts: "a//b/" gives a, empty, b, empty, and an empty
// string gives one empty part.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// While s is still empty no slash is added, so a leading empty part adds nothing: {"", "a"} gives
// "a".
std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

bool CopyFile(const std::string& from, const std::string& to, std::string* why) {
  // O_NOFOLLOW makes the open fail when the source path is itself a symbolic link.
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    *why = std::string("cannot read the link target: ") + strerror(errno);
    return false;
  }
  struct stat st;
  fstat(in, &st);
  // The copy is written to a sibling temporary name and renamed over the destination only once
  // complete; on failure the temporary file is removed.
  std::string temp = to + ".jx7z-partial";
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    *why = std::string("cannot create file: ") + strerror(errno);
    close(in);
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    // Interrupted reads and writes retry, and a zero-byte write counts as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  // errno may be zero after a zero-byte write, so EIO supplies the message.
  if (!ok) *why = std::string("cannot copy the link target: ") + strerror(errno ? errno : EIO);
  close(in);
  if (ok) {
    // Mode bits and access and modification times are copied only after a full copy.
    fchmod(out, st.st_mode & 07777);
    timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
  }
  if (close(out) != 0 && ok) {
    *why = std::string("cannot write file: ") + strerror(errno);
    ok = false;
  }
  if (ok && rename(temp.c_str(), to.c_str()) != 0) {
    *why = std::string("cannot write file: ") + strerror(errno);
    ok = false;
  }
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace

bool LinkSet::LinkAt(const std::string& path, const std::string& overridePath, const std::string& overrideTarget,
                     std::string* target) const {
  // The override treats a link not yet on disk as present with the given target.
  if (path == overridePath) {
    *target = overrideTarget;
    return true;
  }
  std::string full = root_ + "/" + path;
  struct stat st;
  if (lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  // One byte beyond lstat's size is allowed, and a reported size of 0 falls back to 4096.
  std::string buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
  ssize_t n = readlink(full.c_str(), buf.data(), buf.size());
  if (n < 0) return false;
  buf.resize(static_cast<size_t>(n));
  *target = buf;
  return true;
}

LinkSet::Walk LinkSet::Resolve(const std::string& path, const std::string& target, const std::string& overridePath,
                               const std::string& overrideTarget) const {
  Walk w;
  if (!target.empty() && target[0] == '/') {
    w.inside = false;
    return w;
  }
  std::vector<std::string> stack = Split(path);
  // Resolution starts in the link's folder: for path a/b/l the stack is a, b.
  stack.pop_back();  // the link's own folder
  std::deque<std::string> queue;
  for (auto& c : Split(target)) queue.push_back(std::move(c));
  int hops = 0;
  while (!queue.empty()) {
    std::string c = std::move(queue.front());
    queue.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A missing or non-folder component is taken as a folder: should it become a link later,
      // that link is checked against this walk.
      if (stack.empty()) {
        // A ".." with nothing left to pop leaves the root: target ../x from top-level l is
        // outside.
        w.inside = false;
        return w;
      }
      stack.pop_back();
      continue;
    }
    stack.push_back(std::move(c));
    std::string here = Join(stack);
    // Each intermediate path is recorded so that AddLink can index it in walkedBy_.
    w.visited.push_back(here);
    std::string next;
    if (!LinkAt(here, overridePath, overrideTarget, &next)) continue;
    // A link component is replaced by its target's parts at the queue's front, resolved from the
    // folder holding it.
    stack.pop_back();
    if (++hops > kMaxHops) return w;
    if (!next.empty() && next[0] == '/') {
      w.inside = false;
      return w;
    }
    std::vector<std::string> parts = Split(next);
    queue.insert(queue.begin(), parts.begin(), parts.end());
  }
  return w;
}

bool LinkSet::LinkResolvesInside(const std::string& path, const std::string& target, std::string* why) const {
  if (target.empty()) {
    *why = "empty link target";
    return false;
  }
  // Windows's absolute forms too (C:/dir, C:\dir, \??\C:\dir), as links made on Windows keep them.
  const bool drive = target.size() >= 2 && isalpha(static_cast<unsigned char>(target[0])) && target[1] == ':' &&
                     (target.size() == 2 || target[2] == '/' || target[2] == '\\');
  if (target[0] == '/' || target[0] == '\\' || drive) {
    *why = "link to an absolute path";
    return false;
  }
  // The new link is passed as its own override, so a target passing through its own path follows
  // the new target.
  if (!Resolve(path, target, path, target).inside) {
    *why = "link points outside";
    return false;
  }
  // Links that walked through this path would now walk through the new link.
  auto range = walkedBy_.equal_range(path);
  // Each earlier link whose walk passed through path is resolved again with the new link in place;
  // paths no longer holding a link are skipped.
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& other = it->second;
    std::string otherTarget;
    if (other == path || !LinkAt(other, "", "", &otherTarget)) continue;
    if (!Resolve(other, otherTarget, path, target).inside) {
      *why = "link would lead " + other + " outside";
      return false;
    }
  }
  return true;
}

void LinkSet::AddLink(const std::string& path, const std::string& target) {
  // The path leaves files_, then every path its walk visits is indexed to this link.
  files_.erase(path);
  for (auto& v : Resolve(path, target, path, target).visited) walkedBy_.emplace(std::move(v), path);
}

bool MakeHardLink(const std::string& existing, const std::string& link, std::string* why) {
  struct stat st;
  // lstat keeps a symbolic link from counting as the regular file the hard link needs.
  if (lstat(existing.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "hard link target is not an extracted file";
    return false;
  }
  // An existing non-folder at the link path is removed first, since link() fails on an existing
  // name.
  if (lstat(link.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *why = "a folder is in the way of a file";
      return false;
    }
    unlink(link.c_str());
  }
  if (::link(existing.c_str(), link.c_str()) == 0) return true;
  // These errors mean the file system cannot make this hard link, so the target is copied instead;
  // any other error fails.
  if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP && errno != ENOSYS) {
    *why = std::string("cannot create hard link: ") + strerror(errno);
    return false;
  }
  return CopyFile(existing, link, why);
}

}  // namespace sevenzip::links
