// UDF (1.02 to 2.60) as a system's own UDF driver shows it: names, recorded modification times
// with their time zone, recorded modes, symbolic links, hard links as one file (one inode number),
// files of any size and extent count. Partitions: physical, sparable (a rewritable disc's sparing
// table), virtual (a write-once disc's virtual allocation table) and the metadata partition of
// 2.50 and later (with its mirror when the main copy is damaged). Every descriptor's tag (checksum, CRC, location) is checked and every length bounded:
// damage fails the file or folder it hits, never the volume.
#pragma once

#include "discvolume.h"

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace discfs {

class UdfVolume : public Volume {
 public:
  explicit UdfVolume(Image& image) : image_(image) {}
  // Reads the volume and file set descriptors; the reason when the image holds no readable UDF
  // volume.
  std::string Open();
  int Load(Node* dir) override;
  ssize_t Read(Node* file, char* buffer, size_t length, uint64_t offset) override;
  int OpenFile(Node* file) override { return file->damaged ? -EIO : 0; }
  std::string Kind() const override { return "UDF"; }

  // A block address: partition reference (the logical volume's map index) and block in it.
  struct Address {
    uint16_t partition = 0;
    uint32_t block = 0;
  };

 private:
  struct Partition {
    enum class Type { Physical, Sparable, Virtual, Metadata } type = Type::Physical;
    uint16_t number = 0;
    uint64_t start = 0;   // physical and sparable: first block of the partition on the image
    uint64_t length = 0;  // in blocks
    // sparable: packet length and the table's original -> mapped packet starts
    uint32_t packet = 0;
    std::map<uint32_t, uint32_t> spared;
    // metadata: the metadata file's extents (image byte runs, in the file's order)
    std::vector<Extent> file;
    std::vector<uint64_t> fileEnds;
    uint32_t fileAt = 0, mirrorAt = 0;
    // virtual: the table's virtual -> physical blocks
    std::vector<uint32_t> table;
    uint16_t physical = 0;  // the map index of the partition the metadata file or table lives in
  };

  // The image byte of a partition's block, and how many blocks from there lie in a row on the
  // image; false when it maps nowhere.
  bool Locate(const Address& a, uint64_t* at, uint64_t* run = nullptr) const;
  // Reads one block and checks its descriptor tag (`ident`, checksum, CRC, location).
  bool ReadTagged(const Address& a, uint16_t ident, std::vector<unsigned char>* block) const;
  bool ReadSector(uint64_t sector, std::vector<unsigned char>* block) const;
  bool ReadVolumeDescriptors(uint64_t first, uint64_t count, int depth);
  bool LoadMetadataFile(Partition& p);
  // Finds the virtual allocation table: in the last block written, which on an image is the last
  // block that is not all zeros.
  bool LoadVirtualTable(Partition& p);
  // Reads a file's (extended) file entry into `n`: type, mode, times, links, size, extents. With
  // `systemType`, entries of the volume's own files (types 0 and 248) are read too, and their type
  // told.
  bool ReadEntry(Address icb, Node* n, unsigned* systemType = nullptr);
  // Appends the extents that allocation descriptors of `kind` (short, long, extended) record.
  bool ReadAllocation(const unsigned char* area, size_t length, int kind, uint16_t partition, Node* n);
  // A file's bytes, `length` at most, of a file whose entry was read.
  ssize_t ReadData(const Node* n, char* buffer, size_t length, uint64_t offset);

  Image& image_;
  uint32_t blockSize_ = 2048;
  std::vector<Partition> partitions_;
  std::map<uint16_t, std::pair<uint64_t, uint64_t>> partitionDescriptors_;  // number -> start, length
  std::vector<unsigned char> logicalVolume_;
  uint32_t lvdSequence_ = 0;
  bool haveLvd_ = false;
};

}  // namespace discfs
