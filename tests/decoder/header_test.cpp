// Header parsing through DecoderDecode: refusal codes, the 32-byte rule, scanning, vendor
// options in user data and the VOP header fields.
#include <gtest/gtest.h>

#include <functional>

#include "decoder/header_parser.h"
#include "decoder_fixture.h"
#include "stream_builder.h"

namespace strova::decoder::testing {
namespace {

// One macroblock covers 16 x 16 samples, so 32 x 16 holds two. The VOP writers take kMacroblocks
// as their count, so it has to change together with the size.
constexpr int kWidth = 32;
constexpr int kHeight = 16;
constexpr int kMacroblocks = 2;

// A VOL and an intra VOP in one buffer, so the result decodes on a fresh decoder. The flat level
// 10 is added to the mid value 128: tests that look at the luma expect 138.
std::vector<uint8_t> GoodFrame() {
  BitWriter w;
  WriteVol(w);
  WriteFlatIntraVop(w, kMacroblocks, 10);
  return w.bytes();
}

// The callback writes only the bits that provoke the refusal. Each test decides what comes before
// and after them, because the same bits give different results depending on an accepted VOL and on
// how much data follows.
struct RefusalCase {
  const char* name;
  int expected;
  std::function<void(BitWriter&)> write;
};

// The unchanged VolFields describe a VOL the parser accepts, so the field altered by the callback
// is what causes the refusal.
void VolWith(BitWriter& w, const std::function<void(VolFields&)>& change) {
  VolFields f;
  change(f);
  WriteVol(w, f);
}

// Three tests run this table. The results are written as numbers, not as the parser's named
// constants, so renumbering a code shows up here as a failure.
const RefusalCase kRefusals[] = {
    {"studio profile", -1007,
     [](BitWriter& w) {
       w.StartCode(0xB0);
       w.Put(225, 8);
     }},
    {"video signal type", -1008,
     [](BitWriter& w) {
       // After the start code come the identifier flag (0, so no version follows), the 4-bit
       // object type (1, video) and the signal type flag. The set flag is what is refused; the
       // next case stops earlier, at object type 2.
       w.StartCode(0xB5);
       w.Put(0, 1);
       w.Put(1, 4);
       w.Put(1, 1);
     }},
    {"visual object not video", -1031,
     [](BitWriter& w) {
       w.StartCode(0xB5);
       w.Put(0, 1);
       w.Put(2, 4);
     }},
    {"aspect ratio", -1009,
     [](BitWriter& w) { VolWith(w, [](VolFields& f) { f.aspect_ratio = 2; }); }},
    {"vbv parameters", -1010,
     [](BitWriter& w) {
       // The vbv flag is part of the control parameters, so those must be switched on for it to be
       // in the stream at all.
       VolWith(w, [](VolFields& f) {
         f.control_parameters = true;
         f.vbv = 1;
       });
     }},
    {"interlaced", -1011, [](BitWriter& w) { VolWith(w, [](VolFields& f) { f.interlaced = 1; }); }},
    {"obmc", -1012, [](BitWriter& w) { VolWith(w, [](VolFields& f) { f.obmc_disable = 0; }); }},
    {"gmc brightness change", -1013,
     [](BitWriter& w) {
       // Sprite value 2 needs the 2-bit field of a version 2 VOL; version 1 has a single bit
       // there. The version itself is carried by the object layer identifier, hence all three
       // settings before the brightness flag.
       VolWith(w, [](VolFields& f) {
         f.object_layer_identifier = true;
         f.version = 2;
         f.sprite = 2;
         f.sprite_brightness_change = 1;
       });
     }},
    {"quant precision", -1014,
     [](BitWriter& w) {
       VolWith(w, [](VolFields& f) {
         f.not_8_bit = true;
         f.quant_precision = 10;
       });
     }},
    {"bits per pixel", -1015,
     [](BitWriter& w) {
       // 13 is just past the accepted range: a VOL with 12 bits per pixel decodes in the quantiser
       // test further down.
       VolWith(w, [](VolFields& f) {
         f.not_8_bit = true;
         f.bits_per_pixel = 13;
       });
     }},
    {"complexity estimation", -1018,
     [](BitWriter& w) { VolWith(w, [](VolFields& f) { f.complexity_estimation_disable = 0; }); }},
    {"data partitioning", -1019,
     [](BitWriter& w) { VolWith(w, [](VolFields& f) { f.data_partitioned = 1; }); }},
    {"newpred", -1020,
     [](BitWriter& w) {
       // The newpred bit exists only in VOLs later than version 1, so the identifier and version 2
       // are needed to get it written and read.
       VolWith(w, [](VolFields& f) {
         f.object_layer_identifier = true;
         f.version = 2;
         f.newpred = 1;
       });
     }},
    {"reduced resolution", -1021,
     [](BitWriter& w) {
       VolWith(w, [](VolFields& f) {
         f.object_layer_identifier = true;
         f.version = 2;
         f.reduced_resolution = 1;
       });
     }},
    {"scalability", -1022,
     [](BitWriter& w) { VolWith(w, [](VolFields& f) { f.scalability = 1; }); }},
    {"s-vop", -1023,
     [](BitWriter& w) {
       // This refusal comes from a VOP header, not from a VOL. Its stream carries no VOL, so it
       // depends on one accepted in an earlier Decode call.
       VopFields v;
       v.type = 3;
       WriteVopHeader(w, v);
     }},
    {"unknown start code", -1025, [](BitWriter& w) { w.StartCode(0xB4); }},
    {"fine granularity scalable", -1032,
     [](BitWriter& w) { VolWith(w, [](VolFields& f) { f.video_object_type = 18; }); }},
    {"shape", -1034, [](BitWriter& w) { VolWith(w, [](VolFields& f) { f.shape = 1; }); }},
    {"time resolution zero", -1035,
     [](BitWriter& w) { VolWith(w, [](VolFields& f) { f.time_resolution = 0; }); }},
    {"fixed increment zero", -1036,
     [](BitWriter& w) {
       // The increment is present only when the fixed rate flag is set; without the flag the zero
       // would never be read.
       VolWith(w, [](VolFields& f) {
         f.fixed_rate = true;
         f.fixed_increment = 0;
       });
     }},
};

// The good frame comes first because the specific code is reported only once a VOL has been
// accepted. It also supplies a picture and a last VOP type that the refused call must leave
// unchanged. A new decoder per case keeps one refusal from affecting the next.
TEST(HeaderRefusals, EachCodeIsReturnedWhenTheFrameEndsWithinThirtyTwoBytes) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    OpenedDecoder decoder(kWidth, kHeight);
    ASSERT_EQ(decoder.Decode(GoodFrame()), kVopI);
    const std::vector<uint8_t> before = decoder.Planes();
    BitWriter w;
    c.write(w);
    w.Align();
    EXPECT_EQ(decoder.Decode(w.bytes()), c.expected);
    EXPECT_EQ(decoder.Planes(), before) << "a refused frame must leave the picture alone";
    EXPECT_EQ(decoder.handle().last_vop_type, kVopI);
  }
}

