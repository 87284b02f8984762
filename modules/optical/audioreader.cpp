/*
 * Gives FLAC, WavPack, APE and WAV files one AudioReader interface: each Open function opens the
 * file, checks its sample layout, fills an AudioOpen and hands over the reader. Decoders pull
 * bytes through StreamFile, which keeps its own position and size, so the libraries' seek, tell
 * and length callbacks are simple field updates. Each decoding reader remembers the frame just
 * after its last read, so a ReadPcm at that offset decodes on without seeking and any other offset
 * seeks first. A failed decode resets that remembered frame so the next call seeks again;
 * WavReader reads the file directly.
 */
#include "audioreader.h"

#include "cdimage.h"

#include <win/file.h>

#include <FLAC++/decoder.h>
#include <wavpack/wavpack.h>

#include "avcalls.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace NISO {

namespace {

// Bytes per stereo frame, two 16-bit samples; every byte offset and length is divided by it to
// count frames, so 4098 bytes count as 1024 frames.
constexpr ULONG kFrameBytes = 4;

// A file read through the layer with its own position (the decoders' stream callbacks).
struct StreamFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Byte offset of the next Read; only Read advances it, by what actually came, while the seek
  // callbacks assign it directly.
  ULONGLONG position = 0;
  // Taken once at Open; the length and end-of-file callbacks answer from it, so the file growing
  // after opening is not seen.
  ULONGLONG size = 0;

  // Closes only a handle Open obtained, including one left open when the size query failed.
  ~StreamFile() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  // 0, or the system error number (ERROR_... ) of the failed open.
  DWORD Open(const std::u16string& path) {
    handle = OpenForRead(path.c_str());
    // The fallback keeps a failed open from returning 0, which callers take as success.
    if (handle == INVALID_HANDLE_VALUE) return GetLastError() ? GetLastError() : ERROR_OPEN_FAILED;
    LARGE_INTEGER s{};
    if (!GetFileSizeEx(handle, &s)) return GetLastError();
    size = static_cast<ULONGLONG>(s.QuadPart);
    return 0;
  }
  // Returns the bytes read, or 0 on a read error just as at the end, so decoders see any failure
  // as end of stream; the cap keeps the ULONG cast from truncating a large request.
  size_t Read(void* into, size_t bytes) {
    ULONG got = 0;
    bytes = std::min<size_t>(bytes, 0x40000000);
    if (ReadFileAt(handle, position, into, static_cast<ULONG>(bytes), &got) != S_OK) return 0;
    position += got;
    return got;
  }
};

// Turns the 0 that means no system error number into the module's open error, so the result is
// never S_OK.
HRESULT open_error(DWORD error) { return error ? static_cast<HRESULT>(error) : ERR_QVMODULE_OPEN_FAILD; }

// ==== FLAC ====================================================================================

class FlacReader : public FLAC::Decoder::Stream, public AudioReader {
 public:
  StreamFile file;
  // From STREAMINFO; 0 when the stream leaves its length unknown, which OpenFlacReader refuses.
  ULONGLONG totalSamples = 0;
  ULONG channels = 0, bits = 0;
  // The whole first "cuesheet=" comment; sawCue stops a later comment block from replacing it.
  std::string cue;
  bool sawCue = false;

  ~FlacReader() override { finish(); }
  ULONGLONG PcmBytes() const override { return totalSamples * kFrameBytes; }

