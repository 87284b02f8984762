// The emblems of mounted folders: at every mount-table change and every 5 seconds, the overlay
// handler is asked about each mount point and each folder marked before; the emblem name is
// added to or taken out of the folder's GIO metadata::emblems (other emblems stay). The folders
// marked are listed in "Jextor Driver/ShellEmblems.txt" of the config folder, so --clear and a
// later run find them. One instance per user; --clear also stops a running one.
#include "bridge.h"

#include <shellhost.h>
#include <win/file.h>
#include <win/handle.h>
#include <win/string.h>
#include <win/sync.h>

#include <gio/gio.h>
#include <gio/gunixmounts.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace bridge {
namespace {

using namespace win;
using namespace shellhost;

// The event is named, so a --clear run in another process opens the same event and signals it; a
// looping instance polls it every 500 ms and quits when it is set.
constexpr const WCHAR* kStopEvent = u"JextorShlHost.Emblems.Stop";
// Only the looping mode takes this mutex: a second looping run finds it already existing and exits
// at once with 0.
constexpr const WCHAR* kInstanceMutex = u"JextorShlHost.Emblems";

std::string list_file() { return std::string(g_get_user_config_dir()) + "/Jextor Driver/ShellEmblems.txt"; }

// Reads one path per line and skips empty lines; a missing file gives an empty set, and the set
// drops duplicate lines.
std::set<std::string> load_marked() {
  std::set<std::string> out;
  std::ifstream in(list_file());
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

void save_marked(const std::set<std::string>& marked) {
  std::string path = list_file();
  // An empty set deletes the list rather than writing an empty one, so no config folder is made
  // just to hold nothing.
  if (marked.empty()) {
    std::remove(path.c_str());  // nothing marked: no folder made for an empty list
    return;
  }
  // Creates the parent folder, everything before the last slash, with owner-only permissions.
  g_mkdir_with_parents(std::string(path, 0, path.rfind('/')).c_str(), 0700);
  // The list is written to a temporary file and renamed over the real one, so a reader sees either
  // the old or the new list; on a write error the old list stays.
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const auto& p : marked) out << p << '\n';
    if (!out) return;
  }
  std::rename(temp.c_str(), path.c_str());
}

// Adds or takes out our emblem; false when the metadata could not be written.
bool set_emblem(const std::string& path, bool on) {
  // A failed query or a folder without the attribute counts as having no emblems, so our emblem
  // can still be added.
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, "metadata::emblems", G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  std::vector<std::string> emblems;
  if (info) {
    if (char** list = g_file_info_get_attribute_stringv(info, "metadata::emblems"))
      for (char** e = list; *e; ++e) emblems.push_back(*e);
    g_object_unref(info);
  }
  // Every copy of our emblem is dropped from kept and only recorded in has; other emblems keep
  // their order.
  bool has = false;
  std::vector<std::string> kept;
  for (const auto& e : emblems) {
    if (e == kShellEmblemName) has = true;
    else kept.push_back(e);
  }
  bool ok = true;
  // The metadata is written only when the wanted state differs from the current one; otherwise the
  // result stays true.
  if (on != has) {
    if (on) kept.push_back(kShellEmblemName);
    GError* error = nullptr;
    // With no emblem left, the attribute is unset through the INVALID type instead of being stored
    // as an empty list.
    if (kept.empty()) {
      ok = g_file_set_attribute(file, "metadata::emblems", G_FILE_ATTRIBUTE_TYPE_INVALID, nullptr, G_FILE_QUERY_INFO_NONE,
                                nullptr, &error);
    } else {
      // A NULL-terminated array pointing into kept's strings, which must live until the call
      // returns.
      std::vector<char*> strv;
      for (auto& e : kept) strv.push_back(e.data());
      strv.push_back(nullptr);
      ok = g_file_set_attribute(file, "metadata::emblems", G_FILE_ATTRIBUTE_TYPE_STRINGV, strv.data(),
                                G_FILE_QUERY_INFO_NONE, nullptr, &error);
    }
    if (error) {
      std::fprintf(stderr, "JextorShlHost: %s: %s\n", path.c_str(), error->message);
      g_error_free(error);
    }
  }
  g_object_unref(file);
  return ok;
}

// The state the GLib callbacks share: the overlay handlers, and marked, which mirrors the list
// file.
struct Emblems {
  Shell shell;
  std::vector<ComPtr<IShellIconOverlayIdentifier>> overlays;
  std::set<std::string> marked;
  HANDLE stop = nullptr;
  GMainLoop* loop = nullptr;

