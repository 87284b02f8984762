// FFmpeg's calls for the APE decoder, looked up when the first APE file opens. FFmpeg drags in
// over a hundred libraries and costs a second or more to map, so a process that never decodes
// an APE track (any archive command) never loads it. The headers give the types only.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace NISO {

// X(library, function) for every call the decoder makes.
#define JX_AV_CALLS(X)                                                                              \
  X(avutil, av_malloc)                                                                              \
  X(avutil, av_free)                                                                                \
  X(avutil, av_freep)                                                                               \
  X(avutil, av_frame_alloc)                                                                         \
  X(avutil, av_frame_free)                                                                          \
  X(avutil, av_frame_unref)                                                                         \
  X(avutil, av_get_bytes_per_sample)                                                                \
  X(avutil, av_rescale_q)                                                                           \
  X(avcodec, av_packet_alloc)                                                                       \
  X(avcodec, av_packet_free)                                                                        \
  X(avcodec, av_packet_unref)                                                                       \
  X(avcodec, avcodec_find_decoder)                                                                  \
  X(avcodec, avcodec_alloc_context3)                                                                \
  X(avcodec, avcodec_free_context)                                                                  \
  X(avcodec, avcodec_parameters_to_context)                                                         \
  X(avcodec, avcodec_open2)                                                                         \
  X(avcodec, avcodec_flush_buffers)                                                                 \
  X(avcodec, avcodec_send_packet)                                                                   \
  X(avcodec, avcodec_receive_frame)                                                                 \
  X(avformat, avio_alloc_context)                                                                   \
  X(avformat, avio_context_free)                                                                    \
  X(avformat, avformat_alloc_context)                                                               \
  X(avformat, avformat_open_input)                                                                  \
  X(avformat, avformat_close_input)                                                                 \
  X(avformat, avformat_find_stream_info)                                                            \
  X(avformat, av_find_input_format)                                                                 \
  X(avformat, av_find_best_stream)                                                                  \
  X(avformat, av_seek_frame)                                                                        \
  X(avformat, av_read_frame)

struct AvCalls {
#define JX_AV_MEMBER(library, name) decltype(&::name) name = nullptr;
  JX_AV_CALLS(JX_AV_MEMBER)
#undef JX_AV_MEMBER
};

// The calls, loaded once per process on the first use; nullptr when FFmpeg is not installed
// (or lacks one of them). Never unloaded.
const AvCalls* GetAvCalls();

}  // namespace NISO