  // Serves a request in three steps: bytes left over from the previous frame, then frames that
  // write_callback stores straight into out while destination_ is set, then silence for frames not
  // delivered. On success *bytes counts every whole frame of the request, zeros included.
  HRESULT ReadPcm(ULONGLONG position, ULONG length, BYTE* out, ULONG* bytes) override {
    *bytes = 0;
    // Bytes kept from the frame that overran the previous request.
    if (position == overflowPosition_ && !overflow_.empty()) {
      // The leftover copied is capped at the requested length.
      ULONG n = static_cast<ULONG>(std::min<size_t>(length, overflow_.size()));
      memcpy(out, overflow_.data(), n);
      position += n;
      out += n;
      length -= n;
      *bytes = n;
    }
    // Cleared on every call, so a leftover is only served to the very next read, and only at the
    // offset just past its request.
    overflow_.clear();
    const ULONG requested = length / kFrameBytes;
    if (requested == 0) return S_OK;
    // Frames the stream does not deliver read as silence, never as what the buffer held.
    memset(out, 0, static_cast<size_t>(requested) * kFrameBytes);
    // Set before any seek, so a frame that seek_absolute decodes through write_callback is stored
    // in out as well.
    destination_ = out;
    requested_ = requested;
    written_ = 0;
    const ULONGLONG target = position / kFrameBytes;
    target_ = target;
    // Worked case: a 4096-byte read at 0 with 4608-frame blocks stores 1024 frames, keeps 3584 in
    // overflow_ for byte 4096 and leaves current_ at 4608; a 16384-byte read at 4096 copies the
    // 14336 kept bytes, reaches frame 4608, equal to current_, and decodes on without seeking.
    if (target != current_) {
      // Past the end the request is answered with silence; a failed seek gives S_FALSE. Both flush
      // the decoder, set current_ to ~0 so the next read seeks, and clear destination_ so no later
      // callback writes into out.
      if (target >= totalSamples || !seek_absolute(target)) {
        flush();
        current_ = ~0ull;
        destination_ = nullptr;
        return target >= totalSamples ? finish_past_end(requested, bytes) : S_FALSE;
      }
    }
    // Each process_single delivers at most one frame; a call that succeeds but writes nothing
    // (metadata, end of stream) ends the loop, leaving zeros in the rest.
    while (written_ < requested_) {
      ULONG before = written_;
      if (!process_single()) {
        flush();
        current_ = ~0ull;
        destination_ = nullptr;
        return S_FALSE;
      }
      if (written_ == before) break;
    }
    destination_ = nullptr;
    *bytes += requested * kFrameBytes;
    // written_ counts whole frames including the part held in overflow_, so current_ is the frame
    // after everything decoded, which is where the next read lands once the overflow has been
    // consumed.
    current_ = target + written_;
    return S_OK;
  }

