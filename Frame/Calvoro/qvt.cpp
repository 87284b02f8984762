// New QVT images: JXModule's QVT module creates the file, asking this object for its shape.
#include "calvoro.h"

namespace calvoro {

namespace {

class CQVQvtGenerationCallback final : public NQVModule::IQVQvtGenerationCallback,
                                       public NQVModule::IQVArchivePasswordCallback,
                                       public jx::ObjectBase {
 public:
  // Size and format code are kept as given and handed to the module unchanged through
  // GetQvtParameters.
  CQVQvtGenerationCallback(uint64_t size, int32_t formatCode) : size_(size), formatCode_(formatCode) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&NQVModule::IID_IQVQvtGenerationCallback, static_cast<NQVModule::IQVQvtGenerationCallback*>(this)},
         {&NQVModule::IID_IQVArchivePasswordCallback, static_cast<NQVModule::IQVArchivePasswordCallback*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT GetQvtParameters(ULONGLONG* size, ULONG* fileSystem) override {
    *size = size_;
    *fileSystem = static_cast<ULONG>(formatCode_);
    return S_OK;
  }
  // No password given: the image is made without encryption.
  HRESULT GetPassword(IUnknown*, BSTR* password) override {
    std::u16string text;
    // Both a cancelled prompt and empty text return 1 and leave password unset.
    if (!Prompter().AskNewPassword(&text) || text.empty()) return 1;
    *password = SysAllocString(text.c_str());
    return S_OK;
  }

 private:
  uint64_t size_;
  int32_t formatCode_;
};

}  // namespace

HRESULT CreateBlankQvt(const WCHAR* path, uint64_t size, int32_t formatCode) {
  std::u16string folder = InstallFolder();
  // Without an install folder no library is loaded and 1 is returned.
  HMODULE module = folder.empty() ? nullptr : LoadLibraryW((folder + u"JXModule.dll").c_str());
  if (!module) return 1;
  // Made under a name of its own beside the target, which it replaces only once complete: an
  // image being replaced stays whole until then, and a failed one leaves nothing.
  std::u16string target = path;
  std::u16string made;
  // made starts empty, so the first pass always builds a name; for "a.qvt", an existing
  // "a.qvt.&tmp0" moves on to "a.qvt.&tmp1", and so on.
  for (int n = 0; made.empty() || GetFileAttributesW(made.c_str()) != INVALID_FILE_ATTRIBUTES; ++n)
    made = target + FormatW(u".&tmp%d", n);
  auto entry = reinterpret_cast<NQVCore::PFN_QueryInterface>(GetProcAddress(module, "QueryInterface"));
  HRESULT hr = 1;
  if (entry) {
    // The callback object exists before the module object is asked for, so it can be handed over
    // by SetCallback.
    auto* cb = jx::NewObject<CQVQvtGenerationCallback>(size, formatCode);
    ComPtr<IUnknown> object;
    hr = entry(&NQVModule::CLSID_QVQvtImage, object.put_void());
    ComPtr<NQVModule::IQVModuleCallback> setter;
    ComPtr<NQVModule::IQVModuleArchiveCreate> create;
    if (hr == S_OK) hr = object->QueryInterface(NQVModule::IID_IQVModuleCallback, setter.put_void());
    // Each step runs only after all earlier ones returned S_OK; hr keeps the first failure.
    if (hr == S_OK) hr = setter->SetCallback(static_cast<NQVModule::IQVQvtGenerationCallback*>(cb));
    if (hr == S_OK) hr = object->QueryInterface(NQVModule::IID_IQVModuleArchiveCreate, create.put_void());
    // CREATE_NEW fails if the file exists, which the name search above avoids.
    if (hr == S_OK) hr = create->CreateImage(made.c_str(), CREATE_NEW);
    // Every interface from the module is released before FreeLibrary, since their code lives in
    // that library.
    create.reset();
    setter.reset();
    object.reset();
    cb->Release();
  }
  FreeLibrary(module);
  // The finished image replaces the target; a failed move turns the Win32 error into hr.
  if (hr == S_OK && !MoveFileExW(made.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD error = GetLastError();
    hr = HRESULT_FROM_WIN32(error);
  }
  if (hr != S_OK) {
    // The error is kept across DeleteFileW, so the caller sees the failure's own code rather than
    // the cleanup's.
    DWORD error = GetLastError();
    DeleteFileW(made.c_str());
    SetLastError(error);
  }
  return hr;
}

}  // namespace calvoro
