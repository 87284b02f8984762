// The archive session: opening an archive into the folder tree, the callback object the module
// talks to while opening, module errors, and the comment read shared with the comment commands.
#include "browser.h"

#include <ui/ui.h>

#include <win/codepage.h>
#include <win/file.h>
#include <win/module.h>
#include <win/string.h>
#include <win/window.h>

#include <cstring>

namespace browser {

using namespace NQVModule;
using QVSignatureCom::ISignatue;

// ---- ArchiveNode ------------------------------------------------------------------------------

std::u16string ArchiveNode::Name() const {
  // A stored-name node is shown as one root row, so its name is its whole stored path; any other
  // node is named by the text after its last backslash, e.g. "a\b\c.txt" gives "c.txt" and "c.txt"
  // stays "c.txt".
  if (flags & kNodeStoredName) return path;
  size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Looks only among this node's direct child folders, keyed by their full archive path ("a\b", not
// "b"), because AddFolder indexes each child under node->path. Files are never indexed, so a file
// is never found here.
ArchiveNode* ArchiveNode::FindFolder(const std::u16string& childPath) const {
  auto it = folderByPath_.find(childPath);
  return it == folderByPath_.end() ? nullptr : it->second;
}

// Takes ownership, sets the back pointer and records the child both in the owning list and in the
// path index. The returned raw pointer stays valid as long as this node keeps the unique_ptr.
ArchiveNode* ArchiveNode::AddFolder(std::unique_ptr<ArchiveNode> node) {
  node->parent = this;
  ArchiveNode* raw = node.get();
  folders.push_back(std::move(node));
  folderByPath_.emplace(raw->path, raw);
  return raw;
}

// Files go only into the owning list and not into the path index, which is what keeps FindFolder
// from returning a file.
ArchiveNode* ArchiveNode::AddFile(std::unique_ptr<ArchiveNode> node) {
  node->parent = this;
  files.push_back(std::move(node));
  return files.back().get();
}

// Returns the proper ancestor folders of path, shallowest first and without path itself, after
// trailing backslashes are stripped. Example: "a\b\c.txt" gives {"a", "a\b"}; "c.txt" gives
// nothing.
std::vector<std::u16string> AncestorPaths(std::u16string path) {
  std::vector<std::u16string> out;
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  for (;;) {
    size_t slash = path.rfind(u'\\');
    // Stops when no '\' is left or the only one is the first character.
    if (slash == std::u16string::npos || slash == 0) break;
    path.resize(slash);
    // The loop cuts from the deepest end, so inserting at the front yields shallowest-first order.
    out.insert(out.begin(), path);
  }
  return out;
}

// ---- IOpenOrTestPassInterface -------------------------------------------------------------------

IOpenOrTestPassInterface::IOpenOrTestPassInterface(const std::u16string& password, CArchiveList* errorHandler,
                                                   ListHost* prompts)
    : password_(password), errorHandler_(errorHandler), prompts_(prompts) {}

// Hands out the base, password and extract callback views of one object. Each success adds a
// reference the caller must release; any other interface gets E_NOTIMPL with *out left null.
HRESULT IOpenOrTestPassInterface::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_IQVArchiveBaseCallback) *out = static_cast<IQVArchiveBaseCallback*>(this);
  else if (riid == IID_IQVArchivePasswordCallback) *out = static_cast<IQVArchivePasswordCallback*>(this);
  else if (riid == IID_IQVArchiveExtractCallback) *out = static_cast<IQVArchiveExtractCallback*>(this);
  else return E_NOTIMPL;
  AddRef();
  return S_OK;
}

// Deletes the object when the last reference goes, so a caller must not touch it after its own
// Release returns 0.
ULONG IOpenOrTestPassInterface::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// S_OK passes straight back. Any other code goes to the list's HandleError, which may show the
// module's own message and clear showOpenError_; the module itself is always answered E_FAIL.
HRESULT IOpenOrTestPassInterface::SetError(HRESULT code) {
  if (code == S_OK) return S_OK;
  if (errorHandler_) errorHandler_->HandleError(code);
  return E_FAIL;
}

