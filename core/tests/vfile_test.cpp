// CVirtualFile against fake sources and a scripted driver: the tree, every file-system request
// kind through HandleRequest, the source and mount-point sequences, and concurrent workers.
#include "jxkernel.h"

#include <win/notify.h>
#include <win/string.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace NQVCore;
using namespace NQVModule;
using namespace jxdriver;
using FP = FileRequestParams;

namespace {

// ---- A source: items with paths, data and properties, and a log of what it was told --------
struct FakeItem {
  // The item path as the source reports it. AttachSource has to clean it so the item stays below
  // the mount node (see ItemPathsStayBelowTheMountNode).
  std::u16string path;
  ULONG attributes = 0x80;
  bool folder = false;
  std::string data;
  ULONGLONG mtime = 0;  // 0: the property is missing
};

// An in-memory source that answers the three module interfaces the drive uses. Writes, property
// changes, adds and deletes are logged as text lines such as "prop 0 7 u8:0", which tests look up
// with Logged. refs lets a test see whether the drive gave back every reference it took.
class FakeSource : public IQVModuleReadFile, public IQVModuleReadBuf, public IQVModuleWriteBuffer {
 public:
  // With writable set to false, QueryInterface withholds IQVModuleWriteBuffer, so the source reads
  // as one that cannot be changed.
  explicit FakeSource(std::vector<FakeItem> items, bool writable = true) : items_(std::move(items)), writable_(writable) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IQVModuleReadFile) *out = static_cast<IQVModuleReadFile*>(this);
    else if (iid == IID_IQVModuleReadBuf) *out = static_cast<IQVModuleReadBuf*>(this);
    else if (iid == IID_IQVModuleWriteBuffer && writable_) *out = static_cast<IQVModuleWriteBuffer*>(this);
    else return E_NOTIMPL;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Never deletes, since the object lives on the test's stack; refs back at 1 after a detach shows
  // that the drive released everything it took.
  ULONG Release() override { return --refs; }
  // IQVModuleReadFile
  HRESULT GetPropertyCount(ULONG*) override { return E_NOTIMPL; }
  HRESULT GetPropertyInfo(ULONG, PROPID*) override { return E_NOTIMPL; }
  HRESULT GetItemCount(ULONG* count) override {
    *count = static_cast<ULONG>(items_.size());
    return S_OK;
  }
  // Answers id 3 with the path, 6 with the folder flag, 7 with the data size, 9 with the
  // attributes and 12 with the mtime. A zero mtime, or any other id, is left as VT_EMPTY.
  HRESULT GetItemProperty(ULONG index, PROPID id, PROPVARIANT* v) override {
    std::lock_guard g(lock);
    const FakeItem& item = items_.at(index);
    v->vt = VT_EMPTY;
    switch (id) {
      case 3:
        v->vt = VT_BSTR;
        v->bstrVal = SysAllocString(item.path.c_str());
        break;
      case 6:
        v->vt = VT_BOOL;
        v->boolVal = item.folder ? VARIANT_TRUE : VARIANT_FALSE;
        break;
      case 7:
        v->vt = VT_UI8;
        v->uhVal.QuadPart = item.data.size();
        break;
      case 9:
        v->vt = VT_UI4;
        v->ulVal = item.attributes;
        break;
      case 12:
        if (item.mtime) {
          v->vt = VT_FILETIME;
          v->filetime.dwLowDateTime = static_cast<DWORD>(item.mtime);
          v->filetime.dwHighDateTime = static_cast<DWORD>(item.mtime >> 32);
        }
        break;
    }
    return S_OK;
  }
  HRESULT ExtractItems(const ULONG*, ULONG) override { return E_NOTIMPL; }
  HRESULT GetComment(void*, ULONG*) override { return E_NOTIMPL; }
  HRESULT TestItems(const ULONG*, ULONG) override { return E_NOTIMPL; }
  // IQVModuleReadBuf
  HRESULT ReadItemData(ULONG index, void* buffer, ULONGLONG offset, ULONG length, ULONG* read) override {
    std::lock_guard g(lock);
    const std::string& d = items_.at(index).data;
    *read = 0;
    if (offset >= d.size()) return S_OK;
    *read = static_cast<ULONG>(std::min<ULONGLONG>(length, d.size() - offset));
    std::memcpy(buffer, d.data() + offset, *read);
    return S_OK;
  }
  // IQVModuleWriteBuffer
  HRESULT WriteItemData(ULONG index, const void* buffer, ULONGLONG offset, ULONG length, ULONG* written) override {
    std::lock_guard g(lock);
    std::string& d = items_.at(index).data;
    if (d.size() < offset + length) d.resize(offset + length);
    std::memcpy(d.data() + offset, buffer, length);
    *written = length;
    log.push_back("write " + std::to_string(index));
    return S_OK;
  }
  // A string value replaces the item's path, and a 64-bit value under id 7 resizes the data; this
  // is how renames, overwrites and size changes reach the source. Each call logs its index, id and
  // value, with file times logged only as "time".
  HRESULT SetItemProperty(ULONG index, PROPID id, const PROPVARIANT* v) override {
    std::lock_guard g(lock);
    std::string entry = "prop " + std::to_string(index) + " " + std::to_string(id) + " ";
    if (v->vt == VT_BSTR) {
      entry += Utf16ToUtf8(v->bstrVal);
      items_.at(index).path = v->bstrVal;
    } else if (v->vt == VT_UI8) {
      entry += "u8:" + std::to_string(v->uhVal.QuadPart);
      if (id == 7) items_.at(index).data.resize(v->uhVal.QuadPart);
    } else if (v->vt == VT_UI4) {
      entry += "u4:" + std::to_string(v->ulVal);
    } else if (v->vt == VT_FILETIME) {
      entry += "time";
    }
    log.push_back(entry);
    return S_OK;
  }
  // New items are appended, so a new index equals the previous count. With one seeded item the
  // first create is logged as "add 1".
  HRESULT AddItem(ULONG* index) override {
    std::lock_guard g(lock);
    items_.push_back({});
    *index = static_cast<ULONG>(items_.size() - 1);
    log.push_back("add " + std::to_string(*index));
    return S_OK;
  }
  // Only logs the delete: the item stays in items_, so hiding it afterwards is up to the drive.
  HRESULT DeleteItem(ULONG index) override {
    std::lock_guard g(lock);
    log.push_back("delete " + std::to_string(index));
    return S_OK;
  }