// Same streams as above, but with no good frame first: kNoVideoObjectLayer then takes the place of
// the specific code.
TEST(HeaderRefusals, WithoutAnAcceptedVolEveryRefusalReadsAsMinusOne) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    OpenedDecoder decoder(kWidth, kHeight);
    BitWriter w;
    c.write(w);
    w.Align();
    EXPECT_EQ(decoder.Decode(w.bytes()), kNoVideoObjectLayer);
  }
}

TEST(HeaderRefusals, MoreThanThirtyTwoBytesAfterARefusalLetScanningReachTheVop) {
  // The 40 filler bytes alone exceed the 32-byte limit, however much of the refused bits the
  // reader has already used. The frame after them brings its own VOL.
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    OpenedDecoder decoder(kWidth, kHeight);
    ASSERT_EQ(decoder.Decode(GoodFrame()), kVopI);
    BitWriter w;
    c.write(w);
    // The cases can end in mid-byte, such as 6 bits after the start code for the signal type.
    // Without alignment the start codes of the good frame would not lie on byte boundaries.
    w.Align();
    // Filler that is neither a start code nor part of one, then a good frame.
    for (int i = 0; i < 40; ++i) w.Put(0x55, 8);
    const std::vector<uint8_t> good = GoodFrame();
    w.Bytes(good);
    EXPECT_EQ(decoder.Decode(w.bytes()), kVopI);
  }
}

