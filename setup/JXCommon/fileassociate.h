// The file-association object (IQVFileAssociate with IQVFileAssociate2 as its second part).
#pragma once

#include <jxcom.h>

namespace jxcommon {

// A new object holding one reference, its backup key open; nullptr when memory runs out.
win::IUnknown* NewFileAssociate();

}  // namespace jxcommon