  // The IUnknown passed to AttachSource, which DetachSource must be given again to find the
  // source.
  IUnknown* unk() { return static_cast<IQVModuleReadFile*>(this); }
  bool Logged(const std::string& entry) {
    std::lock_guard g(lock);
    return std::find(log.begin(), log.end(), entry) != log.end();
  }
  std::u16string PathOf(ULONG index) {
    std::lock_guard g(lock);
    return items_.at(index).path;
  }

  // Starts at 1 for the test's own hold.
  std::atomic<ULONG> refs{1};
  // Guards items_ and log, because the concurrency test calls into one source from eight threads.
  std::mutex lock;
  std::vector<std::string> log;

 private:
  std::vector<FakeItem> items_;
  bool writable_;
};

// ---- The driver's side of one request --------------------------------------------------
// A buffer the driver maps for the service: its token lives as long as the object.
struct Mapped {
  std::vector<BYTE> bytes;
  // A token made by nt::TokenCreate, so a request record can carry the buffer as a number the
  // service resolves. It is deleted in the destructor, so a Mapped must outlive the HandleRequest
  // call that uses it.
  ULONG token = 0;
  // Answer blocks come zeroed from the driver; data buffers are poisoned.
  explicit Mapped(size_t n, BYTE fill = 0xCC) : bytes(n, fill) {
    token = nt::TokenCreate(nt::TokenKind::UserAddress, bytes.data(), bytes.size());
  }
  // Holds the text with its terminating null, at two bytes per unit.
  explicit Mapped(const std::u16string& s) : bytes((s.size() + 1) * 2) {
    std::memcpy(bytes.data(), s.c_str(), bytes.size());
    token = nt::TokenCreate(nt::TokenKind::UserAddress, bytes.data(), bytes.size());
  }
  ~Mapped() { nt::TokenDelete(token); }
  // Not copyable, so two objects never delete the same token.
  Mapped(const Mapped&) = delete;
  NTSTATUS status() const { return DriveRequestAnswer::status(bytes.data()); }
  ULONG information() const { return DriveRequestAnswer::information(bytes.data()); }
  ULONG u32(size_t offset) const { return RecordField<ULONG>(bytes.data(), offset); }
  ULONGLONG u64(size_t offset) const { return RecordField<ULONGLONG>(bytes.data(), offset); }
  std::u16string name(size_t offset) const { return reinterpret_cast<const WCHAR*>(bytes.data() + offset); }
};

constexpr ULONG kFileDirectory = 0x1, kFileNonDirectory = 0x40;
// Puts a create disposition in the top byte of the create options, leaving the low bits for
// kFileDirectory and kFileNonDirectory.
constexpr ULONG Disp(ULONG d) { return d << 24; }

struct CreateResult {
  NTSTATUS status;
  ULONG information;
  ULONG node;
  std::u16string fullName;
  // The record's file context after the call. OpenIfCreatesThenOpens expects a create to leave it
  // at 0.
  ULONG fileContextAfter;
};

// The driver's side of one drive: it owns a CVirtualFile, builds request records with Mapped
// buffers, calls HandleRequest synchronously and reads the answer block back. Its control script
// records each mount-control call as an opcode with arguments for the mount tests.
struct Drive {
  CVirtualFile* vf;
  std::vector<std::pair<ULONG, std::vector<ULONG>>> controls;  // opcode, args
  std::mutex lock;
  explicit Drive(LONG readOnly = 0, ULONG kind = MountKindArchiveDrive) {
    // No driver handle is given; every mount-control call goes to the script set below.
    vf = new CVirtualFile(nullptr, INVALID_HANDLE_VALUE, kind, u"Label", readOnly, u'Q');
    // The drive's one reference, dropped in the destructor.
    vf->AddRef();
    vf->SetControlScript([this](MountControlRecord& r) {
      std::lock_guard g(lock);
      std::vector<ULONG> args{r.arg1(), r.arg2()};
      // The mount-point texts come as user-address tokens. They are resolved to strings and the
      // arguments zeroed, so token numbers, which differ from run to run, never enter the
      // comparisons.
      if (r.opcode() == MountOpAddMountPoint || r.opcode() == MountOpRemoveMountPoint) {
        for (ULONG& a : args)
          a = 0;  // the texts are checked below
        folderText = static_cast<const WCHAR*>(nt::TokenResolve(nt::TokenKind::UserAddress, r.arg1(), 0, 2));
        entryText = static_cast<const WCHAR*>(nt::TokenResolve(nt::TokenKind::UserAddress, r.arg2(), 0, 2));
      }
      // A mount records its kind, letter and read-only flag, keeps the label text, and gets device
      // object 0x1234, which UnmountLocksDismountsAndUnlocksOnRefusal reads back through
      // deviceObject().
      if (r.opcode() == MountOpMount) {
        args = {r.arg1(), r.letter(), r.readOnly()};
        const auto* label = static_cast<const WCHAR*>(nt::TokenResolve(nt::TokenKind::UserAddress, r.label(), 0, 2));
        labelText = label ? label : u"";
        r.set_deviceObject(0x1234);
      }
      controls.push_back({r.opcode(), args});
      // A volume-control call whose code equals refuseCode is answered with access denied, to act
      // out a refused step; a refuseCode of 0 refuses nothing.
      if (r.opcode() == MountOpVolumeControl && r.arg2() == refuseCode) r.set_result(STATUS_ACCESS_DENIED);
      return S_OK;
    });
  }
  ~Drive() { vf->Release(); }

