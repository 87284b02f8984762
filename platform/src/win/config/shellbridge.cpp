// The file managers' entries of a shell-extension server (see win/shell.h).
#include "win/runtime.h"

#include <win/error.h>
#include <win/path.h>
#include <win/shell.h>
#include <win/string.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace win {
namespace {

namespace fs = std::filesystem;

// Thunar's unique-id for our action. cut_thunar_action finds our entry in uca.xml by this exact
// tag, so merging and removing must both use the same string.
constexpr const char* kUniqueId = "jextor-shell";

std::string data_home() { return detail::xdg_data_home(); }
std::string config_home() { return detail::xdg_config_home(); }

// RemoveShellBridge unlinks these same paths, so renaming one here moves both where it is
// installed and what is removed.
std::string nemo_file() { return data_home() + "/nemo/actions/jextor-shell.nemo_action"; }
std::string kde_file() { return data_home() + "/kio/servicemenus/jextor-shell.desktop"; }
std::string thunar_file() { return config_home() + "/Thunar/uca.xml"; }
std::string nautilus_file() { return data_home() + "/nautilus/scripts/Jextor Driver"; }
std::string caja_file() { return config_home() + "/caja/scripts/Jextor Driver"; }
std::string autostart_file() { return config_home() + "/autostart/jextor-shell-emblems.desktop"; }
// For size 32 this gives data_home()/icons/hicolor/32x32/emblems/<kShellEmblemName>.png. Removal
// only unlinks sizes 16, 32 and 48.
std::string emblem_file(int size) {
  std::string n = std::to_string(size);
  return data_home() + "/icons/hicolor/" + n + "x" + n + "/emblems/" + kShellEmblemName + ".png";
}

// Reads the whole file as bytes. It returns false only when the file cannot be opened, and Thunar
// merging treats that as no existing file.
bool read_text(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// The folders registration made for its entries (the user's own stay when they empty): one
// native path a line, taken out again at removal.
std::string made_record() { return detail::layer_config_dir() + "/shell-bridge-folders"; }

// A missing record file reads as an empty list, and blank lines are dropped.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Makes the folder (and the missing ones above it) and records each one made.
void make_folder(const fs::path& folder) {
  // Walks upward from the target until it reaches a folder that exists or the root. For example,
  // if data_home() exists but nautilus/scripts does not, missing holds .../nautilus/scripts, then
  // .../nautilus.
  std::vector<std::string> missing;
  std::error_code ec;
  for (fs::path p = folder; !p.empty() && p != p.root_path() && !fs::exists(p, ec); p = p.parent_path())
    missing.push_back(p.string());
  // Nothing was missing, so the record is not touched at all.
  if (missing.empty()) return;
  fs::create_directories(folder, ec);
  // The new folders are merged into the existing record without duplicates. Only those that really
  // became directories are added.
  std::vector<std::string> made = read_lines(made_record());
  for (const auto& m : missing)
    if (fs::is_directory(m, ec) && std::find(made.begin(), made.end(), m) == made.end()) made.push_back(m);
  // The record is rewritten in full, holding both the earlier and the new folders.
  std::ofstream out(made_record(), std::ios::trunc);
  for (const auto& m : made) out << m << '\n';
}

// Takes out the recorded folders that are empty now, the deepest first, and the record.
void remove_made_folders() {
  std::vector<std::string> made = read_lines(made_record());
  // A child path is always longer than its parent, so longest-first removes .../nautilus/scripts
  // before .../nautilus. rmdir fails on a folder that still holds anything, so those folders stay.
  std::sort(made.begin(), made.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& m : made) rmdir(m.c_str());
  // The record goes even when some rmdir failed, so folders still in use are forgotten rather than
  // retried later.
  unlink(made_record().c_str());
}

// Written beside and renamed into place: a half-written entry is never left.
bool write_text(const std::string& path, const std::string& data, mode_t mode) {
  // The parent must exist before the temporary file can be opened beside the target.
  make_folder(fs::path(path).parent_path());
  // The temporary file sits in the same folder, so rename stays on one file system and replaces
  // the target in one step.
  std::string temp = path + ".jextor-tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // open's mode is masked by the umask and ignored when the temp file already exists. fchmod makes
  // the 0755 scripts executable either way.
  fchmod(fd, mode);
  // A short write counts as failure. fsync puts the data on disk before the name points at it.
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
  // close always runs, and its failure also fails the write.
  ok = close(fd) == 0 && ok;
  // On any failure the temp file is removed and the target keeps its previous content.
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// A program path for a command line the file manager splits the shell's way: in double quotes,
// with " ` $ \ escaped.
std::string shell_quoted(const std::string& path) {
  // Example: /opt/a$b becomes "/opt/a\$b".
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The same inside a desktop entry's Exec value, whose backslashes are escaped once more.
std::string desktop_exec(const std::string& path) {
  // Example: the path a\b becomes "a\\b" for the shell, then "a\\\\b" in the Exec value.
  std::string quoted = shell_quoted(path), out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Only & < > are replaced. That is enough for element text, though not for attribute values.
std::string xml_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Each quote closes the quoted run, adds an escaped quote and reopens it. Example: it's becomes
// 'it'\''s'.
std::string single_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Takes our action out of uca.xml's text; false when it holds none.
bool cut_thunar_action(std::string* xml) {
  // Locates our unique-id first, then the nearest <action> before it and the first </action> after
  // it.
  size_t id = xml->find("<unique-id>" + std::string(kUniqueId) + "</unique-id>");
  if (id == std::string::npos) return false;
  size_t start = xml->rfind("<action>", id);
  size_t end = xml->find("</action>", id);
  if (start == std::string::npos || end == std::string::npos) return false;
  // 9 is the length of "</action>".
  end += 9;
  while (start > 0 && ((*xml)[start - 1] == ' ' || (*xml)[start - 1] == '\t')) --start;
  if (end < xml->size() && (*xml)[end] == '\n') ++end;
  xml->erase(start, end - start);
  return true;
}

constexpr const char* kThunarHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n";
constexpr const char* kThunarTail = "</actions>\n";

bool merge_thunar(const std::string& command) {
  std::string action = "<action>\n\t<icon>" + std::string(kShellEmblemName) +
                       "</icon>\n\t<name>Jextor Driver</name>\n\t<submenu></submenu>\n\t<unique-id>" + kUniqueId +
                       "</unique-id>\n\t<command>" + xml_text(command) +
                       "</command>\n\t<description>The commands of Jextor Driver for the selection</description>\n"
                       "\t<range>*</range>\n\t<patterns>*</patterns>\n\t<directories/>\n\t<audio-files/>\n"
                       "\t<image-files/>\n\t<other-files/>\n\t<text-files/>\n\t<video-files/>\n</action>\n";
  std::string xml;
  // No readable uca.xml: a new one is written holding only our action.
  if (!read_text(thunar_file(), &xml)) return write_text(thunar_file(), kThunarHead + action + kThunarTail, 0644);
  // Any earlier copy is cut first, so a repeated install replaces our action instead of adding a
  // second one.
  cut_thunar_action(&xml);
  // Our action goes just before the last closing tag, after the user's own actions.
  size_t close = xml.rfind("</actions>");
  if (close == std::string::npos) {
    size_t empty = xml.find("<actions/>");
    if (empty == std::string::npos) return false;  // not a file Thunar wrote: left alone
    // 10 is the length of "<actions/>", the form of an empty action list.
    xml.replace(empty, 10, std::string("<actions>\n") + action + "</actions>");
  } else {
    xml.insert(close, action);
  }
  return write_text(thunar_file(), xml, 0644);
}

void remove_thunar() {
  std::string xml;
  if (!read_text(thunar_file(), &xml) || !cut_thunar_action(&xml)) return;
  // When only our action was in the file, it now matches exactly what the fresh-file path wrote,
  // so the file is deleted.
  if (xml == std::string(kThunarHead) + kThunarTail) unlink(thunar_file().c_str());
  else write_text(thunar_file(), xml, 0644);
}

}  // namespace

// Every entry is attempted even after one fails; ok collects the results. E_FAIL leaves the
// entries that were written in place.
HRESULT WriteShellBridge(LPCWSTR installFolder, const std::vector<EmblemPicture>& emblems) {
  std::string install;
  if (!installFolder || !detail::native_path_of(installFolder, &install)) return E_INVALIDARG;
  while (install.size() > 1 && install.back() == '/') install.pop_back();
  std::string host = install + "/JextorShlHost";
  // %F is the desktop-entry field code for the list of selected files.
  std::string menuExec = desktop_exec(host) + " menu -- %F";
  bool ok = true;
  ok &= write_text(nemo_file(),
                   "[Nemo Action]\nActive=true\nName=Jextor Driver\nComment=The commands of Jextor Driver for the "
                   "selection\nExec=" + menuExec + "\nIcon-Name=" + kShellEmblemName +
                       "\nSelection=any\nExtensions=any;\n",
                   0644);
  ok &= write_text(kde_file(),
                   // Every file type inherits application/octet-stream; a menu entry, not an application.
                   "[Desktop Entry]\nType=Application\nName=Jextor Driver\nNoDisplay=true\nExec=" + menuExec +
                       "\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\nMimeType=application/octet-stream;inode/directory;\n"
                       "Actions=jextorShell;\n\n[Desktop Action jextorShell]\nName=Jextor Driver\nIcon=" +
                       std::string(kShellEmblemName) + "\nExec=" + menuExec + "\n",
                   0755);
  // Thunar takes the plain shell-quoted command; merge_thunar applies the XML escaping.
  ok &= merge_thunar(shell_quoted(host) + " menu -- %F");
  // "$@" passes on, unchanged, the files the file manager gives the script.
  std::string script = "#!/bin/sh\n# The commands of Jextor Driver for the selected files (named relative to this folder).\nexec " +
                       single_quoted(host) + " menu -- \"$@\"\n";
  ok &= write_text(nautilus_file(), script, 0755);
  ok &= write_text(caja_file(), script, 0755);
  ok &= write_text(autostart_file(),
                   "[Desktop Entry]\nType=Application\nName=Jextor Driver emblems\nComment=Marks mounted archives in "
                   "the file manager\nExec=" + desktop_exec(host) + " emblems\nNoDisplay=true\n"
                   "X-GNOME-Autostart-enabled=true\n",
                   0644);
  // Emblems are written at whatever sizes are given, though removal only knows 16, 32 and 48.
  for (const auto& e : emblems)
    ok &= write_text(emblem_file(e.size), std::string(e.png.begin(), e.png.end()), 0644);
  return ok ? S_OK : E_FAIL;
}

HRESULT RemoveShellBridge() {
  // unlink failures, such as an entry that was never written, are ignored; the result is always
  // S_OK.
  for (const std::string& f : {nemo_file(), kde_file(), nautilus_file(), caja_file(), autostart_file()}) unlink(f.c_str());
  for (int size : {16, 32, 48}) unlink(emblem_file(size).c_str());
  remove_thunar();
  // Runs last, so folders emptied by the unlinks above can be removed.
  remove_made_folders();
  return S_OK;
}

}  // namespace win