 protected:
  ::FLAC__StreamDecoderReadStatus read_callback(FLAC__byte buffer[], size_t* bytes) override {
    *bytes = file.Read(buffer, *bytes);
    // A zero-byte read, from end of file or a read error, ends the stream.
    return *bytes ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  ::FLAC__StreamDecoderSeekStatus seek_callback(FLAC__uint64 offset) override {
    // Offsets up to and including size are accepted, so seeking exactly to the end succeeds.
    if (offset > file.size) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    file.position = offset;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }
  ::FLAC__StreamDecoderTellStatus tell_callback(FLAC__uint64* offset) override {
    *offset = file.position;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }
  ::FLAC__StreamDecoderLengthStatus length_callback(FLAC__uint64* length) override {
    *length = file.size;
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }
  bool eof_callback() override { return file.position >= file.size; }

  ::FLAC__StreamDecoderWriteStatus write_callback(const ::FLAC__Frame* frame,
                                                  const FLAC__int32* const buffer[]) override {
    // Frames decoded outside ReadPcm, with no destination, are dropped.
    if (!destination_) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    // A frame that is not 16-bit stereo, or a stream of unknown length, aborts decoding, so
    // ReadPcm's process_single fails and it returns S_FALSE.
    if (totalSamples == 0 || frame->header.channels != 2 || frame->header.bits_per_sample != 16)
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    const ULONG n = frame->header.blocksize;
    // A frame arriving after the request is filled aborts instead of writing past out.
    if (written_ >= requested_) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    const ULONG fit = std::min(n, requested_ - written_);
    store(destination_ + static_cast<size_t>(written_) * kFrameBytes, buffer, 0, fit);
    // The part of the frame past the request goes to overflow_, tagged with the byte offset just
    // past the request: with target_ 1000 and requested_ 1024 that is 8096.
    if (fit < n) {
      overflow_.resize(static_cast<size_t>(n - fit) * kFrameBytes);
      store(overflow_.data(), buffer, fit, n - fit);
      overflowPosition_ = (target_ + requested_) * kFrameBytes;
    }
    written_ += n;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  // STREAMINFO gives the totals OpenFlacReader checks; among Vorbis comments only the first entry
  // starting with the exact, case-sensitive "cuesheet=" is kept, in full.
  void metadata_callback(const ::FLAC__StreamMetadata* m) override {
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
      totalSamples = m->data.stream_info.total_samples;
      channels = m->data.stream_info.channels;
      bits = m->data.stream_info.bits_per_sample;
    } else if (m->type == FLAC__METADATA_TYPE_VORBIS_COMMENT && !sawCue) {
      const auto& vc = m->data.vorbis_comment;
      for (FLAC__uint32 i = 0; i < vc.num_comments; ++i) {
        const auto& e = vc.comments[i];
        if (e.length >= 9 && !memcmp(e.entry, "cuesheet=", 9)) {
          cue.assign(reinterpret_cast<const char*>(e.entry), e.length);
          sawCue = true;
          break;
        }
      }
    }
  }
  void error_callback(::FLAC__StreamDecoderErrorStatus) override {}

 private:
  // Writes frames from index `from` on as interleaved little-endian 16-bit left and right samples;
  // the uint16_t cast keeps the two's-complement bits, so -2 becomes bytes FE FF.
  static void store(BYTE* to, const FLAC__int32* const buffer[], ULONG from, ULONG frames) {
    for (ULONG i = 0; i < frames; ++i) {
      const auto l = static_cast<uint16_t>(buffer[0][from + i]);
      const auto r = static_cast<uint16_t>(buffer[1][from + i]);
      to[0] = static_cast<BYTE>(l);
      to[1] = static_cast<BYTE>(l >> 8);
      to[2] = static_cast<BYTE>(r);
      to[3] = static_cast<BYTE>(r >> 8);
      to += kFrameBytes;
    }
  }
  // Requests past the end count as read in full; ReadPcm has already zeroed their bytes.
  HRESULT finish_past_end(ULONG requested, ULONG* bytes) {
    *bytes += requested * kFrameBytes;
    return S_OK;
  }

  // Non-null only during a ReadPcm; the place where write_callback stores decoded frames.
  BYTE* destination_ = nullptr;
  ULONG requested_ = 0, written_ = 0;
  // current_ is the frame the decoder will deliver next, ~0 when unknown; target_ is the first
  // frame of the current request.
  ULONGLONG current_ = 0, target_ = 0;
  std::vector<BYTE> overflow_;
  // Byte offset at which overflow_ may be served; ~0 matches no real read.
  ULONGLONG overflowPosition_ = ~0ull;
};

// ==== WavPack =================================================================================

int32_t wv_read(void* id, void* data, int32_t count) {
  // Non-positive counts read nothing.
  return count <= 0 ? 0 : static_cast<int32_t>(static_cast<StreamFile*>(id)->Read(data, count));
}
int64_t wv_get_pos(void* id) { return static_cast<int64_t>(static_cast<StreamFile*>(id)->position); }
int wv_set_pos_abs(void* id, int64_t pos) {
  auto* f = static_cast<StreamFile*>(id);
  // Negative positions are refused and leave the position unchanged.
  if (pos < 0) return -1;
  f->position = static_cast<ULONGLONG>(pos);
  return 0;
}
int wv_set_pos_rel(void* id, int64_t delta, int mode) {
  auto* f = static_cast<StreamFile*>(id);
  // Any mode other than SEEK_SET or SEEK_CUR counts from the end, as SEEK_END does.
  int64_t base = mode == SEEK_SET ? 0 : mode == SEEK_CUR ? static_cast<int64_t>(f->position) : static_cast<int64_t>(f->size);
  if (base + delta < 0) return -1;
  f->position = static_cast<ULONGLONG>(base + delta);
  return 0;
}
// Steps back one byte so the next read returns the file's byte there again; c itself is not
// stored, and at position 0 nothing can be pushed back.
int wv_push_back(void* id, int c) {
  auto* f = static_cast<StreamFile*>(id);
  if (f->position == 0) return EOF;
  --f->position;
  return c;
}
int64_t wv_length(void* id) { return static_cast<int64_t>(static_cast<StreamFile*>(id)->size); }
int wv_can_seek(void*) { return 1; }

// Read-only table: the write, truncate and close slots are null, and each StreamFile closes its
// own handle.
WavpackStreamReader64 wv_reader = {wv_read, nullptr, wv_get_pos, wv_set_pos_abs, wv_set_pos_rel,
                                   wv_push_back, wv_length, wv_can_seek, nullptr, nullptr};

class WavPackReader : public AudioReader {
 public:
  // correction stays closed when no correction file opened, and only an opened one is passed to
  // WavPack.
  StreamFile file, correction;
  WavpackContext* context = nullptr;
  ULONGLONG samples = 0;

