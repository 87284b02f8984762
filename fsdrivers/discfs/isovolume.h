// ISO 9660 with its extensions as a disc's readers show them: Rock Ridge names, modes, links and
// times where the image has them (else Joliet's names, else the plain ones), relocated folders
// back in place, files of several extents as one, zisofs files decoded.
#pragma once

#include "discvolume.h"

#include <string>

namespace discfs {

class IsoVolume : public Volume {
 public:
  explicit IsoVolume(Image& image) : image_(image) {}
  // Reads the volume descriptors; the reason when the image holds no readable ISO 9660 volume.
  std::string Open();
  int Load(Node* dir) override;
  ssize_t Read(Node* file, char* buffer, size_t length, uint64_t offset) override;
  std::string Kind() const override;

 private:
  enum class Names { Plain, Joliet, RockRidge };
  // A directory record's node; null for records that show nothing ("." and "..", associated
  // files, relocated folders seen in the folder they were moved to). *form says whether its name
  // is the disc's whole.
  std::unique_ptr<Node> FromRecord(const unsigned char* record, size_t length, NameForm* form);
  void ReadSystemUse(const unsigned char* area, size_t length, Node* n, std::string* name, bool* relocated,
                     uint64_t* childAt);
  ssize_t ReadRaw(const Node* file, char* buffer, size_t length, uint64_t offset);
  ssize_t ReadZisofs(Node* file, char* buffer, size_t length, uint64_t offset);

  Image& image_;
  uint32_t blockSize_ = 2048;
  Names names_ = Names::Plain;
  size_t suspSkip_ = 0;
  // The decoded zisofs block last asked for, which the next read most likely wants again.
  const Node* cachedFile_ = nullptr;
  uint64_t cachedBlock_ = 0;
  std::string cached_;
};

}  // namespace discfs
