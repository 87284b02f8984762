// Bitmaps (HBITMAP): pixel blocks of the process behind small tokens, enough for menu-item
// pictures. A bitmap keeps its own depth (1, 24 or 32 bits per pixel); GetBitmapBits and
// SetBitmapBits use Windows' device-bitmap layout: rows top down, each padded to 2 bytes,
// 24-bit pixels as B, G, R.
//
// Bitmap resources (RT_BITMAP) hold a DIB as Windows stores it: BITMAPINFOHEADER, then the
// rows bottom up (negative height: top down), each padded to 4 bytes; a whole ".bmp" file
// (with its 14-byte "BM" header) is accepted too. Only uncompressed 24- and 32-bit images load.
#pragma once

#include <win/types.h>

namespace win {

using HBITMAP = void*;
using HGDIOBJ = void*;

struct BITMAP {
  LONG bmType;  // 0
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;  // bytes per row as GetBitmapBits gives them
  WORD bmPlanes;      // 1
  WORD bmBitsPixel;
  void* bmBits;  // nullptr: the bits are reached through GetBitmapBits only
};

// bits nullptr: a zeroed bitmap. planes must be 1, depth 1, 24 or 32 (else
// ERROR_INVALID_PARAMETER); bits are in the GetBitmapBits layout.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
// A bitmap resource of the module; ERROR_RESOURCE_* as FindResourceW, ERROR_INVALID_DATA for a
// damaged or unsupported image.
HBITMAP LoadBitmapW(HINSTANCE module, LPCWSTR name);
// Copies up to `bytes` bytes of the pixels; returns the bytes copied (0 for a bad handle).
LONG GetBitmapBits(HBITMAP bitmap, LONG bytes, void* bits);
// Replaces up to `bytes` bytes of the pixels; returns the bytes written.
LONG SetBitmapBits(HBITMAP bitmap, DWORD bytes, const void* bits);
// Fills a BITMAP; returns the bytes written (sizeof(BITMAP)), 0 for a bad handle or a short
// buffer.
int GetObjectW(HGDIOBJ object, int size, void* out);
// Frees a bitmap; FALSE for a token that is not one (or was freed).
BOOL DeleteObject(HGDIOBJ object);

}  // namespace win
