// Extract and test: CQV_Extract receives each item's data from the reader module and writes it
// under the destination (never outside it), asks before replacing files, supplies the password
// and relays progress and errors; the two job slots walk the archive list.
#include "engine.h"

#include <jxobject.h>
#include <quzformat.h>

#include <sevenzip/links.h>
#include <win/names.h>
#include <win/path.h>
#include <win/printf.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

namespace NQVEngine {

namespace {

struct ItemRecord {
  std::u16string path;
  DWORD attributes = 0;
  ULONGLONG size = 0;
  FILETIME ctime{}, mtime{};
  bool link = false;         // a symbolic link: its data (or linkTarget) is the target
  bool encrypted = false;
  std::u16string linkTarget;
  std::u16string hardLink;  // a member that shares the data of this earlier one (tar, cpio)
};

enum : PROPID { kpidSymLink = 54, kpidHardLink = 90 };

bool IsZero(const FILETIME& t) { return !t.dwLowDateTime && !t.dwHighDateTime; }

// The module's text of its code; false for a warning.
bool ModuleErrorText(PFN_QueryInterface factory, HRESULT code, std::u16string* text) {
  *text = u"Data error";
  ComPtr<IQVModuleErrorLookup> lookup;
  if (CreateModule(factory, CLSID_QVErrorLookup, IID_IQVModuleErrorLookup, lookup.put_void()) != S_OK) return true;
  BSTR t = nullptr;
  BOOL warning = FALSE;
  if (lookup->GetErrorText(code, &t, &warning) == S_OK && t) *text = std::u16string(t, SysStringLen(t));
  SysFreeString(t);
  return !warning;
}

}  // namespace

const WCHAR* const kPasswordNotGiven = u"The password was not given";

std::u16string ModuleErrorDetail() {
  ComPtr<IErrorInfo> info;
  BSTR text = nullptr;
  std::u16string detail;
  if (GetErrorInfo(0, info.put()) == S_OK && info && info->GetDescription(&text) == S_OK && text)
    detail.assign(text, SysStringLen(text));
  SysFreeString(text);
  return detail;
}

bool ReportItemResult(PFN_QueryInterface factory, I_QuzCoreUI* ui, const std::u16string& name, HRESULT code,
                      bool encrypted, const std::u16string& detail) {
  bool failed = true;
  const WCHAR *text = u"Data error", *key = u"kDataError";
  std::u16string moduleText;
  if (!detail.empty()) {
    ui->ReportError(name.c_str(), 0, detail.c_str(), key);
    return true;
  }
  switch (code) {
    case 1: text = u"Unsupported extraction method"; key = u"kUnSupportedMethod"; break;
    case 2: break;
    case 3: text = u"CRC error"; key = u"CRCError"; break;
    default: {
      // A module code (0xE003xxxx error, 0xA003xxxx warning) with its own text; warnings pass.
      DWORD high = static_cast<DWORD>(code) >> 16;
      if (high == 0xE003 || high == 0xA003) {
        failed = ModuleErrorText(factory, code, &moduleText);
        text = moduleText.c_str();
        if (!failed) key = u"Warning";
      }
      break;
    }
  }
  // An encrypted item whose data or check fails was most likely read with a wrong password
  // (9: the library itself says so).
  if (failed && encrypted && (code == 2 || code == 3 || code == 9)) {
    text = u"Data error: the password may be wrong";
    key = u"kWrongPassword";
  }
  ui->ReportError(name.c_str(), 0, text, key);
  return failed;
}

namespace {

class CQV_Extract final : public IQVArchiveBaseCallback,
                          public IQVArchivePasswordCallback,
                          public IQVArchiveExtractCallback,
                          public IQVArchiveOpenCallback,
                          public jx::ObjectBase {
 public:
  CQV_Extract(I_QuzCoreUI* u, I_QuzCoreExtractCallback* c, PFN_QueryInterface f, bool t)
      : ui(u), cb(c), factory(f), test(t) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return jx::QueryInterfaceFromTable(
        this, iid, out,
        {{&IID_IQVArchiveBaseCallback, static_cast<IQVArchiveBaseCallback*>(this)},
         {&IID_IQVArchivePasswordCallback, static_cast<IQVArchivePasswordCallback*>(this)},
         {&IID_IQVArchiveExtractCallback, static_cast<IQVArchiveExtractCallback*>(this)},
         {&IID_IQVArchiveOpenCallback, static_cast<IQVArchiveOpenCallback*>(this)}});
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT SetTotal(ULONGLONG value) override {
    total = value;
    return S_OK;
  }
  HRESULT SetCompleted(const ULONGLONG*) override { return S_OK; }
  HRESULT SetError(HRESULT code) override;
  HRESULT GetPassword(IUnknown*, BSTR* out) override {
    return password.Get([&](BSTR* given) { return cb->GetPassword(given); }, out);
  }
  HRESULT PrepareItem(ULONG index, LONG askMode) override;
  HRESULT WriteData(const void* data, ULONG size, ULONG* processed) override;
  HRESULT SetScannedItems(ULONG count) override {
    if (count % 1000 == 0 && !quiet) {
      WCHAR text[300];
      wsprintfW(text, u"%s: %d", UiText(ui, u"Get file information", u"GetFileInfoing").c_str(), static_cast<int>(count));
      ui->SetStatusText(text);
    }
    return S_OK;
  }

  // A folder takes its stored mode once its contents are in (a 0500 folder would refuse them),
  // deepest first.
  void ApplyFolderModes() {
    std::stable_sort(folderModes.begin(), folderModes.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [path, attributes] : folderModes) SetFileAttributesW(path.c_str(), attributes);
    folderModes.clear();
  }

  // Closes the current output file; deletes it when asked.
  void CloseCurrent(bool remove) {
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      file = INVALID_HANDLE_VALUE;
      if (remove && !test) DeleteFileW(writePath.c_str());
    }
    currentIndex = 0xFFFFFFFF;
  }

