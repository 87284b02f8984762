// The drop handler of the system's archives: files dropped onto an archive go to the main
// program, which adds them ("JextorDriver.exe" -a FILE... ARCHIVE).
#include "jextorshl.h"

#include <win/memory.h>
#include <win/process.h>
#include <win/string.h>

namespace jextorshl {
namespace {

// The shell gives the target archive's path through IPersistFile::Load, then drives the
// IDropTarget calls. Drop builds one command line from the dropped paths followed by archive_,
// starts the main program and returns without waiting.
class DropHandler final : public IShellExtInit, public IPersistFile, public IDropTarget, public jx::ObjectBase {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    return jx::QueryInterfaceFromTable(this, riid, out,
                                       {{&IID_IShellExtInit, static_cast<IShellExtInit*>(this)},
                                        {&IID_IPersistFile, static_cast<IPersistFile*>(this)},
                                        {&IID_IDropTarget, static_cast<IDropTarget*>(this)}},
                                       jx::kComAnswers);
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // IShellExtInit
  HRESULT Initialize(LPCITEMIDLIST, IDataObject* data, HKEY) override {
    if (!data) return E_INVALIDARG;
    STGMEDIUM medium{};
    // Initialize only checks that CF_HDROP can be obtained; the medium is released at once and
    // nothing is kept.
    HRESULT hr = GetHDrop(data, &medium);
    if (SUCCEEDED(hr)) ReleaseStgMedium(&medium);
    return hr;
  }

  // IPersistFile
  HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
  HRESULT IsDirty() override { return E_NOTIMPL; }
  HRESULT Load(LPCWSTR path, DWORD) override {
    try {
      // The path is stored for Drop, which appends it as the last argument. A null path stores an
      // empty string.
      archive_ = path ? path : u"";
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT Save(LPCWSTR, BOOL) override { return E_NOTIMPL; }
  HRESULT SaveCompleted(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT GetCurFile(LPWSTR*) override { return E_NOTIMPL; }

  // IDropTarget
  HRESULT DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    // Only a CF_HDROP in global memory is accepted, and it is offered as a copy.
    FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    bool ok = data && data->QueryGetData(&format) == S_OK;
    if (effect) *effect = ok ? DROPEFFECT_COPY : DROPEFFECT_NONE;
    return ok ? S_OK : E_FAIL;
  }
  HRESULT DragOver(DWORD, POINTL, DWORD* effect) override {
    // DragOver always reports a copy and does not look at the data again.
    if (effect) *effect = DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT DragLeave() override { return S_OK; }

  // S_OK once the main program started. Each path is read whole; an empty drop, or a name the
  // command line cannot carry safely, starts nothing.
  HRESULT Drop(IDataObject* data, DWORD, POINTL, DWORD*) override {
    try {
      LockedDrop locked(data);
      HDROP drop = locked.get();
      if (!drop) return E_INVALIDARG;
      std::u16string program = ModulePath();
      size_t slash = program.rfind(u'\\');
      // The main program is looked for in the same folder as this server; when the path has no
      // backslash, the bare name is used.
      program = program.substr(0, slash == std::u16string::npos ? 0 : slash + 1) + u"JextorDriver.exe";
      std::u16string line = u"\"" + program + u"\" -a ";
      bool ok = true;
      UINT n = 0;
      // Index 0xFFFFFFFF makes DragQueryFileW return the number of dropped files.
      n = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
      for (UINT i = 0; ok && i < n; ++i) {
        // The first call returns the length without the terminator, so one is added. The second
        // call returns the number of characters copied, and the resize trims the terminator.
        std::u16string path(DragQueryFileW(drop, i, nullptr, 0) + 1, u'\0');
        path.resize(DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
        // A false result ends the loop. Each path is followed by a space, so the line reads "-a F1
        // F2 ARCHIVE", with each part as QuotePathArg wrote it.
        ok = QuotePathArg(path, &line);
        line.push_back(u' ');
      }
      // The archive path must also pass QuotePathArg, or nothing is started.
      if (!ok || n == 0 || !QuotePathArg(archive_, &line)) return E_INVALIDARG;
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return E_INVALIDARG;
      // Both handles are closed at once; the handler does not wait for the program.
      if (pi.hProcess) CloseHandle(pi.hProcess);
      if (pi.hThread) CloseHandle(pi.hThread);
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  ModuleLockHolder lock_;
  std::u16string archive_;
};

}  // namespace

// Release drops the creation reference, leaving the caller only the reference QueryInterface
// returned.
HRESULT CreateDropHandler(REFIID riid, void** out) {
  auto* object = jx::NewObject<DropHandler>();
  HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

}  // namespace jextorshl
