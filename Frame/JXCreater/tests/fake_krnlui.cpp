// A stand-in for JXKrnlUI.dll: its compress operation writes what it was handed to the file
// $MAKER_FAKE_LOG and returns once the file $MAKER_FAKE_GATE is gone (when the variable is set).
#include <qvengine.h>
#include <qvkrnlui.h>
#include <win/string.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace win;
using namespace NQVKrnlUI;

// Converts a UTF-16 text for the log and writes "(null)" for a null pointer, so an absent archive
// path or default folder still shows in the line (the window test looks for "archive=(null)").
std::string u8(const WCHAR* s) { return s ? Utf16ToUtf8(s) : std::string("(null)"); }

class FakeUI final : public IQV_QuzUI {
 public:
  // Every operation except Compress does nothing and returns 1.
  int Extract(IQV_UICallBack*, const PathItem*, const uint32_t*, int, const WCHAR*, uint32_t, const WCHAR*) override {
    return 1;
  }
  int Compress(IQV_UICallBack*, const PathItem* items, int count, const WCHAR* archivePath, uint32_t options, int,
               const WCHAR* defaultFolder) override {
    // Logs only when MAKER_FAKE_LOG is set, and appends, so several calls in one test add to one
    // file.
    if (const char* log = getenv("MAKER_FAKE_LOG")) {
      if (FILE* f = std::fopen(log, "a")) {
        // The count is printed as eight hex digits, so a value carried in its high half stays
        // readable, e.g. 0x00100001.
        std::fprintf(f, "compress count=0x%08X options=0x%X archive=%s default=%s\n", static_cast<unsigned>(count),
                     options, u8(archivePath).c_str(), u8(defaultFolder).c_str());
        // With both flags, items is read as a contiguous array of ArchiveItemSourceRef records;
        // with kUIPairs alone, as an array of pointers to ArchiveItemSource; otherwise only the
        // first PathItem is logged, as the root.
        if ((options & kUIPairs) && (options & kUIPairRefs)) {
          auto* refs = reinterpret_cast<const NQVEngine::ArchiveItemSourceRef*>(items);
          for (int i = 0; i < count; ++i) std::fprintf(f, "item %s\n", u8(refs[i].pathInArchive).c_str());
        } else if (options & kUIPairs) {
          auto* const* pairs = reinterpret_cast<const NQVEngine::ArchiveItemSource* const*>(items);
          for (int i = 0; i < count; ++i) std::fprintf(f, "item %s\n", u8(pairs[i]->pathInArchive).c_str());
        } else {
          std::fprintf(f, "root %s\n", u8(items[0]).c_str());
        }
        std::fclose(f);
      }
    }
    // Polls every 10 ms while the gate file exists, so a test keeps the job running until it
    // deletes the file.
    if (const char* gate = getenv("MAKER_FAKE_GATE"))
      while (access(gate, F_OK) == 0) usleep(10000);
    return 0;
  }
  int Convert(IQV_UICallBack*, const PathItem*, int) override { return 1; }
  int Update(IQV_UICallBack*, const uint32_t*, int, const PathItem*, int, const WCHAR*, int) override { return 1; }
  int Test(IQV_UICallBack*, const PathItem*, const uint32_t*, int) override { return 1; }
  int Rename(IQV_UICallBack*, const uint32_t*, int, const PathItem*, int, const WCHAR*) override { return 1; }
  void Destroy() override { delete this; }
};

}  // namespace

// Exported with default visibility so it can be looked up by name once the library is loaded; each
// call returns a new object that Destroy deletes.
extern "C" __attribute__((visibility("default"))) IQV_QuzUI* GetIQV_QuzCoreUI() { return new FakeUI; }