  I_QuzCoreUI* ui;
  I_QuzCoreExtractCallback* cb;
  PFN_QueryInterface factory;
  bool test;
  std::u16string destination;
  std::u16string archivePath;
  bool opening = false;
  std::u16string openError;
  HRESULT openCode = 0;  // the first failure the module reported while opening
  bool refusalTold = false;
  bool quiet = false;
  KeptPassword password;
  std::vector<ItemRecord> items;
  ULONG currentIndex = 0xFFFFFFFF;
  ULONG preparedIndex = 0xFFFFFFFF;
  bool extracting = false;  // the items are being read (the open is over)
  std::u16string outputPath;
  // The file being written: a new name beside outputPath, put in its place when complete, so
  // nothing is written through a link that stands there and no half file looks whole.
  std::u16string writePath;
  HANDLE file = INVALID_HANDLE_VALUE;
  bool notReplaced = false;
  bool linkItem = false;  // the current item is a link: WriteData collects its target
  std::vector<std::pair<std::u16string, DWORD>> folderModes;  // folders with a stored Unix mode
  std::string linkData;
  std::string linkKey;    // its path below the destination, '/' separated
  std::unique_ptr<sevenzip::links::LinkSet> links;
  std::string nativeRoot;
  std::string nativeDestination;  // the destination as Linux spells it, once known
  std::set<std::string> checkedFolders;
  bool replacing = false;  // something stood at outputPath and the user chose to replace it
  DWORD oldAttributes = 0;
  LONG askMode = 0;
  int answer = 0;
  ULONGLONG itemDone = 0, itemSize = 0, overallDone = 0, total = 0;
  HRESULT result = S_OK;

