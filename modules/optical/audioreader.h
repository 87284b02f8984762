// Readers of the audio files behind an audio disc: 16-bit stereo little-endian PCM at any byte
// position, decoded on demand. Each keeps its position so that sequential reads never seek.
//
// FLAC (libFLAC++), WavPack (libwavpack), APE (FFmpeg's decoder behind an adapter offering the
// calls the disc needs) and WAV (RIFF chunks walked to "data"). Files are read through the
// layer's handles, so the Windows paths of the system work unchanged.
#pragma once

#include <win/error.h>
#include <win/types.h>

#include <memory>
#include <string>

namespace NISO {

using namespace win;

class AudioReader {
 public:
  virtual ~AudioReader() = default;
  // PCM bytes of the file (frames × 4).
  virtual ULONGLONG PcmBytes() const = 0;
  // length bytes of PCM at offset into out; *bytes is what counts as read. Frames a stream does
  // not deliver are zeros. S_FALSE when the decoder fails.
  virtual HRESULT ReadPcm(ULONGLONG offset, ULONG length, BYTE* out, ULONG* bytes) = 0;
};

// The result of opening one audio file: S_OK, S_FALSE (give up quietly), or an error to report
// to the host (a module error code, or the system error number).
struct AudioOpen {
  HRESULT result = S_OK;
  std::unique_ptr<AudioReader> reader;
  std::string cueText;  // FLAC: the "cuesheet=" comment, prefix included
  bool sawCue = false;
};

// wantMetadata: also collect the "cuesheet=" comment.
AudioOpen OpenFlacReader(const std::u16string& path, bool wantMetadata);
AudioOpen OpenWavPackReader(const std::u16string& path);
AudioOpen OpenApeReader(const std::u16string& path);
AudioOpen OpenWavReader(const std::u16string& path);

// Walks the RIFF chunks of a WAVE file: the "fmt " chunk must come first and be 16-bit stereo
// PCM; the "data" chunk gives the PCM offset and its size. False when either is missing or wrong.
bool FindWavData(HANDLE file, ULONGLONG fileSize, ULONGLONG* dataOffset, ULONGLONG* dataBytes);

}  // namespace NISO