  // Every request is posted with the node as its file context and the answer block's token, or 0
  // when there is none.
  DriveRequestRecord Record(USHORT type, ULONG node, const Mapped* answer) {
    DriveRequestRecord r{};
    r.set_requestType(type);
    r.set_requestClass(RequestClassPost);
    r.set_fileContext(node);
    r.set_answerBlock(answer ? answer->token : 0);
    return r;
  }
  // With parent 0 the name is taken from the root; a nonzero parent makes it relative to that open
  // node. On success the answer carries the node and the full path.
  CreateResult Open(const std::u16string& name, ULONG options, ULONG parent = 0) {
    Mapped answer(DriveRequestAnswer::kCreateSize, 0), text(name);
    DriveRequestRecord r = Record(ReqCreate, parent, &answer);
    r.set_param(FP::kCreateOptions, options);
    r.set_param(FP::kCreateName, text.token);
    EXPECT_EQ(vf->HandleRequest(&r, 64), S_OK);
    CreateResult out{answer.status(), answer.information(), 0, {}, r.fileContext()};
    if (out.status == 0) {
      out.node = answer.u32(DriveRequestAnswer::kCreateNode);
      out.fullName = answer.name(DriveRequestAnswer::kCreateName);
    }
    return out;
  }
  // Opens an existing path and returns its node; a failed open is reported here and returns node
  // 0.
  ULONG Node(const std::u16string& path) {
    CreateResult c = Open(path, Disp(1));
    EXPECT_EQ(c.status, 0) << Utf16ToUtf8(path);
    return c.node;
  }
  NTSTATUS Simple(USHORT type, ULONG node) {
    Mapped answer(DriveRequestAnswer::kSize, 0);
    DriveRequestRecord r = Record(type, node, &answer);
    vf->HandleRequest(&r, 64);
    return answer.status();
  }
  // Returns only as many bytes as the answer's information gives, and none on a failure status, so
  // the poison fill never shows up in a result.
  std::string Read(ULONG node, ULONGLONG offset, ULONG length, NTSTATUS* status = nullptr) {
    Mapped answer(DriveRequestAnswer::kSize, 0), buffer(length);
    DriveRequestRecord r = Record(ReqFileRead, node, &answer);
    SetRecordField<ULONGLONG>(r.bytes, FP::kOffset, offset);
    r.set_param(FP::kLength, length);
    r.set_param(FP::kBuffer, buffer.token);
    vf->HandleRequest(&r, 64);
    if (status) *status = answer.status();
    return std::string(reinterpret_cast<const char*>(buffer.bytes.data()), answer.status() ? 0 : answer.information());
  }
  NTSTATUS Write(ULONG node, ULONGLONG offset, const std::string& data) {
    Mapped answer(DriveRequestAnswer::kSize, 0), buffer(data.size());
    std::memcpy(buffer.bytes.data(), data.data(), data.size());
    DriveRequestRecord r = Record(ReqFileWrite, node, &answer);
    SetRecordField<ULONGLONG>(r.bytes, FP::kOffset, offset);
    r.set_param(FP::kLength, static_cast<ULONG>(data.size()));
    r.set_param(FP::kBuffer, buffer.token);
    vf->HandleRequest(&r, 64);
    return answer.status();
  }
  struct Listing {
    NTSTATUS status;
    ULONG cookie;
    std::vector<std::u16string> names;
    ULONG bytes;
  };
  // One query; names read from FILE_NAMES_INFORMATION entries (class 12) unless asked otherwise.
  Listing Query(ULONG folder, ULONG cookie, const std::u16string& pattern, bool single, ULONG length = 4096,
                ULONG infoClass = 12, std::vector<BYTE>* raw = nullptr) {
    Mapped answer(DriveRequestAnswer::kSize, 0), buffer(length), text(pattern);
    DriveRequestRecord r = Record(ReqQueryDirectory, folder, &answer);
    r.set_param(FP::kQueryCookie, cookie);
    r.set_param(FP::kQueryClass, infoClass);
    r.set_param(FP::kQuerySingle, single ? 2 : 0);
    r.set_param(FP::kQueryPattern, text.token);
    r.set_param(FP::kQueryLength, length);
    r.set_param(FP::kQueryBuffer, buffer.token);
    vf->HandleRequest(&r, 64);
    Listing out{answer.status(), answer.information(), {}, answer.u32(DriveRequestAnswer::kQueryBytes)};
    if (raw) *raw = buffer.bytes;
    if (out.status == 0 && infoClass == 12) {
      // Walks the FILE_NAMES_INFORMATION entries: the offset of the next entry is at 0, the name
      // length in bytes at 8 and the name at 12. The walk stops at a next offset of zero.
      for (ULONG at = 0;;) {
        ULONG next = buffer.u32(at), nameBytes = buffer.u32(at + 8);
        out.names.emplace_back(reinterpret_cast<const WCHAR*>(buffer.bytes.data() + at + 12), nameBytes / 2);
        if (!next) break;
        at += next;
      }
    }
    return out;
  }
  // Pages through with a 256-byte buffer and the returned cookie until any failure status,
  // including the end-of-listing answer; the guard only bounds a listing that never ends.
  std::vector<std::u16string> ListAll(ULONG folder, const std::u16string& pattern = u"*") {
    std::vector<std::u16string> all;
    ULONG cookie = 0;
    for (int guard = 0; guard < 10000; ++guard) {
      Listing l = Query(folder, cookie, pattern, false, 256);
      if (l.status != 0) break;
      all.insert(all.end(), l.names.begin(), l.names.end());
      cookie = l.cookie;
    }
    return all;
  }
  // The mask makes a field apply even when it is zero; without it, zero fields mean "leave as is"
  // (see SetInfoTakesSizeZeroWhenItsBitIsSet).
  NTSTATUS SetInfo(ULONG node, ULONG mask, ULONG attributes, ULONGLONG lastWrite, ULONGLONG size) {
    Mapped answer(DriveRequestAnswer::kSize, 0);
    DriveRequestRecord r = Record(ReqSetFileInfo, node, &answer);
    r.set_param(FP::kSetAttributes, attributes);
    SetRecordField<ULONGLONG>(r.bytes, FP::kSetLastWrite, lastWrite);
    SetRecordField<ULONGLONG>(r.bytes, FP::kSetSize, size);
    r.set_param(FP::kSetChangeMask, mask);
    vf->HandleRequest(&r, 64);
    return answer.status();
  }
  // newName receives the node's full new path when the rename succeeds.
  NTSTATUS Rename(ULONG node, const std::u16string& to, bool replace, std::u16string* newName = nullptr) {
    Mapped answer(DriveRequestAnswer::kRenameSize, 0), text(to);
    DriveRequestRecord r = Record(ReqRename, node, &answer);
    r.set_param(FP::kRenameName, text.token);
    r.set_param(FP::kRenameReplace, replace ? 1 : 0);
    vf->HandleRequest(&r, 64);
    if (newName && answer.status() == 0) *newName = answer.name(DriveRequestAnswer::kRenameName);
    return answer.status();
  }

