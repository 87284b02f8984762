/*
 * Builds the shared plug-in entry and its two small COM objects from a PluginTraits row.
 * PluginQueryInterface maps a class id to a new object holding one reference. The identity object
 * names itself through the language client, and the attach steps bind that client and, where the
 * row asks, OLE per thread.
 */
#include "kit/plugkit.h"

#include <win/ole.h>
#include <win/string.h>

#include <new>

namespace kit {

const PluginTraits kBrowserTraits{100,   u"Browserdllname", u"Browser", ArchiveBrowserGuid, 0x00040042u,
                                  true,  false,             false,      nullptr};
const PluginTraits kMakerTraits{200,   u"DllName", u"Compress", ArchiveMakerGuid, 0x00040043u,
                                false, true,       true,        nullptr};

namespace {

// The kit objects answer E_NOTIMPL for what they do not implement.
template <class Self, class Iface>
HRESULT query_kit(Self* self, Iface* iface, const IID& own, REFIID riid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // Any other interface gets E_NOTIMPL rather than E_NOINTERFACE, with out already cleared.
  if (riid != IID_IUnknown && riid != own) return E_NOTIMPL;
  *out = iface;
  self->AddRef();
  return S_OK;
}

}  // namespace

HRESULT CPlugIdentity::QueryInterface(REFIID riid, void** out) {
  return query_kit(this, static_cast<IQV3PlugInIdentity*>(this), IID_IQV3PlugInIdentity, riid, out);
}

ULONG CPlugIdentity::Release() {
  ULONG left = --refs_;
  // Objects start at a count of 0, so after the single AddRef from PluginQueryInterface the
  // caller's one Release deletes them.
  if (left == 0) delete this;
  return left;
}

int CPlugIdentity::GetName(BSTR* name) {
  // With no bound module this is the prefix plus nameDefault, e.g. "@Quorvel3PlugInFlag_Browser",
  // 27 characters.
  std::u16string text = std::u16string(kPluginNamePrefix) + lang_.Text(traits_.nameKey, traits_.nameDefault);
  // The name buffer holds 260 characters with its NUL.
  if (text.size() > MAX_PATH - 1) text.resize(MAX_PATH - 1);
  if (name) *name = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  // The length is returned whether or not name is null.
  return static_cast<int>(text.size());
}

int CPlugIdentity::GetGuid(GUID* id) {
  if (id) *id = traits_.identity;
  return 0;
}

HRESULT CPlugInfo::QueryInterface(REFIID riid, void** out) {
  return query_kit(this, static_cast<IQV3PlugInInfo*>(this), IID_IQV3PlugInInfo, riid, out);
}

ULONG CPlugInfo::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

int PluginQueryInterface(const PluginTraits& traits, CLangMgr& lang, const GUID* classId, void** out) {
  *out = nullptr;
  if (!classId) return 1;
  IUnknown* made = nullptr;
  if (*classId == CLSID_QV3Plugin) {
    made = traits.createMain ? traits.createMain() : nullptr;
  } else if (*classId == CLSID_QV3PlugInInfo) {
    if (traits.makerInfo) made = new (std::nothrow) CQuzMakePlufInfo(traits.hotKey);
    else made = new (std::nothrow) CPlugInfo(traits.hotKey);
  } else if (traits.refusesPropertyPage && *classId == CLSID_QV3PluginPropertyPage) {
    return 1;
  } else if (*classId == CLSID_QV3PlugInIdentity) {
    // The object keeps references to traits and lang, which must outlive it.
    made = new (std::nothrow) CPlugIdentity(traits, lang);
  } else {
    return 1;
  }
  // An object that could not be made is no object: answering 0 would hand the host a null.
  if (!made) return 1;
  made->AddRef();
  *out = made;
  return 0;
}

void PluginAttach(const PluginTraits& traits, CLangMgr& lang, HMODULE self) {
  lang.SetModule(self);
  // Init's result is not checked: a library without Lang.dll still attaches and shows English
  // texts.
  lang.Init();
}

void PluginDetach(const PluginTraits& traits, CLangMgr& lang) { lang.Release(); }

void PluginThreadAttach(const PluginTraits& traits) {
  if (traits.olePerThread) OleInitialize(nullptr);
}

void PluginThreadDetach(const PluginTraits& traits) {
  if (traits.olePerThread) OleUninitialize();
}

}  // namespace kit
