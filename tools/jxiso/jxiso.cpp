// jxiso: the archive engine's stand-in as host of the optical image object's creation side. The
// object (class 0002) comes from the install tree's JXModule.dll, as the engine gets it.
//   jxiso create SRC_DIR OUT.iso [--label LABEL]
//   jxiso copy X OUT.iso [--speed KBPS]
// Exit 0 on success, 2 on failure with one line on standard error.
#include "dirhost.h"

#include <errortable.h>
#include <jxcom.h>
#include <qvmodule.h>
#include <toolpaths.h>
#include <win/error.h>
#include <win/file.h>
#include <win/module.h>
#include <win/string.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Prints both command forms and returns 2, the same code as a failed run.
int usage() {
  std::fprintf(stderr, "usage: jxiso create SRC_DIR OUT.iso [--label LABEL]\n       jxiso copy X OUT.iso [--speed KBPS]\n");
  return 2;
}

// A relative path is joined to the working directory before it is turned into a Windows path, so
// "out.iso" run in /work becomes "/work/out.iso"; if getcwd fails, the path is returned as given.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// A name from the error table comes first. Otherwise an HRESULT with high word 0x8007 is a wrapped
// system error, and the system text for its low 16 bits is used with trailing line breaks removed.
// Anything else is printed only as hex. The return is always 2.
int fail(win::HRESULT hr) {
  const NERR::ErrorTableRow* row = NERR::FindErrorRow(hr);
  win::WCHAR text[256] = {};
  if (row) {
    std::fprintf(stderr, "jxiso: failed: %s (0x%08X)\n", row->name, static_cast<unsigned>(hr));
  } else if ((static_cast<unsigned>(hr) & 0xFFFF0000u) == 0x80070000u &&
             win::FormatMessageW(win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<unsigned>(hr) & 0xFFFF, 0, text, 256, nullptr)) {
    // A system error (a folder that is not there, a full disk) in its words.
    std::string words = win::Utf16ToUtf8(text);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r')) words.pop_back();
    std::fprintf(stderr, "jxiso: failed: %s (0x%08X)\n", words.c_str(), static_cast<unsigned>(hr));
  } else
    std::fprintf(stderr, "jxiso: failed: HRESULT 0x%08X\n", static_cast<unsigned>(hr));
  return 2;
}

// Runs CreateImage and Compress on a new optical image object of JXModule.dll with this host.
win::HRESULT run_job(jxiso::DirHost& host, const std::u16string& target) {
  using namespace NQVModule;
  // If the module or its QueryInterface export is missing, the process exits with 2 right here
  // instead of returning an HRESULT.
  std::u16string library = jxtools::InstallFolder() + u"\\JXModule.dll";
  win::HMODULE module = win::LoadLibraryW(library.c_str());
  auto entry = module ? reinterpret_cast<PFN_QueryInterface>(win::GetProcAddress(module, "QueryInterface")) : nullptr;
  if (!entry) {
    std::fprintf(stderr, "jxiso: failed: cannot load JXModule.dll\n");
    std::exit(2);
  }
  win::ComPtr<win::IUnknown> object;
  // The module's exported QueryInterface makes the object from its class id.
  win::HRESULT hr = entry(&CLSID_QVCDImage, object.put_void());
  if (hr != win::S_OK) return hr;
  win::ComPtr<IQVModuleCallback> callback;
  win::ComPtr<IQVModuleArchiveCreate> create;
  win::ComPtr<IQVModuleCompressFile> compress;
  // All three interfaces are required; the absence of any one of them is reported as
  // E_NOINTERFACE.
  if (object->QueryInterface(IID_IQVModuleCallback, callback.put_void()) != win::S_OK ||
      object->QueryInterface(IID_IQVModuleArchiveCreate, create.put_void()) != win::S_OK ||
      object->QueryInterface(IID_IQVModuleCompressFile, compress.put_void()) != win::S_OK)
    return win::E_NOINTERFACE;
  // The order is fixed: callback, then image file, then Compress, and each step runs only if the
  // one before returned S_OK. The host lives on the caller's stack, and its Release never deletes
  // it.
  hr = callback->SetCallback(static_cast<IQVArchiveBaseCallback*>(&host));
  // CREATE_ALWAYS makes the image file new and replaces any file already at the target.
  if (hr == win::S_OK) hr = create->CreateImage(target.c_str(), win::CREATE_ALWAYS);
  if (hr == win::S_OK) hr = compress->Compress();
  return hr;
}

