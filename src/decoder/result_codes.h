/*
 * Two unscoped enums over int32_t share one number range without overlap: the coding types run
 * from 0 to 4 and every failure is below zero, so the sign alone tells them apart.
 */
#pragma once
// Results of the decoder's entry points: VOP coding types on success, negative codes else.
#include <cstdint>

namespace strova::decoder {

enum VopType : int32_t {
  kVopI = 0,
  kVopP = 1,
  kVopB = 2,
  kVopS = 3,
  kVopNotCoded = 4,
};

// The values are written out and have gaps, such as between -1015 and -1018, so a code can be
// added without moving the others.
enum ResultCode : int32_t {
  kNoVideoObjectLayer = -1,
  kProfileStudio = -1007,
  kVideoSignalType = -1008,
  kAspectRatio = -1009,
  kVbvParameters = -1010,
  kInterlaced = -1011,
  kObmc = -1012,
  kSpriteBrightnessChange = -1013,
  kQuantPrecision = -1014,
  kBitsPerPixel = -1015,
  kComplexityEstimation = -1018,
  kDataPartitioned = -1019,
  kNewPred = -1020,
  kReducedResolution = -1021,
  kScalability = -1022,
  kSpriteVop = -1023,
  kUnknownStartCode = -1025,
  kInterCoefficientInvalid = -1027,
  kIntraCoefficientInvalid = -1028,
  kVisualObjectType = -1031,
  kFineGranularityScalable = -1032,
  kShapeNotRectangular = -1034,
  kTimeResolutionZero = -1035,
  kFixedTimeIncrementZero = -1036,
  kOpenedSizeZero = -1037,
  kOutOfData = -1039,
  kNoMemory = -9999,
};

}  // namespace strova::decoder
