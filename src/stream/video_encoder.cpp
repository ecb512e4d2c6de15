#include "stream/video_encoder.h"

#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <bit>

#include "stream/encoder.h"

namespace tarnu::stream {

namespace {
// Quantizer bounds (0 to 63) of the moving picture: a low floor keeps a still window sharp as it
// refines, a high ceiling lets a whole-screen pan fit the rate.
constexpr unsigned kMinQuantizer = 4;
constexpr unsigned kMaxQuantizer = 56;
// A sharp frame's quantizer: text as crisp as quality-70 JPEG tiles (the encoder test checks it).
constexpr unsigned kSharpQuantizer = 12;
// Speeds of the real-time mode (VP9: 5 to 9, VP8: 4 to 16) and threads per frame, as measured on
// 1080p motion (bench/stream): the fastest speed costs no more bytes, and libvpx's threads wait
// busily, so CPU grows with them while a frame's time gains little beyond these counts.
constexpr int kVp9Speed = 9;
constexpr int kVp8Speed = 16;
constexpr unsigned kMaxVp9Threads = 4;
constexpr unsigned kMaxVp8Threads = 2;
// libvpx's tiles are at least 256 pixels wide; more columns than threads gain nothing.
constexpr int kMaxVp9TileColumnsLog2 = 6;

int tileColumnsLog2(unsigned threads) {
  return std::min(kMaxVp9TileColumnsLog2,
                  static_cast<int>(std::bit_width(std::max(1u, threads))) - 1);
}
}  // namespace

class VideoEncoder::Impl {
 public:
  Impl(Codec codec, unsigned threads, unsigned fps)
      : codec_(codec),
        threads_(std::clamp(threads, 1u, codec == Codec::kVp8 ? kMaxVp8Threads : kMaxVp9Threads)),
        fps_(std::max(1u, fps)) {}
  ~Impl() { close(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  core::Result<EncodedFrame> encode(const core::Image& rgba, bool key, bool sharp) {
    const int w = rgba.width(), h = rgba.height();
    if (w == 0 || h == 0) return core::fail("empty frame");
    if (w > kMaxFrameSide || h > kMaxFrameSide) return core::fail("frame too large");
    if (!open_ || w != width_ || h != height_) {
      if (auto opened = open(w, h); !opened) return std::unexpected(opened.error());
      key = true;
    }
    if (sharp != sharp_) {
      cfg_.rc_min_quantizer = sharp ? kSharpQuantizer : kMinQuantizer;
      cfg_.rc_max_quantizer = sharp ? kSharpQuantizer : kMaxQuantizer;
      if (vpx_codec_enc_config_set(&ctx_, &cfg_) != VPX_CODEC_OK) return failure("quality");
      sharp_ = sharp;
    }
    libyuv::ABGRToI420(rgba.data(), static_cast<int>(rgba.stride()), image_->planes[0],
                       image_->stride[0], image_->planes[1], image_->stride[1], image_->planes[2],
                       image_->stride[2], w, h);
    // VP8 keeps the quantizer of a delta frame over a still picture: its sharp frame is a key.
    if (sharp && codec_ == Codec::kVp8) key = true;
    const vpx_enc_frame_flags_t flags = key ? VPX_EFLAG_FORCE_KF : 0;
    if (vpx_codec_encode(&ctx_, image_, pts_++, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
      return failure("encode");
    }
    EncodedFrame frame{.width = w, .height = h};
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&ctx_, &iter)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const std::uint8_t*>(packet->data.frame.buf);
      frame.data.insert(frame.data.end(), data, data + packet->data.frame.sz);
      frame.key = frame.key || (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    }
    if (frame.data.empty()) return core::fail("the video encoder gave no frame");
    return frame;
  }

  void setBitrate(std::uint32_t kbit) {
    kbit_ = std::max<std::uint32_t>(1, kbit);
    if (!open_ || cfg_.rc_target_bitrate == kbit_) return;
    cfg_.rc_target_bitrate = kbit_;
    vpx_codec_enc_config_set(&ctx_, &cfg_);
  }

 private:
  vpx_codec_iface_t* iface() const {
    return codec_ == Codec::kVp8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
  }

  core::Result<> open(int w, int h) {
    close();
    if (vpx_codec_enc_config_default(iface(), &cfg_, 0) != VPX_CODEC_OK) {
      return core::fail("video encoder: no default settings");
    }
    cfg_.g_w = static_cast<unsigned>(w);
    cfg_.g_h = static_cast<unsigned>(h);
    cfg_.g_threads = threads_;
    cfg_.g_timebase = {1, static_cast<int>(fps_)};
    cfg_.g_pass = VPX_RC_ONE_PASS;
    cfg_.g_lag_in_frames = 0;  // every frame out at once
    cfg_.g_error_resilient = 0;
    cfg_.rc_end_usage = VPX_CBR;
    cfg_.rc_target_bitrate = kbit_;
    cfg_.rc_min_quantizer = kMinQuantizer;
    cfg_.rc_max_quantizer = kMaxQuantizer;
    cfg_.rc_dropframe_thresh = 0;  // the scheduler skips frames, not the encoder
    cfg_.rc_resize_allowed = 0;
    cfg_.rc_undershoot_pct = 50;
    cfg_.rc_overshoot_pct = 50;
    cfg_.rc_buf_initial_sz = 500;
    cfg_.rc_buf_optimal_sz = 600;
    cfg_.rc_buf_sz = 1000;
    cfg_.kf_mode = VPX_KF_DISABLED;  // key frames when asked for
    if (vpx_codec_enc_init(&ctx_, iface(), &cfg_, 0) != VPX_CODEC_OK) {
      return core::fail(std::string("video encoder: ") + vpx_codec_error(&ctx_));
    }
    open_ = true;
    sharp_ = false;
    if (codec_ == Codec::kVp8) {
      vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, kVp8Speed);
      vpx_codec_control(&ctx_, VP8E_SET_SCREEN_CONTENT_MODE, 1u);
      vpx_codec_control(&ctx_, VP8E_SET_NOISE_SENSITIVITY, 0u);
      vpx_codec_control(&ctx_, VP8E_SET_STATIC_THRESHOLD, 1u);
      // One partition: the viewer's decoder spends a fifth less CPU than with several (measured).
      vpx_codec_control(&ctx_, VP8E_SET_TOKEN_PARTITIONS, static_cast<int>(VP8_ONE_TOKENPARTITION));
    } else {
      vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, kVp9Speed);
      vpx_codec_control(&ctx_, VP9E_SET_TUNE_CONTENT, static_cast<int>(VP9E_CONTENT_SCREEN));
      vpx_codec_control(&ctx_, VP9E_SET_ROW_MT, 1u);
      vpx_codec_control(&ctx_, VP9E_SET_TILE_COLUMNS, tileColumnsLog2(threads_));
      vpx_codec_control(&ctx_, VP9E_SET_AQ_MODE, 3u);  // cyclic refresh, as real-time calls use
      vpx_codec_control(&ctx_, VP9E_SET_NOISE_SENSITIVITY, 0u);
      vpx_codec_control(&ctx_, VP8E_SET_STATIC_THRESHOLD, 1u);
      // What libyuv's conversion makes, for decoders that would guess otherwise.
      vpx_codec_control(&ctx_, VP9E_SET_COLOR_SPACE, static_cast<int>(VPX_CS_BT_601));
      vpx_codec_control(&ctx_, VP9E_SET_COLOR_RANGE, static_cast<int>(VPX_CR_STUDIO_RANGE));
    }
    image_ = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, cfg_.g_w, cfg_.g_h, 32);
    if (image_ == nullptr) return core::fail("video encoder: no memory for the picture");
    width_ = w;
    height_ = h;
    return {};
  }

