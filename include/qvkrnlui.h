// JXKrnlUI.dll, the compress and extract user interface. Its export "GetIQV_QuzCoreUI" () returns
// a new object (nullptr on failure); each operation runs a modal progress window and returns when
// its job has ended: 0 done, kUIItemsFailed (2) done but items failed (each shown in the error
// list), E_ABORT failed or broken off, 1 not started (a sheet cancelled).
// IQV_QuzUI has no IUnknown: slots start at 0. The library entry "QueryInterface" makes the
// magic-page object ISignatue. Slot order is a contract, pinned by krnlui_vtable_test.
#pragma once

#include <jxcom.h>
#include <qvsignature.h>

namespace NQVKrnlUI {

using namespace win;

using PathItem = WCHAR[260];

// Implemented by the caller, without reference counting; every slot may answer null or 0.
struct IQV_UICallBack {
  // Folder inside the archive that added files go to, or null.
  virtual const WCHAR* GetArchiveFolder() = 0;
  // A password the caller already knows, or null.
  virtual const WCHAR* GetPassword() = 0;
  // The archive format code to use (0 = the default).
  virtual int GetArchiveFormat() = 0;
  // Forwarded to the engine unchanged.
  virtual int GetFlag3() = 0;
  virtual int IsQuietOpen() = 0;
  // A job ended (for a conversion: the source and the new archive).
  virtual int OnResult(const WCHAR* path, const WCHAR* secondPath, int error, int kind) = 0;
};

struct IQV_QuzUI {
  // archives: count path items (indices null), or one path and count item indices.
  virtual int Extract(IQV_UICallBack* caller, const PathItem* archives, const uint32_t* indices, int count,
                      const WCHAR* destination, uint32_t options, const WCHAR* defaultFolder) = 0;
  virtual int Compress(IQV_UICallBack* caller, const PathItem* items, int count, const WCHAR* archivePath,
                       uint32_t options, int reserved, const WCHAR* defaultFolder) = 0;
  virtual int Convert(IQV_UICallBack* caller, const PathItem* sources, int count) = 0;
  virtual int Update(IQV_UICallBack* caller, const uint32_t* keepIndices, int keepCount, const PathItem* addPaths,
                     int addCount, const WCHAR* archivePath, int keepAll) = 0;
  virtual int Test(IQV_UICallBack* caller, const PathItem* archives, const uint32_t* indices, int count) = 0;
  // names[0] the old prefix, names[1] the new one; E_INVALIDARG below two names.
  virtual int Rename(IQV_UICallBack* caller, const uint32_t* indices, int count, const PathItem* names,
                     int nameCount, const WCHAR* archivePath) = 0;
  virtual void Destroy() = 0;
};
using IQV_MyQuzCoreUI = IQV_QuzUI;

// Bits of the option word of an operation.
enum UIJobOptions : uint32_t {
  kUIAsk = 0x1,
  kUIDelete = 0x2,
  kUIEncryptNames = 0x4,
  kUIPairs = 0x10,
  kUISfxMode = 0x20,
  kUIDisc = 0x40,
  kUISeparate = 0x80,
  kUIPairRefs = 0x100,  // with kUIPairs: the items are NQVEngine::ArchiveItemSourceRef records
  kUIShutDown = 0x80000000u,
};

// An operation's result when its job ran to its end but items of it failed.
inline constexpr int kUIItemsFailed = 2;

using PFN_GetIQV_QuzCoreUI = IQV_QuzUI* (*)();

// ---- Magic page object (declared with its own namespace in qvsignature.h) -----------------------
using QVSignatureCom::IID_ISignatue;
using QVSignatureCom::ISignatue;
using PFN_KrnlUIQueryInterface = QVSignatureCom::PFN_SignatureQueryInterface;

}  // namespace NQVKrnlUI