  ULONG refuseCode = 0;
  // The last label and mount-point texts the control script saw.
  std::u16string labelText, folderText, entryText;
};

std::vector<std::u16string> V(std::initializer_list<const char16_t*> l) { return {l.begin(), l.end()}; }

// ==== The tree and the listings ============================================================
TEST(VirtualFile, SecondSourceAtOnePathTakesTheNode) {
  // Both sources have same.txt at the root. The second attach takes the node, so the read gives
  // "second!", while totalSize still counts both items: 5 + 7 = 12.
  FakeSource a({{u"same.txt", 0x80, false, "first"}}), b({{u"same.txt", 0x80, false, "second!"}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(a.unk(), u"\\"), S_OK);
  ASSERT_EQ(d.vf->AttachSource(b.unk(), u"\\"), S_OK);
  EXPECT_EQ(d.Read(d.Node(u"\\same.txt"), 0, 100), "second!");
  EXPECT_EQ(d.vf->totalSize(), 12u);
}

TEST(VirtualFile, ListingsGiveDotsFirstThenItemsInOrderAndEnd) {
  // The items arrive as b, a, top, c, and the listing keeps that order rather than sorting. Folder
  // dir is made from the item paths alone.
  FakeSource s({{u"dir\\b", 0x80, false, "1"}, {u"dir\\a", 0x80, false, "2"}, {u"top", 0x80, false, ""},
                {u"dir\\c", 0x80, false, ""}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\"), S_OK);
  EXPECT_EQ(d.ListAll(d.Node(u"\\")), V({u"dir", u"top"}));  // the root has no dot entries
  const ULONG dir = d.Node(u"\\dir");
  EXPECT_EQ(d.ListAll(dir), V({u".", u"..", u"b", u"a", u"c"}));

  struct Row {
    const char* label;
    std::u16string pattern;
    bool single;
    NTSTATUS status;
  } rows[] = {
      {"single, no match", u"zzz*", true, STATUS_NO_SUCH_FILE},
      {"multi, no match", u"zzz*", false, STATUS_NO_MORE_FILES},
      {"single, match", u"a", true, STATUS_SUCCESS},
      {"single, another case is another name", u"A", true, STATUS_NO_SUCH_FILE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(d.Query(dir, 0, row.pattern, row.single).status, row.status);
  }
  // A multi-entry query at the end of the listing.
  Drive::Listing all = d.Query(dir, 0, u"*", false);
  ASSERT_EQ(all.status, 0);
  EXPECT_EQ(d.Query(dir, all.cookie, u"*", false).status, STATUS_NO_MORE_FILES);
}

TEST(VirtualFile, BufferOfTwoEntriesContinuesWithTheThird) {
  std::vector<FakeItem> items;
  for (const char16_t* n : {u"f1", u"f2", u"f3", u"f4", u"f5"}) items.push_back({n, 0x80, false, "x"});
  FakeSource s(items);
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\"), S_OK);
  const ULONG root = d.Node(u"\\");
  const ULONG entry = 12 + 4;  // FILE_NAMES_INFORMATION with a two-character name
  // There is room for two entries plus 3 bytes, so the third does not fit: two are returned, and
  // bytes counts exactly 2 * 16 = 32, with no padding.
  Drive::Listing first = d.Query(root, 0, u"*", false, 2 * entry + 3);
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.names, V({u"f1", u"f2"}));
  EXPECT_EQ(first.bytes, 2 * entry);
  Drive::Listing second = d.Query(root, first.cookie, u"*", false, 2 * entry);
  EXPECT_EQ(second.names, V({u"f3", u"f4"}));
  // Not even one entry fits: an overflow, and the cookie stays where it was.
  Drive::Listing tight = d.Query(root, second.cookie, u"*", false, entry - 1);
  EXPECT_EQ(tight.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(tight.cookie, second.cookie);
  // A buffer of exactly one entry takes the last item, f5.
  EXPECT_EQ(d.Query(root, second.cookie, u"*", false, entry).names, V({u"f5"}));
}

TEST(VirtualFile, EntryLayoutsOfEveryClass) {
  // One item with attributes 0x21, 5 bytes of data and an mtime. Each class is checked for where
  // its name starts; the classes other than 12 are also checked for the mtime at 24, the size at
  // 40 and 48, the attributes at 56 and the name length at 60 (8 characters, 16 bytes).
  FakeSource s({{u"name.bin", 0x21, false, "12345", 0x01D0000000000001ull}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\"), S_OK);
  const ULONG root = d.Node(u"\\");
  struct Row {
    ULONG infoClass;
    ULONG fixed;
  } rows[] = {{1, 64}, {2, 68}, {3, 94}, {12, 12}, {37, 104}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.infoClass);
    std::vector<BYTE> raw;
    Drive::Listing l = d.Query(root, 0, u"*", false, 400, row.infoClass, &raw);
    ASSERT_EQ(l.status, 0);
    EXPECT_EQ(l.bytes, row.fixed + 16);
    EXPECT_EQ(RecordField<ULONG>(raw.data(), 0), 0u);  // the last entry
    EXPECT_EQ(std::u16string(reinterpret_cast<const WCHAR*>(raw.data() + row.fixed), 8), u"name.bin");
    EXPECT_EQ(raw[row.fixed + 16], 0);  // zeroed behind the entry
    if (row.infoClass != 12) {
      EXPECT_EQ(RecordField<ULONGLONG>(raw.data(), 24), 0x01D0000000000001ull);
      EXPECT_EQ(RecordField<ULONGLONG>(raw.data(), 40), 5u);
      EXPECT_EQ(RecordField<ULONGLONG>(raw.data(), 48), 5u);
      EXPECT_EQ(RecordField<ULONG>(raw.data(), 56), 0x21u);
      EXPECT_EQ(RecordField<ULONG>(raw.data(), 60), 16u);
    }
  }
  // An info class other than these five is rejected.
  EXPECT_EQ(d.Query(root, 0, u"*", false, 400, 4).status, STATUS_INVALID_INFO_CLASS);
}

TEST(VirtualFile, StaleCookieEndsTheListing) {
  FakeSource s({{u"a", 0x80, false, ""}, {u"b", 0x80, false, ""}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\"), S_OK);
  // A token of a plain buffer, not of a node, used as a cookie: a multi-entry query ends with no
  // more files, and a single one finds nothing.
  Mapped notANode(16);
  EXPECT_EQ(d.Query(d.Node(u"\\"), notANode.token, u"*", false).status, STATUS_NO_MORE_FILES);
  EXPECT_EQ(d.Query(d.Node(u"\\"), notANode.token, u"*", true).status, STATUS_NO_SUCH_FILE);
}

// Besides "*" and "?", the rows cover "<", ">" and '"': "<.txt" matches "a.b.txt" while "<" alone
// does not match "a.b", '"' matches a dot, and ">" can match nothing at the end.
TEST(VirtualFile, WildcardRows) {
  struct Row {
    const char16_t* pattern;
    const char16_t* name;
    bool match;
  } rows[] = {
      {u"*.txt", u"A.TXT", true},   {u"<.txt", u"a.b.txt", true}, {u"?", u"", false},
      {u"?", u"x", true},           {u"*", u"", true},            {u"a?c", u"abc", true},
      {u"a?c", u"ac", false},       {u"*.txt", u"a.txt.bak", false}, {u"<", u"a.b", false},
      {u"a>", u"a", true},          {u"a\"", u"a", true},         {u"a\"b", u"a.b", true},
      {u"*b*", u"abc", true},       {u"x*", u"abc", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf16ToUtf8(row.pattern) + " ~ " + Utf16ToUtf8(row.name));
    EXPECT_EQ(WildcardMatch(row.pattern, row.name, true), row.match);
  }
  // The third argument turns on case-insensitive matching; without it "A.TXT" does not match
  // "*.txt".
  EXPECT_FALSE(WildcardMatch(u"*.txt", u"A.TXT", false));
}

// ==== Creates ================================================================================
TEST(VirtualFile, OpenIfCreatesThenOpens) {
  FakeSource s({{u"dir\\x", 0x80, false, "x"}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\"), S_OK);
  // The created item takes index 1, after the one seeded item, gets a source path without the
  // leading backslash, and has property 10 set to a time.
  CreateResult c = d.Open(u"\\new.txt", Disp(3));
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.information, 2u);  // FILE_CREATED
  EXPECT_EQ(c.fullName, u"\\new.txt");
  EXPECT_EQ(c.fileContextAfter, 0u);
  EXPECT_TRUE(s.Logged("add 1"));
  EXPECT_EQ(s.PathOf(1), u"new.txt");
  EXPECT_TRUE(s.Logged("prop 1 10 time"));
  CreateResult again = d.Open(u"\\new.txt", Disp(3));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.information, 1u);  // FILE_OPENED
  EXPECT_EQ(again.node, c.node);
  // A folder made relative to an opened one.
  CreateResult sub = d.Open(u"made", Disp(2) | kFileDirectory, d.Node(u"\\dir"));
  ASSERT_EQ(sub.status, 0);
  EXPECT_EQ(sub.fullName, u"\\dir\\made");
  EXPECT_EQ(s.PathOf(2), u"dir\\made");
  EXPECT_TRUE(s.Logged("prop 2 9 u4:16"));
  EXPECT_EQ(d.ListAll(sub.node), V({u".", u".."}));
}

TEST(VirtualFile, CreateAnswers) {
  FakeSource s({{u"file", 0x80, false, "data"}, {u"dir", 0x10, true, ""}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\"), S_OK);
  const std::u16string longName(32000, u'n');  // past what a UNICODE_STRING holds with its prefix
  struct Row {
    const char* label;
    std::u16string name;
    ULONG options;
    NTSTATUS status;
    ULONG information;
  } rows[] = {
      {"create over a file", u"\\file", Disp(2), STATUS_OBJECT_NAME_COLLISION, 4},
      {"directory wanted on a file", u"\\file", Disp(1) | kFileDirectory, STATUS_NOT_A_DIRECTORY, 0},
      {"file wanted on a folder", u"\\dir", Disp(1) | kFileNonDirectory, STATUS_FILE_IS_A_DIRECTORY, 0},
      {"overwrite of a folder", u"\\dir", Disp(5), STATUS_OBJECT_NAME_COLLISION, 0},
      {"missing folder", u"\\nope\\x", Disp(3), STATUS_OBJECT_PATH_NOT_FOUND, 0},
      {"open of a missing name", u"\\nope", Disp(1), STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {"below a file", u"\\file\\x", Disp(3), STATUS_INVALID_PARAMETER, 0},
      {"full path too long", u"\\dir\\" + longName, Disp(3), STATUS_OBJECT_NAME_INVALID, 0},
      {"root with one trailing backslash", u"\\dir\\", Disp(1), STATUS_SUCCESS, 1},
      {"the root", u"\\", Disp(1), STATUS_SUCCESS, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CreateResult c = d.Open(row.name, row.options);
    EXPECT_EQ(c.status, row.status);
    EXPECT_EQ(c.information, row.information);
  }
  EXPECT_FALSE(s.Logged("add 2"));
}

TEST(VirtualFile, OverwriteEmptiesTheItemAtItsSource) {
  FakeSource s({{u"file", 0x80, false, "old bytes"}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\"), S_OK);
  // Overwriting sets id 7 to 0 at the source, so the item reads back empty.
  CreateResult c = d.Open(u"\\file", Disp(5));
  ASSERT_EQ(c.status, 0);
  EXPECT_TRUE(s.Logged("prop 0 7 u8:0"));
  EXPECT_EQ(d.Read(c.node, 0, 100), "");
}

// ==== Changes ================================================================================
TEST(VirtualFile, SetInfoTakesSizeZeroWhenItsBitIsSet) {
  FakeSource s({{u"file", 0x80, false, "0123456789"}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\"), S_OK);
  const ULONG node = d.Node(u"\\file");
  EXPECT_EQ(d.SetInfo(node, 0, 0, 0, 0), 0);  // no mask: zero fields leave things as they are
  EXPECT_FALSE(s.Logged("prop 0 7 u8:0"));
  EXPECT_EQ(d.SetInfo(node, FP::kChangeSize, 0, 0, 0), 0);
  EXPECT_TRUE(s.Logged("prop 0 7 u8:0"));
  std::vector<BYTE> raw;
  // Reads the size back through a single class-1 query; the size at offset 40 is now 0.
  d.Query(d.Node(u"\\"), 0, u"file", true, 400, 1, &raw);
  EXPECT_EQ(RecordField<ULONGLONG>(raw.data(), 40), 0u);
  // With no mask, nonzero fields still apply: attributes 0x20 (logged as u4:32), the time and the
  // size of 7.
  EXPECT_EQ(d.SetInfo(node, 0, 0x20, 0x1234, 7), 0);
  EXPECT_TRUE(s.Logged("prop 0 9 u4:32"));
  EXPECT_TRUE(s.Logged("prop 0 12 time"));
  EXPECT_TRUE(s.Logged("prop 0 7 u8:7"));
}

TEST(VirtualFile, DeleteHidesAtOnceAndEmptyFolderAnswersSuccess) {
  FakeSource s({{u"dir\\only", 0x80, false, "x"}, {u"other", 0x80, false, "y"}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\"), S_OK);
  const ULONG dir = d.Node(u"\\dir");
  // dir still holds "only", so it is not empty.
  EXPECT_EQ(d.Simple(ReqIsDirectoryEmpty, dir), STATUS_DIRECTORY_NOT_EMPTY);
  // The delete hides the item at once from listings and opens, although the source itself only
  // logged it.
  EXPECT_EQ(d.Simple(ReqDeleteFile, d.Node(u"\\dir\\only")), 0);
  EXPECT_TRUE(s.Logged("delete 0"));
  EXPECT_EQ(d.ListAll(dir), V({u".", u".."}));
  EXPECT_EQ(d.Open(u"\\dir\\only", Disp(1)).status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(d.Simple(ReqIsDirectoryEmpty, dir), 0);
}

TEST(VirtualFile, RenameCasesAndReplacedTargets) {
  // ro, with attributes 0x81, is the read-only target in the rename rows.
  FakeSource a({{u"f", 0x80, false, "f"}, {u"g", 0x80, false, "g"}, {u"dir\\x", 0x80, false, "x"},
                {u"ro", 0x81, false, ""}});
  FakeSource b({{u"inb", 0x80, false, "b"}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(a.unk(), u"\\"), S_OK);
  // b is mounted at \m, so its items sit below that node.
  ASSERT_EQ(d.vf->AttachSource(b.unk(), u"\\m"), S_OK);
  std::u16string name;
  struct Row {
    const char* label;
    std::u16string from, to;
    bool replace;
    NTSTATUS status;
  } rows[] = {
      {"onto another source's folder", u"\\f", u"\\m\\f", true, STATUS_ACCESS_DENIED},
      {"onto a file without replace", u"\\f", u"\\g", false, STATUS_OBJECT_NAME_COLLISION},
      {"onto a read-only file", u"\\f", u"\\ro", true, STATUS_OBJECT_NAME_COLLISION},
      {"onto a folder", u"\\f", u"\\dir", true, STATUS_OBJECT_NAME_COLLISION},
      {"into a missing folder", u"\\f", u"\\nope\\f", true, STATUS_OBJECT_PATH_NOT_FOUND},
      {"a folder into itself", u"\\dir", u"\\dir\\sub", true, STATUS_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(d.Rename(d.Node(row.from), row.to, row.replace), row.status);
  }
  EXPECT_TRUE(a.log.empty());
  // A case change alone just renames.
  ASSERT_EQ(d.Rename(d.Node(u"\\f"), u"\\F", false, &name), 0);
  EXPECT_EQ(name, u"\\F");
  EXPECT_EQ(a.PathOf(0), u"F");
  EXPECT_FALSE(a.Logged("delete 0"));
  // A replaced target leaves its source.
  ASSERT_EQ(d.Rename(d.Node(u"\\F"), u"\\dir\\g", true), 0);
  ASSERT_EQ(d.Rename(d.Node(u"\\dir\\g"), u"\\g", true), 0);
  EXPECT_TRUE(a.Logged("delete 1"));
  EXPECT_EQ(a.PathOf(0), u"g");
  EXPECT_EQ(d.Read(d.Node(u"\\g"), 0, 10), "f");
  // A folder's items follow it.
  ASSERT_EQ(d.Rename(d.Node(u"\\dir"), u"\\moved", false), 0);
  // Item 2 follows its folder to the new path.
  EXPECT_EQ(a.PathOf(2), u"moved\\x");
  EXPECT_EQ(d.Open(u"\\dir", Disp(1)).status, STATUS_OBJECT_NAME_NOT_FOUND);
  // Below a sub-folder mount the item path starts below the mount.
  ASSERT_EQ(d.Rename(d.Node(u"\\m\\inb"), u"\\m\\renamed", false), 0);
  EXPECT_EQ(b.PathOf(0), u"renamed");
}

// A twin (two items of one name) shown under a name of its own keeps its item's name when a folder
// above it moves; a name given to the twin itself is its new item name.
TEST(VirtualFile, RenamedFoldersKeepTheNamesOfTwinsInside) {
  // Two items with one path; the second is shown as "dup (2).txt".
  FakeSource a({{u"dir\\dup.txt", 0x80, false, "upper"}, {u"dir\\dup.txt", 0x80, false, "lower"}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(a.unk(), u"\\"), S_OK);
  ASSERT_NE(d.Node(u"\\dir\\dup (2).txt"), 0u);
  // Both items get the moved folder in their path, still with their item name dup.txt, while the
  // second one keeps showing as "dup (2).txt".
  ASSERT_EQ(d.Rename(d.Node(u"\\dir"), u"\\moved", false), 0);
  EXPECT_EQ(a.PathOf(0), u"moved\\dup.txt");
  EXPECT_EQ(a.PathOf(1), u"moved\\dup.txt");
  EXPECT_EQ(d.Read(d.Node(u"\\moved\\dup (2).txt"), 0, 10), "lower");
  // Renaming the twin itself gives it a new item name, which then follows the next folder move.
  ASSERT_EQ(d.Rename(d.Node(u"\\moved\\dup (2).txt"), u"\\moved\\other.txt", false), 0);
  EXPECT_EQ(a.PathOf(1), u"moved\\other.txt");
  ASSERT_EQ(d.Rename(d.Node(u"\\moved"), u"\\again", false), 0);
  EXPECT_EQ(a.PathOf(1), u"again\\other.txt");
}

TEST(VirtualFile, RenameUnlinksOnlyItsOwnIndexEntry) {
  FakeSource s({{u"x", 0x80, false, "old"}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\"), S_OK);
  // The node stays in the index, marked as deleted.
  ASSERT_EQ(d.Simple(ReqDeleteFile, d.Node(u"\\x")), 0);  // stays in the index, deleted
  // A create on the same name gets a new item. Renaming it must unlink only its own index entry:
  // afterwards x is gone, y opens, and the root lists y once.
  CreateResult c = d.Open(u"\\x", Disp(2));
  ASSERT_EQ(c.status, 0);
  ASSERT_EQ(d.Rename(c.node, u"\\y", false), 0);
  EXPECT_EQ(d.Open(u"\\x", Disp(1)).status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(d.Open(u"\\y", Disp(1)).status, 0);
  EXPECT_EQ(d.ListAll(d.Node(u"\\")), V({u"y"}));
}

TEST(VirtualFile, ReadOnlyDriveRefusesEveryChange) {
  FakeSource s({{u"file", 0x80, false, "data"}});
  // A read-only drive: every change below is answered with media write protected.
  Drive d(1);
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\"), S_OK);
  const ULONG node = d.Node(u"\\file");
  EXPECT_EQ(d.Write(node, 0, "zz"), STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(d.SetInfo(node, FP::kChangeSize, 0, 0, 0), STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(d.Simple(ReqDeleteFile, node), STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(d.Rename(node, u"\\other", false), STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(d.Open(u"\\new", Disp(3)).status, STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(d.Open(u"\\file", Disp(5)).status, STATUS_MEDIA_WRITE_PROTECTED);
  // Each refusal comes before any call to the source.
  EXPECT_TRUE(s.log.empty());
  EXPECT_EQ(d.Read(node, 0, 10), "data");
}

TEST(VirtualFile, WritesReachTheSourceAndReadBack) {
  FakeSource s({{u"file", 0x80, false, "abc"}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\"), S_OK);
  const ULONG node = d.Node(u"\\file");
  EXPECT_EQ(d.Write(node, 3, "def"), 0);
  EXPECT_EQ(d.Read(node, 0, 100), "abcdef");
  EXPECT_EQ(d.Read(node, 2, 2), "cd");
  Mapped answer(DriveRequestAnswer::kSize, 0);
  DriveRequestRecord r = d.Record(ReqVolumeSize, 0, &answer);
  d.vf->HandleRequest(&r, 64);
  EXPECT_EQ(answer.u64(DriveRequestAnswer::kVolumeUsed), 3u);
  // An unknown request type, 99, is answered with invalid device request.
  EXPECT_EQ(d.Simple(99, node), STATUS_INVALID_DEVICE_REQUEST);
}

// ==== Sources ================================================================================
TEST(VirtualFile, ItemPathsStayBelowTheMountNode) {
  // Odd and hostile paths: ".." parts and leading slashes are dropped, "." and empty parts
  // collapse, and forward slashes count as separators. ".." alone and the empty path give no
  // entry, so four items remain and totalSize counts their 4 bytes.
  FakeSource s({{u"../../evil", 0x80, false, "1"},
                {u"/abs/x", 0x80, false, "2"},
                {u"a/./b//c", 0x80, false, "3"},
                {u"\\lead", 0x80, false, "4"},
                {u"..", 0x80, false, "5"},
                {u"", 0x80, false, "6"}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\m"), S_OK);
  EXPECT_EQ(d.ListAll(d.Node(u"\\")), V({u"m"}));
  EXPECT_EQ(d.ListAll(d.Node(u"\\m")), V({u".", u"..", u"evil", u"abs", u"a", u"lead"}));
  EXPECT_EQ(d.Read(d.Node(u"\\m\\a\\b\\c"), 0, 10), "3");
  EXPECT_EQ(d.Read(d.Node(u"\\m\\abs\\x"), 0, 10), "2");
  EXPECT_EQ(d.vf->totalSize(), 4u);
}

TEST(VirtualFile, DetachRemovesExactlyTheSourcesNodes) {
  // Both sources share the root and a folder named shared.
  FakeSource a({{u"x", 0x80, false, "a"}, {u"shared\\fromA", 0x80, false, "a"}});
  FakeSource b({{u"y", 0x80, false, "b"}, {u"shared\\fromB", 0x80, false, "b"}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(a.unk(), u"\\"), S_OK);
  ASSERT_EQ(d.vf->AttachSource(b.unk(), u"\\"), S_OK);
  // A's x is deleted and a live x of B (the root's source now) takes its name.
  ASSERT_EQ(d.Simple(ReqDeleteFile, d.Node(u"\\x")), 0);
  // The create over the deleted x goes to B, as its third item.
  ASSERT_EQ(d.Open(u"\\x", Disp(2)).status, 0);
  EXPECT_TRUE(b.Logged("add 2"));
  // Detaching A removes A's x and fromA and nothing of B's; shared stays because fromB is still in
  // it.
  ASSERT_EQ(d.vf->DetachSource(a.unk()), S_OK);
  EXPECT_EQ(d.Open(u"\\x", Disp(1)).status, 0);
  EXPECT_EQ(d.ListAll(d.Node(u"\\")), V({u"shared", u"y", u"x"}));
  EXPECT_EQ(d.ListAll(d.Node(u"\\shared")), V({u".", u"..", u"fromB"}));
  // A is back to its initial single reference.
  EXPECT_EQ(a.refs.load(), 1u);
  EXPECT_EQ(d.vf->DetachSource(a.unk()), E_FAIL);  // not attached any more: unlocked again
  ASSERT_GE(d.controls.size(), 2u);
  // The last control sent is the volume-control code that also ends the refused unmount below.
  EXPECT_EQ(d.controls.back().second[1], 0x9001Cu);
}

TEST(VirtualFile, FolderMountsAddAndRemoveTheirMountPoint) {
  struct Seen {
    std::vector<std::pair<LONG, std::u16string>> calls;
  } seen;
  // Collects the shell change notices sent while the mount point is added and removed.
  detail::set_shell_change_observer(
      [](LONG event, UINT, const WCHAR* path, void* context) {
        static_cast<Seen*>(context)->calls.push_back({event, path});
      },
      &seen);
  FakeSource s({{u"in", 0x80, false, "x"}});
  {
    // A folder-kind drive, read-write, with letter Q.
    Drive d(0, MountKindFolder);
    ASSERT_EQ(d.vf->Mount(), S_OK);
    // The mount control carries the kind, the letter and the read-only flag.
    EXPECT_EQ(d.controls.at(0).second, (std::vector<ULONG>{MountKindFolder, u'Q', 0}));
    EXPECT_EQ(d.labelText, u"Label");
    // The mount path \host\mnt is split into the folder \host and the entry mnt for the
    // mount-point control.
    ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\host\\mnt"), S_OK);
    EXPECT_EQ(d.controls.back().first, MountOpAddMountPoint);
    EXPECT_EQ(d.folderText, u"\\host");
    EXPECT_EQ(d.entryText, u"mnt");
    EXPECT_EQ(d.vf->AttachSource(s.unk(), u"\\host\\mnt"), E_FAIL);  // a folder mount needs a new point
    ASSERT_EQ(d.vf->DetachSource(s.unk()), S_OK);
    EXPECT_EQ(d.entryText, u"mnt");
    std::vector<ULONG> ops;
    for (auto& c : d.controls) ops.push_back(c.first);
    // The full order of controls: mount, add point, a volume control, remove point, another volume
    // control.
    EXPECT_EQ(ops, (std::vector<ULONG>{MountOpMount, MountOpAddMountPoint, MountOpVolumeControl,
                                       MountOpRemoveMountPoint, MountOpVolumeControl}));
  }
  detail::set_shell_change_observer(nullptr, nullptr);
  // Two shell notices in all; the first is an attribute change for Q:\host\mnt.
  ASSERT_EQ(seen.calls.size(), 2u);
  EXPECT_EQ(seen.calls[0].first, SHCNE_ATTRIBUTES);  // Q: is not a drive here
  EXPECT_EQ(seen.calls[0].second, u"Q:\\host\\mnt");
  EXPECT_EQ(s.refs.load(), 1u);
}

TEST(VirtualFile, UnmountLocksDismountsAndUnlocksOnRefusal) {
  Drive d;
  ASSERT_EQ(d.vf->Mount(), S_OK);
  EXPECT_EQ(d.vf->deviceObject(), 0x1234u);
  d.refuseCode = 0x90020;  // the dismount is refused
  // The refused step makes the unmount fail.
  EXPECT_EQ(d.vf->Unmount(0), E_FAIL);
  std::vector<ULONG> codes;
  for (auto& c : d.controls)
    if (c.first == MountOpVolumeControl) codes.push_back(c.second[1]);
  // The three volume-control codes in the order sent: the refused one, set through refuseCode, is
  // second, and a third still follows the refusal.
  EXPECT_EQ(codes, (std::vector<ULONG>{0x90018, 0x90020, 0x9001C}));
  d.refuseCode = 0;
  d.controls.clear();
  EXPECT_EQ(d.vf->Unmount(1), S_OK);  // forced: no lock, just the unmount
  ASSERT_EQ(d.controls.size(), 1u);
  EXPECT_EQ(d.controls[0].first, MountOpUnmount);
}

// ==== Concurrency ============================================================================
TEST(VirtualFile, WorkersCreateRenameAndListOneFolderAtOnce) {
  // Eight workers create 40 names each under dir. An even i renames the node to name + "r", an i
  // divisible by 3 deletes the node (renamed or not), and listings and reads run in between.
  FakeSource s({{u"dir\\seed", 0x80, false, "seed"}});
  Drive d;
  ASSERT_EQ(d.vf->AttachSource(s.unk(), u"\\"), S_OK);
  const ULONG dir = d.Node(u"\\dir");
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        std::u16string name = u"\\dir\\w" + Utf8ToUtf16(std::to_string(w) + "_" + std::to_string(i));
        CreateResult c = d.Open(name, Disp(3));
        // A failed create is counted, and the test expects none.
        if (c.status != 0) ++failures;
        if (i % 2 == 0 && d.Rename(c.node, name + u"r", false) != 0) ++failures;
        if (i % 5 == 0) d.ListAll(dir);
        if (i % 7 == 0) d.Read(d.Node(u"\\dir\\seed"), 0, 4);
        // The delete's answer is not checked; only creates and renames count as failures.
        if (i % 3 == 0) d.Simple(ReqDeleteFile, c.node);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::u16string> names = d.ListAll(dir);
  // 8 x 40 made, every third deleted (i = 0, 3, ... 39: 14 per worker), the seed and two dots.
  EXPECT_EQ(names.size(), 8u * (40 - 14) + 3);
}

}  // namespace