  ~WavPackReader() override {
    if (context) WavpackCloseFile(context);
  }
  ULONGLONG PcmBytes() const override { return samples * kFrameBytes; }

  // Seeks only when offset is not the frame after the previous read; values_ holds two 32-bit
  // samples per frame, which WavpackUnpackSamples fills for the frames it returns.
  HRESULT ReadPcm(ULONGLONG offset, ULONG length, BYTE* out, ULONG* bytes) override {
    *bytes = 0;
    const ULONGLONG sample = offset / kFrameBytes;
    if (sample != current_ && !WavpackSeekSample64(context, static_cast<int64_t>(sample))) {
      current_ = ~0ull;
      return S_FALSE;
    }
    const ULONG frames = length / kFrameBytes;
    values_.assign(static_cast<size_t>(frames) * 2, 0);
    const uint32_t got = frames ? WavpackUnpackSamples(context, values_.data(), frames) : 0;
    // No frames at a position inside the stream is a decoder failure; at or past the end the
    // request is served as silence.
    if (frames && got == 0 && sample < samples) {
      current_ = ~0ull;
      return S_FALSE;
    }
    // The whole length is zeroed, so frames past the end and a trailing partial frame read as
    // silence, and *bytes reports all of length.
    memset(out, 0, length);
    for (size_t i = 0; i < static_cast<size_t>(got) * 2; ++i) {
      // Each value is cut to its low 16 bits and stored little-endian; got*2 values cover both
      // channels.
      const auto v = static_cast<uint16_t>(values_[i]);
      out[i * 2] = static_cast<BYTE>(v);
      out[i * 2 + 1] = static_cast<BYTE>(v >> 8);
    }
    current_ = sample + got;
    *bytes = length;
    return S_OK;
  }

