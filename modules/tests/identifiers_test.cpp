// Every module and host-callback interface identifier, written out in registry form apart
// from the header: a digit typed wrong in qvmodule.h makes an object and its host miss each
// other silently (QueryInterface answers E_NOINTERFACE and the feature just goes away).
#include <gtest/gtest.h>

#include <string>

#include "qvmodule.h"

using namespace NQVModule;
using win::IID;

namespace {

// One pinned row: an identifier from qvmodule.h, bound by reference so the row checks the header's
// own constant, and the exact text that StringFromGUID2 must produce for it.
struct Pinned {
  const IID& iid;
  const char16_t* text;
};

// Each text is typed out by hand, separately from the header, so a digit changed on only one side
// fails the test. The rows are checked one by one, so their order does not matter.
const Pinned kInterfaces[] = {
    {IID_IQVModuleBase, u"{61BE291B-2D57-45B6-9FEC-B373CD887E10}"},
    {IID_IQVModuleCallback, u"{88694783-7007-46CA-85B7-E98BD6DA26CF}"},
    {IID_IQVModuleNotify, u"{4C26E47B-E567-49E8-A964-C8AF915D0AFB}"},
    {IID_IQVModuleDiskImage, u"{02D0796C-C347-43CC-9AA4-0BD028548685}"},
    {IID_IQVModuleDiskIOControl, u"{44EBE6FA-890A-48F7-938B-C17198E4F125}"},
    {IID_IQVModuleArchiveCreate, u"{9FCC6125-E7F8-42AD-8B89-F20B7B79ECA7}"},
    {IID_IQVModuleModifyQVT, u"{FAC149E7-9526-43A2-AAAA-679F2E4F3BA5}"},
    {IID_IQVModuleImage, u"{07481541-826A-468F-9E55-0742D22C7830}"},
    {IID_IQVModuleCDIOControl, u"{14CB0048-8D51-4BC2-A103-5EE40431A26F}"},
    {IID_IQVModuleReadFile, u"{168FEE29-4887-49C8-91B2-43C402A0FA09}"},
    {IID_IQVModuleReadBuf, u"{3A535673-465A-450F-A2B8-4E4B40E75886}"},
    {IID_IQVModuleWriteBuffer, u"{F4DEE0EE-0CF3-4EA2-9145-DF8CF099D795}"},
    {IID_IQVModuleArchiveFast, u"{480528B7-432C-4900-BFFF-F747F2E96B90}"},
    {IID_IQVModuleCompressFile, u"{29105A2A-A79C-4415-BF30-647849F31ADE}"},
    {IID_IQVModuleModifyQUZ, u"{B23B4E5A-26E3-4CF7-822F-A001A9FE8658}"},
    {IID_IQVModuleQuzWriteback, u"{4E39B0F5-127E-40A0-879A-A2A49090BE8D}"},
    {IID_IQVModuleErrorLookup, u"{1052A8AB-3636-400D-84FD-F0D34E83C42A}"},
    {IID_IQVModuleCacheFileClear, u"{4D18BB56-2FB8-4B34-AF5B-FEB771F8543A}"},
    {IID_IQVModulePartParser, u"{F9372E15-6140-468D-B17B-ABB926549CFC}"},
    {IID_IQVModulePartParserCallback, u"{0DA031C6-09AC-4C5A-885F-3AE91AF46793}"},
    {IID_IQVModuleMemManager, u"{575CFDB1-FBA8-49B9-802C-346934F41882}"},
    {IID_IQVModuleMemManagerCallback, u"{3A8FDB28-9D5B-4634-B47A-693D274B7948}"},
    {IID_IQVModuleNetCacheFile, u"{8CD33D36-431D-426E-B615-0123719ED5EC}"},
    {IID_IQVModuleVolFormatter, u"{066559CE-A3ED-4C17-BA23-E9E1CB932DD2}"},
    {IID_IQVArchiveBaseCallback, u"{EE293EB2-44A8-4650-A79B-01510607E7DC}"},
    {IID_IQVArchivePasswordCallback, u"{84BD79F9-9AEE-4253-8F04-0974BB9905BA}"},
    {IID_IQVArchiveExtractCallback, u"{3540EF47-8A4B-417B-9BCA-9887122FA48D}"},
    {IID_IQVArchiveOpenCallback, u"{2A10CBD5-75DA-461D-B866-47099D2CC76B}"},
    {IID_IQVArchiveFastExtractCallback, u"{D706EF45-C70D-4980-94A8-B8AC90F3BB07}"},
    {IID_IQVModuleWritebackCallback, u"{D648DA33-E593-4C75-87C2-CA1C8563A1BA}"},
    {IID_IQVArchiveGetVdiFileCallback, u"{E176E611-4395-4448-B511-EE0157E3DA99}"},
    {IID_IQVArchiveVmdkWarnCallback, u"{BD78389C-FBEA-4294-8931-77BCD987A8B2}"},
    {IID_IQVArchiveQncCreateCallback, u"{90527A23-AE73-4D03-93C6-79BBD31D4065}"},
    {IID_IQVModuleMemCacheCallback, u"{3621508F-1DF6-4D26-83BE-ECB4A25265FA}"},
    {IID_IQVModuleQuzWritebackCallback, u"{90E38D10-8B70-438A-8B1F-1CE1B9BF3AA9}"},
    {IID_IQVQvtGenerationCallback, u"{9D38DF96-B3D1-4FAC-A795-5ADED82153B2}"},
    {IID_IQVArchiveQuzModifyCallback, u"{E19C4BF8-7DAB-44F7-836B-F7D8392505C8}"},
    {IID_IQVArchiveCompressFileCallback, u"{0D06CBDA-D1DD-4D05-90FE-83B09EA40DF0}"},
    {IID_IQVModuleCompressFileInfo, u"{BAA1C123-5C05-4A66-BC6D-7944E57A5821}"},
    {IID_IQVArchiveCompressCommentCallback, u"{42D159F2-A96E-432F-A024-3A0C8296C752}"},
    {IID_IQVArchiveCompressVolumeCallback, u"{BBED667E-0591-4345-89CE-B2A298CCB6A6}"},
    {IID_IQVArchiveCreateISOCallback, u"{F3B0DC15-64C7-44AD-A0FC-E3B3C1F75874}"},
    {IID_IQVArchiveCompressPropertyCallback, u"{4FBA124C-8C62-48F0-B364-6FA0FDC20CCE}"},
    {IID_IQVArchiveCompressOtherCallback, u"{623D380B-1F24-4967-A330-8E86392044DE}"},
    {IID_IQVArchiveCompressInfoCallback, u"{19C0749B-AEFF-4B9A-A2A8-F7D0B48F01BA}"},};

// Formats each header identifier in registry form and compares the result with its pinned text,
// character for character. Case matters in this comparison.
TEST(Identifiers, EveryInterfaceHasItsRegistryFormIdentifier) {
  for (const Pinned& row : kInterfaces) {
    // 40 WCHARs hold the 38-character braced form, its terminator and one spare. StringFromGUID2
    // returns the count written including the terminator, so 39 is the only success. A zero means
    // the buffer was too small. ASSERT stops at the first failure, before a partial buffer can be
    // compared.
    WCHAR text[40] = {};
    ASSERT_EQ(win::StringFromGUID2(row.iid, text, 40), 39);
    // The whole string must match, braces and hyphens included, so a difference in any group of
    // digits is caught.
    EXPECT_EQ(std::u16string(text), std::u16string(row.text));
  }
}

}  // namespace
