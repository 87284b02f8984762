/*
 * Answers the error-flag and warning-flag archive properties by OR-ing this state's own flags with
 * the inner archive's flags, less the bits marked cleared. Any other property returns false so the
 * caller handles it.
 */
#include "standin.h"

namespace sevenzip::standin {

bool ArcErrorState::GetArchiveProperty(IInArchive* inner, PROPID id, PROPVARIANT* value, HRESULT* hr) const {
  if (id != kpid::ErrorFlags && id != kpid::WarningFlags) return false;
  uint32_t own = id == kpid::ErrorFlags ? errorFlags : warningFlags;
  *hr = win::S_OK;
  win::PropVariantInit(value);
  if (inner) {
    *hr = inner->GetArchiveProperty(id, value);
    if (*hr != win::S_OK) return true;
    if (value->vt == win::VT_UI4) own |= value->ulVal & ~(id == kpid::ErrorFlags ? innerErrorsCleared : innerWarningsCleared);
    win::PropVariantClear(value);
  }
  if (own) {
    value->vt = win::VT_UI4;
    value->ulVal = own;
  }
  return true;
}

}  // namespace sevenzip::standin