TEST(HeaderRefusals, ThirtyTwoBytesLeftIsTheBoundary) {
  // The refused start code leaves the reader 1 byte in. With 32 bytes left its code is the
  // result; with 33 the scan goes on, finds nothing more and runs out of data.
  for (int total : {33, 34}) {
    OpenedDecoder decoder(kWidth, kHeight);
    ASSERT_EQ(decoder.Decode(GoodFrame()), kVopI);
    BitWriter w;
    // The start code takes 4 bytes, so 29 or 30 bytes of filler are added. With one byte consumed,
    // 32 or 33 remain.
    w.StartCode(0xB4);
    while (static_cast<int>(w.bytes().size()) < total) w.Put(0x55, 8);
    EXPECT_EQ(decoder.Decode(w.bytes()), total == 33 ? kUnknownStartCode : kOutOfData) << total;
  }
}

TEST(HeaderRefusals, RefusalInTheLastThirtyTwoBytesEndsTheCallEvenBeforeASmallVop) {
  OpenedDecoder decoder(kWidth, kHeight);
  ASSERT_EQ(decoder.Decode(GoodFrame()), kVopI);
  BitWriter w;
  w.StartCode(0xB4);
  WriteSkippedInterVop(w, kMacroblocks);
  // Bounds the whole stream, so at most 32 bytes can be left after the refusal wherever the reader
  // stands. The VOP would be decodable, since a VOL was accepted, but the scan must not get to it.
  ASSERT_LE(w.bytes().size(), 32u);
  EXPECT_EQ(decoder.Decode(w.bytes()), kUnknownStartCode);
}

// Opening with width 0 succeeds; the size is checked only when a VOL arrives. Decode hides the
// reason behind kNoVideoObjectLayer because vol_seen stays 0, so the parser is then called
// directly to see kOpenedSizeZero.
TEST(HeaderRefusals, OpenedSizeZeroRefusesEveryVol) {
  OpenedDecoder decoder(0, 16);
  ASSERT_EQ(decoder.open_result(), 0);
  BitWriter w;
  WriteVol(w);
  w.Align();
  EXPECT_EQ(decoder.Decode(w.bytes()), kNoVideoObjectLayer);
  EXPECT_EQ(decoder.state().vol_seen, 0);
  // Decode has already used up the reader. The lambda restarts it on the same bytes before
  // ParseHeaders receives the state.
  EXPECT_EQ(ParseHeaders([&]() -> DecoderState& {
              decoder.state().reader.Start(w.bytes().data(), w.bytes().size());
              return decoder.state();
            }()),
            kOpenedSizeZero);
}

TEST(HeaderScan, VopBeforeAnyVolGivesMinusOneAndLeavesThePicture) {
  OpenedDecoder decoder(kWidth, kHeight);
  // 77 is a marker: had the VOP been decoded, the sample would read 138.
  decoder.FillPicture(77);
  BitWriter w;
  WriteFlatIntraVop(w, kMacroblocks, 10);
  EXPECT_EQ(decoder.Decode(w.bytes()), kNoVideoObjectLayer);
  EXPECT_EQ(decoder.Luma(0, 0), 77);
}

TEST(HeaderScan, LaterFramesNeedNoVol) {
  OpenedDecoder decoder(kWidth, kHeight);
  ASSERT_EQ(decoder.Decode(GoodFrame()), kVopI);
  BitWriter w;
  // A level different from the first frame's 10 proves that this VOP was really decoded: 128 - 20
  // = 108, not 138.
  WriteFlatIntraVop(w, kMacroblocks, -20);
  EXPECT_EQ(decoder.Decode(w.bytes()), kVopI);
  EXPECT_EQ(decoder.Luma(5, 5), 108);
}

TEST(HeaderScan, GarbageBeforeAStartCodeIsSkipped) {
  OpenedDecoder decoder(kWidth, kHeight);
  BitWriter w;
  // Contains near misses of the 00 00 01 prefix. The final 0x00 joins the frame's own start code
  // to make 00 00 00 01, so a scan that stepped over a whole failed triple could miss it.
  for (uint8_t b : {0x12, 0x00, 0x00, 0x34, 0x00, 0x01, 0xFF, 0x00}) w.Put(b, 8);
  const std::vector<uint8_t> good = GoodFrame();
  w.Bytes(good);
  EXPECT_EQ(decoder.Decode(w.bytes()), kVopI);
  EXPECT_EQ(decoder.Luma(31, 15), 138);
}

