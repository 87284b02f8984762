// The module error table: code, symbolic name (the translation key) and English text.
#include "errortable.h"

namespace NERR {

namespace {

// Every row pairs an exact 32-bit code with the symbolic name that CErrorLookup::GetErrorText
// converts to UTF-16 and passes to the language module as the translation key, the English text it
// returns when no translation replaces it, and a warning flag that GetErrorText copies into its
// isWarning answer. Three rows here set the flag, and all others report an error. Row order has no
// effect on lookup, except that a duplicate code would always resolve to its first row. The first
// row's value equals S_FALSE, so a plain S_FALSE given to the lookup gets this row's text rather
// than a system message. Renaming a row changes which translation it receives.
constexpr ErrorTableRow kRows[] = {
    {static_cast<win::HRESULT>(0x00000001), "ERR_FALSE", u"Operation failed!", false},
    {static_cast<win::HRESULT>(0xA0030000), "WARNING_IMAGE_MAYBE_ENCRYPTED", u"Image maybe encrypted and not supported!", true},
    {static_cast<win::HRESULT>(0xA0030001), "WARNING_QUZ_COMMENT_INVALID", u"Comment or signature page error!", true},
    {static_cast<win::HRESULT>(0xA0030002), "WARNING_QVT_MAYBE_PROBLEM", u"This old QVT maybe have some problems and can't write-back. Please create a new one!", true},
    {static_cast<win::HRESULT>(0xE0030000), "ERR_QVMODULE_OPEN_FAILD", u"Open file failed!", false},
    {static_cast<win::HRESULT>(0xE0030001), "ERR_DISK_NO_VALID_PART", u"There's no mountable partition!", false},
    {static_cast<win::HRESULT>(0xE0030002), "ERR_DISK_DYNAMIC_DISK_NOT_SUPPORT", u"Dynamic disk (except unextended simple volume) is not supported!", false},
    {static_cast<win::HRESULT>(0xE0031000), "ERR_MAKE_INDEX_NULL", u"This file is not mountable (Index is null)!", false},
    {static_cast<win::HRESULT>(0xE0031100), "ERR_QUZ_CHUNK_TOO_BIG", u"The chunk of QUZ archive is too large to mount!", false},
    {static_cast<win::HRESULT>(0xE0031101), "ERR_QUZ_VERSION_NOT_SUPPORT", u"The version of this QUZ is not supported. Please update Quorvel to the latest version!", false},
    {static_cast<win::HRESULT>(0xE0031102), "ERR_QUZ_HEADER_INVALID", u"Invalid QUZ header!", false},
    {static_cast<win::HRESULT>(0xE0031103), "ERR_QUZ_MODIYF_MUTLI_VOL_NOT_SUPPORT", u"Can't modify multi-volume QUZ archive!", false},
    {static_cast<win::HRESULT>(0xE0031104), "ERR_QUZ_FILEINFO_INVLAID", u"CRC error or password error!", false},
    {static_cast<win::HRESULT>(0xE0031200), "ERR_RAR_NOT_SUPPORT_SOLID_VOLUME", u"The solid multi-volume of RAR format is not supported!", false},
    {static_cast<win::HRESULT>(0xE0031201), "ERR_RAR_NOT_FIRST_VOLUME", u"Please select the first volume among multi-volume RAR archives!", false},
    {static_cast<win::HRESULT>(0xE0031202), "ERR_RAR_MAKEINDEX_ABORT", u"RAR indexing process has been canceled!", false},
    {static_cast<win::HRESULT>(0xE0031203), "ERR_RAR_MAKEINDEX_ERROR", u"Error occured while indexing RAR archive!", false},
    {static_cast<win::HRESULT>(0xE0031204), "ERR_RAR_VER_NOT_SUPPROT", u"The version of this RAR file is not mountable!", false},
    {static_cast<win::HRESULT>(0xE0031300), "ERR_ZIP_NOT_SUPPORT_METHOD", u"The algorithm of this ZIP file is not mountable!", false},
    {static_cast<win::HRESULT>(0xE0032000), "ERR_IMAGE_CUE_NOT_FOUND", u"Can't find a CUE to match this file!", false},
    {static_cast<win::HRESULT>(0xE0032001), "ERR_IMAGE_CUE_NO_FILE", u"The specified file in CUE file can not be found!", false},
    {static_cast<win::HRESULT>(0xE0032002), "ERR_IMAGE_CUE_ILLEGAL", u"Illegal CUE file!", false},
    {static_cast<win::HRESULT>(0xE0032003), "ERR_IMAGE_CUE_NOT_SUPPORT_MULTI_TYPE", u"The AudioCD which consits of multi-type files is not supported!", false},
    {static_cast<win::HRESULT>(0xE0032004), "ERR_IMAGE_CUE_NOT_SUPPORT_MUTLI_FILE_TYPE", u"Sub-Track AudioCD is not supported!", false},
    {static_cast<win::HRESULT>(0xE0032005), "ERR_IMAGE_APE_NOT_SUPPORT", u"This kind of APE file is not supported!", false},
    {static_cast<win::HRESULT>(0xE0032006), "ERR_IMAGE_FLAC_NOT_SUPPORT", u"This kind of FLAC file is not supported!", false},
    {static_cast<win::HRESULT>(0xE0032007), "ERR_IMAGE_WV_NOT_SUPPORT", u"This kind of WV file is not supported!", false},
    {static_cast<win::HRESULT>(0xE0032008), "ERR_IMAGE_ISZ_NOT_SUPPORT", u"This kind of ISZ file is not supported!", false},
    {static_cast<win::HRESULT>(0xE0032009), "ERR_IMAGE_MDS_NO_FILE", u"The specified file in MDS file can not be found!", false},
    {static_cast<win::HRESULT>(0xE003200A), "ERR_IMAGE_MDS_NOT_SUPPORT", u"This kind of MDS file is not supported(Maybe it has been compressed or encrypted)!", false},
    {static_cast<win::HRESULT>(0xE003200B), "ERR_IMAGE_NRG_NOT_SUPPORT", u"This kind of NRG file is not supported!", false},
    {static_cast<win::HRESULT>(0xE003200C), "ERR_IMAGE_DRIVER_NOT_SUPPORT", u"Can't create this type of ISO!", false},
    {static_cast<win::HRESULT>(0xE0033000), "ERR_VMDK_NOT_SUPPORT_VER", u"The version of this VMDK file is not supported!", false},
    {static_cast<win::HRESULT>(0xE0033001), "ERR_VMDK_NOT_SUPPORT_ESX", u"VMWare ESX Server disk image is not supported!", false},
    {static_cast<win::HRESULT>(0xE0033002), "ERR_VMDK_NOT_SUPPORT_PHYSICAL_DISK", u"The VMDK mapped form physical disk is not supported!", false},
    {static_cast<win::HRESULT>(0xE0033003), "ERR_VMDK_NOT_SUPPORT_OPTIMIZED", u"The optimized VMDK is not supported!", false},
    {static_cast<win::HRESULT>(0xE0033004), "ERR_VMDK_NOT_SUPPORT_TYPE", u"The VMDK of this type is not supported!", false},
    {static_cast<win::HRESULT>(0xE0033005), "ERR_VMDK_NEED_DESCRIPTOR", u"Please open the VMDK file which name is similar to this one and size is very small!", false},
    {static_cast<win::HRESULT>(0xE0033006), "ERR_VMDK_FILE_NOT_FIND", u"The corresponding file was not found!", false},
    {static_cast<win::HRESULT>(0xE0033007), "ERR_VMDK_LOWER_FILE_CHANGED", u"The lower snapshot or image was modified!", false},
    {static_cast<win::HRESULT>(0xE0033008), "ERR_VMDK_DESCRIPTOR_ILLEGAL", u"Illegal VMDK description!", false},
    {static_cast<win::HRESULT>(0xE0033009), "ERR_VMDK_EXTENT_NOACCESS", u"Accessing part of the image was denied!", false},
    {static_cast<win::HRESULT>(0xE003300A), "ERR_VMDK_INVALID_HEADER", u"Invalid VMDK header!", false},
    {static_cast<win::HRESULT>(0xE003300B), "ERR_VMDK_FILE_NOT_MATCH", u"File and description not match!", false},
    {static_cast<win::HRESULT>(0xE003300C), "ERR_VMDK_FILE_DAMAGED", u"The VMDK file maybe damaged!", false},
    {static_cast<win::HRESULT>(0xE0034000), "ERR_VDI_HEADER_INVALID", u"Invalid VDI header!", false},
    {static_cast<win::HRESULT>(0xE0034001), "ERR_VDI_NOT_SUPPORT", u"This kind of VDI file is not supported!", false},
    {static_cast<win::HRESULT>(0xE0034002), "ERR_VDI_FILE_NOT_MATCH", u"The selected VDI primary image is not matching the current one!", false},
    {static_cast<win::HRESULT>(0xE0034003), "ERR_VDI_FILE_LOWER_FILE_CHANGED", u"The lower snapshot or image was modified!", false},
    {static_cast<win::HRESULT>(0xE0034004), "ERR_VDI_FILE_DAMAGED", u"The VDI file maybe damaged!", false},
    {static_cast<win::HRESULT>(0xE0035000), "ERR_VHD_INVALID_HEADER", u"Invalid VHD header!", false},
    {static_cast<win::HRESULT>(0xE0035001), "ERR_VHD_VER_NOT_SUPPORT", u"The version of this VHD file is not supported!", false},
    {static_cast<win::HRESULT>(0xE0035002), "ERR_VHD_NOT_SUPPORT", u"This VHD file is not supported!", false},
    {static_cast<win::HRESULT>(0xE0035003), "ERR_VHD_FILE_DAMAGED", u"The VHD file maybe damaged!", false},
    {static_cast<win::HRESULT>(0xE0036000), "ERR_QNC_URL_CONNECT_FALID", u"URL connection failed!", false},
    {static_cast<win::HRESULT>(0xE0036001), "ERR_QNC_URL_NOT_SUPPORT", u"URL is not supported!", false},
    {static_cast<win::HRESULT>(0xE0036002), "ERR_QNC_SERVER_NOT_SUPPORT", u"Resuming broken transfer is not supported by server!", false},
    {static_cast<win::HRESULT>(0xE0036003), "ERR_QNC_FTP_PASSWORD_ERROR", u"Incorrected username or password of FTP!", false},
    {static_cast<win::HRESULT>(0xE0036004), "ERR_QNC_HEADER_INVALID", u"Invalid QNC header!", false},
    {static_cast<win::HRESULT>(0xE0036005), "ERR_QNC_FILE_SIZE_NOT_MATCH", u"It is incompatible between the size of original QNC file and the size from networking file!", false},
    {static_cast<win::HRESULT>(0xE0036006), "ERR_QNC_GET_FILE_SIZE_FAILD", u"Get file size from network failed!", false},
    {static_cast<win::HRESULT>(0xE0036007), "ERR_QNC_FILE_TIME_MODIFIED", u"Last modify time of networking file changed!", false},
    {static_cast<win::HRESULT>(0xE0036008), "ERR_QNC_CREATE_FAILD", u"Creating networking cache file(*.qnc) failed!", false},
    {static_cast<win::HRESULT>(0xE0036009), "ERR_QNC_VER_NOT_SUPPORT", u"The version of this QNC file is not supported. Please update Quorvel to the latest version!", false},
    {static_cast<win::HRESULT>(0xE0037000), "ERR_QVT_VER_NOT_SUPPORT", u"The version of this QVT file is not supported. Please update Quorvel to the latest version!", false},
    {static_cast<win::HRESULT>(0xE0037001), "ERR_QVT_HEADER_INVALID", u"Invalid QVT header!", false},
    {static_cast<win::HRESULT>(0xE0037002), "ERR_QVT_PASSWORD_ERROR", u"Password Error!", false},
    {static_cast<win::HRESULT>(0xE0037003), "ERR_QVT_CHANGE_PASSWORD_NOT_SUPPORT", u"Only encrypted QVT files can be modified!", false},
};

}  // namespace

// The span covers the whole constexpr array, which has static storage, so it and any row pointer
// taken from it stay valid for the life of the program.
std::span<const ErrorTableRow> ErrorTable() { return kRows; }

// The search is a linear scan that compares the whole value, with no masking of severity or
// facility bits. A code that differs from a row in any bit returns null, and GetErrorText then
// falls back to the system's message text for that value.
const ErrorTableRow* FindErrorRow(win::HRESULT code) {
  for (const auto& row : kRows)
    if (row.code == code) return &row;
  return nullptr;
}

}  // namespace NERR