  void close() {
    if (image_ != nullptr) vpx_img_free(image_);
    image_ = nullptr;
    if (open_) vpx_codec_destroy(&ctx_);
    open_ = false;
  }

  // After a failure the encoder starts again with a key frame.
  std::unexpected<core::Error> failure(const char* what) {
    std::string message = std::string("video encoder: ") + what + ": " + vpx_codec_error(&ctx_);
    close();
    return core::fail(std::move(message));
  }

  Codec codec_;
  unsigned threads_;
  unsigned fps_;
  std::uint32_t kbit_ = kDefaultVideoKbit;
  vpx_codec_ctx_t ctx_{};
  vpx_codec_enc_cfg_t cfg_{};
  bool open_ = false;
  bool sharp_ = false;
  vpx_image_t* image_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  vpx_codec_pts_t pts_ = 0;
};

core::Result<std::unique_ptr<VideoEncoder>> VideoEncoder::New(Codec codec, unsigned threads,
                                                              unsigned fps) {
  if (codec == Codec::kTiles) return core::fail("tiles are no video codec");
  return std::unique_ptr<VideoEncoder>(
      new VideoEncoder(std::make_unique<Impl>(codec, threads, fps)));
}

VideoEncoder::VideoEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoEncoder::~VideoEncoder() = default;

core::Result<EncodedFrame> VideoEncoder::encode(const core::Image& rgba, bool key, bool sharp) {
  return impl_->encode(rgba, key, sharp);
}

void VideoEncoder::setBitrate(std::uint32_t kbitPerSecond) { impl_->setBitrate(kbitPerSecond); }

}  // namespace tarnu::stream