 private:
  std::vector<int32_t> values_;
  ULONGLONG current_ = 0;
};

// ==== APE (FFmpeg behind the decompressor calls the disc uses) =================================

constexpr int APE_INFO_BLOCK_ALIGN = 1007;
// The two fields GetInfo answers; any other field gives 0.
constexpr int APE_INFO_WAV_DATA_BYTES = 1013;

// A zero-byte result, from end of file or a read error, is reported as AVERROR_EOF.
int av_read(void* opaque, uint8_t* buf, int size) {
  auto* f = static_cast<StreamFile*>(opaque);
  size_t got = size > 0 ? f->Read(buf, static_cast<size_t>(size)) : 0;
  return got ? static_cast<int>(got) : AVERROR_EOF;
}
int64_t av_seek(void* opaque, int64_t offset, int whence) {
  auto* f = static_cast<StreamFile*>(opaque);
  // AVSEEK_FORCE is dropped; AVSEEK_SIZE asks for the length without moving.
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return static_cast<int64_t>(f->size);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(f->position)
                                                              : static_cast<int64_t>(f->size);
  if (base + offset < 0) return -1;
  f->position = static_cast<ULONGLONG>(base + offset);
  // Returns the new position.
  return base + offset;
}

class ApeDecompress {
 public:
  // Also undoes a Create that stopped part way, since each pointer is either null or owned. The
  // caller-supplied I/O context and its buffer are freed last, by hand, because closing the input
  // leaves a custom pb alone; the buffer is freed through io_ because avio may have replaced it.
  ~ApeDecompress() {
    if (!av_) return;
    av_->av_frame_free(&frame_);
    av_->av_packet_free(&packet_);
    av_->avcodec_free_context(&codec_);
    av_->avformat_close_input(&format_);
    if (io_) {
      av_->av_freep(&io_->buffer);
      av_->avio_context_free(&io_);
    }
  }
  // 0, or an error number (the file's system error, else -1).
  int Create(const std::u16string& path) {
    // No FFmpeg loaded: -1, which OpenApeReader reports as the module's open error.
    if (!av_) return -1;
    if (DWORD e = file_.Open(path)) return static_cast<int>(e);
    auto* buffer = static_cast<unsigned char*>(av_->av_malloc(65536));
    if (!buffer) return -1;
    // A read-only context (write flag 0) reading through file_; it takes over buffer only on
    // success, so the failure path frees buffer here.
    io_ = av_->avio_alloc_context(buffer, 65536, 0, &file_, av_read, nullptr, av_seek);
    if (!io_) {
      av_->av_free(buffer);
      return -1;
    }
    format_ = av_->avformat_alloc_context();
    if (!format_) return -1;
    format_->pb = io_;
    // The "ape" demuxer is forced rather than probed.
    if (av_->avformat_open_input(&format_, nullptr, av_->av_find_input_format("ape"), nullptr) < 0) {
      format_ = nullptr;  // freed by the failed open
      return -1;
    }
    if (av_->avformat_find_stream_info(format_, nullptr) < 0) return -1;
    stream_ = av_->av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream_ < 0) return -1;
    const AVCodecParameters* par = format_->streams[stream_]->codecpar;
    const AVCodec* decoder = av_->avcodec_find_decoder(par->codec_id);
    if (!decoder || !(codec_ = av_->avcodec_alloc_context3(decoder))) return -1;
    if (av_->avcodec_parameters_to_context(codec_, par) < 0 || av_->avcodec_open2(codec_, decoder, nullptr) < 0) return -1;
    if (!(frame_ = av_->av_frame_alloc()) || !(packet_ = av_->av_packet_alloc())) return -1;
    channels_ = par->ch_layout.nb_channels;
    // The coded bit depth wins when it differs from the sample-format size: a 24-bit file decoded
    // to 4-byte samples gives 3, so block align 6, which OpenApeReader refuses.
    bytesPerSample_ = av_->av_get_bytes_per_sample(codec_->sample_fmt);
    if (par->bits_per_coded_sample > 0 && par->bits_per_coded_sample / 8 != bytesPerSample_)
      bytesPerSample_ = par->bits_per_coded_sample / 8;
    const AVStream* st = format_->streams[stream_];
    // Duration rescaled into sample units: 60000 at time base 1/1000 and 44100 Hz gives 2646000
    // blocks. An unknown duration gives 0, so PcmBytes is 0.
    totalBlocks_ = st->duration > 0 ? av_->av_rescale_q(st->duration, st->time_base, AVRational{1, par->sample_rate}) : 0;
    return 0;
  }
  LONGLONG GetInfo(int field) const {
    // For 16-bit stereo this is 4, the only value OpenApeReader accepts.
    if (field == APE_INFO_BLOCK_ALIGN) return static_cast<LONGLONG>(channels_) * bytesPerSample_;
    if (field == APE_INFO_WAV_DATA_BYTES) return totalBlocks_ * channels_ * bytesPerSample_;
    return 0;
  }
  // 0 on success.
  int Seek(LONGLONG block) {
    // block may equal totalBlocks_, the end of the stream.
    if (block < 0 || block > totalBlocks_) return -1;
    const AVStream* st = format_->streams[stream_];
    // Seeks to the packet at or before the block, then flushes the decoder and drops buffered
    // frames; wanted_ makes NextFrame trim the samples decoded ahead of block.
    int64_t ts = av_->av_rescale_q(block, AVRational{1, codec_->sample_rate}, st->time_base);
    if (av_->av_seek_frame(format_, stream_, ts, AVSEEK_FLAG_BACKWARD) < 0) return -1;
    av_->avcodec_flush_buffers(codec_);
    pending_.clear();
    pendingAt_ = 0;
    wanted_ = block;
    return 0;
  }
  // Decodes `blocks` interleaved 16-bit frames; *got is how many came.
  int GetData(BYTE* out, LONGLONG blocks, LONGLONG* got) {
    *got = 0;
    // pending_ is drained before a new frame is decoded; its size and each copy are multiples of 4
    // bytes, so *got counts whole frames. End of input stops early with 0 and fewer frames, and
    // any other failure returns -1.
    while (*got < blocks) {
      if (pendingAt_ < pending_.size()) {
        size_t n = std::min<size_t>((blocks - *got) * kFrameBytes, pending_.size() - pendingAt_);
        memcpy(out + *got * kFrameBytes, pending_.data() + pendingAt_, n);
        pendingAt_ += n;
        *got += static_cast<LONGLONG>(n / kFrameBytes);
        continue;
      }
      int r = NextFrame();
      if (r == AVERROR_EOF) break;
      if (r < 0) return -1;
    }
    return 0;
  }

