// Module error codes (QVModuleError): 0xE003gnnn errors, 0xA003000n warnings, and ERR_FALSE.
// A module reports one to its host's error callback and then fails the call with E_ABORT.
#pragma once

#include <win/types.h>

namespace NQVModule {

// Equal to S_FALSE, with the high bit clear, so SUCCEEDED() reads it as a success; it is the one
// code here outside both the 0xE003 and 0xA003 ranges.
inline constexpr win::HRESULT ERR_FALSE = static_cast<win::HRESULT>(0x00000001);
// Warnings run from 0xA0030000 to 0xA0030002. The top nibble 0xA still sets the severity bit, so
// FAILED() is true for a warning just as for an error: FAILED(0xA0030001) and FAILED(0xE0031102)
// both hold. Only the top nibble, 0xA against 0xE, tells the two kinds apart.
inline constexpr win::HRESULT WARNING_IMAGE_MAYBE_ENCRYPTED = static_cast<win::HRESULT>(0xA0030000);
inline constexpr win::HRESULT WARNING_QUZ_COMMENT_INVALID = static_cast<win::HRESULT>(0xA0030001);
inline constexpr win::HRESULT WARNING_QVT_MAYBE_PROBLEM = static_cast<win::HRESULT>(0xA0030002);
// In an error 0xE003gnnn, the digit g names the group and nnn counts up from 000 inside it. Group
// 0 holds these three codes, then come 1 archives, 2 disc images, 3 VMDK, 4 VDI, 5 VHD, 6 QNC and
// 7 QVT.
inline constexpr win::HRESULT ERR_QVMODULE_OPEN_FAILD = static_cast<win::HRESULT>(0xE0030000);
inline constexpr win::HRESULT ERR_DISK_NO_VALID_PART = static_cast<win::HRESULT>(0xE0030001);
inline constexpr win::HRESULT ERR_DISK_DYNAMIC_DISK_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0030002);
// Group 1 splits again by its next digit: 0xE00310nn holds this index code, 11 QUZ, 12 RAR and 13
// ZIP.
inline constexpr win::HRESULT ERR_MAKE_INDEX_NULL = static_cast<win::HRESULT>(0xE0031000);
// The QUZ codes run from 0xE0031100 to 0xE0031104. For example, 0xE0031102 is group 1, QUZ
// sub-range 1, entry 02.
inline constexpr win::HRESULT ERR_QUZ_CHUNK_TOO_BIG = static_cast<win::HRESULT>(0xE0031100);
inline constexpr win::HRESULT ERR_QUZ_VERSION_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0031101);
inline constexpr win::HRESULT ERR_QUZ_HEADER_INVALID = static_cast<win::HRESULT>(0xE0031102);
inline constexpr win::HRESULT ERR_QUZ_MODIYF_MUTLI_VOL_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0031103);
inline constexpr win::HRESULT ERR_QUZ_FILEINFO_INVLAID = static_cast<win::HRESULT>(0xE0031104);
// The RAR codes run from 0xE0031200 to 0xE0031204, in sub-range 12 of the archive group.
inline constexpr win::HRESULT ERR_RAR_NOT_SUPPORT_SOLID_VOLUME = static_cast<win::HRESULT>(0xE0031200);
inline constexpr win::HRESULT ERR_RAR_NOT_FIRST_VOLUME = static_cast<win::HRESULT>(0xE0031201);
inline constexpr win::HRESULT ERR_RAR_MAKEINDEX_ABORT = static_cast<win::HRESULT>(0xE0031202);
inline constexpr win::HRESULT ERR_RAR_MAKEINDEX_ERROR = static_cast<win::HRESULT>(0xE0031203);
inline constexpr win::HRESULT ERR_RAR_VER_NOT_SUPPROT = static_cast<win::HRESULT>(0xE0031204);
// The only code of ZIP sub-range 13 is 0xE0031300.
inline constexpr win::HRESULT ERR_ZIP_NOT_SUPPORT_METHOD = static_cast<win::HRESULT>(0xE0031300);
// The image group starts with the five CUE codes, 0xE0032000 to 0xE0032004, and then gives each
// format its own entries up to 0xE003200C. Entries count in hex, so 0xE003200A follows 0xE0032009.
inline constexpr win::HRESULT ERR_IMAGE_CUE_NOT_FOUND = static_cast<win::HRESULT>(0xE0032000);
inline constexpr win::HRESULT ERR_IMAGE_CUE_NO_FILE = static_cast<win::HRESULT>(0xE0032001);
inline constexpr win::HRESULT ERR_IMAGE_CUE_ILLEGAL = static_cast<win::HRESULT>(0xE0032002);
inline constexpr win::HRESULT ERR_IMAGE_CUE_NOT_SUPPORT_MULTI_TYPE = static_cast<win::HRESULT>(0xE0032003);
inline constexpr win::HRESULT ERR_IMAGE_CUE_NOT_SUPPORT_MUTLI_FILE_TYPE = static_cast<win::HRESULT>(0xE0032004);
inline constexpr win::HRESULT ERR_IMAGE_APE_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0032005);
inline constexpr win::HRESULT ERR_IMAGE_FLAC_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0032006);
inline constexpr win::HRESULT ERR_IMAGE_WV_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0032007);
inline constexpr win::HRESULT ERR_IMAGE_ISZ_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0032008);
// The MDS pair takes 0xE0032009 and 0xE003200A, the two entries on either side of the step from 9
// to A.
inline constexpr win::HRESULT ERR_IMAGE_MDS_NO_FILE = static_cast<win::HRESULT>(0xE0032009);
inline constexpr win::HRESULT ERR_IMAGE_MDS_NOT_SUPPORT = static_cast<win::HRESULT>(0xE003200A);
inline constexpr win::HRESULT ERR_IMAGE_NRG_NOT_SUPPORT = static_cast<win::HRESULT>(0xE003200B);
inline constexpr win::HRESULT ERR_IMAGE_DRIVER_NOT_SUPPORT = static_cast<win::HRESULT>(0xE003200C);
// The VMDK group has thirteen codes, from 0xE0033000 to 0xE003300C, numbered in hex like the image
// group.
inline constexpr win::HRESULT ERR_VMDK_NOT_SUPPORT_VER = static_cast<win::HRESULT>(0xE0033000);
inline constexpr win::HRESULT ERR_VMDK_NOT_SUPPORT_ESX = static_cast<win::HRESULT>(0xE0033001);
inline constexpr win::HRESULT ERR_VMDK_NOT_SUPPORT_PHYSICAL_DISK = static_cast<win::HRESULT>(0xE0033002);
inline constexpr win::HRESULT ERR_VMDK_NOT_SUPPORT_OPTIMIZED = static_cast<win::HRESULT>(0xE0033003);
inline constexpr win::HRESULT ERR_VMDK_NOT_SUPPORT_TYPE = static_cast<win::HRESULT>(0xE0033004);
inline constexpr win::HRESULT ERR_VMDK_NEED_DESCRIPTOR = static_cast<win::HRESULT>(0xE0033005);
inline constexpr win::HRESULT ERR_VMDK_FILE_NOT_FIND = static_cast<win::HRESULT>(0xE0033006);
inline constexpr win::HRESULT ERR_VMDK_LOWER_FILE_CHANGED = static_cast<win::HRESULT>(0xE0033007);
inline constexpr win::HRESULT ERR_VMDK_DESCRIPTOR_ILLEGAL = static_cast<win::HRESULT>(0xE0033008);
inline constexpr win::HRESULT ERR_VMDK_EXTENT_NOACCESS = static_cast<win::HRESULT>(0xE0033009);
inline constexpr win::HRESULT ERR_VMDK_INVALID_HEADER = static_cast<win::HRESULT>(0xE003300A);
inline constexpr win::HRESULT ERR_VMDK_FILE_NOT_MATCH = static_cast<win::HRESULT>(0xE003300B);
inline constexpr win::HRESULT ERR_VMDK_FILE_DAMAGED = static_cast<win::HRESULT>(0xE003300C);
// The VDI group has five codes, from 0xE0034000 to 0xE0034004.
inline constexpr win::HRESULT ERR_VDI_HEADER_INVALID = static_cast<win::HRESULT>(0xE0034000);
inline constexpr win::HRESULT ERR_VDI_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0034001);
inline constexpr win::HRESULT ERR_VDI_FILE_NOT_MATCH = static_cast<win::HRESULT>(0xE0034002);
inline constexpr win::HRESULT ERR_VDI_FILE_LOWER_FILE_CHANGED = static_cast<win::HRESULT>(0xE0034003);
inline constexpr win::HRESULT ERR_VDI_FILE_DAMAGED = static_cast<win::HRESULT>(0xE0034004);
// The VHD group has four codes, from 0xE0035000 to 0xE0035003.
inline constexpr win::HRESULT ERR_VHD_INVALID_HEADER = static_cast<win::HRESULT>(0xE0035000);
inline constexpr win::HRESULT ERR_VHD_VER_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0035001);
inline constexpr win::HRESULT ERR_VHD_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0035002);
inline constexpr win::HRESULT ERR_VHD_FILE_DAMAGED = static_cast<win::HRESULT>(0xE0035003);
// The QNC group has ten codes, from 0xE0036000 to 0xE0036009. Entry 9 is its last, so the group
// never reaches the hex digits.
inline constexpr win::HRESULT ERR_QNC_URL_CONNECT_FALID = static_cast<win::HRESULT>(0xE0036000);
inline constexpr win::HRESULT ERR_QNC_URL_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0036001);
inline constexpr win::HRESULT ERR_QNC_SERVER_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0036002);
inline constexpr win::HRESULT ERR_QNC_FTP_PASSWORD_ERROR = static_cast<win::HRESULT>(0xE0036003);
inline constexpr win::HRESULT ERR_QNC_HEADER_INVALID = static_cast<win::HRESULT>(0xE0036004);
inline constexpr win::HRESULT ERR_QNC_FILE_SIZE_NOT_MATCH = static_cast<win::HRESULT>(0xE0036005);
inline constexpr win::HRESULT ERR_QNC_GET_FILE_SIZE_FAILD = static_cast<win::HRESULT>(0xE0036006);
inline constexpr win::HRESULT ERR_QNC_FILE_TIME_MODIFIED = static_cast<win::HRESULT>(0xE0036007);
inline constexpr win::HRESULT ERR_QNC_CREATE_FAILD = static_cast<win::HRESULT>(0xE0036008);
inline constexpr win::HRESULT ERR_QNC_VER_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0036009);
// The QVT group, 0xE0037000 to 0xE0037003, is the highest group, so 0xE0037003 is the largest
// error value declared here.
inline constexpr win::HRESULT ERR_QVT_VER_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0037000);
inline constexpr win::HRESULT ERR_QVT_HEADER_INVALID = static_cast<win::HRESULT>(0xE0037001);
inline constexpr win::HRESULT ERR_QVT_PASSWORD_ERROR = static_cast<win::HRESULT>(0xE0037002);
inline constexpr win::HRESULT ERR_QVT_CHANGE_PASSWORD_NOT_SUPPORT = static_cast<win::HRESULT>(0xE0037003);

}  // namespace NQVModule
