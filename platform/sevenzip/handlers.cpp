#include "standin.h"

namespace sevenzip::standin {

// Rows are tried in table order for a name; the index handlers come here too.
const std::vector<OwnHandler>& OwnHandlers() {
  static const std::vector<OwnHandler> table = {
      // Debian's build lists RAR but cannot decode its data: libarchive decodes it.
      {u"Rar", true, CreateRarHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      {u"Rar5", true, CreateRarHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      // Debian's handler plus each item's position (its local header's offset in the file).
      {u"zip", true, CreateZipHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      // Links as Linux keeps them, no alternate-stream items.
      {u"wim", true, CreateWimHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      // Sparse members of GNU's pax layouts read through libarchive.
      {u"tar", true, CreateTarHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      // Hard links whose bytes are with the first link read them.
      {u"Cpio", true, CreateCpioHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      // Files compressed by zisofs read through libarchive.
      {u"Iso", true, CreateIsoHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      // Single-stream formats also offer their decoded content as a seekable stream, so an
      // archive inside them (a.tar.gz) opens.
      {u"gzip", true, CreateSingleStreamHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      {u"bzip2", true, CreateSingleStreamHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      {u"xz", true, CreateSingleStreamHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      {u"lzma", true, CreateSingleStreamHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      {u"lzma86", true, CreateSingleStreamHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      {u"Z", true, CreateSingleStreamHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      {u"zstd", true, CreateSingleStreamHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      {u"lzip", true, CreateSingleStreamHandler, {}, nullptr, nullptr, false, {}, 0, 0},
      {u"Quz", false, CreateQuzHandler, MakeHandlerClsid(0x51), u"quz", nullptr, false,
       std::string("QUZ\0\0\0\0\0", 8), 0, 0},
      // The writer; found by name among the handlers that can update.
      {u"quz", false, CreateQuzHandler, MakeHandlerClsid(0x52), u"quz", nullptr, true, {}, 0, 0},
      // Handlers of mounted archives, chosen by name only.
      {u"IndexRar", false, CreateIndexRarHandler, MakeHandlerClsid(0x5E), nullptr, nullptr, false, {}, 0,
       arc_flags::ByExtOnlyOpen},
      {u"IndexWim", false, CreateIndexWimHandler, MakeHandlerClsid(0x5F), nullptr, nullptr, false, {}, 0,
       arc_flags::ByExtOnlyOpen},
      // Mounted ZIP archives: chosen by name only.
      {u"IndexZip", false, CreateIndexZipHandler, MakeHandlerClsid(0x5D), nullptr, nullptr, false, {}, 0,
       arc_flags::ByExtOnlyOpen},
  };
  return table;
}

}  // namespace sevenzip::standin
