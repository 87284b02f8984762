// One extraction run, shared by the terminal and the dialog: the reader object is opened on the
// program's own file and every item goes below the destination.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <win/string.h>

#include "extract_callback.h"
#include "sfxhost.h"

namespace sfx {

using namespace NQuzSfx;
using win::HRESULT;
using win::S_OK;

namespace {

// Creates the destination and its missing parents (the user's own choice of folder, so links
// along it are followed) and opens it.
int open_destination(const std::string& path) {
  // Each prefix up to a slash is created in turn. Searching from pos + 1 skips a leading slash:
  // "/a/b" yields "/a", then "/a/b", and "x/y" yields "x", then "x/y".
  std::string p;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos + 1);
    if (slash == std::string::npos) slash = path.size();
    p = path.substr(0, slash);
    pos = slash;
    if (p.empty() || p == "/") continue;
    // EEXIST is accepted even when the prefix is a file; in that case the final open with
    // O_DIRECTORY fails and -1 is returned.
    if (mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  }
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int RunExtraction(const RunOptions& options, FrontEnd* ui, Progress* progress, const Texts& t,
                  void (*report)(const char* message, void* ctx), void* ctx) {
  win::ComPtr<ISfxModuleBase> reader;
  win::ComPtr<ISfxModuleReadFile> file;
  win::ComPtr<ISfxModuleCallback> hook;
  // The calls short-circuit, and any missing interface ends the run with the same message.
  if (CreateSfxObject(&CLSID_SfxQuzReader, reader.put_void()) != S_OK ||
      reader->QueryInterface(IID_ISfxModuleReadFile, file.put_void()) != S_OK ||
      reader->QueryInterface(IID_ISfxModuleCallback, hook.put_void()) != S_OK) {
    report(t.getInterfaceError, ctx);
    return kExitFailed;
  }
  int destFd = open_destination(options.destination);
  if (destFd < 0) {
    ui->Log(std::string("*") + options.destination + ": " + strerror(errno));
    return kExitFailed;
  }
  std::vector<ItemProps> items;
  // The single AddRef is adopted by Attach, so host owns the callback; the reader takes its own
  // reference in SetCallback.
  auto* callback = new CQVBExtractInteface(ui, progress, t, destFd, options.destination, &items, options.yesToAll);
  callback->AddRef();
  auto host = win::ComPtr<ISfxArchiveBaseCallback>::Attach(callback);
  hook->SetCallback(static_cast<ISfxArchiveBaseCallback*>(callback));

  int code = kExitFailed;
  std::u16string path = win::Utf8ToUtf16(options.archive);
  if (reader->Open(path.c_str()) != S_OK) {
    report(t.openArchiveError, ctx);
  } else {
    uint32_t count = 0;
    file->GetItemCount(&count);
    items.resize(count);
    bool cancelled = false;
    // Properties are read into items before extraction starts. Each call to get clears the
    // previous value, freeing the BSTR read for the path. Cancel is checked after each item.
    for (uint32_t i = 0; i < count && !cancelled; ++i) {
      ItemProps& it = items[i];
      win::PROPVARIANT v;
      win::PropVariantInit(&v);
      auto get = [&](PROPID id) {
        win::PropVariantClear(&v);
        file->GetItemProperty(i, id, &v);
        return v.vt;
      };
      if (get(kpidPath) == win::VT_BSTR) it.path.assign(v.bstrVal, win::SysStringLen(v.bstrVal));
      if (get(kpidSize) == win::VT_UI8) it.size = v.uhVal.QuadPart;
      else if (v.vt == win::VT_UI4) it.size = v.ulVal;
      if (get(kpidAttrib) == win::VT_UI4) it.attributes = v.ulVal;
      if (get(kpidMTime) == win::VT_FILETIME) it.mtime = v.filetime;
      if (get(kpidIsDir) == win::VT_BOOL) it.isDir = v.boolVal != 0;
      win::PropVariantClear(&v);
      // The attribute bit 0x10 also marks an item as a directory when the reader did not report
      // kpidIsDir.
      it.isDir = it.isDir || (it.attributes & 0x10) != 0;
      cancelled = ui->Cancelled();
    }
    // A cancel during listing gives E_ABORT without extracting anything.
    HRESULT hr = cancelled ? win::E_ABORT : file->ExtractItems(nullptr, 0xFFFFFFFF);
    if (hr != S_OK) {
      // On any failure, the callback is abandoned and the setup program is not started.
      callback->Abandon();
    } else {
      if (!options.setup.empty()) StartSetup(ParseSetup(options.destination, options.setup));
      code = callback->itemError() ? kExitItemErrors : kExitOk;
    }
  }
  // The reader is detached from the callback before the last reference is dropped and before the
  // destination descriptor the callback writes through is closed.
  hook->SetCallback(nullptr);
  host.reset();
  close(destFd);
  return code;
}

}  // namespace sfx