 private:
  ~CQV_Extract() { CloseCurrent(true); }
  // Makes the link item at outputPath from its target; false (reported) when it is refused.
  bool MakeLink(const ItemRecord& item);
  // Makes the hard link item at path to the member it names, written before by this extraction;
  // false (reported) otherwise.
  bool MakeHardLink(const ItemRecord& item, const std::u16string& path);
  std::set<std::string> writtenFiles;  // regular files written, as linkKey names them
  // False (reported) when a folder above the item is a link: nothing is written through one.
  bool ParentsAreFolders(const std::vector<std::string>& parts);
  // Moves the finished writePath onto path; false (reported, the new file removed) on failure.
  bool PutInPlace(const std::u16string& path);
  // Bytes of the native path the item's parts make under the destination.
  size_t NativeLength(const std::vector<std::string>& parts);
  // The text of a module code; false for a warning.
};

size_t CQV_Extract::NativeLength(const std::vector<std::string>& parts) {
  if (nativeDestination.empty() && !win::detail::native_path_of(destination.c_str(), &nativeDestination))
    nativeDestination = win::Utf16ToUtf8(destination);
  size_t n = nativeDestination.size();
  for (const auto& p : parts) n += 1 + p.size();
  return n;
}

bool CQV_Extract::ParentsAreFolders(const std::vector<std::string>& parts) {
  std::string key;
  std::u16string path = destination;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    key += (key.empty() ? "" : "/") + parts[i];
    path += u"\\" + win::Utf8ToUtf16(parts[i]);
    if (checkedFolders.count(key)) continue;
    DWORD a = FoundAttributes(path);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ui->ReportError(path.c_str(), 0, u"Illegal item path: it would be written through a link", u"BadItemPath");
      return false;
    }
    // A file where a folder of the item belongs (an item "a" beside "a/b") is no link.
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
      ui->ReportError(path.c_str(), 0, u"Illegal item path: a file stands where its folder belongs", u"BadItemPath");
      return false;
    }
    if (a != INVALID_FILE_ATTRIBUTES) checkedFolders.insert(key);
  }
  return true;
}

bool CQV_Extract::MakeLink(const ItemRecord& item) {
  std::string target = linkData.empty() ? win::Utf16ToUtf8(item.linkTarget) : linkData;
  if (!links) {
    if (!win::detail::native_path_of(destination.c_str(), &nativeRoot)) {
      ui->ReportError(outputPath.c_str(), ERROR_PATH_NOT_FOUND, nullptr, nullptr);
      return false;
    }
    links = std::make_unique<sevenzip::links::LinkSet>(nativeRoot);
  }
  std::string why;
  // Absolute targets, and targets that lead out through ".." or other links, are refused.
  if (target.empty() || target[0] == '/' || !links->LinkResolvesInside(linkKey, target, &why)) {
    ui->ReportError(outputPath.c_str(), 0, u"Illegal link: its target lies outside the destination", u"BadLinkTarget");
    return false;
  }
  std::string native = nativeRoot + "/" + linkKey;
  struct stat st;
  if (lstat(native.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ui->ReportError(outputPath.c_str(), ERROR_ALREADY_EXISTS, nullptr, nullptr);
      return false;
    }
    unlink(native.c_str());
  }
  if (symlink(target.c_str(), native.c_str()) != 0) {
    ui->ReportError(outputPath.c_str(), errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANNOT_MAKE, nullptr, nullptr);
    return false;
  }
  links->AddLink(linkKey, target);
  return true;
}

bool CQV_Extract::MakeHardLink(const ItemRecord& item, const std::u16string& path) {
  std::string why;
  std::vector<std::string> parts = quz::SafeComponents(item.hardLink, &why);
  std::string key;
  for (const auto& p : parts) key += (key.empty() ? "" : "/") + p;
  std::string root;
  if (parts.empty() || !writtenFiles.count(key) || !win::detail::native_path_of(destination.c_str(), &root)) {
    ui->ReportError(path.c_str(), 0, u"Unavailable data: the member it links to was not extracted", u"kUnavailable");
    return false;
  }
  const std::string native = root + "/" + linkKey;
  unlink(native.c_str());  // what the overwrite answer allowed to replace
  if (!sevenzip::links::MakeHardLink(root + "/" + key, native, &why)) {
    ui->ReportError(path.c_str(), ERROR_CANNOT_MAKE, nullptr, nullptr);
    return false;
  }
  writtenFiles.insert(linkKey);
  return true;
}

