#pragma once
// The drawing paths that the renderer can choose at start, and what each one needs.
#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace strova::video {

enum class RenderPath { kOverlay, kOffscreenYuv, kOffscreenRgb, kDrawDib, kGdi };

struct RenderKindInfo {
  int32_t kind;
  RenderPath path;
  uint32_t fourCc;          // YUV kinds only
  AVPixelFormat output;     // libswscale's output; kind 16 depends on the display
  bool swapChroma;          // YV12: V plane before U
  int32_t previewMode;
  int32_t bytesPerPixel;    // DIB kinds
  uint16_t dibBits;
  uint32_t dibCompression;
  uint32_t masks[3];        // BI_BITFIELDS kinds
};

// Null for a number that is not a kind.
const RenderKindInfo* FindRenderKind(int32_t kind);

constexpr int32_t kDefaultRenderKind = 18;
constexpr int32_t kOffscreenRgbKind = 16;

inline bool IsOverlayKind(int32_t kind) {
  return kind == 0 || kind == 2 || kind == 4 || kind == 6 || kind == 10;
}
inline bool IsDirectDrawKind(int32_t kind) { return kind >= 0 && kind <= 16 && FindRenderKind(kind); }
inline bool IsDrawDibKind(int32_t kind) { return kind == 18 || kind == 19; }
inline bool IsGdiKind(int32_t kind) { return kind >= 21 && kind <= 24; }
inline bool IsDibKind(int32_t kind) { return IsDrawDibKind(kind) || IsGdiKind(kind); }

// Preview mode of a kind: 0 overlay, 1 offscreen YUV, 2 offscreen RGB, 3 DrawDib or GDI.
int32_t PreviewModeOfKind(int32_t kind);

// The FourCCs in the order the start trials take them, and the kinds they give.
constexpr int kTrialFormatCount = 5;
uint32_t TrialFourCc(int index);
int32_t OverlayKindOfTrial(int index);
int32_t OffscreenKindOfTrial(int index);

}  // namespace strova::video
