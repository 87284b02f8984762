// The skeleton every frame plug-in library shares: the library entry "QueryInterface", the
// identity and information objects, the start-up and shut-down steps, driven by a table of
// what differs between the plug-ins (kBrowserTraits, kMakerTraits).
#pragma once

#include <kit/langmgr.h>
#include <qvframe.h>

namespace kit {

using namespace QV3_Frame;

inline constexpr GUID ArchiveBrowserGuid = GUID_ArchiveBrowser;
inline constexpr GUID ArchiveMakerGuid =
    MakeGuid(0xCF464C36, 0x0620, 0x4217, 0x97, 0x80, 0x4C, 0x26, 0x2E, 0x32, 0xE6, 0x6F);

struct PluginTraits {
  int order;
  const WCHAR* nameKey;
  const WCHAR* nameDefault;
  GUID identity;
  DWORD hotKey;
  // Browser answers the options-page class at once with 1; the maker does not know it.
  bool refusesPropertyPage;
  // CPlugInfo (Browser) or CQuzMakePlufInfo (JXCreater).
  bool makerInfo;
  // The maker initialises OLE on every thread that attaches.
  bool olePerThread;
  // The main object with its count at 0; nullptr when it cannot be made.
  IUnknown* (*createMain)();
};

// The library entry: 0 with a new object holding one reference, or 1 and *out null (an
// unknown class, or an object that could not be made).
int PluginQueryInterface(const PluginTraits& traits, CLangMgr& lang, const GUID* classId, void** out);

// The module (library or program) the kit is linked into: the plug-in library itself.
HMODULE OwnModule();

// Process attach and detach of the library: the language client is bound from the library's
// own module (common controls and RichEdit have nothing to load here).
void PluginAttach(const PluginTraits& traits, CLangMgr& lang, HMODULE self);
void PluginDetach(const PluginTraits& traits, CLangMgr& lang);
// Thread attach and detach (the maker's per-thread OLE).
void PluginThreadAttach(const PluginTraits& traits);
void PluginThreadDetach(const PluginTraits& traits);

// The length of the name prefix every identity name carries.
inline constexpr const WCHAR* kPluginNamePrefix = u"@Quorvel3PlugInFlag_";

class CPlugIdentity final : public IQV3PlugInIdentity {
 public:
  CPlugIdentity(const PluginTraits& traits, CLangMgr& lang) : traits_(traits), lang_(lang) {}
  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  // IQV3PlugInIdentity
  int GetOrder() override { return traits_.order; }
  int GetName(BSTR* name) override;
  int GetGuid(GUID* id) override;

 private:
  const PluginTraits& traits_;
  CLangMgr& lang_;
  ULONG refs_ = 0;
};

class CPlugInfo : public IQV3PlugInInfo {
 public:
  explicit CPlugInfo(DWORD hotKey) : hotKey_(hotKey) {}
  virtual ~CPlugInfo() = default;
  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  // IQV3PlugInInfo
  DWORD GetHotKey() override { return hotKey_; }
  int GetReserved() override { return 0; }

 private:
  DWORD hotKey_;
  ULONG refs_ = 0;
};

// The maker's information object: the same slots with its own hot key.
class CQuzMakePlufInfo final : public CPlugInfo {
 public:
  explicit CQuzMakePlufInfo(DWORD hotKey) : CPlugInfo(hotKey) {}
};

extern const PluginTraits kBrowserTraits;
// The maker's row; its main object is supplied by the maker (createMain left null here).
extern const PluginTraits kMakerTraits;

}  // namespace kit
