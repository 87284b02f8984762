// A bounded walk of an ISO 9660 image's directories and their Rock Ridge continuation areas,
// made before libarchive reads the image: libarchive follows a continuation area that points
// back into its own block for ever, growing all the while.
#pragma once

#include "standin.h"

namespace sevenzip::standin::iso {

// False when a continuation chain revisits an area or leaves the image, or the walk exceeds
// its fixed budget of records: such an image is damaged. 'progress' may be null; a stop it
// asks for ends the walk with its code in 'stop'.
bool ContinuationsBounded(IInStream* stream, IArchiveOpenCallback* progress, HRESULT* stop);

}  // namespace sevenzip::standin::iso