// Returns the known password as a new BSTR that the caller frees. With none known it prompts the
// host once and stores the entry, so later requests in the same open, and OpenArchive's later
// Password() read, reuse it.
HRESULT IOpenOrTestPassInterface::GetPassword(IUnknown*, BSTR* password) {
  if (!password) return E_INVALIDARG;
  if (!password_.empty()) {
    *password = SysAllocStringLen(password_.data(), static_cast<UINT>(password_.size()));
    return S_OK;
  }
  // One prompt per open: after a refusal every further request gets the same answer.
  if (promptResult_ != S_OK) return promptResult_;
  std::u16string entered;
  bool ok = prompts_ && prompts_->PromptPassword(&entered);
  // A cancelled prompt is remembered as E_ABORT, which OpenArchive does not report as an error; an
  // empty entry is remembered as E_FAIL.
  if (!ok) return promptResult_ = E_ABORT;
  if (entered.empty()) return promptResult_ = E_FAIL;
  password_ = entered;
  *password = SysAllocStringLen(password_.data(), static_cast<UINT>(password_.size()));
  return S_OK;
}

// Claims every byte as processed but answers E_ABORT to each block, so nothing handed to this
// callback is kept.
HRESULT IOpenOrTestPassInterface::WriteData(const void*, ULONG size, ULONG* processed) {
  if (processed) *processed = size;
  return E_ABORT;
}

// ---- Opening an archive ---------------------------------------------------------------------

ArchiveStamp StampOf(const std::u16string& path) {
  // A file that cannot be opened or queried returns the stamp as default-constructed; known is set
  // only when the query succeeds.
  ArchiveStamp stamp;
  // Opening for attributes only, with read, write and delete all shared, means stamping does not
  // block another program that holds or replaces the archive.
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return stamp;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file, &info)) {
    stamp.known = true;
    stamp.volume = info.dwVolumeSerialNumber;
    // Volume serial plus the 64-bit file index identify the file itself; size and last-write time
    // tell whether its contents changed. Example: high 1 and low 2 give index 0x100000002.
    stamp.fileIndex = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.written = info.ftLastWriteTime;
  }
  CloseHandle(file);
  return stamp;
}

namespace {

// Scoped PROPVARIANT: initialised empty so a property the reader leaves unset reads as VT_EMPTY,
// and cleared on scope exit so any BSTR the reader allocated is freed.
struct Prop {
  PROPVARIANT v;
  Prop() { PropVariantInit(&v); }
  ~Prop() { PropVariantClear(&v); }
};

// Only a non-null BSTR yields text, sized by SysStringLen so embedded nulls are kept; any other
// type gives empty text.
std::u16string bstr_text(const PROPVARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : std::u16string();
}

bool true_bool(const PROPVARIANT& v) { return v.vt == VT_BOOL && v.boolVal != VARIANT_FALSE; }

// Only 32- and 64-bit unsigned variants count; anything else, including an unset property, reads
// as 0.
ULONGLONG number(const PROPVARIANT& v) {
  if (v.vt == VT_UI4) return v.ulVal;
  if (v.vt == VT_UI8) return v.uhVal.QuadPart;
  return 0;
}

// A null object or any result other than S_OK gives null; a non-null result carries a reference
// the caller must release.
template <class T>
T* query(IUnknown* object, const IID& iid) {
  T* out = nullptr;
  if (!object || object->QueryInterface(iid, reinterpret_cast<void**>(&out)) != S_OK) return nullptr;
  return out;
}

// Drops only "." components, keeping empty and ".." ones: ".\a\.\b" becomes "a\b", "." becomes "",
// and "..\a" stays "..\a".
std::u16string without_dot_components(const std::u16string& path) {
  std::vector<std::u16string> kept;
  size_t at = 0;
  for (;;) {
    size_t slash = path.find(u'\\', at);
    std::u16string part = path.substr(at, slash == std::u16string::npos ? std::u16string::npos : slash - at);
    if (part != u".") kept.push_back(part);
    if (slash == std::u16string::npos) break;
    at = slash + 1;
  }
  std::u16string out;
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? u"\\" : u"") + kept[i];
  return out;
}

// Every component a plain name: not empty, ".", ".." or a drive.
bool is_tree_path(const std::u16string& path) {
  // A drive shows as ':' at index 1, so both "C:\x" and "C:x" are refused.
  if (path.empty() || (path.size() >= 2 && path[1] == u':')) return false;
  size_t at = 0;
  for (;;) {
    size_t slash = path.find(u'\\', at);
    std::u16string part = path.substr(at, slash == std::u16string::npos ? std::u16string::npos : slash - at);
    // An empty part catches leading, doubled or trailing backslashes, e.g. "\a" or "a\\b".
    if (part.empty() || part == u"." || part == u"..") return false;
    if (slash == std::u16string::npos) return true;
    at = slash + 1;
  }
}

}  // namespace