  // Overlay handlers that fail to create are skipped, so with none every folder counts as not a
  // member.
  explicit Emblems(const std::u16string& install) : shell(install, true) {
    std::u16string error;
    for (const auto& h : shell.Handlers(HandlerKind::Overlay, u"")) {
      ComPtr<IShellIconOverlayIdentifier> o;
      if (SUCCEEDED(shell.Create(h, IID_IShellIconOverlayIdentifier, o.put_void(), &error))) overlays.push_back(o);
    }
    marked = load_marked();
  }

  // A folder is a member when any overlay handler answers exactly S_OK; S_FALSE or an error does
  // not count, and a path that no longer exists is never a member.
  bool member(const std::string& path) {
    std::u16string win = WindowsPathOf(path);
    DWORD attributes = GetFileAttributesW(win.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    for (auto& o : overlays)
      if (o->IsMemberOf(win.c_str(), attributes) == S_OK) return true;
    return false;
  }

  // The candidates are the folders marked before plus the current mount points, so a folder that
  // stopped being a mount point is still checked and unmarked.
  void pass() {
    std::set<std::string> candidates = marked;
    GList* mounts = g_unix_mounts_get(nullptr);
    for (GList* m = mounts; m; m = m->next) {
      auto* entry = static_cast<GUnixMountEntry*>(m->data);
      candidates.insert(g_unix_mount_get_mount_path(entry));
      g_unix_mount_free(entry);
    }
    g_list_free(mounts);
    std::set<std::string> now;
    for (const auto& path : candidates) {
      bool on = member(path);
      if (on) now.insert(path);
      // Example: marked {/a}, mount points {/a, /b}, only /b a member: /a is unmarked, /b marked,
      // and {/b} saved; a mount point that was never marked and is not a member is left alone.
      if (on || marked.count(path)) set_emblem(path, on);
    }
    // The list file is rewritten only when the set of marked folders changed.
    if (now != marked) save_marked(now);
    marked = now;
  }
};

gboolean on_tick(gpointer data) {
  auto* e = static_cast<Emblems*>(data);
  e->pass();
  return G_SOURCE_CONTINUE;
}

gboolean on_stop_check(gpointer data) {
  auto* e = static_cast<Emblems*>(data);
  if (WaitForSingleObject(e->stop, 0) == WAIT_OBJECT_0) g_main_loop_quit(e->loop);
  return G_SOURCE_CONTINUE;
}

void on_mounts_changed(GUnixMountMonitor*, gpointer data) { static_cast<Emblems*>(data)->pass(); }

}  // namespace

int RunEmblems(const std::u16string& installFolder, bool once, bool clear) {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, kStopEvent);
  // Signals first so a running instance stops within about half a second, then unmarks every
  // listed folder and deletes the list.
  if (clear) {
    if (stop) SetEvent(stop);
    for (const auto& path : load_marked()) set_emblem(path, false);
    save_marked({});
    if (stop) CloseHandle(stop);
    return 0;
  }
  Emblems e(installFolder);
  e.stop = stop;
  // A single pass: no mutex, no main loop, and the event is not waited on.
  if (once) {
    e.pass();
    if (stop) CloseHandle(stop);
    return 0;
  }
  HANDLE instance = CreateMutexW(nullptr, TRUE, kInstanceMutex);
  if (!instance || GetLastError() == ERROR_ALREADY_EXISTS) {
    if (instance) CloseHandle(instance);
    if (stop) CloseHandle(stop);
    return 0;  // one is running already
  }
  // The event is manual-reset and can still be set by an earlier --clear while another process
  // holds it open; clearing it keeps this loop from quitting at once.
  ResetEvent(stop);
  e.loop = g_main_loop_new(nullptr, FALSE);
  GUnixMountMonitor* monitor = g_unix_mount_monitor_get();
  g_signal_connect(monitor, "mounts-changed", G_CALLBACK(on_mounts_changed), &e);
  // One pass before the loop; afterwards passes come from mount-table changes and the 5-second
  // timer, all on this thread.
  e.pass();
  g_timeout_add_seconds(5, on_tick, &e);
  g_timeout_add(500, on_stop_check, &e);
  g_main_loop_run(e.loop);
  g_object_unref(monitor);
  g_main_loop_unref(e.loop);
  CloseHandle(instance);
  CloseHandle(stop);
  return 0;
}

}  // namespace bridge
