// The format probe's order and result rules over fake module classes, the status mapping and
// the path normalisation of AddSource.
#include "jxkernel.h"
#include "qverror.h"

#include "fakehost.h"
#include "modtest.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace NQVCore;
using namespace NQVModule;

namespace {

// What a fake class does when opened.
struct Script {
  // Defaults describe a class that declines the file: Open answers S_FALSE, no extra interfaces
  // are granted, GetComment is not implemented and BuildFastIndex succeeds. A row therefore spells
  // out only what differs, as {S_OK, true} for a disk image that opens, or {E_ABORT} for a class
  // that fails on open.
  Script(HRESULT open_ = S_FALSE, bool disk_ = false, bool archive_ = false, HRESULT commentSize_ = E_NOTIMPL,
         std::string comment_ = {}, HRESULT fastIndex_ = S_OK)
      : open(open_), disk(disk_), archive(archive_), commentSize(commentSize_), comment(std::move(comment_)),
        fastIndex(fastIndex_) {}
  // The result Open gives for every path. The rows use S_OK to take the file, S_FALSE to pass it
  // on, and different failures to show which codes stop the probe and which let it go on.
  HRESULT open;
  bool disk;     // answers IQVModuleDiskImage
  bool archive;  // answers IQVModuleReadFile and IQVModuleArchiveFast
  // Any value other than S_OK is returned from GetComment unchanged, before the comment text is
  // looked at, so E_NOTIMPL means "no comment" and E_ACCESSDENIED a failing comment.
  HRESULT commentSize;
  std::string comment;
  // What BuildFastIndex returns; the last row expects a failure here to end the probe with that
  // same code and no source.
  HRESULT fastIndex;
};

// Scripts keyed by the last byte of the class id the entry point is asked for; an id with no entry
// answers E_NOTIMPL. Each probe row replaces the whole map.
std::map<int, Script> g_classes;
// Every last byte asked for, in call order, so a row can check that ids are tried from 0 upward
// and see where the probe stopped.
std::vector<int> g_asked;
// Count of FakeClass objects still alive; each row ends expecting zero, so every object the probe
// made, refused or handed back has been released.
int g_live = 0;

// One object implements all four interfaces, but QueryInterface hands out the disk-image,
// read-file and fast-archive ones only when the Script grants them, so the probe sees only what
// the row allows.
class FakeClass : public IQVModuleBase, public IQVModuleDiskImage, public IQVModuleReadFile, public IQVModuleArchiveFast {
 public:
  explicit FakeClass(const Script& s) : s_(s) { ++g_live; }
  virtual ~FakeClass() { --g_live; }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IQVModuleBase) *out = static_cast<IQVModuleBase*>(this);
    else if (iid == IID_IQVModuleDiskImage && s_.disk) *out = static_cast<IQVModuleDiskImage*>(this);
    else if (iid == IID_IQVModuleReadFile && s_.archive) *out = static_cast<IQVModuleReadFile*>(this);
    else if (iid == IID_IQVModuleArchiveFast && s_.archive) *out = static_cast<IQVModuleArchiveFast*>(this);
    // A successful query adds a reference, which the caller then owns and must release.
    if (!*out) return E_NOTIMPL;
    ++refs_;
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    // The object deletes itself at the last release, which is what brings g_live back down.
    if (!left) delete this;
    return left;
  }
  HRESULT Open(const WCHAR*) override { return s_.open; }
  HRESULT Read(ULONGLONG, ULONG, void*, ULONG*) override { return S_OK; }
  HRESULT Write(ULONGLONG, ULONG, const void*, ULONG*) override { return S_OK; }
  HRESULT GetPropertyCount(ULONG*) override { return E_NOTIMPL; }
  HRESULT GetPropertyInfo(ULONG, PROPID*) override { return E_NOTIMPL; }
  HRESULT GetItemCount(ULONG*) override { return E_NOTIMPL; }
  HRESULT GetItemProperty(ULONG, PROPID, PROPVARIANT*) override { return E_NOTIMPL; }
  HRESULT ExtractItems(const ULONG*, ULONG) override { return E_NOTIMPL; }
  // Size query and copy in one call: a null buffer only reports the size; with a buffer at most
  // *size bytes are copied. In both cases *size ends holding the full comment length.
  HRESULT GetComment(void* buffer, ULONG* size) override {
    if (s_.commentSize != S_OK) return s_.commentSize;
    if (buffer) std::memcpy(buffer, s_.comment.data(), std::min<size_t>(*size, s_.comment.size()));
    *size = static_cast<ULONG>(s_.comment.size());
    return S_OK;
  }
  HRESULT TestItems(const ULONG*, ULONG) override { return E_NOTIMPL; }
  HRESULT BuildFastIndex() override { return s_.fastIndex; }

 private:
  Script s_;
  ULONG refs_ = 0;
};

