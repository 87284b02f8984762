// One drag's objects: the data source (data object and drop source at once) and the file
// list builder; the drop-target base the lists and trees inherit.
//
// The data source lives on the stack of the function that runs the drag; counting never
// frees it. Before the drop is allowed, PrepareDrop writes the dragged files (the browser's
// owner extracts them; the default allows the drop at once).
#pragma once

#include <win/ole.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kit {

using namespace win;

// The owner that makes the dragged items real when the button is released over a target.
struct IDropPreparer {
  virtual bool PrepareDrop(const std::vector<uint32_t>& items) = 0;
};

class CQVOleDataSource : public IDataObject, public IDropSource {
 public:
  CQVOleDataSource() = default;
  virtual ~CQVOleDataSource();
  CQVOleDataSource(const CQVOleDataSource&) = delete;
  CQVOleDataSource& operator=(const CQVOleDataSource&) = delete;

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  // IDataObject
  HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT QueryGetData(FORMATETC* format) override;
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
  HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override;
  HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

  IDropSource* DropSource() { return this; }
  IDataObject* DataObject() { return this; }
  // The drop source's slots (their IUnknown is the object's).
  HRESULT QueryContinueDrag(BOOL escapePressed, DWORD keyState) override;
  HRESULT GiveFeedback(DWORD effect) override;

  void SetOwner(IDropPreparer* owner, std::vector<uint32_t> items) {
    owner_ = owner;
    items_ = std::move(items);
  }
  // Called once the button is released over a target that takes the data.
  virtual bool PrepareDrop() { return owner_ ? owner_->PrepareDrop(items_) : true; }
  // The maker's tree paths: UTF-16 text with its NUL under `format` (CF_TEXT though wide).
  int SetText(UINT format, const WCHAR* text);

  DWORD LastEffect() const { return lastEffect_; }
  size_t FormatCount() const { return entries_.size(); }

 private:
  struct Entry {
    FORMATETC format;
    STGMEDIUM medium;
  };
  std::vector<Entry> entries_;
  DWORD lastEffect_ = DROPEFFECT_NONE;
  IDropPreparer* owner_ = nullptr;
  std::vector<uint32_t> items_;
  ULONG refs_ = 0;
};

// Fills the source with a CF_HDROP of the paths; 1 on success, 0 otherwise.
int BuildDropFiles(CQVOleDataSource& source, const std::vector<std::u16string>& paths);

// The drop-target base of list and tree controls: takes CF_HDROP or CF_TEXT, always as a
// move. Hooks after the IDropTarget slots; the control owns the object (counting never frees).
class CMyDropTarget : public IDropTarget {
 public:
  // The shell's drag-image helper has no counterpart: asking for one changes nothing.
  explicit CMyDropTarget(int useDragImageHelper = 0) {}
  virtual ~CMyDropTarget() = default;

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT DragEnter(IDataObject* data, DWORD keyState, POINTL pt, DWORD* effect) override;
  HRESULT DragOver(DWORD keyState, POINTL pt, DWORD* effect) override;
  HRESULT DragLeave() override;
  HRESULT Drop(IDataObject* data, DWORD keyState, POINTL pt, DWORD* effect) override;

  virtual int IsDropDisabled() { return 0; }
  virtual void OnDragOver(int x, int y) {}
  virtual void OnDragLeave() {}
  // The hook locks the block itself; it is unlocked once and released after the call.
  virtual void OnDrop(UINT format, HGLOBAL data) {}

  void SetTargetWindow(HWND window) { window_ = window; }
  UINT ChosenFormat() const { return chosen_.cfFormat; }

 private:
  FORMATETC chosen_{0, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  bool accepted_ = false;
  HWND window_ = nullptr;
  std::atomic<ULONG> refs_{0};
};

}  // namespace kit
