// JXKrnlUI.dll for the tests: logs each slot call to JX_FAKE_LOG.
#include <qvkrnlui.h>
#include <win/string.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace NQVKrnlUI;
using namespace win;

namespace {

// One appended line per call, with no tag or process id. Nothing is written when JX_FAKE_LOG is
// unset.
void log_line(const std::string& line) {
  const char* path = getenv("JX_FAKE_LOG");
  if (!path) return;
  if (FILE* f = fopen(path, "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

// A null pointer is logged as "(null)", so a missing destination or folder stays distinguishable
// from an empty one.
std::string s(const WCHAR* w) { return w ? Utf16ToUtf8(w) : "(null)"; }

// Brackets each path in turn, so the two paths a and b give "[a][b]", and a count of zero gives an
// empty string. count must not exceed the length of list.
std::string items(const PathItem* list, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "[" + Utf16ToUtf8(list[i]) + "]";
  return out;
}

class CoreUI final : public IQV_MyQuzCoreUI {
 public:
  // Logs only whether caller and indices were given (1 or 0), not what they point to, along with
  // the paths and options. It always returns 0.
  int Extract(IQV_UICallBack* caller, const PathItem* archives, const uint32_t* indices, int count,
              const WCHAR* destination, uint32_t options, const WCHAR* defaultFolder) override {
    log_line("Extract caller=" + std::to_string(caller != nullptr) + " items=" + items(archives, count) + " indices=" +
             std::to_string(indices != nullptr) + " dest=" + s(destination) + " options=" + std::to_string(options) +
             " default=" + s(defaultFolder));
    return 0;
  }
  int Compress(IQV_UICallBack* caller, const PathItem* list, int count, const WCHAR* archivePath, uint32_t options,
               int reserved, const WCHAR* defaultFolder) override {
    log_line("Compress caller=" + std::to_string(caller != nullptr) + " items=" + items(list, count) + " dest=" +
             s(archivePath) + " options=" + std::to_string(options) + " reserved=" + std::to_string(reserved) +
             " default=" + s(defaultFolder));
    return 0;
  }
  // Reads sources[0] whatever count is, so at least one source is expected. format is -1 when no
  // caller is passed, otherwise whatever the caller reports.
  int Convert(IQV_UICallBack* caller, const PathItem* sources, int count) override {
    log_line("Convert source=" + s(sources[0]) + " count=" + std::to_string(count) + " format=" +
             std::to_string(caller ? caller->GetArchiveFormat() : -1));
    return 0;
  }
  // keep is logged as presence/count, so a given array of three appears as "1/3" and a null one
  // with zero as "0/0".
  int Update(IQV_UICallBack* caller, const uint32_t* keep, int keepCount, const PathItem* add, int addCount,
             const WCHAR* archivePath, int keepAll) override {
    log_line("Update format=" + std::to_string(caller ? caller->GetArchiveFormat() : -1) + " keep=" +
             std::to_string(keep != nullptr) + "/" + std::to_string(keepCount) + " items=" + items(add, addCount) +
             " archive=" + s(archivePath) + " keepAll=" + std::to_string(keepAll));
    return 0;
  }
  // Test and Rename succeed without writing anything to the log.
  int Test(IQV_UICallBack*, const PathItem*, const uint32_t*, int) override { return 0; }
  int Rename(IQV_UICallBack*, const uint32_t*, int, const PathItem*, int, const WCHAR*) override { return 0; }
  // The object deletes itself here, so the pointer from GetIQV_QuzCoreUI must not be used after
  // Destroy.
  void Destroy() override {
    log_line("Destroy");
    delete this;
  }
};

}  // namespace

// Each call makes a new CoreUI, which the caller owns until it calls Destroy.
extern "C" __attribute__((visibility("default"))) IQV_MyQuzCoreUI* GetIQV_QuzCoreUI() { return new CoreUI; }