// Pins the one-byte step that the 32-byte boundary test counts on. ParseHeaders is called directly
// so that the reader position can be checked right after the refusal.
TEST(HeaderScan, UnlistedStartCodeConsumesOneByte) {
  OpenedDecoder decoder(kWidth, kHeight);
  const uint8_t data[] = {0x00, 0x00, 0x01, 0xB4, 0, 0, 0, 0};
  decoder.state().reader.Start(data, sizeof(data));
  EXPECT_EQ(ParseHeaders(decoder.state()), kUnknownStartCode);
  EXPECT_EQ(decoder.state().reader.BytesConsumed(), 1);
}

TEST(HeaderScan, ShortDataRunsOut) {
  OpenedDecoder decoder(kWidth, kHeight);
  const uint8_t data[] = {0x00, 0x00, 0x01};
  decoder.state().reader.Start(data, sizeof(data));
  EXPECT_EQ(ParseHeaders(decoder.state()), kOutOfData);
  // Repeats the check through Decode. A VOL must be accepted first, or the result would be
  // kNoVideoObjectLayer instead of kOutOfData.
  ASSERT_EQ(decoder.Decode(GoodFrame()), kVopI);
  EXPECT_EQ(decoder.Decode({0x00, 0x00, 0x01}), kOutOfData);
  EXPECT_EQ(decoder.Decode({}), kOutOfData);
}

TEST(HeaderScan, FourByteVolStartEnds) {
  // Over-reads past a tiny frame must end the scan, not wrap the remaining count.
  OpenedDecoder decoder(kWidth, kHeight);
  ASSERT_EQ(decoder.Decode(GoodFrame()), kVopI);
  // The data ends with the start code, so every VOL field is read past the end; the parse stops at
  // the aspect ratio. The good frame above is needed for that code to be returned.
  EXPECT_EQ(decoder.Decode({0x00, 0x00, 0x01, 0x20}), kAspectRatio);
  EXPECT_EQ(decoder.Decode({0x00, 0x00, 0x01, 0xB6}), kOutOfData);
}

TEST(HeaderScan, UnalignedDataDecodesTheSame) {
  std::vector<uint8_t> first;
  for (int offset = 0; offset < 4; ++offset) {
    OpenedDecoder decoder(kWidth, kHeight);
    BitWriter w;
    WriteVol(w);
    WriteFlatIntraVop(w, kMacroblocks, 33, 4, -7);
    ASSERT_EQ(decoder.Decode(w.bytes(), offset), kVopI) << offset;
    EXPECT_EQ(decoder.bytes_used(), w.bytes().size());
    // Offset 0 supplies the reference picture; the shifted buffers are compared with it.
    if (offset == 0) first = decoder.Planes();
    EXPECT_EQ(decoder.Planes(), first) << offset;
  }
}

TEST(HeaderScan, RunOfModuloTimeBaseOnesStopsAtTheEnd) {
  OpenedDecoder decoder(kWidth, kHeight);
  ASSERT_EQ(decoder.Decode(GoodFrame()), kVopI);
  // 0x7F begins with the two type bits 01, an inter VOP, and its other six 1 bits start the modulo
  // time base. With 4091 bytes of 0xFF behind them, no 0 bit ever ends the run, so only the end of
  // the data can.
  std::vector<uint8_t> frame = {0x00, 0x00, 0x01, 0xB6, 0x7F};
  frame.resize(4096, 0xFF);
  EXPECT_EQ(decoder.Decode(frame), kOutOfData);
}