 private:
  // Fetches the next decoded frame into pending_ as interleaved 16-bit little-endian frames,
  // without the samples before wanted_.
  int NextFrame() {
    for (;;) {
      int r = av_->avcodec_receive_frame(codec_, frame_);
      if (r == 0) break;
      // EAGAIN means the decoder needs another packet.
      if (r != AVERROR(EAGAIN)) return r;
      r = av_->av_read_frame(format_, packet_);
      if (r < 0) {
        // At end of input a null packet switches the decoder to draining, and one last frame is
        // tried.
        av_->avcodec_send_packet(codec_, nullptr);
        if (av_->avcodec_receive_frame(codec_, frame_) == 0) break;
        return AVERROR_EOF;
      }
      // Packets of other streams are released unsent; r then still holds av_read_frame's
      // non-negative result.
      if (packet_->stream_index == stream_) r = av_->avcodec_send_packet(codec_, packet_);
      av_->av_packet_unref(packet_);
      if (r < 0 && r != AVERROR(EAGAIN)) return r;
    }
    // Frames that are not 16-bit stereo fail the read instead of being converted.
    if (channels_ != 2 || (frame_->format != AV_SAMPLE_FMT_S16P && frame_->format != AV_SAMPLE_FMT_S16)) {
      av_->av_frame_unref(frame_);
      return -1;
    }
    const AVStream* st = format_->streams[stream_];
    // A frame without a timestamp is placed at wanted_, so none of it is skipped.
    LONGLONG first = frame_->pts != AV_NOPTS_VALUE
                         ? av_->av_rescale_q(frame_->pts, st->time_base, AVRational{1, codec_->sample_rate})
                         : wanted_;
    const LONGLONG n = frame_->nb_samples;
    // Worked case: with wanted_ 10000, a frame at 8192 with 4608 samples skips 1808 and keeps 2800
    // frames (11200 bytes), and wanted_ becomes 12800. A frame wholly before wanted_ leaves
    // pending_ empty, so GetData decodes again.
    LONGLONG skip = wanted_ > first ? std::min(n, wanted_ - first) : 0;
    pending_.resize(static_cast<size_t>(n - skip) * kFrameBytes);
    pendingAt_ = 0;
    for (LONGLONG i = skip; i < n; ++i) {
      int16_t l, r;
      // Planar frames keep each channel in its own plane; packed frames alternate left and right
      // in plane 0.
      if (frame_->format == AV_SAMPLE_FMT_S16P) {
        l = reinterpret_cast<const int16_t*>(frame_->data[0])[i];
        r = reinterpret_cast<const int16_t*>(frame_->data[1])[i];
      } else {
        l = reinterpret_cast<const int16_t*>(frame_->data[0])[2 * i];
        r = reinterpret_cast<const int16_t*>(frame_->data[0])[2 * i + 1];
      }
      BYTE* o = pending_.data() + (i - skip) * kFrameBytes;
      o[0] = static_cast<BYTE>(l);
      o[1] = static_cast<BYTE>(static_cast<uint16_t>(l) >> 8);
      o[2] = static_cast<BYTE>(r);
      o[3] = static_cast<BYTE>(static_cast<uint16_t>(r) >> 8);
    }
    // max keeps wanted_ from moving back when a frame lies before it.
    wanted_ = std::max(wanted_, first + n);
    av_->av_frame_unref(frame_);
    return 0;
  }

  // Resolved at construction; null when FFmpeg is not available, which Create and the destructor
  // check.
  const AvCalls* av_ = GetAvCalls();
  StreamFile file_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int stream_ = -1;
  int channels_ = 0;
  int bytesPerSample_ = 0;
  LONGLONG totalBlocks_ = 0;
  LONGLONG wanted_ = 0;
  std::vector<BYTE> pending_;
  size_t pendingAt_ = 0;
};