// Drops the list's reference, if it holds one, and nulls the pointer, so a second call does
// nothing.
void CArchiveList::ReleaseModule() {
  if (module_) module_->Release();
  module_ = nullptr;
}

// Rows and the shown-node pointer are cleared before the root is replaced, since shown_ could
// otherwise point into the tree that the reset frees.
void CArchiveList::NewTree() {
  rows_.clear();
  shown_ = nullptr;
  root_ = std::make_unique<ArchiveNode>();
}

// Loads the archive module, opens path with a password callback, and reads every item into a new
// tree; only then are the tree, module, comment, totals and columns swapped in together. Returns 1
// on success, 0 on any failure. keepFolder 1 reopens at context_.currentFolder when that folder
// still exists in the new tree, otherwise at the root.
int CArchiveList::OpenArchive(const std::u16string& path, int type, int keepFolder) {
  // The old module is released up front; the old tree stays until the swap further down.
  ReleaseModule();
  hasPage_ = 0;
  // Reset for each open. HandleError clears it once the module's own message has been shown or a
  // prompt was cancelled, which suppresses the generic box below.
  showOpenError_ = 1;
  auto entry = reinterpret_cast<PFN_QueryInterface>(FindSiblingEntry(u"JXModule.dll"));
  // Type 0 means no archive type was detected.
  if (!entry || type == 0) return 0;
  // Types 1 and 2 use the Quz class; any other nonzero type uses the 7z class.
  const GUID& classId = type == 1 || type == 2 ? CLSID_QVArchiveQuz : CLSID_QVArchive7z;
  IUnknown* module = nullptr;
  if (entry(&classId, reinterpret_cast<void**>(&module)) != S_OK || !module) return 0;

  // Taken before the read: a change while the module reads makes the stamp stale, never the rows.
  const ArchiveStamp stamp = StampOf(path);
  // The callback starts with the stored password; the reference taken here keeps it alive until
  // one of the Release calls below.
  auto* callback = new IOpenOrTestPassInterface(context_.password, this, host_);
  callback->AddRef();
  // A module without the callback interface gets no callback, and opening still goes ahead.
  if (auto* set = query<IQVModuleCallback>(module, IID_IQVModuleCallback)) {
    set->SetCallback(static_cast<IQVArchiveBaseCallback*>(callback));
    set->Release();
  }
  auto* base = query<IQVModuleBase>(module, IID_IQVModuleBase);
  // A module without the base interface yields E_NOINTERFACE, which reaches the error box.
  HRESULT hr = base ? base->Open(path.c_str()) : E_NOINTERFACE;
  if (base) base->Release();
  if (hr != S_OK) {
    // A cancelled password prompt is the person's own choice: nothing to report.
    if (showOpenError_ && hr != E_NOTIMPL && hr != E_ABORT && !callback->Cancelled()) {
      // The box names the archive: one started from a file manager shows no other trace of it.
      host_->MessageBox(Text(u"OpenError", u"Open Archive failed!") + u"\n" + ui::ReadableText(path), u"",
                        MB_ICONWARNING);
    }
    callback->Release();
    module->Release();
    return 0;
  }
  context_.type = type;
  // Keeps any password entered at the prompt, so the next OpenArchive passes it to its callback
  // instead of prompting again.
  context_.password = callback->Password();
  callback->Release();

  auto* reader = query<IQVModuleReadFile>(module, IID_IQVModuleReadFile);
  if (!reader) {
    module->Release();
    return 0;
  }
  std::u16string comment;
  // The comment is read before the items, and this call also decides hasPage_.
  int hasComment = ReadComment(reader, type, &comment);
  ULONG count = 0, propertyCount = 0;
  reader->GetItemCount(&count);
  reader->GetPropertyCount(&propertyCount);
  // Columns always start with property 3, the one read as the item path below, followed by 7, 8,
  // 12 and 19 in the order the reader lists them, and only if it lists them.
  std::vector<PROPID> columns{3};
  for (ULONG i = 0; i < propertyCount; ++i) {
    PROPID id = 0;
    if (reader->GetPropertyInfo(i, &id) != S_OK) continue;
    if (id == 7 || id == 8 || id == 12 || id == 19) columns.push_back(id);
  }

  // Built aside: an archive that fails half-way leaves the list as it was.
  auto root = std::make_unique<ArchiveNode>();
  ULONGLONG total = 0;
  bool encrypted = false;
  for (ULONG i = 0; i < count; ++i) {
    Prop p;
    // The path comes from property 3, falling back to property 4 when that is empty.
    reader->GetItemProperty(i, 3, &p.v);
    std::u16string itemPath = bstr_text(p.v);
    if (itemPath.empty()) {
      Prop name;
      reader->GetItemProperty(i, 4, &name.v);
      itemPath = bstr_text(name.v);
    }
    if (itemPath.empty()) {
      // A folder without a name is the archive's root itself (tar's "./"): nothing to show.
      Prop folder;
      reader->GetItemProperty(i, 6, &folder.v);
      if (true_bool(folder.v)) continue;
      // A nameless item that is not a folder fails the whole open: reader and module are released,
      // the partly built tree is dropped, and the list keeps its old tree.
      reader->Release();
      module->Release();
      return 0;
    }
    auto node = std::make_unique<ArchiveNode>();
    while (!itemPath.empty() && itemPath.back() == u'\\') itemPath.pop_back();
    // "." names the folder it is in (tar's "./" and "./a.txt"); "." alone is the root itself.
    itemPath = without_dot_components(itemPath);
    // "." or ".\" reduces to empty here and is skipped like the root folder.
    if (itemPath.empty()) continue;
    node->path = itemPath;
    // A path with "..", "." or a root names no folder of the archive's tree: one row at the
    // root showing what is stored.
    bool stored = !is_tree_path(itemPath);
    if (stored) node->flags |= kNodeStoredName;
    // Properties 15, 16 and 17 set flag bits 0, 1 and 2 (1u << (id - 15)) when they hold a true
    // boolean.
    for (PROPID id : {15u, 16u, 17u}) {
      Prop f;
      reader->GetItemProperty(i, id, &f.v);
      if (true_bool(f.v)) node->flags |= 1u << (id - 15);
    }
    {
      Prop s, ps, t, c;
      reader->GetItemProperty(i, 7, &s.v);
      reader->GetItemProperty(i, 8, &ps.v);
      reader->GetItemProperty(i, 12, &t.v);
      reader->GetItemProperty(i, 19, &c.v);
      node->size = number(s.v);
      node->packedSize = number(ps.v);
      // Time and checksum are taken only when the variant has the expected type; otherwise the
      // node keeps its defaults.
      if (t.v.vt == VT_FILETIME) node->modified = t.v.filetime;
      if (c.v.vt == VT_UI4) node->crc = c.v.ulVal;
    }
    total += node->size;
    if (node->flags & kNodeEncrypted) encrypted = true;
    {
      Prop a;
      reader->GetItemProperty(i, 9, &a.v);
      // Attributes come from property 9 when it is VT_UI4, otherwise from the folder boolean
      // (property 6); with neither present the default stays.
      if (a.v.vt == VT_UI4) {
        node->attributes = a.v.ulVal;
      } else {
        Prop d;
        reader->GetItemProperty(i, 6, &d.v);
        if (d.v.vt == VT_BOOL) node->attributes = d.v.boolVal ? kAttrDirectory : kAttrNormal;
      }
    }
    // realItem marks a node backed by an archive item, and index links it back to the reader's
    // item i; implied folders created below keep the defaults.
    node->realItem = 1;
    node->index = i;
    ArchiveNode* at = root.get();
    // Finds or creates each ancestor. Example: "a\b\c.txt" with no folder items creates implied
    // "a" under the root and "a\b" under it, then files c.txt into "a\b". Stored names skip the
    // walk and land at the root.
    for (const std::u16string& folder : stored ? std::vector<std::u16string>() : AncestorPaths(itemPath)) {
      ArchiveNode* next = at->FindFolder(folder);
      if (!next) {
        auto implied = std::make_unique<ArchiveNode>();
        implied->path = folder;
        implied->attributes = kAttrDirectory;
        next = at->AddFolder(std::move(implied));
      }
      at = next;
    }
    // An implied folder that already exists for this path is overwritten rather than duplicated.
    if (node->IsFolder()) {
      if (ArchiveNode* existing = at->FindFolder(node->path)) {
        // A folder item listed after its files fills in the implied folder.
        existing->size = node->size;
        existing->packedSize = node->packedSize;
        existing->modified = node->modified;
        existing->crc = node->crc;
        existing->index = node->index;
        existing->attributes = node->attributes;
        existing->realItem = 1;
        existing->flags = node->flags;
      } else {
        at->AddFolder(std::move(node));
      }
    } else {
      at->AddFile(std::move(node));
    }
  }
  reader->Release();

  // From here nothing can fail, so the list changes all at once; module_ takes over the reference
  // from the factory call.
  module_ = module;
  comment_ = hasComment ? comment : std::u16string();
  rows_.clear();
  shown_ = nullptr;
  root_ = std::move(root);
  context_.totalSize = total;
  // itemCount is the reader's count, which includes items skipped above such as the root folder
  // and "." entries.
  context_.itemCount = count;
  encrypted_ = encrypted;
  // Set to 0 here, while LeaveArchive sets it to 1.
  mode_ = 0;
  columns_ = columns;
  context_.archivePath = path;
  context_.stamp = stamp;

  ArchiveNode* show = root_.get();
  // With currentFolder "a\b" the walk visits "a" and then "a\b"; any missing step gives null, and
  // the root is shown instead.
  if (keepFolder) {
    std::u16string folder = context_.currentFolder;
    ArchiveNode* at = root_.get();
    std::vector<std::u16string> walk = AncestorPaths(folder);
    if (!folder.empty()) walk.push_back(folder);
    for (const auto& step : walk) {
      at = at ? at->FindFolder(step) : nullptr;
    }
    if (at) show = at;
  } else {
    context_.currentFolder.clear();
  }
  ShowArchiveFolder(show);
  // A comment fills pane 0; with none, SetPanes(1, "") is called.
  if (hasComment) host_->SetPanes(0, comment_);
  else host_->SetPanes(1, u"");
  return 1;
}

