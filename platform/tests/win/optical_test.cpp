// The machine's optical drives as CD letters (from a fake sysfs) and the volume labels of ISO
// images made by genisoimage and xorriso.
#include "win/drive.h"
#include "win/isolabel.h"
#include "win/optical.h"

#include <win/path.h>
#include <win/error.h>

#include "jxtest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>

namespace {

// Reads an image's volume label by giving iso_volume_label a read callback that seeks to the byte
// offset, reads size bytes and returns true only for a full read, so a short or missing file makes
// each read fail rather than return partial data.
std::u16string LabelOf(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  return win::detail::iso_volume_label([&](uint64_t offset, void* buffer, size_t size) {
    // Clears the eof and fail bits left by an earlier short read; without this, every later seekg
    // and read on the stream would fail.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    return static_cast<size_t>(in.gcount()) == size;
  });
}

TEST(IsoLabel, LabelsOfMadeImages) {
  std::string dir = jxtest::MakeTempDir("isolabel");
  mkdir((dir + "/src").c_str(), 0755);
  jxtest::WriteFile(dir + "/src/a.txt", "a");
  struct Row {
    const char* label;
    std::string command;
    std::u16string expected;
  } rows[] = {
      {"genisoimage Joliet", "genisoimage -quiet -J -V 'BACKUP' -o IMG src", u"BACKUP"},
      {"genisoimage plain", "genisoimage -quiet -V 'PLAIN DISC' -o IMG src", u"PLAIN DISC"},
      {"genisoimage Joliet mixed case", "genisoimage -quiet -J -V 'Photos 2026' -o IMG src", u"Photos 2026"},
      {"xorriso", "xorriso -outdev IMG -volid 'XORRISO_VOL' -map src / 2>/dev/null", u"XORRISO_VOL"},
      {"xorriso Joliet", "xorriso -outdev IMG -joliet on -volid 'Data' -map src / 2>/dev/null", u"Data"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::string image = dir + "/img" + std::to_string(n++) + ".iso";
    std::string command = r.command;
    // Swaps the IMG placeholder in the command for this row's own numbered image path.
    command.replace(command.find("IMG"), 3, image);
    int status = 0;
    // Runs the tool inside dir, so the relative "src" in each command names the folder made above.
    jxtest::CommandOutput("cd " + dir + " && " + command, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(LabelOf(image), r.expected);
  }
  // Not an ISO image: no label.
  jxtest::WriteFile(dir + "/zero.bin", std::string(40000, '\0'));
  // A zero-filled file and a missing file both yield an empty label instead of an error.
  EXPECT_EQ(LabelOf(dir + "/zero.bin"), u"");
  EXPECT_EQ(LabelOf(dir + "/missing.iso"), u"");
}

class OpticalTest : public ::testing::Test {
 protected:
  // Builds a fake sysfs whose block folder holds sr0, sr1, sda and srx, points the layer at it
  // through the environment, and clears the optical switch so drives are shown by default.
  void SetUp() override {
    sysfs_ = jxtest::MakeTempDir("sysfs");
    for (const char* d : {"/block", "/block/sr0", "/block/sr1", "/block/sda", "/block/srx"})
      mkdir((sysfs_ + d).c_str(), 0755);
    setenv("JEXTOR_SYSFS", sysfs_.c_str(), 1);
    unsetenv("JEXTOR_OPTICAL");
  }
  // Unsets both variables so later tests see no fake sysfs and no switch.
  void TearDown() override {
    unsetenv("JEXTOR_SYSFS");
    unsetenv("JEXTOR_OPTICAL");
  }
  // Collects the letters of the CD-ROM drives in the order list_drives reports them.
  static std::string Letters() {
    std::string out;
    for (const auto& d : win::detail::list_drives())
      if (d.type == win::DRIVE_CDROM) out += static_cast<char>(d.letter);
    return out;
  }
  std::string sysfs_;
};

TEST_F(OpticalTest, EachSrDeviceIsALetterCountedDownFromY) {
  // Only sr0 and sr1 become drives, not sda or srx; sr0 takes Y and sr1 takes X, the letters
  // counting down.
  EXPECT_EQ(Letters(), "XY");
  auto y = win::detail::query_drive(u'y');
  ASSERT_TRUE(y);
  EXPECT_EQ(y->rawFile, "/dev/sr0");
  EXPECT_EQ(y->ntDevice, u"\\Device\\CdRom0");
  EXPECT_EQ(y->sectorSize, 2048u);
  EXPECT_FALSE(y->fixed);
  auto x = win::detail::query_drive(u'X');
  ASSERT_TRUE(x);
  EXPECT_EQ(x->rawFile, "/dev/sr1");
  EXPECT_EQ(win::GetDriveTypeW(u"Y:\\"), win::DRIVE_CDROM);
  // No such device here: no disc, so no free space to ask.
  win::DWORD a, b, c, d;
  // The free-space check runs only when /dev/sr0 is not an optical device on the machine, because
  // only then is no disc certain.
  if (!win::detail::is_optical_device("/dev/sr0")) {
    win::SetLastError(0xdeadbeef);
    EXPECT_FALSE(win::GetDiskFreeSpaceW(u"Y:\\", &a, &b, &c, &d));
    EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_READY);
  }
}

TEST_F(OpticalTest, AVirtualDriveOrTheSwitchHidesThem) {
  std::string root = jxtest::MakeTempDir("vdrive");
  ASSERT_TRUE(win::detail::define_drive(u'Y', root, u"\\Device\\Jextor\\VirtualCd9", win::DRIVE_CDROM, u"MINE", u"CDFS"));
  // The virtual CD takes Y while sr1 keeps X, so the letter string is unchanged; the label shows
  // which drive holds Y.
  EXPECT_EQ(Letters(), "XY");
  EXPECT_EQ(win::detail::query_drive(u'Y')->label, u"MINE");
  EXPECT_EQ(win::detail::query_drive(u'X')->rawFile, "/dev/sr1");
  EXPECT_TRUE(win::detail::remove_drive(u'Y'));
  // Setting the switch to "0" hides every optical drive, so Y stays unknown even after the virtual
  // drive is gone.
  setenv("JEXTOR_OPTICAL", "0", 1);
  EXPECT_EQ(Letters(), "");
  EXPECT_FALSE(win::detail::query_drive(u'Y'));
}

}  // namespace