class ApeReader : public AudioReader {
 public:
  ApeDecompress decoder;
  ULONGLONG bytes = 0;

  ULONGLONG PcmBytes() const override { return bytes; }
  // Seeks only when the offset is not the frame after the last read; *got is only what was
  // decoded, so it is short near the end.
  HRESULT ReadPcm(ULONGLONG offset, ULONG length, BYTE* out, ULONG* got) override {
    *got = 0;
    const LONGLONG block = static_cast<LONGLONG>(offset / kFrameBytes);
    if (block != current_ && decoder.Seek(block) != 0) {
      current_ = -1;
      return S_FALSE;
    }
    LONGLONG blocks = 0;
    if (decoder.GetData(out, length / kFrameBytes, &blocks) != 0) {
      current_ = -1;
      return S_FALSE;
    }
    current_ = block + blocks;
    *got = static_cast<ULONG>(blocks * kFrameBytes);
    return S_OK;
  }

 private:
  // -1 after a failure, so the next read seeks.
  LONGLONG current_ = 0;
};

// ==== WAV =====================================================================================

class WavReader : public AudioReader {
 public:
  HANDLE handle = INVALID_HANDLE_VALUE;
  ULONGLONG dataOffset = 0, dataBytes = 0;

  ~WavReader() override {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  ULONGLONG PcmBytes() const override { return dataBytes; }
  // Offsets at or past the data end read nothing with S_OK, and the length is clipped at the data
  // end: 100 bytes asked for 40 bytes before the end give 40.
  HRESULT ReadPcm(ULONGLONG offset, ULONG length, BYTE* out, ULONG* bytes) override {
    *bytes = 0;
    if (handle == INVALID_HANDLE_VALUE) return S_FALSE;
    if (offset >= dataBytes) return S_OK;
    length = static_cast<ULONG>(std::min<ULONGLONG>(length, dataBytes - offset));
    return ReadFileAt(handle, dataOffset + offset, out, length, bytes);
  }
};

}  // namespace