// Asks for the size with a null buffer first, then fills a buffer of that size. Types 1 and 2 load
// the bytes into a signature object and use its text; other types take the bytes as UTF-16.
// Returns 1 with text set, else 0; hasPage_ becomes 1 only when the signature loaded the bytes.
int CArchiveList::ReadComment(IQVModuleReadFile* reader, int type, std::u16string* text) {
  ULONG size = 0;
  hasPage_ = 0;
  // No comment, or size 0, returns 0 with hasPage_ cleared. The signature library is needed before
  // the type is even checked, so without it a 7z comment is not read either.
  if (reader->GetComment(nullptr, &size) != S_OK || size == 0) return 0;
  auto entry = reinterpret_cast<QVSignatureCom::PFN_SignatureQueryInterface>(FindSiblingEntry(u"JXKrnlUI.dll"));
  if (!entry) return 0;
  ISignatue* signature = nullptr;
  if (entry(&QVSignatureCom::CLSID_Signature, reinterpret_cast<void**>(&signature)) != S_OK || !signature) return 0;
  std::vector<uint8_t> data(size);
  int result = 0;
  int loaded = 0;
  if (reader->GetComment(data.data(), &size) == S_OK) {
    if (type == 1 || type == 2) {
      loaded = signature->Load(data.data(), size);
      const WCHAR* t = signature->GetText();
      if (t && *t) {
        *text = t;
        result = 1;
      }
    } else {
      // An odd trailing byte is dropped: 7 bytes give 3 characters.
      text->assign(reinterpret_cast<const char16_t*>(data.data()), size / 2);
      result = 1;
    }
    hasPage_ = loaded ? 1 : 0;
    // A page is shown only when none is shown yet, owned by the host window only while that window
    // is visible; pageShown_ stays set across archives until LeaveArchive clears it.
    if (pageShown_ == 0 && loaded) pageShown_ = signature->Show(host_->Visible() ? host_->Window() : nullptr);
  }
  signature->Release();
  return result;
}