TEST(VopHeader, TimeIncrementWidthFollowsTheResolution) {
  for (uint32_t resolution : {1u, 2u, 25u, 30000u, 65535u}) {
    SCOPED_TRACE(resolution);
    OpenedDecoder decoder(kWidth, kHeight);
    BitWriter w;
    VolFields vol;
    vol.time_resolution = resolution;
    WriteVol(w, vol);
    VopFields vop;
    vop.time_bits = TimeBits(resolution);
    // The largest increment a resolution allows. For 30000 it is 29999, which needs 15 bits. A
    // wrong width would shift everything after it, so the quantiser check below guards the width
    // as well.
    vop.time_increment = resolution - 1;
    vop.modulo_ones = 3;
    vop.quantiser = 9;
    WriteVopHeader(w, vop);
    // Only the header is tested. Zero bits are no valid intra MCBPC code, yet Decode still returns
    // the VOP type.
    w.Put(0, 32);
    ASSERT_EQ(decoder.Decode(w.bytes()), kVopI);
    EXPECT_EQ(decoder.state().headers.vop_time_increment, resolution - 1);
    EXPECT_EQ(decoder.state().headers.modulo_time_base, 3);
    EXPECT_EQ(decoder.state().headers.vop_quantiser, 9);
  }
  EXPECT_EQ(TimeBits(1), 1);
  EXPECT_EQ(TimeBits(30000), 15);
}

TEST(VopHeader, QuantiserZeroReadsAsOneAndPrecisionChangesItsWidth) {
  OpenedDecoder decoder(kWidth, kHeight);
  BitWriter w;
  WriteVol(w);
  VopFields vop;
  vop.quantiser = 0;
  WriteVopHeader(w, vop);
  w.Put(0, 32);
  ASSERT_EQ(decoder.Decode(w.bytes()), kVopI);
  EXPECT_EQ(decoder.state().headers.vop_quantiser, 1);

  BitWriter w8;
  VolFields vol;
  vol.not_8_bit = true;
  vol.quant_precision = 8;
  vol.bits_per_pixel = 12;
  WriteVol(w8, vol);
  // 200 does not fit in 5 bits, so it survives only if the parser takes the 8-bit width from the
  // VOL. The VOP writer has to be given the same precision. The type is inter because intra VOP
  // headers carry no fcode.
  vop.quantiser = 200;
  vop.quant_precision = 8;
  vop.type = 1;
  vop.fcode = 5;
  WriteVopHeader(w8, vop);
  // In an inter VOP a leading 1 bit means not coded, so these ones skip both macroblocks.
  w8.Put(0xFFFFFFFF, 32);
  ASSERT_EQ(decoder.Decode(w8.bytes()), kVopP);
  EXPECT_EQ(decoder.state().headers.vop_quantiser, 200);
  EXPECT_EQ(decoder.state().headers.vop_fcode_forward, 5);
}

TEST(VopHeader, VersionOneVolReadsNoVersionTwoFields) {
  // With version 1 a set newpred bit would be read as scalability if it were there: the
  // version-2 writer puts newpred and reduced resolution bits that a version-1 reader must
  // not expect. Here the version-1 VOL is accepted and the VOP after it parses.
  OpenedDecoder decoder(kWidth, kHeight);
  BitWriter w;
  VolFields vol;
  vol.object_layer_identifier = true;
  vol.version = 1;
  vol.sprite = 1;  // 1 bit in version 1
  WriteVol(w, vol);
  WriteFlatIntraVop(w, kMacroblocks, 10);
  EXPECT_EQ(decoder.Decode(w.bytes()), kVopI);
  EXPECT_EQ(decoder.state().headers.sprite_enable, 1);
  EXPECT_EQ(decoder.state().headers.quarter_sample, 0);

  // The counterpart on the same decoder: the quarter sample bit is present from version 2 on, so
  // it is now read as 1, where the version 1 VOL left it at 0.
  BitWriter w2;
  vol.version = 2;
  vol.sprite = 0;
  vol.quarter_sample = 1;
  WriteVol(w2, vol);
  WriteFlatIntraVop(w2, kMacroblocks, 10);
  EXPECT_EQ(decoder.Decode(w2.bytes()), kVopI);
  EXPECT_EQ(decoder.state().headers.quarter_sample, 1);
  EXPECT_EQ(decoder.state().headers.vol_version, 2);
}

// A vendor size is its name as text, then a 4-byte value with the most significant byte first.
// Those bytes are consumed as a value only when the option is honoured; otherwise they are scanned
// as text.
void WriteSizeOption(BitWriter& w, const char* name, uint32_t value) {
  w.Text(name);
  w.Put(value, 32);
}

