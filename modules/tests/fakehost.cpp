/*
 * Implements the scripted test host: each callback writes scripted outputs, often records a call
 * string under the mutex, and returns a result field the test sets beforehand. QueryInterface
 * hands out one of eleven interface bases unless the test refused it by name. The reference count
 * is only counted, never acted on, so the test owns the object.
 */
#include "fakehost.h"

#include <win/string.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace jxtest {

namespace {

// Formats a code as eight upper-case hex digits, so E_FAIL becomes "0x80004005"; the 16-byte
// buffer holds those 10 characters plus the terminator.
std::string hex(HRESULT code) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
  return buf;
}

}  // namespace

FakeHost::FakeHost() = default;

// Matches when a recorded call begins with the prefix (rfind at position 0), so "SetError" matches
// "SetError(0x80004005)"; an empty prefix matches any recorded call.
bool FakeHost::Called(const std::string& prefix) const {
  std::lock_guard g(lock_);
  for (const auto& c : calls)
    if (c.rfind(prefix, 0) == 0) return true;
  return false;
}

void FakeHost::Record(const std::string& call) {
  std::lock_guard g(lock_);
  calls.push_back(call);
}

ULONG FakeHost::Release() { return --refs_; }  // owned by the test, never deleted here

HRESULT FakeHost::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_INVALIDARG;
  struct Row {
    const IID* iid;
    const char* name;
    IUnknown* base;
  } rows[] = {
      {&IID_IQVArchiveBaseCallback, "IQVArchiveBaseCallback", static_cast<IQVArchiveBaseCallback*>(this)},
      {&IID_IQVArchivePasswordCallback, "IQVArchivePasswordCallback", static_cast<IQVArchivePasswordCallback*>(this)},
      {&IID_IQVArchiveExtractCallback, "IQVArchiveExtractCallback", static_cast<IQVArchiveExtractCallback*>(this)},
      {&IID_IQVArchiveOpenCallback, "IQVArchiveOpenCallback", static_cast<IQVArchiveOpenCallback*>(this)},
      {&IID_IQVModuleWritebackCallback, "IQVModuleWritebackCallback", static_cast<IQVModuleWritebackCallback*>(this)},
      {&IID_IQVArchiveGetVdiFileCallback, "IQVArchiveGetVdiFileCallback",
       static_cast<IQVArchiveGetVdiFileCallback*>(this)},
      {&IID_IQVArchiveVmdkWarnCallback, "IQVArchiveVmdkWarnCallback", static_cast<IQVArchiveVmdkWarnCallback*>(this)},
      {&IID_IQVArchiveQncCreateCallback, "IQVArchiveQncCreateCallback",
       static_cast<IQVArchiveQncCreateCallback*>(this)},
      {&IID_IQVModuleMemCacheCallback, "IQVModuleMemCacheCallback", static_cast<IQVModuleMemCacheCallback*>(this)},
      {&IID_IQVModuleQuzWritebackCallback, "IQVModuleQuzWritebackCallback",
       static_cast<IQVModuleQuzWritebackCallback*>(this)},
      {&IID_IQVQvtGenerationCallback, "IQVQvtGenerationCallback", static_cast<IQVQvtGenerationCallback*>(this)},
  };
  // IID_IUnknown is answered through the first base even when every interface is refused, so the
  // identity pointer is the same on every call.
  if (riid == IID_IUnknown) {
    *out = rows[0].base;
    AddRef();
    return S_OK;
  }
  for (const auto& row : rows) {
    if (*row.iid == riid) {
      // A refused name ends the search instead of skipping the row, so control falls through to
      // clearing *out and returning E_NOINTERFACE.
      if (refused.count(row.name)) break;
      *out = row.base;
      AddRef();
      return S_OK;
    }
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT FakeHost::SetTotal(ULONGLONG t) {
  total = t;
  Record("SetTotal(" + std::to_string(t) + ")");
  return S_OK;
}

// A null pointer leaves completed unchanged but still returns the scripted result; this call is
// never added to calls.
HRESULT FakeHost::SetCompleted(const ULONGLONG* c) {
  if (c) completed = *c;
  return setCompletedResult;
}

// The inner scope releases the mutex before Record takes it again, since std::mutex is not
// recursive and a second lock would deadlock.
HRESULT FakeHost::SetError(HRESULT code) {
  {
    std::lock_guard g(lock_);
    errors.push_back(code);
  }
  Record("SetError(" + hex(code) + ")");
  return setErrorResult;
}

HRESULT FakeHost::GetPassword(IUnknown*, BSTR* out) {
  Record("GetPassword");
  if (passwordResult != S_OK) return passwordResult;
  *out = SysAllocStringLen(password.data(), static_cast<UINT>(password.size()));
  return S_OK;
}

// The index is kept so that later WriteData calls append to this item's entry in extracted.
HRESULT FakeHost::PrepareItem(ULONG index, LONG askMode) {
  currentItem_ = index;
  Record("PrepareItem(" + std::to_string(index) + "," + std::to_string(askMode) + ")");
  return S_OK;
}

// Null data appends nothing, yet the full size is still reported as processed.
HRESULT FakeHost::WriteData(const void* data, ULONG size, ULONG* processed) {
  if (data) {
    std::lock_guard g(lock_);
    extracted[currentItem_].append(static_cast<const char*>(data), size);
  }
  if (processed) *processed = size;
  return writeDataResult;
}

HRESULT FakeHost::SetScannedItems(ULONG count) {
  Record("SetScannedItems(" + std::to_string(count) + ")");
  return S_OK;
}

// The entry count is bytes divided by the entry size, so a partial trailing entry is dropped;
// bytes worth 3.5 entries gives 3.
HRESULT FakeHost::SelectPartition(const PartitionChoiceEntry* entries, ULONG bytes, LONG* chosen) {
  {
    std::lock_guard g(lock_);
    offeredPartitions.assign(entries, entries + bytes / sizeof(PartitionChoiceEntry));
  }
  Record("SelectPartition(" + std::to_string(bytes / sizeof(PartitionChoiceEntry)) + ")");
  if (choosePartition >= 0) *chosen = choosePartition;
  return selectPartitionResult;
}

HRESULT FakeHost::GetReadOnly(LONG* readOnly) {
  Record("GetReadOnly");
  *readOnly = readOnlyAnswer;
  return getReadOnlyResult;
}

HRESULT FakeHost::WarnReadOnly() {
  Record("WarnReadOnly");
  return warnReadOnlyResult;
}

HRESULT FakeHost::WarnVdiSnapshot() {
  Record("WarnVdiSnapshot");
  return warnVdiResult;
}

// The path must be strictly shorter than chars to leave room for the terminator; an empty script
// path also fails with E_FAIL.
HRESULT FakeHost::GetPrimaryVdiFile(WCHAR* path, LONG chars) {
  Record("GetPrimaryVdiFile");
  if (primaryVdi.empty() || static_cast<LONG>(primaryVdi.size()) >= chars) return E_FAIL;
  memcpy(path, primaryVdi.c_str(), (primaryVdi.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

HRESULT FakeHost::WarnVmdkWrite() {
  Record("WarnVmdkWrite");
  return warnVmdkResult;
}

// An empty or too-long name returns 1 rather than a failure code, and ok is never written on any
// path.
HRESULT FakeHost::GetCacheFileName(WCHAR* buffer, LONG chars, LONG* ok) {
  Record("GetCacheFileName");
  if (qncResult != S_OK) return qncResult;
  if (qncFileName.empty() || static_cast<LONG>(qncFileName.size()) >= chars) return 1;
  memcpy(buffer, qncFileName.c_str(), (qncFileName.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

HRESULT FakeHost::GetMemCacheSize(ULONGLONG* bytes) {
  Record("GetMemCacheSize");
  *bytes = memCacheSize;
  return memCacheResult;
}

HRESULT FakeHost::AskSaveOnUnmount(IUnknown*, LONG* save) {
  Record("AskSaveOnUnmount");
  *save = saveOnUnmount;
  return S_OK;
}

HRESULT FakeHost::ReportSaveResult(IUnknown*, LONG type) {
  Record("ReportSaveResult(" + std::to_string(type) + ")");
  return reportSaveResult;
}

// A null path is recorded as an empty string; the result is always 1.
HRESULT FakeHost::OnFileReplaced(IUnknown*, const WCHAR* path) {
  Record("OnFileReplaced(" + Utf16ToUtf8(path ? path : u"") + ")");
  return 1;
}

// With an empty password, defined is 0 and the BSTR out pointer is left untouched.
HRESULT FakeHost::GetWritebackPassword(IUnknown*, LONG* defined, BSTR* pw) {
  Record("GetWritebackPassword");
  *defined = password.empty() ? 0 : 1;
  if (!password.empty()) *pw = SysAllocStringLen(password.data(), static_cast<UINT>(password.size()));
  return S_OK;
}

HRESULT FakeHost::BeginWriteback(IUnknown*, ULONGLONG t) {
  Record("BeginWriteback(" + std::to_string(t) + ")");
  return S_OK;
}

HRESULT FakeHost::SetWritebackProgress(IUnknown*, ULONGLONG) { return S_OK; }

HRESULT FakeHost::SetOperationResult(IUnknown*, LONG result) {
  Record("SetOperationResult(" + std::to_string(result) + ")");
  return S_OK;
}

// Both outputs are written even when qvtResult is a failure code.
HRESULT FakeHost::GetQvtParameters(ULONGLONG* sizeBytes, ULONG* fileSystem) {
  Record("GetQvtParameters");
  *sizeBytes = qvtSize;
  *fileSystem = qvtFileSystem;
  return qvtResult;
}

}  // namespace jxtest
