// UDF through Debian's libudfread: names, folders and file bytes (it reads no times, modes or
// links, so files show the image's time and read-only modes).
#pragma once

#include "discvolume.h"

struct udfread;

namespace discfs {

class UdfVolume : public Volume {
 public:
  ~UdfVolume() override;
  // The reason when the file holds no UDF volume libudfread reads.
  std::string Open(const std::string& path, const timespec& shown);
  int Load(Node* dir) override;
  ssize_t Read(Node* file, char* buffer, size_t length, uint64_t offset) override;
  int OpenFile(Node* file) override;
  void CloseFile(Node* file) override;
  std::string Kind() const override { return "UDF"; }

 private:
  std::string PathOf(const Node* n) const;
  udfread* udf_ = nullptr;
  timespec shown_{};
};

}  // namespace discfs
