// A private install tree for the server's tests: a copy of JextorShl.dll (so its "ShellExt"
// folder is ours), test plug-ins configured by their .ini files, tools/jxshell and a stand-in
// JextorDriver that records its arguments.
#pragma once

#include <jxtest.h>
#include <qvshell.h>
#include <shellhost.h>
#include <win/env.h>
#include <win/file.h>
#include <win/module.h>
#include <win/process.h>
#include <win/profile.h>
#include <win/string.h>

#include <filesystem>
#include <string>
#include <vector>

namespace shltest {

using namespace win;

// Olvenna- and Sennet-like plug-ins: priorities 100 and 101, keys 1000+ and 900/2000+.
inline const char kMountPlugin[] =
    "[plugin]\npriority=100\nid=1\nclasses=menu,overlay\nitems=&Mount:1000|Unmount:1005\nstart=1\noverlay=mnt\n";
inline const char kArchivePlugin[] =
    "[plugin]\npriority=101\nid=2\nclasses=menu,drop,tip,pages\nitems=&Browse:900|E&xtract:2000\nhelp=0\n"
    "tip=Line one\\nLine two\npages=Archive\n";

class Install {
 public:
  Install() : root_(jxtest::MakeTempDir("inst")) {
    namespace fs = std::filesystem;
    fs::create_directories(root_ + "/ShellExt");
    fs::create_directories(root_ + "/tools");
    fs::copy_file(std::string(JX_SHL_DIST) + "/JextorShl.dll", root_ + "/JextorShl.dll");
    fs::copy_file(std::string(JX_SHL_DIST) + "/tools/jxshell", root_ + "/tools/jxshell");
    jxtest::WriteFile(root_ + "/JextorDriver", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit 7\n");
    fs::permissions(root_ + "/JextorDriver", fs::perms::owner_all);
  }
  void AddPlugin(const std::string& name, const std::string& ini) const {
    std::filesystem::copy_file(std::string(JX_SHL_FIXTURE) + "/TestPlugin.dll", root_ + "/ShellExt/" + name);
    jxtest::WriteFile(root_ + "/ShellExt/" + name + ".ini", ini);
  }
  void AddNotPlugin(const std::string& name) const {
    std::filesystem::copy_file(std::string(JX_SHL_FIXTURE) + "/NotPlugin.dll", root_ + "/ShellExt/" + name);
  }
  const std::string& Root() const { return root_; }
  std::u16string Win(const std::string& rel = "") const { return shellhost::WindowsPathOf(root_ + "/" + rel); }
  // Loads this tree's server (a copy: a process may load several trees).
  HMODULE Load() const { return LoadLibraryW(Win("JextorShl.dll").c_str()); }
  // Runs tools/jxshell of this tree (the libraries come from the build).
  std::string Shell(const std::string& args, int* status = nullptr) const {
    return jxtest::CommandOutput("LD_LIBRARY_PATH='" + std::string(JX_SHL_DIST) + "' '" + root_ + "/tools/jxshell' " + args,
                                 status);
  }

 private:
  std::string root_;
};

// An object of a class of the loaded server.
template <class T>
ComPtr<T> Create(HMODULE server, const CLSID& clsid, const IID& iid) {
  using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
  auto get = reinterpret_cast<GetClassObject>(GetProcAddress(server, "DllGetClassObject"));
  ComPtr<IClassFactory> factory;
  ComPtr<T> out;
  if (get && SUCCEEDED(get(clsid, IID_IClassFactory, factory.put_void())))
    factory->CreateInstance(nullptr, iid, out.put_void());
  return out;
}

// The shell switches of section "INI" in ShlExt.ini.
inline void SetSwitch(const char16_t* key, const char16_t* value) {
  WCHAR path[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path);
  std::u16string file = std::u16string(path) + u"\\Jextor Driver";
  CreateDirectoryW(file.c_str(), nullptr);
  WritePrivateProfileStringW(u"INI", key, value, (file + u"\\ShlExt.ini").c_str());
}

// Records process starts and holds them back.
struct StartRecorder final : ProcessStartSeam {
  StartRecorder() { SetProcessStartSeam(this); }
  ~StartRecorder() { SetProcessStartSeam(nullptr); }
  bool Starting(const std::u16string& line, LPCWSTR) override {
    lines.push_back(line);
    return false;
  }
  void Started(HANDLE) override {}
  std::vector<std::u16string> lines;
};

// The lines the test plug-ins logged.
inline std::vector<std::string> LogLines(const std::string& file) {
  std::vector<std::string> out;
  std::string text = jxtest::ReadFile(file);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    out.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

}  // namespace shltest