// Stands in for the module library's entry point, with the last byte of the class id choosing the
// Script. refs_ starts at zero, so the AddRef here leaves the caller holding the only reference.
HRESULT fake_entry(const GUID* id, void** out) {
  int last = id->Data4[7];
  g_asked.push_back(last);
  auto it = g_classes.find(last);
  if (it == g_classes.end()) return E_NOTIMPL;
  auto* object = new FakeClass(it->second);
  object->AddRef();
  *out = static_cast<IQVModuleBase*>(object);
  return S_OK;
}

// Lives on the stack with fixed reference answers (AddRef 2, Release 1), so no Release can delete
// it. It records every archive comment and answers with commentAnswer; the rows show that S_FALSE
// there makes the probe refuse the archive.
class FakeResult : public IQVCoreResultCallback {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IQVCoreResultCallback) return E_NOTIMPL;
    *out = this;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnArchiveComment(const void* c, ULONG n) override {
    comments.emplace_back(static_cast<const char*>(c), n);
    return commentAnswer;
  }
  HRESULT OnSourceOpened(HRESULT, IUnknown*, IUnknown*, LONG) override { return S_OK; }
  HRESULT commentAnswer = S_OK;
  std::vector<std::string> comments;
};

}  // namespace

TEST(Probe, OrderAndResultRules) {
  struct Row {
    const char* label;
    std::map<int, Script> classes;
    HRESULT result;
    int taken;      // last byte of the class that became the source, -1 none
    int lastAsked;  // the last id asked
    std::vector<std::string> comments;
    HRESULT commentAnswer = S_OK;
  };
  // Trace of "other failures go on": class 2 fails with E_OUTOFMEMORY and the probe goes on, class
  // 3 answers S_FALSE, class 6 opens, so ids 0 to 6 are asked and 6 is taken. With E_ABORT or
  // E_FAIL from class 2 instead, the probe stops at id 2 with E_FAIL and no source.
  const Row rows[] = {
      {"nobody knows the file: every id to 0xFE", {{3, {}}, {7, {}}}, E_FAIL, -1, 0xFE, {}},
      {"first taker wins", {{3, {S_OK, true}}, {4, {S_OK, true}}}, S_OK, 3, 3, {}},
      {"E_ABORT stops the probe", {{2, {E_ABORT}}, {5, {S_OK, true}}}, E_FAIL, -1, 2, {}},
      {"E_FAIL stops the probe", {{2, {E_FAIL}}, {5, {S_OK, true}}}, E_FAIL, -1, 2, {}},
      {"other failures go on", {{2, {E_OUTOFMEMORY}}, {3, {S_FALSE}}, {6, {S_OK, true}}}, S_OK, 6, 6, {}},
      {"class 0xFE is asked, 0xFF never", {{0xFE, {S_OK, true}}, {0xFF, {S_OK, true}}}, S_OK, 0xFE, 0xFE, {}},
      {"archive without comment", {{0, {S_OK, false, true}}}, S_OK, 0, 0, {}},
      {"archive comment accepted", {{0, {S_OK, false, true, S_OK, "hello"}}}, S_OK, 0, 0, {"hello"}},
      {"archive comment rejected", {{0, {S_OK, false, true, S_OK, "no"}}}, S_FALSE, -1, 0, {"no"}, S_FALSE},
      {"comment failure ends the probe", {{0, {S_OK, false, true, E_ACCESSDENIED}}, {1, {S_OK, true}}},
       E_ACCESSDENIED, -1, 0, {}},
      {"fast index failure ends the probe", {{0, {S_OK, false, true, E_NOTIMPL, "", E_OUTOFMEMORY}}},
       E_OUTOFMEMORY, -1, 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    g_classes = row.classes;
    g_asked.clear();
    FakeResult result;
    result.commentAnswer = row.commentAnswer;
    // Starts out non-null, so a failing probe has to set it to null itself for the check below to
    // pass.
    IUnknown* source = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(ProbeSourceWith(fake_entry, u"Z:\\x.img", &source, &result), row.result);
    ASSERT_FALSE(g_asked.empty());
    // Ids must be asked one after another from 0, with no gaps and no repeats.
    for (size_t i = 0; i < g_asked.size(); ++i) EXPECT_EQ(g_asked[i], static_cast<int>(i));
    EXPECT_EQ(g_asked.back(), row.lastAsked);
    EXPECT_EQ(result.comments, row.comments);
    if (row.taken < 0) {
      EXPECT_EQ(source, nullptr);
    } else {
      ASSERT_NE(source, nullptr);
      source->Release();
    }
    // Everything created was released: the probe's references to the classes it refused and the
    // test's Release of the taken source.
    EXPECT_EQ(g_live, 0);
  }
}

TEST(Probe, NoModuleLibraryFailsCleanly) {
  IUnknown* source = nullptr;
  // A null entry point stands for a missing module library: the answer is E_FAIL and the out
  // pointer stays null.
  EXPECT_EQ(ProbeSourceWith(nullptr, u"Z:\\x.img", &source, nullptr), E_FAIL);
  EXPECT_EQ(source, nullptr);
}

// The RAM disk opens only with an empty path: every earlier class of the real library moves the
// probe on without telling the host of an error.
TEST(Probe, AnEmptyPathReachesTheRamDisk) {
  // The real module library's entry point, not fake_entry, so this checks how the real classes
  // treat an empty path.
  PFN_ModuleEntry entry = reinterpret_cast<PFN_ModuleEntry>(jxtest::LoadModuleEntry());
  ASSERT_NE(entry, nullptr);
  jxtest::FakeHost host;
  // A 64 MiB size, which must come back unchanged as the length reported through
  // IQVModuleDiskIOControl.
  host.qvtSize = 64ull << 20;
  host.qvtFileSystem = 1;
  IUnknown* source = nullptr;
  ASSERT_EQ(ProbeSourceWith(entry, u"", &source, static_cast<IQVArchiveBaseCallback*>(&host)), S_OK);
  // No class tried before the RAM disk reported an error to the host while declining the empty
  // path.
  EXPECT_TRUE(host.errors.empty());
  IQVModuleDiskIOControl* io = nullptr;
  ASSERT_EQ(source->QueryInterface(IID_IQVModuleDiskIOControl, reinterpret_cast<void**>(&io)), S_OK);
  ULONGLONG length = 0;
  EXPECT_EQ(io->GetLengthInfo(&length, sizeof length), S_OK);
  EXPECT_EQ(length, 64ull << 20);
  io->Release();
  IUnknown* again = nullptr;
  // Asked for directly, the RAM disk class gives a new object whose single reference the next
  // Release drops to 0. The probed source is likewise down to its last reference.
  EXPECT_EQ(entry(&NQVModule::CLSID_QVRamDisk, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again->Release(), 0u);
  EXPECT_EQ(source->Release(), 0u);
}

// Two mappings: HResultToNtStatus for general answers and DataResultToNtStatus for read and write
// paths. For example S_FALSE becomes status 1 in general but kStatusIoDeviceError on a data path.
TEST(Status, ModuleResultsInAnswers) {
  struct Row {
    HRESULT hr;
    NTSTATUS status, data;
  } rows[] = {
      {S_OK, STATUS_SUCCESS, STATUS_SUCCESS},
      {E_NOTIMPL, STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST},
      {E_OUTOFMEMORY, STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_OVERFLOW},
      {E_INVALIDARG, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
      {E_FAIL, static_cast<NTSTATUS>(0x80004005), static_cast<NTSTATUS>(0x80004005)},
      // On data paths a positive result is a failure, not a success without bytes.
      {S_FALSE, 1, kStatusIoDeviceError},
      {0x20, 0x20, kStatusIoDeviceError},
      // The module's damaged errors are data errors, its other codes device errors.
      {NQVModule::ERR_VDI_FILE_DAMAGED, NQVModule::ERR_VDI_FILE_DAMAGED, STATUS_DATA_ERROR},
      {NQVModule::ERR_VHD_FILE_DAMAGED, NQVModule::ERR_VHD_FILE_DAMAGED, STATUS_DATA_ERROR},
      {NQVModule::ERR_QVT_PASSWORD_ERROR, NQVModule::ERR_QVT_PASSWORD_ERROR, kStatusIoDeviceError},
      // Win32 codes: data errors, a full disk, the rest carried as they are.
      {HRESULT_FROM_WIN32(ERROR_CRC), HRESULT_FROM_WIN32(ERROR_CRC), STATUS_DATA_ERROR},
      {HRESULT_FROM_WIN32(ERROR_INVALID_DATA), HRESULT_FROM_WIN32(ERROR_INVALID_DATA), STATUS_DATA_ERROR},
      {HRESULT_FROM_WIN32(ERROR_DISK_FULL), HRESULT_FROM_WIN32(ERROR_DISK_FULL), STATUS_DISK_FULL},
      {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
       static_cast<NTSTATUS>(0xC0070005)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hr);
    EXPECT_EQ(HResultToNtStatus(row.hr), row.status);
    EXPECT_EQ(DataResultToNtStatus(row.hr), row.data);
    // The rule over every row: on a data path only S_OK may map to a success status.
    EXPECT_FALSE(row.hr != S_OK && NT_SUCCESS(DataResultToNtStatus(row.hr)));
  }
}

// Null, empty and a lone backslash all become the root; a missing leading backslash is added and a
// trailing one dropped, so "a\b\" becomes "\a\b".
TEST(AddSource, PathInDriveIsNormalised) {
  struct Row {
    const char16_t* in;
    std::u16string out;
  } rows[] = {
      {nullptr, u"\\"}, {u"", u"\\"}, {u"\\", u"\\"}, {u"a\\b\\", u"\\a\\b"}, {u"\\a", u"\\a"}, {u"a", u"\\a"},
  };
  for (const auto& row : rows) {
    // The trace label narrows each UTF-16 unit to a byte, which is enough for the ASCII inputs
    // here.
    SCOPED_TRACE(row.in ? std::string(row.in, row.in + std::char_traits<char16_t>::length(row.in)) : "null");
    EXPECT_EQ(NormalizePathInDrive(row.in), row.out);
  }
}
