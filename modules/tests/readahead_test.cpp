// The sequential read-ahead against an image whose bytes name their sector and the image's
// version: what a reader gets is checked byte for byte, whatever the helpers had ready.
#include "readahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace NQVModule;
constexpr ULONG kReadSector = 512;

struct FakeImage {
  std::shared_mutex lock;
  std::atomic<ULONG> version{1};
  std::atomic<ULONG> reads{0};
  std::atomic<bool> failing{false};
  ULONG sectors = 64 * 2048;  // 64 MiB

  static void Fill(ULONG first, ULONG count, ULONG version, BYTE* out) {
    for (ULONG i = 0; i < count; ++i) {
      ULONG words[2] = {first + i, version};
      for (ULONG at = 0; at < kReadSector; at += sizeof words) std::memcpy(out + size_t{i} * kReadSector + at, words, sizeof words);
    }
  }
  HRESULT Read(ULONG first, ULONG count, BYTE* out) {
    ++reads;
    if (failing) return E_FAIL;
    Fill(first, count, version, out);
    return S_OK;
  }
  // A read as an image does it: from the read-ahead if it holds the range, else itself.
  bool ReadThrough(CSequentialReadAhead& ahead, ULONG first, ULONG count, std::vector<BYTE>* out) {
    std::shared_lock g(lock);
    out->assign(size_t{count} * kReadSector, 0);
    const bool taken = ahead.Take(first, count, out->data());
    if (!taken) Fill(first, count, version, out->data());
    ahead.Answered(first, count, sectors);
    return taken;
  }
  ::testing::AssertionResult Holds(ULONG first, ULONG count, const std::vector<BYTE>& got) const {
    std::vector<BYTE> want(size_t{count} * kReadSector);
    Fill(first, count, version, want.data());
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "sectors " << first << "+" << count << " differ from version " << version;
  }
};

TEST(SequentialReadAhead, SequentialReadsComeFromTheWindowsAndHoldTheRightBytes) {
  FakeImage image;
  CSequentialReadAhead ahead(&image.lock, [&](ULONG f, ULONG c, BYTE* o) { return image.Read(f, c, o); });
  std::vector<BYTE> got;
  int taken = 0;
  for (ULONG first = 0; first < 16 * 2048; first += 2048) {
    taken += image.ReadThrough(ahead, first, 2048, &got);
    ASSERT_TRUE(image.Holds(first, 2048, got));
  }
  EXPECT_GT(taken, 0);  // after the first read, the helpers were ahead
  // An image whose end is not a whole window: the last window is short.
  FakeImage odd;
  odd.sectors = 4 * 2048 + 5;
  CSequentialReadAhead tail(&odd.lock, [&](ULONG f, ULONG c, BYTE* o) { return odd.Read(f, c, o); });
  for (ULONG first = 0; first + 2048 <= odd.sectors; first += 2048) {
    odd.ReadThrough(tail, first, 2048, &got);
    ASSERT_TRUE(odd.Holds(first, 2048, got));
  }
  // Small reads and a jump elsewhere neither use nor disturb the windows' bytes.
  ASSERT_FALSE(image.ReadThrough(ahead, 40000, 8, &got));
  ASSERT_TRUE(image.Holds(40000, 8, got));
  image.ReadThrough(ahead, 100000, 2048, &got);
  ASSERT_TRUE(image.Holds(100000, 2048, got));
}

TEST(SequentialReadAhead, PiecesOfOneLargeReadArriveSideBySide) {
  FakeImage image;
  CSequentialReadAhead ahead(&image.lock, [&](ULONG f, ULONG c, BYTE* o) { return image.Read(f, c, o); });
  std::atomic<int> taken{0};
  std::atomic<bool> wrong{false};
  // Each 1 MiB read goes out as four 256 KiB pieces answered by four threads in any order.
  for (ULONG first = 0; first < 32 * 2048; first += 2048) {
    std::vector<std::thread> pieces;
    for (ULONG p = 0; p < 4; ++p)
      pieces.emplace_back([&, p] {
        std::vector<BYTE> got;
        const ULONG at = first + (3 - p) * 512;
        taken += image.ReadThrough(ahead, at, 512, &got);
        if (!image.Holds(at, 512, got)) wrong = true;
      });
    for (auto& t : pieces) t.join();
  }
  EXPECT_FALSE(wrong);
  EXPECT_GT(taken.load(), 0);
}

TEST(SequentialReadAhead, AWriteDropsWhatWasReadAheadAndAFailedReadIsReadAgain) {
  FakeImage image;
  CSequentialReadAhead ahead(&image.lock, [&](ULONG f, ULONG c, BYTE* o) { return image.Read(f, c, o); });
  std::vector<BYTE> got;
  for (ULONG first = 0; first < 4 * 2048; first += 2048) image.ReadThrough(ahead, first, 2048, &got);
  {
    // A write holds the image's lock alone: nothing read ahead before it may be served after.
    std::unique_lock g(image.lock);
    ++image.version;
    ahead.Drop();
  }
  for (ULONG first = 4 * 2048; first < 12 * 2048; first += 2048) {
    image.ReadThrough(ahead, first, 2048, &got);
    ASSERT_TRUE(image.Holds(first, 2048, got));
  }
  // The helpers' reads fail: the readers read for themselves and still get the right bytes.
  image.failing = true;
  for (ULONG first = 12 * 2048; first < 20 * 2048; first += 2048) {
    std::shared_lock g(image.lock);
    got.assign(2048 * kReadSector, 0);
    if (!ahead.Take(first, 2048, got.data())) FakeImage::Fill(first, 2048, image.version, got.data());
    ahead.Answered(first, 2048, image.sectors);
    ASSERT_TRUE(image.Holds(first, 2048, got));
  }
  ahead.Stop();
}

}  // namespace
