// JXKrnlUI.dll's compress and extract user interface as the main program calls it: the export
// "GetIQV_QuzCoreUI" () returns a new object (nullptr on failure). Each operation runs a modal
// progress window and returns when its job has ended. No IUnknown: slots start at 0.
#pragma once

#include <jxcom.h>

namespace NQVKrnlUI {

using namespace win;

using PathItem = WCHAR[260];

// Implemented by the caller, without reference counting.
struct IQV_UICallBack {
  virtual int Reserved0() = 0;
  virtual int Reserved1() = 0;
  // The archive format code to use (0 = the default).
  virtual int GetArchiveFormat() = 0;
  virtual int Reserved3() = 0;
  virtual int Reserved4() = 0;
  // A job ended (for a conversion: the source and the new archive).
  virtual int OnResult(const WCHAR* path, const WCHAR* secondPath, int error, int kind) = 0;
};

struct IQV_MyQuzCoreUI {
  virtual int Extract(IQV_UICallBack* caller, const PathItem* archives, const uint32_t* indices, int count,
                      const WCHAR* destination, uint32_t options, const WCHAR* defaultFolder) = 0;
  virtual int Compress(IQV_UICallBack* caller, const PathItem* items, int count, const WCHAR* archivePath,
                       uint32_t options, int reserved, const WCHAR* defaultFolder) = 0;
  virtual int Convert(IQV_UICallBack* caller, const WCHAR* sources, int count) = 0;
  virtual int Update(IQV_UICallBack* caller, const uint32_t* keepIndices, int keepCount, const PathItem* addPaths,
                     int addCount, const WCHAR* archivePath, int keepAll) = 0;
  virtual int Reserved4() = 0;
  virtual int Reserved5() = 0;
  virtual void Destroy() = 0;
};

using PFN_GetIQV_QuzCoreUI = IQV_MyQuzCoreUI* (*)();

}  // namespace NQVKrnlUI
