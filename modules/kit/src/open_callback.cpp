// The kit's open callback: progress and password relayed to the user interface, further
// volumes opened beside the archive and counted, sub-archive mode for an inner archive.
#include "kit_private.h"

#include <jxobject.h>
#include <win/error.h>

namespace sevenzip::kit {


OpenCallbackImp::OpenCallbackImp() = default;
OpenCallbackImp::~OpenCallbackImp() = default;

// Init resolves fullPath and splits it at the last slash or backslash, so "C:\a\b.7z" gives
// folderPrefix "C:\a\" and name "b.7z". If the path cannot be queried, the error is returned
// before fileNames, totalSize, volumeError and sub-archive mode are reset.
HRESULT OpenCallbackImp::Init(const char16_t* fullPath) {
  std::u16string path = detail::full_path(fullPath);
  size_t slash = path.find_last_of(u"\\/");
  folderPrefix = slash == std::u16string::npos ? u"" : path.substr(0, slash + 1);
  fileInfo_ = FileInfo{};
  fileInfo_.name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  detail::PathInfo info;
  HRESULT hr = detail::query_path(path.c_str(), &info);
  if (hr != win::S_OK) return hr;
  fileInfo_.size = info.size;
  fileInfo_.ctime = info.ctime;
  fileInfo_.atime = info.atime;
  fileInfo_.mtime = info.mtime;
  fileInfo_.attributes = info.attributes;
  fileNames.clear();
  subArchiveMode_ = false;
  subArchiveName_.clear();
  totalSize = 0;
  volumeError = win::S_OK;
  return win::S_OK;
}

HRESULT OpenCallbackImp::QueryInterface(REFIID iid, void** out) {
  return jx::QueryInterfaceFromTable(
      this, iid, out,
      {{&IID_IArchiveOpenCallback, static_cast<IArchiveOpenCallback*>(this)},
       {&IID_IArchiveOpenVolumeCallback, static_cast<IArchiveOpenVolumeCallback*>(this)},
       {&IID_IArchiveOpenSetSubArchiveName, static_cast<IArchiveOpenSetSubArchiveName*>(this)},
       {&IID_ICryptoGetTextPassword, static_cast<ICryptoGetTextPassword*>(this)}},
      jx::kComAnswers);
}

// The count is atomic. The object deletes itself when Release brings it to zero, so it must live
// on the heap.
win::ULONG OpenCallbackImp::AddRef() { return refs_.fetch_add(1) + 1; }

win::ULONG OpenCallbackImp::Release() {
  win::ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

// Progress goes to reOpenCallback whenever one is set; otherwise it goes to ui. With neither, the
// call just succeeds.
HRESULT OpenCallbackImp::SetTotal(const uint64_t* files, const uint64_t* bytes) {
  if (reOpenCallback) return reOpenCallback->SetTotal(files, bytes);
  return ui ? ui->Open_SetTotal(files, bytes) : win::S_OK;
}

HRESULT OpenCallbackImp::SetCompleted(const uint64_t* files, const uint64_t* bytes) {
  if (reOpenCallback) return reOpenCallback->SetCompleted(files, bytes);
  return ui ? ui->Open_SetCompleted(files, bytes) : win::S_OK;
}

// The value is cleared first, so an id that is not answered comes back VT_EMPTY with S_OK. After
// GetStream has opened a volume, fileInfo_ describes that volume, not the first file.
HRESULT OpenCallbackImp::GetProperty(PROPID id, PROPVARIANT* value) {
  if (!value) return win::E_INVALIDARG;
  win::PropVariantClear(value);
  // In sub-archive mode only the name is answered; every other id stays empty.
  if (subArchiveMode_) {
    if (id == kpid::Name) {
      value->vt = win::VT_BSTR;
      value->bstrVal = win::SysAllocString(subArchiveName_.c_str());
    }
  } else {
    switch (id) {
      case kpid::Name:
        value->vt = win::VT_BSTR;
        value->bstrVal = win::SysAllocString(fileInfo_.name.c_str());
        break;
      case kpid::Path:  // the full path: index handlers name the archive by it
        value->vt = win::VT_BSTR;
        value->bstrVal = win::SysAllocString((folderPrefix + fileInfo_.name).c_str());
        break;
      case kpid::IsDir:
        value->vt = win::VT_BOOL;
        value->boolVal = (fileInfo_.attributes & 0x10) ? win::VARIANT_TRUE : win::VARIANT_FALSE;
        break;
      case kpid::Size:
        value->vt = win::VT_UI8;
        value->uhVal.QuadPart = fileInfo_.size;
        break;
      case kpid::Attrib:
        value->vt = win::VT_UI4;
        value->ulVal = fileInfo_.attributes;
        break;
      case kpid::CTime: value->vt = win::VT_FILETIME; value->filetime = fileInfo_.ctime; break;
      case kpid::ATime: value->vt = win::VT_FILETIME; value->filetime = fileInfo_.atime; break;
      case kpid::MTime: value->vt = win::VT_FILETIME; value->filetime = fileInfo_.mtime; break;
      default: break;
    }
  }
  // A failed SysAllocString would leave a VT_BSTR holding null. The value is made empty instead
  // and reported as out of memory.
  if (value->vt == win::VT_BSTR && !value->bstrVal) {
    value->vt = win::VT_EMPTY;
    return win::E_OUTOFMEMORY;
  }
  return win::S_OK;
}

HRESULT OpenCallbackImp::OpenVolume(const std::u16string& path, IInStream** stream) {
  return CreateInFileStream(path.c_str(), stream);
}

// The checks run in order: the out pointer is nulled first, so every early return leaves *stream
// null. Sub-archive mode has no volumes. A break request from ui ends the call before any file is
// touched. S_FALSE tells the handler the volume is absent.
HRESULT OpenCallbackImp::GetStream(const char16_t* name, IInStream** stream) {
  if (!stream) return win::E_POINTER;
  *stream = nullptr;
  if (subArchiveMode_) return win::S_FALSE;
  if (ui) {
    HRESULT hr = ui->Open_CheckBreak();
    if (hr != win::S_OK) return hr;
  }
  if (!name) return win::S_FALSE;
  std::u16string n(name);
  // A volume name is a name beside the archive, never a path elsewhere.
  if (n.empty() || n.find_first_of(u"\\/") != std::u16string::npos || n == u"." || n == u"..") return win::S_FALSE;
  std::u16string path = folderPrefix + n;
  detail::PathInfo info;
  // A missing name or a folder is treated as an absent volume, not as an error.
  if (detail::query_path(path.c_str(), &info) != win::S_OK || info.directory) return win::S_FALSE;
  HRESULT hr = OpenVolume(path, stream);
  if (hr != win::S_OK) {
    // The volume is there but unreadable: the set is incomplete, whatever the handler makes of it.
    if (hr != win::S_FALSE && hr != win::E_ABORT && volumeError == win::S_OK) volumeError = hr;
    return hr;
  }
  // totalSize counts only the volumes opened here, because Init sets it to 0 without the first
  // file's size. Volumes of 1048576 and 451424 bytes give 1500000.
  fileInfo_.size = info.size;
  fileInfo_.ctime = info.ctime;
  fileInfo_.atime = info.atime;
  fileInfo_.mtime = info.mtime;
  fileInfo_.attributes = info.attributes;
  fileInfo_.name = n;
  fileNames.push_back(n);
  totalSize += info.size;
  return win::S_OK;
}

// The mode lasts until the next Init. A null name becomes an empty one.
HRESULT OpenCallbackImp::SetSubArchiveName(const char16_t* name) {
  subArchiveMode_ = true;
  subArchiveName_ = name ? name : u"";
  return win::S_OK;
}

// A password from reOpenCallback is used if it exposes ICryptoGetTextPassword. Otherwise ui is
// asked, and without ui the call answers E_NOTIMPL.
HRESULT OpenCallbackImp::CryptoGetTextPassword(BSTR* password) {
  if (reOpenCallback) {
    ComPtr<ICryptoGetTextPassword> get;
    if (reOpenCallback->QueryInterface(IID_ICryptoGetTextPassword, get.put_void()) == win::S_OK && get)
      return get->CryptoGetTextPassword(password);
  }
  if (!ui) return win::E_NOTIMPL;
  return ui->Open_CryptoGetTextPassword(password);
}

}  // namespace sevenzip::kit