// Returns -1 when the lookup object cannot be made, 1 when text was shown and 0 when the lookup
// has no text; the lookup's own flag picks a warning or an error icon.
int CArchiveList::ShowModuleError(HRESULT code) {
  auto entry = reinterpret_cast<PFN_QueryInterface>(FindSiblingEntry(u"JXModule.dll"));
  IUnknown* object = nullptr;
  if (!entry || entry(&CLSID_QVErrorLookup, reinterpret_cast<void**>(&object)) != S_OK || !object) return -1;
  auto* lookup = query<IQVModuleErrorLookup>(object, IID_IQVModuleErrorLookup);
  object->Release();
  if (!lookup) return -1;
  // The lookup is asked for text in the process's ANSI code page.
  lookup->SetLanguage(GetACP());
  BSTR text = nullptr;
  BOOL warning = FALSE;
  HRESULT hr = lookup->GetErrorText(code, &text, &warning);
  lookup->Release();
  if (hr == S_OK)
    host_->MessageBox(text ? std::u16string(text, SysStringLen(text)) : std::u16string(), u"",
                      warning ? MB_ICONWARNING : MB_ICONERROR);
  SysFreeString(text);
  return hr == S_OK ? 1 : 0;
}

// E_ABORT counts as handled with no message. Returning 1 means something was handled and also
// clears showOpenError_, so OpenArchive shows no generic box; 0 leaves it set.
int CArchiveList::HandleError(HRESULT code) {
  if (code == E_ABORT) {
    showOpenError_ = 0;
    return 1;
  }
  if (ShowModuleError(code) <= 0) return 0;
  showOpenError_ = 0;
  return 1;
}

