// The archive-level state that handlers report through their archive properties.
#include "kit_private.h"

#include <win/string.h>

namespace sevenzip::kit {

namespace {

struct FlagText {
  uint32_t flag;
  const char* text;
};

constexpr FlagText kFlagTexts[] = {
    {arc_error::IsNotArc, "Is not archive"},
    {arc_error::HeadersError, "Headers Error"},
    {arc_error::EncryptedHeadersError, "Headers Error in encrypted archive. Wrong password?"},
    {arc_error::UnavailableStart, "Unavailable start of archive"},
    {arc_error::UnconfirmedStart, "Unconfirmed start of archive"},
    {arc_error::UnexpectedEnd, "Unexpected end of archive"},
    {arc_error::DataAfterEnd, "There are data after the end of archive"},
    {arc_error::UnsupportedMethod, "Unsupported method"},
    {arc_error::UnsupportedFeature, "Unsupported feature"},
    {arc_error::DataError, "Data Error"},
    {arc_error::CrcError, "CRC Error"},
};

// Appends one text per set bit, in table order, then a single "Unknown error" if any bit is set
// that no row names. For example, DataError plus such an unnamed bit gives "Data Error", "Unknown
// error". Several named bits give several texts.
void AddFlagTexts(uint32_t flags, std::vector<std::string>* out) {
  for (const auto& row : kFlagTexts)
    if (flags & row.flag) out->push_back(row.text);
  // The mask of all named bits is rebuilt from the table on each call, so a row added to
  // kFlagTexts is also no longer reported as unknown.
  uint32_t known = 0;
  for (const auto& row : kFlagTexts) known |= row.flag;
  if (flags & ~known) out->push_back("Unknown error");
}

// Returns empty when the call fails, the property is absent or it is not a BSTR. The length comes
// from SysStringLen rather than the first null.
std::u16string ArchiveText(IInArchive* a, PROPID id) {
  PROPVARIANT v;
  win::PropVariantInit(&v);
  std::u16string text;
  if (a->GetArchiveProperty(id, &v) == win::S_OK && v.vt == win::VT_BSTR && v.bstrVal)
    text.assign(v.bstrVal, win::SysStringLen(v.bstrVal));
  // Clearing runs on every path, so a BSTR the handler returned with another failure is still
  // freed.
  win::PropVariantClear(&v);
  return text;
}

// Empty texts add nothing, so no stray separator appears: "", "A", "", "B" joins to "A; B".
void Append(std::u16string* to, const std::u16string& text) {
  if (text.empty()) return;
  if (!to->empty()) *to += u"; ";
  *to += text;
}

}  // namespace

// Errors come first (flag texts, the handler's error text, a volume failure), then warnings. A
// nonzero tailSize sets DataAfterEnd among the warnings. Because it is OR-ed in, the text appears
// once even when a handler also reported it.
std::vector<std::string> ArcErrorInfo::Texts() const {
  std::vector<std::string> out;
  AddFlagTexts(errorFlags, &out);
  if (!error.empty()) out.push_back(win::Utf16ToUtf8(error));
  if (volumeError != win::S_OK) out.push_back("Cannot open a volume of the archive");
  uint32_t warnings = warningFlags;
  if (tailSize) warnings |= arc_error::DataAfterEnd;
  AddFlagTexts(warnings, &out);
  if (!warning.empty()) out.push_back(win::Utf16ToUtf8(warning));
  return out;
}

// Folds every level into one record: flags are OR-ed and texts joined. Levels without an archive
// are skipped. Volume error and tail size come from the link itself, not from any level.
ArcErrorInfo ReadArcErrorInfo(const ArchiveLink& link) {
  ArcErrorInfo info;
  info.volumeError = link.volumeError;
  info.tailSize = link.tailSize;
  for (const ArcLevel& level : link.levels) {
    IInArchive* a = level.archive.get();
    if (!a) continue;
    info.errorFlags |= detail::ArchiveFlags(a, kpid::ErrorFlags);
    info.warningFlags |= detail::ArchiveFlags(a, kpid::WarningFlags);
    Append(&info.error, ArchiveText(a, kpid::Error));
    Append(&info.warning, ArchiveText(a, kpid::Warning));
  }
  return info;
}

namespace detail {

// A failed call or a value that is not VT_UI4 reads as 0, the same as a handler that reports no
// flags.
uint32_t ArchiveFlags(IInArchive* a, PROPID id) {
  PROPVARIANT v;
  win::PropVariantInit(&v);
  uint32_t flags = 0;
  if (a->GetArchiveProperty(id, &v) == win::S_OK && v.vt == win::VT_UI4) flags = v.ulVal;
  win::PropVariantClear(&v);
  return flags;
}

}  // namespace detail

}  // namespace sevenzip::kit
