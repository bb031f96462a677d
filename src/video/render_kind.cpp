/*
 * Holds the fixed table of drawing kinds, with the pixel format and DIB layout each one uses, and
 * answers lookups in it. Kind numbers are identifiers with gaps, so a lookup compares them one by
 * one instead of indexing. Two shorter tables give the order in which YUV formats are tried and
 * the kind that a success selects.
 */
#include "video/render_kind.h"

#include "platform/display/direct_draw.h"
#include "platform/display/win_types.h"

namespace strova::video {

namespace {

using platform::BI_BITFIELDS;
using platform::BI_RGB;
using platform::kFourCcI420;
using platform::kFourCcIyuv;
using platform::kFourCcUyvy;
using platform::kFourCcYuy2;
using platform::kFourCcYv12;

// In a Windows DIB, 16 bits with BI_RGB means 5-5-5, so kind 19 carries no masks; kinds 22 and 23
// use BI_BITFIELDS and spell theirs out.
constexpr RenderKindInfo kKinds[] = {
    {0, RenderPath::kOverlay, kFourCcYv12, AV_PIX_FMT_YUV420P, true, 0, 0, 0, 0, {}},
    {1, RenderPath::kOffscreenYuv, kFourCcYv12, AV_PIX_FMT_YUV420P, true, 1, 0, 0, 0, {}},
    {2, RenderPath::kOverlay, kFourCcYuy2, AV_PIX_FMT_YUYV422, false, 0, 0, 0, 0, {}},
    {3, RenderPath::kOffscreenYuv, kFourCcYuy2, AV_PIX_FMT_YUYV422, false, 1, 0, 0, 0, {}},
    {4, RenderPath::kOverlay, kFourCcUyvy, AV_PIX_FMT_UYVY422, false, 0, 0, 0, 0, {}},
    {5, RenderPath::kOffscreenYuv, kFourCcUyvy, AV_PIX_FMT_UYVY422, false, 1, 0, 0, 0, {}},
    {6, RenderPath::kOverlay, kFourCcI420, AV_PIX_FMT_YUV420P, false, 0, 0, 0, 0, {}},
    {7, RenderPath::kOffscreenYuv, kFourCcI420, AV_PIX_FMT_YUV420P, false, 1, 0, 0, 0, {}},
    {10, RenderPath::kOverlay, kFourCcIyuv, AV_PIX_FMT_YUV420P, false, 0, 0, 0, 0, {}},
    {11, RenderPath::kOffscreenYuv, kFourCcIyuv, AV_PIX_FMT_YUV420P, false, 1, 0, 0, 0, {}},
    {16, RenderPath::kOffscreenRgb, 0, AV_PIX_FMT_NONE, false, 2, 0, 0, 0, {}},
    {18, RenderPath::kDrawDib, 0, AV_PIX_FMT_BGR24, false, 3, 3, 24, BI_RGB, {}},
    {19, RenderPath::kDrawDib, 0, AV_PIX_FMT_RGB555LE, false, 3, 2, 16, BI_RGB, {}},
    {21, RenderPath::kGdi, 0, AV_PIX_FMT_BGR24, false, 3, 3, 24, BI_RGB, {}},
    {22, RenderPath::kGdi, 0, AV_PIX_FMT_RGB565LE, false, 3, 2, 16, BI_BITFIELDS,
     {0xF800, 0x07E0, 0x001F}},
    {23, RenderPath::kGdi, 0, AV_PIX_FMT_RGB555LE, false, 3, 2, 16, BI_BITFIELDS,
     {0x7C00, 0x03E0, 0x001F}},
    // libswscale's 8-bit RGB: 3 bits red at the top, 3 green, 2 blue.
    {24, RenderPath::kGdi, 0, AV_PIX_FMT_RGB8, false, 3, 1, 8, BI_RGB, {}},
};

constexpr uint32_t kTrialFourCcs[kTrialFormatCount] = {kFourCcYuy2, kFourCcYv12, kFourCcUyvy,
                                                        kFourCcI420, kFourCcIyuv};
// Runs in step with kTrialFourCcs: entry 1 is YV12 there and kind 0 here. Reordering one table
// alone would pair a format with another format's kind.
constexpr int32_t kOverlayKinds[kTrialFormatCount] = {2, 0, 4, 6, 10};

}  // namespace

const RenderKindInfo* FindRenderKind(int32_t kind) {
  for (const RenderKindInfo& info : kKinds) {
    if (info.kind == kind) return &info;
  }
  return nullptr;
}

int32_t PreviewModeOfKind(int32_t kind) {
  const RenderKindInfo* info = FindRenderKind(kind);
  return info != nullptr ? info->previewMode : 3;
}

uint32_t TrialFourCc(int index) { return kTrialFourCcs[index]; }
int32_t OverlayKindOfTrial(int index) { return kOverlayKinds[index]; }
// Relies on each overlay kind being followed by the offscreen kind of the same FourCC: trial 0
// gives 2 and 3, both YUY2.
int32_t OffscreenKindOfTrial(int index) { return kOverlayKinds[index] + 1; }

}  // namespace strova::video
