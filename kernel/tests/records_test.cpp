// The shared records: every field at its byte offset, little-endian, unaligned where it sits so.
#include <jxdriver.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace jxdriver;

TEST(Records, ControlRecordFieldsSitAtTheirOffsets) {
  MountControlRecord r;
  // Every byte starts as 0xcc so the loop at 29 can show that no setter writes past the last field
  // at +37.
  std::memset(&r, 0xcc, sizeof r);
  r.set_opcode(0x0102);
  r.set_requestClass(0x0304);
  r.set_result(static_cast<NTSTATUS>(0xC0000010));
  r.set_answerEvent(0x11223344);
  r.set_answerBlock(0x55667788);
  r.set_deviceObject(0x99AABBCC);
  r.set_fileContext(0xDDEEFF00);
  r.set_arg1(0x01020304);
  r.set_letter(u'Q');
  r.set_readOnly(0xA1A2A3A4);  // overlaps the letter's high neighbour: +30..+33
  r.set_label(0xB1B2B3B4);
  // Each field is little-endian at a fixed offset: opcode +0 and requestClass +2 (two bytes each),
  // result +4, answerEvent +8, answerBlock +12, deviceObject +16, fileContext +20, arg1 +24,
  // letter +28 (two bytes), readOnly +30 and label +34. For example, 0x0102 is stored as 02 01.
  const unsigned char expect[38] = {0x02, 0x01, 0x04, 0x03, 0x10, 0x00, 0x00, 0xC0, 0x44, 0x33, 0x22, 0x11, 0x88,
                                    0x77, 0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99, 0x00, 0xFF, 0xEE, 0xDD, 0x04, 0x03,
                                    0x02, 0x01, 'Q',  0x00, 0xA4, 0xA3, 0xA2, 0xA1, 0xB4, 0xB3, 0xB2, 0xB1};
  for (size_t i = 0; i < sizeof expect; ++i) EXPECT_EQ(r.bytes[i], expect[i]) << "offset " << i;
  for (size_t i = sizeof expect; i < kRecordSize; ++i) EXPECT_EQ(r.bytes[i], 0xcc) << "offset " << i;
  EXPECT_EQ(r.letter(), u'Q');
  EXPECT_EQ(r.readOnly(), 0xA1A2A3A4u);
  EXPECT_EQ(r.label(), 0xB1B2B3B4u);
  // arg2 starts at +28, on the same bytes as the letter, so it is set only after the letter has
  // been checked; its low byte 0x18 then replaces 'Q' at byte 28.
  r.set_arg2(0x00090018);
  EXPECT_EQ(r.arg2(), 0x00090018u);
  EXPECT_EQ(r.bytes[28], 0x18);
}

TEST(Records, RequestRecordAndAnswer) {
  DriveRequestRecord r{};
  r.set_requestClass(RequestClassPost);
  r.set_requestType(ReqDiskRead);
  // A result of 0x00010003 puts the type in the two bytes at +0 and the class in the two at +2.
  EXPECT_EQ(RecordField<ULONG>(r.bytes, 0), 0x00010003u);  // (class << 16) | type
  r.set_param(DriveRequestRecord::kParam3, 0x12345678);
  // kParam3 resolves to byte offset 36.
  EXPECT_EQ(RecordField<ULONG>(r.bytes, 36), 0x12345678u);
  unsigned char answer[DriveRequestAnswer::kSize] = {};
  DriveRequestAnswer::set_status(answer, static_cast<NTSTATUS>(0xC0000011));
  DriveRequestAnswer::set_information(answer, 512);
  // The answer holds the status at +0, so the top byte 0xC0 of 0xC0000011 lands at +3, and the
  // information at +4, so 512 (0x200) puts 0x02 at +5.
  EXPECT_EQ(answer[3], 0xC0);
  EXPECT_EQ(answer[5], 0x02);
  EXPECT_EQ(DriveRequestAnswer::information(answer), 512u);
  // Device type 0x8734 fills the high word and function 0x800 sits two bits up; the
  // transfer-method and access bits are zero.
  EXPECT_EQ(IOCTL_JXDRIVE_REQUEST, (0x8734u << 16) | (0x800u << 2));
}

TEST(Records, NodeHeaderIsPacked) {
  VirtualNodeHeader h{};
  // The header has no padding: the ULONG attributes take +0..+3, so the 64-bit times start at the
  // unaligned offsets 4, 12 and 20, and the size fills +28..+35.
  SetRecordField<ULONG>(h.bytes, 0, 0x10);
  SetRecordField<ULONGLONG>(h.bytes, 4, 1);
  SetRecordField<ULONGLONG>(h.bytes, 12, 2);
  SetRecordField<ULONGLONG>(h.bytes, 20, 3);
  SetRecordField<ULONGLONG>(h.bytes, 28, 0x0102030405060708ull);
  EXPECT_EQ(h.attributes(), 0x10u);
  EXPECT_EQ(h.creationTime(), 1u);
  EXPECT_EQ(h.lastAccessTime(), 2u);
  EXPECT_EQ(h.lastWriteTime(), 3u);
  EXPECT_EQ(h.size(), 0x0102030405060708ull);
  // The size's most significant byte is at +35, the header's last byte.
  EXPECT_EQ(h.bytes[35], 0x01);
}

TEST(Records, FieldsAreByteExactAtAnyOffset) {
  unsigned char record[64] = {};
  SetRecordField<USHORT>(record, 0, 1);
  SetRecordField<USHORT>(record, 2, 2);
  SetRecordField<ULONG>(record, 30, 0x11223344u);  // unaligned
  EXPECT_EQ(record[30], 0x44);
  EXPECT_EQ(record[33], 0x11);
  // Two adjacent USHORTs read back as one ULONG: 1 | (2 << 16).
  EXPECT_EQ(RecordField<ULONG>(record, 0), 0x00020001u);
  EXPECT_EQ(RecordField<ULONG>(record, 30), 0x11223344u);
}