// Reads the 12-byte RIFF/WAVE header, then walks at most 1024 chunks, each with an 8-byte header
// of id and little-endian size. Bodies are padded to even length, so a 7-byte chunk advances 16
// bytes.
bool FindWavData(HANDLE file, ULONGLONG fileSize, ULONGLONG* dataOffset, ULONGLONG* dataBytes) {
  BYTE head[12];
  ULONG got = 0;
  if (ReadFileAt(file, 0, head, 12, &got) != S_OK || got != 12 || memcmp(head, "RIFF", 4) ||
      memcmp(head + 8, "WAVE", 4))
    return false;
  ULONGLONG at = 12;
  bool format = false;
  for (int chunks = 0; chunks < 1024 && at + 8 <= fileSize; ++chunks) {
    BYTE c[8];
    if (ReadFileAt(file, at, c, 8, &got) != S_OK || got != 8) return false;
    // The top byte is widened before shifting, so a size of 2 GiB or more does not overflow int.
    const ULONG size = c[4] | c[5] << 8 | c[6] << 16 | static_cast<ULONG>(c[7]) << 24;
    if (!memcmp(c, "fmt ", 4)) {
      BYTE f[16];
      if (size < 16 || ReadFileAt(file, at + 8, f, 16, &got) != S_OK || got != 16) return false;
      const USHORT tag = static_cast<USHORT>(f[0] | f[1] << 8);
      const USHORT channels = static_cast<USHORT>(f[2] | f[3] << 8);
      const USHORT bits = static_cast<USHORT>(f[14] | f[15] << 8);
      // Format tags 1 (PCM) and 0xFFFE (extensible) are accepted; only the 16-byte common part is
      // read.
      if ((tag != 1 && tag != 0xFFFE) || channels != 2 || bits != 16) return false;
      format = true;
    } else if (!memcmp(c, "data", 4)) {
      if (!format) return false;
      *dataOffset = at + 8;
      *dataBytes = std::min<ULONGLONG>(size, fileSize - (at + 8));
      return true;
    } else if (!format) {
      return false;  // "fmt " comes first
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

// The metadata request must precede init, and the metadata pass fills the fields checked
// afterwards; no audio frame is decoded here.
AudioOpen OpenFlacReader(const std::u16string& path, bool wantMetadata) {
  AudioOpen o;
  auto reader = std::make_unique<FlacReader>();
  if (DWORD e = reader->file.Open(path)) {
    o.result = open_error(e);
    return o;
  }
  // Without this only STREAMINFO reaches metadata_callback, so no cue sheet would be found.
  if (wantMetadata && !reader->set_metadata_respond_all()) {
    o.result = S_FALSE;
    return o;
  }
  if (reader->init() != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    o.result = ERR_QVMODULE_OPEN_FAILD;
    return o;
  }
  if (!reader->process_until_end_of_metadata()) {
    o.result = S_FALSE;
    return o;
  }
  // An empty stream (or one of unknown length) cannot be served as a disc.
  if (reader->channels != 2 || reader->bits != 16 || reader->totalSamples == 0) {
    o.result = ERR_IMAGE_FLAC_NOT_SUPPORT;
    return o;
  }
  o.cueText = reader->cue;
  o.sawCue = reader->sawCue;
  o.reader = std::move(reader);
  return o;
}

AudioOpen OpenWavPackReader(const std::u16string& path) {
  AudioOpen o;
  auto reader = std::make_unique<WavPackReader>();
  if (DWORD e = reader->file.Open(path)) {
    o.result = open_error(e);
    return o;
  }
  // A correction file beside it makes the decoding lossless.
  void* wvc = nullptr;
  // a.wv gives a.wvc; if that fails to open, decoding goes on without it.
  if (FileExists(path + u"c") && reader->correction.Open(path + u"c") == 0) wvc = &reader->correction;
  char error[80] = {};
  reader->context = WavpackOpenFileInputEx64(&wv_reader, &reader->file, wvc, error, OPEN_WVC, 0);
  if (!reader->context) {
    o.result = ERR_QVMODULE_OPEN_FAILD;
    return o;
  }
  if (WavpackGetNumChannels(reader->context) != 2 || WavpackGetBytesPerSample(reader->context) != 2) {
    o.result = ERR_IMAGE_WV_NOT_SUPPORT;
    return o;
  }
  int64_t samples = WavpackGetNumSamples64(reader->context);
  // A negative count, which WavPack reports when the length is unknown, becomes 0 PCM bytes.
  reader->samples = samples > 0 ? static_cast<ULONGLONG>(samples) : 0;
  o.reader = std::move(reader);
  return o;
}

AudioOpen OpenApeReader(const std::u16string& path) {
  AudioOpen o;
  auto reader = std::make_unique<ApeReader>();
  int error = reader->decoder.Create(path);
  if (error) {
    // Positive codes are system errors from opening the file; -1 stands for any FFmpeg failure.
    o.result = error > 0 ? static_cast<HRESULT>(error) : ERR_QVMODULE_OPEN_FAILD;
    return o;
  }
  if (reader->decoder.GetInfo(APE_INFO_BLOCK_ALIGN) != 4) {
    o.result = ERR_IMAGE_APE_NOT_SUPPORT;
    return o;
  }
  // A negative size is clamped to 0.
  reader->bytes = static_cast<ULONGLONG>(std::max<LONGLONG>(0, reader->decoder.GetInfo(APE_INFO_WAV_DATA_BYTES)));
  o.reader = std::move(reader);
  return o;
}

AudioOpen OpenWavReader(const std::u16string& path) {
  AudioOpen o;
  auto reader = std::make_unique<WavReader>();
  // The handle lives in the reader from the start, so each early return closes it along with the
  // reader.
  reader->handle = OpenForRead(path.c_str());
  if (reader->handle == INVALID_HANDLE_VALUE) {
    o.result = open_error(GetLastError());
    return o;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reader->handle, &size)) {
    o.result = open_error(GetLastError());
    return o;
  }
  // Not 16-bit stereo PCM: refused rather than served as noise.
  if (!FindWavData(reader->handle, static_cast<ULONGLONG>(size.QuadPart), &reader->dataOffset, &reader->dataBytes)) {
    o.result = ERR_QVMODULE_OPEN_FAILD;
    return o;
  }
  o.reader = std::move(reader);
  return o;
}

}  // namespace NISO