bool CQV_Extract::PutInPlace(const std::u16string& path) {
  // Replaces a link itself, never what it points to; a read-only file is made writable first,
  // as the overwrite answer asked (a link is never read-only to the move).
  BOOL moved = MoveFileExW(writePath.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  if (!moved && replacing && (oldAttributes & FILE_ATTRIBUTE_READONLY) && !(oldAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    moved = MoveFileExW(writePath.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  if (moved) return true;
  ui->ReportError(path.c_str(), GetLastError(), nullptr, nullptr);
  DeleteFileW(writePath.c_str());
  return false;
}

HRESULT CQV_Extract::PrepareItem(ULONG index, LONG mode) {
  preparedIndex = index;
  notReplaced = false;
  linkItem = false;
  const ItemRecord* item = index < items.size() ? &items[index] : nullptr;
  if (test) {
    outputPath = item ? item->path : std::u16string();
    ui->SetStatusText(outputPath.c_str());
    return S_OK;
  }
  askMode = mode;
  if (mode != 0) return S_OK;
  itemDone = 0;
  itemSize = item ? item->size : 0;
  if (!item) return S_FALSE;
  // The archive's own root ("." or an empty name, as `tar -C dir .` stores it) is the destination.
  if ((item->attributes & FILE_ATTRIBUTE_DIRECTORY) && IsRootEntry(item->path)) return S_OK;
  // An absolute path, a drive prefix or ".." would leave the destination: that item fails alone.
  std::string why;
  std::vector<std::string> parts = quz::SafeComponents(item->path, &why);
  // An item with no name at all (Android packages begin with one) has no place to go: it is
  // passed over with a warning, the job goes on.
  if (parts.empty() && why == "empty name") {
    ui->ReportError(item->path.c_str(), 0, u"Warning: an item with an empty name is skipped", u"kSkippedItem");
    return S_FALSE;
  }
  if (parts.empty()) {
    ui->ReportError(item->path.c_str(), 0, u"Illegal item path: it would be written outside the destination",
                    u"BadItemPath");
    result = E_FAIL;
    return S_FALSE;
  }
  std::u16string relative;
  for (const auto& p : parts) relative += (relative.empty() ? u"" : u"\\") + win::detail::native_name_to_windows(p);
  linkKey.clear();
  for (const auto& p : parts) linkKey += (linkKey.empty() ? "" : "/") + p;
  outputPath = destination + u"\\" + relative;
  // Linux holds a path of up to 4,095 bytes: a longer one fails this item alone, named whole.
  if (NativeLength(parts) > win::detail::kMaxNativePath) {
    ui->ReportError(outputPath.c_str(), ERROR_FILENAME_EXCED_RANGE, nullptr, nullptr);
    result = E_FAIL;
    return S_FALSE;
  }
  ui->SetStatusText(outputPath.c_str());
  if (!ParentsAreFolders(parts)) {
    result = E_FAIL;
    return S_FALSE;
  }
  if (item->attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (DWORD error = CreateFolders(outputPath, true); error && FoundAttributes(outputPath) == INVALID_FILE_ATTRIBUTES) {
      ui->ReportError(outputPath.c_str(), error, nullptr, nullptr);
      result = E_FAIL;
    } else if (item->attributes & 0x8000) {
      folderModes.emplace_back(outputPath, item->attributes);
    }
    return S_OK;
  }
  // The folder's own error (access denied) says more than the file's "path not found" after it.
  DWORD folderError = CreateFolders(outputPath, false);
  // A directory search sees a dangling link too.
  DWORD old = FoundAttributes(outputPath);
  bool existed = old != INVALID_FILE_ATTRIBUTES;
  if (existed) {
    if (answer == kOverNoAll) {
      notReplaced = true;
      return S_FALSE;
    }
    if (answer != kOverYesAll) {
      answer = cb->AskOverwrite(outputPath.c_str());
      if (answer == kOverRename) {
        size_t slash = outputPath.rfind(u'\\');
        std::u16string folder = outputPath.substr(0, slash), name = outputPath.substr(slash + 1), ext;
        size_t dot = name.rfind(u'.');
        if (dot != std::u16string::npos && dot > 0) {
          ext = name.substr(dot);
          name.resize(dot);
        }
        for (int n = 1;; ++n) {
          WCHAR number[16];
          wsprintfW(number, u"(%d)", n);
          std::u16string candidate = folder + u"\\" + name + number + ext;
          if (FoundAttributes(candidate) == INVALID_FILE_ATTRIBUTES) {
            outputPath = candidate;
            break;
          }
        }
        existed = false;
      } else if (answer != kOverYes && answer != kOverYesAll) {
        notReplaced = true;
        return S_FALSE;
      }
    }
  }
  replacing = existed;
  oldAttributes = existed ? old : 0;
  if (item->link) {
    linkItem = true;
    linkData.clear();
    currentIndex = index;
    return S_OK;
  }
  // A name near Linux's 255 bytes has no room for the suffix: that file is written under a short
  // name of its own in its folder, then moved to its name.
  const size_t slash = outputPath.rfind(u'\\');
  const std::string nativeName = win::detail::native_name_from_windows(std::u16string_view(outputPath).substr(slash + 1));
  const std::u16string tempBase =
      nativeName.size() + 16 > win::detail::kMaxNativeName ? outputPath.substr(0, slash + 1) : outputPath;
  DWORD error = ERROR_FILE_EXISTS;
  for (int n = 0; n < 1000 && file == INVALID_HANDLE_VALUE && error == ERROR_FILE_EXISTS; ++n) {
    WCHAR suffix[24];
    wsprintfW(suffix, u".jxpart%d", n);
    writePath = tempBase + suffix;
    file = CreateFileW(writePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  }
  if (file == INVALID_HANDLE_VALUE) {
    if (error == ERROR_PATH_NOT_FOUND && folderError) error = folderError;
    ui->ReportError(outputPath.c_str(), error, nullptr, nullptr);
    result = E_FAIL;
    return S_FALSE;
  }
  currentIndex = index;
  return S_OK;
}

HRESULT CQV_Extract::WriteData(const void* data, ULONG size, ULONG* processed) {
  ui->WaitIfPaused();
  if (ui->IsCancelled() != 0) {
    CloseCurrent(true);
    if (processed) *processed = 0;
    return E_ABORT;
  }
  HRESULT answerCode = S_OK;
  if (!test && askMode == 0) {
    if (!data && size == 0) return E_INVALIDARG;
    DWORD written = 0;
    if (linkItem) {
      if (data) linkData.append(static_cast<const char*>(data), size);
      written = size;
    } else if (file != INVALID_HANDLE_VALUE && data && !WriteFile(file, data, size, &written, nullptr)) {
      ui->ReportError(outputPath.c_str(), GetLastError(), nullptr, nullptr);
      answerCode = E_FAIL;
    }
    if (processed) *processed = written;
  }
  itemDone += size;
  overallDone += size;
  ui->SetProgress(itemDone, itemSize, overallDone, total);
  return answerCode;
}

HRESULT CQV_Extract::SetError(HRESULT code) {
  if (opening) {
    if (FAILED(code) && openError.empty()) openError = ModuleErrorDetail();
    if (code != 0 && !openCode) openCode = code;
    return S_OK;
  }
  if (notReplaced) {
    CloseCurrent(false);
    return S_OK;
  }
  bool failed = code != 0;
  std::u16string name = test ? outputPath : (file != INVALID_HANDLE_VALUE ? outputPath : std::u16string());
  if (name.empty() && preparedIndex < items.size()) name = items[preparedIndex].path;
  // With no item under way the module speaks of the archive, with its own text beside the code.
  std::u16string detail;
  if (extracting && preparedIndex == 0xFFFFFFFF) {
    name = archivePath;
    detail = ModuleErrorDetail();
  }
  // No item to blame (the archive's own data failed): the line names the archive.
  if (name.empty()) name = archivePath;
  if (code != 0) {
    bool encrypted = preparedIndex < items.size() && items[preparedIndex].encrypted;
    if (encrypted && password.refused) {
      // No password, no data: said once for the archive, not as damage of every item.
      if (!refusalTold) ui->ReportError(archivePath.c_str(), 0, kPasswordNotGiven, u"PasswordNotGiven");
      refusalTold = true;
    } else {
      failed = ReportItemResult(factory, ui, name, code, encrypted, detail);
    }
  }
  preparedIndex = 0xFFFFFFFF;  // this item is done
  if (linkItem) {
    linkItem = false;
    if (!failed && currentIndex < items.size() && !MakeLink(items[currentIndex])) failed = true;
    currentIndex = 0xFFFFFFFF;
  } else if (currentIndex != 0xFFFFFFFF && currentIndex < items.size() && file != INVALID_HANDLE_VALUE) {
    const ItemRecord& item = items[currentIndex];
    SetFileTime(file, IsZero(item.ctime) ? nullptr : &item.ctime, nullptr, IsZero(item.mtime) ? nullptr : &item.mtime);
    std::u16string path = outputPath;
    CloseCurrent(failed);
    // A hard link's member holds no data of its own: it is made a link to its earlier member.
    if (!failed && !item.hardLink.empty() && itemDone == 0) {
      DeleteFileW(writePath.c_str());
      failed = !MakeHardLink(item, path);
    } else {
      if (!failed && !PutInPlace(path)) failed = true;
      if (!failed && item.attributes) SetFileAttributesW(path.c_str(), item.attributes);
      if (!failed) writtenFiles.insert(linkKey);
    }
  } else {
    CloseCurrent(failed);
  }
  if (failed) result = E_FAIL;
  return S_OK;
}

// The archive's file name without its extension and trailing spaces.
std::u16string OwnFolderName(const std::u16string& path) {
  std::u16string name = FileNameOf(path);
  size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos && dot > 0) name.resize(dot);
  while (!name.empty() && name.back() == u' ') name.pop_back();
  return name;
}

bool ShareTopFolder(const std::vector<ItemRecord>& items) {
  if (items.empty()) return false;
  const std::u16string& first = items[0].path;
  std::u16string top = first.substr(0, first.find(u'\\'));
  for (const auto& it : items)
    if (!SameName(std::u16string_view(it.path).substr(0, top.size()), top))
      return false;
  return true;
}

}  // namespace

HRESULT RunExtractArchive(PFN_QueryInterface factory, I_QuzCoreUI* ui, I_QuzCoreExtractCallback* cb,
                          const std::u16string& path, const DWORD* indices, DWORD count,
                          const std::u16string& destination, bool test, bool* cancelled) {
  int type = DetectArchiveType(path.c_str());
  ComPtr<IQVModuleCallback> module;
  if (!ReaderClassOf(type) || CreateModule(factory, *ReaderClassOf(type), IID_IQVModuleCallback, module.put_void()) != S_OK)
    return E_FAIL;
  ComPtr<IQVModuleBase> base;
  ComPtr<IQVModuleReadFile> reader;
  if (module->QueryInterface(IID_IQVModuleBase, base.put_void()) != S_OK ||
      module->QueryInterface(IID_IQVModuleReadFile, reader.put_void()) != S_OK)
    return E_FAIL;
  auto* raw = jx::NewObject<CQV_Extract>(ui, cb, factory, test);
  ComPtr<CQV_Extract> host = ComPtr<CQV_Extract>::Attach(raw);
  host->destination = destination;
  host->archivePath = path;
  module->SetCallback(static_cast<IQVArchiveBaseCallback*>(host.get()));
  if (!test) host->quiet = cb->IsQuietOpen() != 0;
  host->opening = true;
  HRESULT hr = base->Open(path.c_str());
  host->opening = false;
  // Opened, but what the module said about it (a part of its set missing) means its items are
  // not all there: the job refuses rather than pass for whole.
  if (hr == S_OK && !host->openError.empty()) hr = E_FAIL;
  if (hr != S_OK) {
    if (!host->openError.empty()) ui->ReportError(path.c_str(), 0, host->openError.c_str(), nullptr);
    else if (host->password.refused) ui->ReportError(path.c_str(), 0, kPasswordNotGiven, u"PasswordNotGiven");
    else if (host->openCode) ReportItemResult(factory, ui, path, host->openCode, false);
    else if (hr != E_NOTIMPL) ui->ReportError(path.c_str(), 0, u"Open Archive Failed!", u"OpenFailed");
    return FAILED(hr) ? hr : E_FAIL;
  }
  ULONG size = 0;
  if (!test && reader->GetComment(nullptr, &size) == S_OK && size) {
    std::vector<BYTE> bytes(size);
    if (reader->GetComment(bytes.data(), &size) == S_OK) cb->ShowSignaturePage(bytes.data(), size);
  }
  ULONG itemCount = 0;
  reader->GetItemCount(&itemCount);
  host->items.resize(itemCount);
  for (ULONG i = 0; i < itemCount; ++i) {
    ItemRecord& it = host->items[i];
    PROPVARIANT v;
    PropVariantInit(&v);
    if (reader->GetItemProperty(i, kpidPath, &v) == S_OK && v.vt == VT_BSTR && v.bstrVal)
      it.path.assign(v.bstrVal, SysStringLen(v.bstrVal));
    PropVariantClear(&v);
    it.encrypted = reader->GetItemProperty(i, kpidEncrypted, &v) == S_OK && v.vt == VT_BOOL && v.boolVal;
    PropVariantClear(&v);
    if (!test) {
      if (reader->GetItemProperty(i, kpidSize, &v) == S_OK)
        it.size = v.vt == VT_UI8 ? v.uhVal.QuadPart : v.vt == VT_UI4 ? v.ulVal : 0;
      PropVariantClear(&v);
      bool attrib = reader->GetItemProperty(i, kpidAttrib, &v) == S_OK && v.vt == VT_UI4;
      if (attrib) it.attributes = v.ulVal;
      PropVariantClear(&v);
      DWORD mode = (it.attributes & 0x8000) ? it.attributes >> 16 : 0;
      if (reader->GetItemProperty(i, kpidPosixAttrib, &v) == S_OK && v.vt == VT_UI4) {
        // A Unix mode kept apart (tar) joins the attributes, so execute bits survive.
        mode = v.ulVal;
        if (!(it.attributes & 0x8000)) it.attributes = (it.attributes & 0x7FFF) | 0x8000 | (mode << 16);
      }
      PropVariantClear(&v);
      it.link = (mode & 0xF000) == 0xA000;
      if (reader->GetItemProperty(i, kpidSymLink, &v) == S_OK && v.vt == VT_BSTR && v.bstrVal && *v.bstrVal) {
        it.link = true;
        it.linkTarget.assign(v.bstrVal, SysStringLen(v.bstrVal));
      }
      PropVariantClear(&v);
      if (reader->GetItemProperty(i, kpidHardLink, &v) == S_OK && v.vt == VT_BSTR && v.bstrVal && *v.bstrVal)
        it.hardLink.assign(v.bstrVal, SysStringLen(v.bstrVal));
      PropVariantClear(&v);
      if (reader->GetItemProperty(i, kpidIsDir, &v) == S_OK && v.vt == VT_BOOL && v.boolVal)
        it.attributes |= FILE_ATTRIBUTE_DIRECTORY;
      PropVariantClear(&v);
      if (reader->GetItemProperty(i, kpidCTime, &v) == S_OK && v.vt == VT_FILETIME) it.ctime = v.filetime;
      PropVariantClear(&v);
      if (reader->GetItemProperty(i, kpidMTime, &v) == S_OK && v.vt == VT_FILETIME) it.mtime = v.filetime;
      PropVariantClear(&v);
      if (ui->IsCancelled() != 0) {
        *cancelled = true;
        return S_FALSE;
      }
    }
  }
  DWORD options = ui->GetOptions();
  if (!test && (options & kOptAsk) && !ShareTopFolder(host->items))
    host->destination = destination + u"\\" + OwnFolderName(path);
  bool whole = !indices;
  host->extracting = true;
  hr = test ? reader->TestItems(whole ? nullptr : indices, whole ? 0xFFFFFFFF : count)
            : reader->ExtractItems(whole ? nullptr : indices, whole ? 0xFFFFFFFF : count);
  host->ApplyFolderModes();
  if (hr != S_OK) {
    if (host->password.refused) {
      if (!host->refusalTold) ui->ReportError(path.c_str(), 0, kPasswordNotGiven, u"PasswordNotGiven");
      host->refusalTold = true;
    } else if (hr != E_NOTIMPL && !test) {
      ui->ReportError(path.c_str(), 0, u"Extract failed!", u"ExtractFailed");
    }
    host->CloseCurrent(true);
  }
  if (!test && hr == S_OK && indices && count && indices[0] < itemCount && (options & (kOptDelete | kOptEncryptNames))) {
    std::u16string first = destination + u"\\" + host->items[indices[0]].path;
    ui->NotifyResult(first.c_str(), nullptr, 0, (options & kOptDelete) ? 0 : 4);
  }
  // The archive went through to its end: what failed were items of it.
  if (host->result != S_OK) return hr == S_OK ? kItemsFailed : host->result;
  // A failed or broken-off extraction is not a success, whatever the items said.
  return hr == S_OK || hr == S_FALSE ? S_OK : hr;
}

HRESULT CQuzCore::Extract(I_QuzCoreUI* ui, I_QuzCoreExtractCallback* cb, const PathItem* archives,
                          const DWORD* indices, DWORD count, const WCHAR* destination) {
  return jx::Guarded([&] { return ExtractImpl(ui, cb, archives, indices, count, destination, false); }, E_FAIL,
                     E_FAIL);
}

HRESULT CQuzCore::Test(I_QuzCoreUI* ui, I_QuzCoreExtractCallback* cb, const PathItem* archives, const DWORD* indices,
                       DWORD count) {
  return jx::Guarded([&] { return ExtractImpl(ui, cb, archives, indices, count, nullptr, true); }, E_FAIL, E_FAIL);
}

HRESULT CQuzCore::ExtractImpl(I_QuzCoreUI* ui, I_QuzCoreExtractCallback* cb, const PathItem* archives,
                              const DWORD* indices, DWORD count, const WCHAR* destination, bool test) {
  if (!ui || !cb || !archives) return E_INVALIDARG;
  std::vector<std::u16string> list;
  const DWORD* itemIndices = nullptr;
  DWORD itemCount = 0;
  if (test) {
    if (count == 0 || indices) {
      list.push_back(archives[0]);
      itemIndices = indices;
      itemCount = count;
    } else {
      for (DWORD i = 0; i < count; ++i) list.push_back(archives[i]);
    }
  } else {
    ComPtr<I_ProcessCallback> process;
    cb->QueryInterface(IID_I_ProcessCallback, process.put_void());
    int kind = process ? process->GetOperationKind() : 0;
    if (kind == 1) {
      for (DWORD i = 0; i < count; ++i) list.push_back(archives[i]);
    } else {
      list.push_back(archives[0]);
      itemIndices = count ? indices : nullptr;
      itemCount = count;
    }
  }
  PFN_QueryInterface factory = Factory();
  if (!factory) return E_FAIL;
  std::u16string dest = destination ? destination : u"";
  while (!dest.empty() && dest.back() == u'\\') dest.pop_back();
  HRESULT result = S_OK;
  bool anyDone = false;
  for (const auto& path : list) {
    if (!test && ui->IsCancelled() == E_ABORT) break;
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      ui->ReportError(path.c_str(), ERROR_FILE_NOT_FOUND, nullptr, nullptr);
      result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      continue;
    }
    ui->SetArchiveName(FileNameOf(path).c_str());
    // A file that is no archive is reported and skipped; the others are still done.
    if (DetectArchiveType(path.c_str()) == kTypeNone) {
      ui->ReportError(path.c_str(), 0, u"Open Archive Failed!", u"OpenFailed");
      result = E_FAIL;
      continue;
    }
    bool cancelled = false;
    HRESULT hr = RunExtractArchive(factory, ui, cb, path, itemIndices, itemCount, dest, test, &cancelled);
    if (cancelled) return S_FALSE;
    if (hr == S_OK || hr == kItemsFailed) anyDone = true;
    if (hr != S_OK) result = hr;
  }
  // Of several archives, the ones that failed are items of the job.
  if (result != S_OK && anyDone) return kItemsFailed;
  return result;
}

}  // namespace NQVEngine