// Resets the page state, sets mode_ to 1, and releases the module before the tree is replaced by
// an empty one; context_ is left as it is.
void CArchiveList::LeaveArchive() {
  pageShown_ = 0;
  hasPage_ = 0;
  mode_ = 1;
  ReleaseModule();
  NewTree();
  comment_.clear();
}

// ---- CQVArchiveQuzModifyCallback ---------------------------------------------------------------

CQVArchiveQuzModifyCallback::~CQVArchiveQuzModifyCallback() {
  // Drops the signature object made by MakeSignature.
  if (signature_) signature_->Release();
}

HRESULT CQVArchiveQuzModifyCallback::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_IQVArchiveQuzModifyCallback)
    *out = static_cast<IQVArchiveQuzModifyCallback*>(this);
  else if (riid == IID_IQVArchivePasswordCallback) *out = static_cast<IQVArchivePasswordCallback*>(this);
  else return E_NOTIMPL;
  AddRef();
  return S_OK;
}

ULONG CQVArchiveQuzModifyCallback::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// Returns 1 when the signature library is not already loaded in the process (GetModuleHandleW
// loads nothing), otherwise 0. The object is made at most once; a failed creation leaves it null,
// so the next call tries again.
int CQVArchiveQuzModifyCallback::MakeSignature() {
  if (!GetModuleHandleW(u"JXKrnlUI.dll")) return 1;
  auto entry = reinterpret_cast<QVSignatureCom::PFN_SignatureQueryInterface>(FindSiblingEntry(u"JXKrnlUI.dll"));
  if (!entry) return 0;
  if (!signature_ && entry(&QVSignatureCom::CLSID_Signature, reinterpret_cast<void**>(&signature_)) != S_OK) {
    signature_ = nullptr;
  }
  return 0;
}

HRESULT CQVArchiveQuzModifyCallback::GetModifyOptions(LONG currentA, LONG currentB, LONG* newA, LONG* newB) {
  // 32-bit fields carry no address here: the module asks GetModifyData instead.
  if (newA) *newA = currentA;
  if (newB) *newB = currentB;
  // Both values are echoed unchanged; the result is MakeSignature's.
  return MakeSignature();
}

HRESULT CQVArchiveQuzModifyCallback::GetModifyData(const void* current, ULONG currentSize, const void** replacement,
                                                   ULONG* replacementSize) {
  *replacement = current;
  *replacementSize = currentSize;
  // The replacement already points at the current record, so returning early leaves it unchanged.
  // A nonzero r is passed back as the HRESULT; a null signature_ returns 0 (S_OK).
  int r = MakeSignature();
  if (r || !signature_) return r;
  // The object rewrites the record it loaded in place: give it a copy of our own.
  record_.assign(static_cast<const uint8_t*>(current), static_cast<const uint8_t*>(current) + currentSize);
  signature_->Load(record_.data(), static_cast<uint32_t>(record_.size()));
  void* data = nullptr;
  int size = 0;
  // The replacement points at the signature object's own buffer; a negative size is clamped to 0.
  if (signature_->GetRecord(&data, &size)) {
    *replacement = data;
    *replacementSize = static_cast<ULONG>(size < 0 ? 0 : size);
  }
  return S_OK;
}

HRESULT CQVArchiveQuzModifyCallback::GetPassword(IUnknown*, BSTR* password) {
  // With no password this returns 1, the value of S_FALSE, leaves *password untouched and never
  // prompts.
  if (password_.empty()) return 1;
  *password = SysAllocStringLen(password_.data(), static_cast<UINT>(password_.size()));
  return S_OK;
}

}  // namespace browser