TEST(VendorOptions, NetEncodeAndCodedSize) {
  struct Case {
    const char* name;
    std::function<void(BitWriter&)> user_data;
    int net_encode;
    int coded_width;
    int coded_height;
  };
  const Case cases[] = {
      {"none", [](BitWriter&) {}, 0, 64, 48},
      {"net encode", [](BitWriter& w) { w.Text("-net_encode_enable"); }, 1, 64, 48},
      {"sizes after net encode",
       [](BitWriter& w) {
         w.Text("-net_encode_enable");
         WriteSizeOption(w, "-real_width", 32);
         WriteSizeOption(w, "-real_height", 16);
       },
       1, 32, 16},
      {"width before net encode is ignored",
       [](BitWriter& w) {
         // Written as 00 00 02 00, so the unread value ends in a zero byte and the option after it
         // starts a string of its own.
         WriteSizeOption(w, "-real_width", 0x200);  // its last byte ends an empty string
         w.Text("-net_encode_enable");
       },
       1, 64, 48},
      {"an ignored size's bytes join the next string",
       [](BitWriter& w) {
         WriteSizeOption(w, "-real_width", 32);  // 0x20 becomes the first character
         w.Text("-net_encode_enable");
       },
       0, 64, 48},
      {"sizes larger than opened or below one macroblock are ignored",
       [](BitWriter& w) {
         w.Text("-net_encode_enable");
         // Each size is judged separately against the opened 64 x 48 and the 16-sample minimum: 80
         // is too wide and 15 too low, so both dimensions keep their opened values while net
         // encode stays on.
         WriteSizeOption(w, "-real_width", 80);
         WriteSizeOption(w, "-real_height", 15);
       },
       1, 64, 48},
      {"other text and a prefix do not match",
       [](BitWriter& w) {
         // One letter longer than the option: the whole string must match, not just its beginning.
         w.Text("-net_encode_enabled");
         w.Text("hello");
       },
       0, 64, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedDecoder decoder(64, 48);
    BitWriter w;
    WriteVol(w);
    w.StartCode(0xB2);
    c.user_data(w);
    // 12 macroblocks fill 64 x 48. When the options shrink the area to 32 x 16, only the first two
    // are needed and the remaining bits go unused.
    WriteSkippedInterVop(w, 12);
    ASSERT_EQ(decoder.Decode(w.bytes()), kVopP);
    EXPECT_EQ(decoder.state().net_encode, c.net_encode);
    EXPECT_EQ(decoder.state().coded_width, c.coded_width);
    EXPECT_EQ(decoder.state().coded_height, c.coded_height);
  }
}

// The net encode flag set by the first user data still holds in the second, so the width there is
// accepted. A new VOL without options resets both the flag and the coded width.
TEST(VendorOptions, OptionsInAnEarlierUserDataCountUntilTheNextVol) {
  OpenedDecoder decoder(64, 48);
  BitWriter w;
  WriteVol(w);
  w.StartCode(0xB2);
  w.Text("-net_encode_enable");
  w.StartCode(0xB2);
  WriteSizeOption(w, "-real_width", 48);
  WriteSkippedInterVop(w, 12);
  ASSERT_EQ(decoder.Decode(w.bytes()), kVopP);
  EXPECT_EQ(decoder.state().coded_width, 48);

  BitWriter again;
  WriteVol(again);
  WriteSkippedInterVop(again, 12);
  ASSERT_EQ(decoder.Decode(again.bytes()), kVopP);
  EXPECT_EQ(decoder.state().net_encode, 0);
  EXPECT_EQ(decoder.state().coded_width, 64);
}

TEST(VendorOptions, LongStringsAreComparedByTheirFirst512Bytes) {
  OpenedDecoder decoder(64, 48);
  BitWriter w;
  WriteVol(w);
  w.StartCode(0xB2);
  std::string long_text = "-net_encode_enable";
  // The 18-character option is padded with x to 600, so its first 512 bytes still differ from the
  // option. The rest of the string must also be passed over for the VOP behind it to be found.
  long_text.resize(600, 'x');
  w.Text(long_text);
  WriteSkippedInterVop(w, 12);
  ASSERT_EQ(decoder.Decode(w.bytes()), kVopP);
  EXPECT_EQ(decoder.state().net_encode, 0);
}

}  // namespace
}  // namespace strova::decoder::testing