int create(int argc, char** argv) {
  // The source and output come first; after them only "--label VALUE" is accepted, and anything
  // else, including a --label with no value, prints usage.
  if (argc < 4) return usage();
  std::string source = argv[2], out = argv[3];
  jxiso::DirHost host;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--label" && i + 1 < argc)
      host.label = win::Utf8ToUtf16(argv[++i]);
    else
      return usage();
  }
  // The scan runs before the module is loaded, so a source that is not a folder fails without
  // loading it.
  if (!host.Scan(source)) {
    std::fprintf(stderr, "jxiso: failed: %s is not a folder\n", source.c_str());
    return 2;
  }
  std::u16string target = jxtools::WinPathOf(absolute(out));
  win::HRESULT hr = run_job(host, target);
  if (hr != win::S_OK) {
    // An error the job passed to SetError takes the place of the returned HRESULT, unless that
    // error was S_OK.
    hr = host.errorReported && host.reportedError != win::S_OK ? host.reportedError : hr;
    // The writer refuses a tree its 16-bit folder numbers cannot hold: say so in words.
    const size_t folders = 1 + std::count_if(host.items.begin(), host.items.end(), [](const jxiso::DirItem& i) { return i.directory; });
    // The root is counted together with every folder item, so 65,535 subfolders make 65,536
    // folders and get this message instead of the generic one.
    if (hr == win::HRESULT_FROM_WIN32(win::ERROR_NOT_SUPPORTED) && folders > 65535) {
      std::fprintf(stderr, "jxiso: failed: %zu folders with the root; an ISO 9660 image holds at most 65535\n", folders);
      return 2;
    }
    return fail(hr);
  }
  struct stat st;
  if (stat(out.c_str(), &st) != 0) return fail(win::E_FAIL);
  // The sector count is the file size divided by 2048, so a 4,194,304-byte image reports 2048.
  std::printf("created %s sectors %llu\n", out.c_str(), static_cast<unsigned long long>(st.st_size / 2048));
  // The image is written all the same, but leaving out any item turns the exit code into 1.
  if (host.leftOut) {
    std::fprintf(stderr, "jxiso: %zu item(s) left out: their names are not valid text\n", host.leftOut);
    return 1;
  }
  return 0;
}

int copy(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string drive = argv[2], out = argv[3];
  // "d" and "d:" are both accepted; anything other than a single letter prints usage.
  if (drive.size() == 2 && drive[1] == ':') drive.pop_back();
  if (drive.size() != 1 || !isalpha(static_cast<unsigned char>(drive[0]))) return usage();
  jxiso::DirHost host;
  host.sourceDrive = static_cast<win::WCHAR>(toupper(static_cast<unsigned char>(drive[0])));
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--speed" && i + 1 < argc) {
      char* end = nullptr;
      // The speed must be a whole decimal number with nothing after it and at most 0xFFFF.
      unsigned long speed = strtoul(argv[++i], &end, 10);
      if (!end || *end || speed > 0xFFFF) return usage();
      host.readSpeed = static_cast<win::ULONG>(speed);
    } else {
      return usage();
    }
  }
  std::u16string target = jxtools::WinPathOf(absolute(out));
  win::HRESULT hr = run_job(host, target);
  // As in create, an error reported through SetError wins over the returned HRESULT.
  if (hr != win::S_OK) return fail(host.errorReported && host.reportedError != win::S_OK ? host.reportedError : hr);
  // The byte count printed is the last progress value the job reported, or 0 if it reported none.
  std::printf("copied %c: %s bytes %llu\n", static_cast<char>(host.sourceDrive), out.c_str(),
              static_cast<unsigned long long>(host.completed.empty() ? 0 : host.completed.back()));
  return 0;
}

}  // namespace

// The first argument picks the command; each command reads its own arguments from argv[2] on.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "create") return create(argc, argv);
  if (command == "copy") return copy(argc, argv);
  return usage();
}
