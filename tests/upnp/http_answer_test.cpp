/*
 * Feeds raw HTTP answers to an HttpAnswerReader and checks where it finds the end of an answer and
 * what it keeps. Append takes bytes in pieces of whatever size and gives back the state; Answer
 * gives the header as received followed by the body with chunk framing taken out. A table covers
 * length, chunked and until-close framing, and the later tests cover the size limit and bytes that
 * come after the end. The tests report no close to the reader, so an answer without usable framing
 * stays at kReading.
 */
#include "upnp/http_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace strova::upnp {
namespace {

using State = HttpAnswerReader::State;

struct FramingCase {
  const char* name;
  std::string received;
  State state;
  // The header stays as it came, but chunk sizes, extensions and trailers are gone: chunks of 5
  // and 7 bytes become the 12 bytes "hello, world".
  std::string answer;
};

const std::string kHeader = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";

TEST(HttpAnswer, FramingTable) {
  // A broken chunk size and a trailer line of 1500 bytes both end the answer as complete with the
  // data so far, while an unreadable Content-Length is passed over and the answer runs until the
  // close.
  const FramingCase cases[] = {
      {"length", kHeader + "hello", State::kComplete, kHeader + "hello"},
      {"length, stray bytes after the body", kHeader + "helloHTTP/1.1 200 OK", State::kComplete,
       kHeader + "hello"},
      {"length, not yet all", kHeader + "hel", State::kReading, kHeader + "hel"},
      {"length without a space", "HTTP/1.1 200 OK\r\ncontent-length:5\r\n\r\nhelloXX",
       State::kComplete, "HTTP/1.1 200 OK\r\ncontent-length:5\r\n\r\nhello"},
      {"length with blanks around", "HTTP/1.1 200 OK\r\nContent-Length:  5 \r\n\r\nhello!",
       State::kComplete, "HTTP/1.1 200 OK\r\nContent-Length:  5 \r\n\r\nhello"},
      {"length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nXYZ", State::kComplete,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a bad length is no length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello world",
       State::kReading, "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello world"},
      {"no length: until the close", "HTTP/1.1 200 OK\r\n\r\nhello", State::kReading,
       "HTTP/1.1 200 OK\r\n\r\nhello"},
      {"header not complete", "HTTP/1.1 200 OK\r\nContent-Len", State::kReading,
       "HTTP/1.1 200 OK\r\nContent-Len"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
       "7;ext=1\r\n, world\r\n0\r\n\r\nstray",
       State::kComplete, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nhello, world"},
      {"chunked beats length",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ntransfer-encoding: Chunked"
       "\r\n\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n",
       State::kComplete,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ntransfer-encoding: Chunked\r\n\r\n0123456789"},
      {"chunked, not yet ended",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", State::kReading,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nabc"},
      {"chunked, broken size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
       "zz\r\nmore",
       State::kComplete, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nabc"},
      {"chunked, a trailer line over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" +
           std::string(1500, 't') + "\r\nX-More: 1",
       State::kComplete, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na"},
      {"chunked, data longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nabc\r\n0\r\n\r\n",
       State::kComplete, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nab"},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: the result must not depend on how it arrived.
    HttpAnswerReader whole;
    EXPECT_EQ(whole.Append(c.received), c.state);
    EXPECT_EQ(whole.Answer(), c.answer);
    HttpAnswerReader bytewise;
    // The returned states are dropped because bytes past the end still go in; what counts is the
    // state after the last one.
    for (const char byte : c.received) bytewise.Append(std::string_view(&byte, 1));
    EXPECT_EQ(bytewise.state(), c.state);
    EXPECT_EQ(bytewise.Answer(), c.answer);
  }
}

TEST(HttpAnswer, AnswersAboveTheLimitAreRefused) {
  // The 39-byte header and the 90 bytes it announces make 129, so the refusal comes before a body
  // byte has arrived.
  HttpAnswerReader announced(100);
  EXPECT_EQ(announced.Append("HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n"), State::kTooLarge);

  HttpAnswerReader untilClose(100);
  // The limit counts header and body together and is inclusive: 19 + 82 = 101 is refused, 19 + 81
  // = 100 still fits.
  EXPECT_EQ(untilClose.Append("HTTP/1.1 200 OK\r\n\r\n" + std::string(82, 'x')), State::kTooLarge);
  HttpAnswerReader fits(100);
  EXPECT_EQ(fits.Append("HTTP/1.1 200 OK\r\n\r\n" + std::string(81, 'x')), State::kReading);

  // A whole header over the limit, in one piece with its body.
  HttpAnswerReader longHeader(100);
  EXPECT_EQ(longHeader.Append("HTTP/1.1 200 OK\r\nX: " + std::string(90, 'h') +
                              "\r\nContent-Length: 0\r\n\r\n"),
            State::kTooLarge);

  HttpAnswerReader endlessHeader(100);
  EXPECT_EQ(endlessHeader.Append(std::string(101, 'h')), State::kTooLarge);

  HttpAnswerReader chunked(100);
  // The size line alone, 4294967295 bytes, is enough for the refusal; added to the bytes so far it
  // must not wrap round to a small 32-bit sum.
  EXPECT_EQ(chunked.Append("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\n"),
            State::kTooLarge);
  // No single chunk is too long here, but 47 header bytes and 20 * 5 data bytes come to 147.
  HttpAnswerReader chunks(100);
  std::string many = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) many += "5\r\n12345\r\n";
  EXPECT_EQ(chunks.Append(many), State::kTooLarge);
  // Under the default limit, a body of one byte more than 1 MiB is refused by its announced
  // length.
  EXPECT_EQ(HttpAnswerReader().Append("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n"),
            State::kTooLarge);
}

TEST(HttpAnswer, BytesAfterTheEndAreIgnored) {
  HttpAnswerReader reader;
  EXPECT_EQ(reader.Append(kHeader + "hel"), State::kReading);
  // The last two body bytes and five stray ones share a piece, so the cut falls inside it.
  EXPECT_EQ(reader.Append("loEXTRA"), State::kComplete);
  EXPECT_EQ(reader.Append("MORE"), State::kComplete);
  EXPECT_EQ(reader.Answer(), kHeader + "hello");
}

}  // namespace
}  // namespace strova::upnp
