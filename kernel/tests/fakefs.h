// A scripted archive-drive service for the driver's file-system volume: an in-memory tree that
// answers every file-system request type, and records what it was sent.
#pragma once

#include "fakeservice.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace jxtest {

struct FakeNode {
  unsigned char header[36] = {};  // first: the driver reads it through the node's token
  std::u16string name;            // stored case
  FakeNode* parent = nullptr;
  std::vector<FakeNode*> children;
  std::vector<unsigned char> data;
  ULONG token = 0;

  ULONG attributes() const;
  void setAttributes(ULONG a);
  ULONGLONG lastWrite() const;
  void setLastWrite(ULONGLONG t);
  void sync();  // header size from data
  bool directory() const { return attributes() & 0x10; }
};

class FakeFs {
 public:
  FakeFs();
  ~FakeFs();
  void operator()(Request& request);

  // Test setup, under the tree's lock: "\dir\file" paths.
  FakeNode* AddDir(const std::u16string& path);
  FakeNode* AddFile(const std::u16string& path, const std::string& contents);
  FakeNode* Find(const std::u16string& path);
  std::string Contents(const std::u16string& path);
  size_t Children(const std::u16string& path);

  // What came in.
  struct SetInfo {
    ULONG node, attributes, mask;
    ULONGLONG lastWrite, size;
  };
  std::vector<USHORT> types;
  std::vector<SetInfo> setInfos;
  std::vector<ULONG> deleted;
  std::vector<ULONG> createOptions;
  std::vector<std::pair<ULONG, ULONG>> released;  // token, answers given back
  // Scripted answers: a read answers at most this many bytes (0: all).
  ULONG shortReads = 0;
  // As the archive service keeps it: a write leaves the recorded (and listed) size alone until
  // the driver sends the node's size.
  bool sizeAtClose = false;
  std::mutex lock;

 private:
  FakeNode* NewNode(FakeNode* parent, const std::u16string& name, bool dir);
  FakeNode* Child(FakeNode* dir, const std::u16string& name);
  FakeNode* NodeOf(ULONG token);
  std::u16string FullName(FakeNode* n);
  void Remove(FakeNode* n);
  NTSTATUS Create(Request& r, ULONG* information, FakeNode** out);
  NTSTATUS Query(Request& r, ULONG* cookie, ULONG* written);
  NTSTATUS Rename(Request& r, FakeNode** out);

  FakeNode* root_;
  std::vector<std::unique_ptr<FakeNode>> all_;
};

// The fixture of the volume tests: the driver, a fake service with workers over a FakeFs, and
// an archive drive mounted on a letter.
class FsVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual void BeforeMount() {}
  virtual void AfterUnmount() {}
  // Opens "\??\X:" + path for an application.
  HANDLE Open(const std::u16string& path, ULONG disposition, ULONG options, NTSTATUS* status,
              ULONG_PTR* information = nullptr, nt::ACCESS_MASK access = 0, ULONG share = 7);
  std::u16string Path(const std::u16string& path) const { return std::u16string(u"\\??\\") + letter_ + u":" + path; }

  FakeService service_;
  FakeFs fs_;
  ULONG device_ = 0;
  WCHAR letter_ = u'Q';
  bool readOnly_ = false;
};

}  // namespace jxtest
