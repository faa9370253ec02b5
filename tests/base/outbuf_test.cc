/*
 * Drives the buffered writer and compares what comes out byte for byte. With fd -1 and a string,
 * an outbuf delivers its bytes to that string, which the tests read only after closeoutbuf(),
 * since some may wait in the buffer until then. digits() is tested apart, into a plain array, and
 * a device that refuses writes shows that an error lasts from flush to close.
 */
#include "outbuf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <string>
#include <vector>

namespace wendrel {
namespace {

TEST(Outbuf, FormatsNumbersAsPrintfDoes) {
  std::string s;
  outbuf o;
  ASSERT_TRUE(openoutbuf(&o, -1, &s));
  EXPECT_EQ(putint(&o, 0), 1u);
  putch(&o, ' ');
  EXPECT_EQ(putint(&o, -42), 3u);
  putch(&o, ' ');
  EXPECT_EQ(putint(&o, INT64_MIN), 20u);
  putch(&o, ' ');
  putuint(&o, UINT64_MAX);
  EXPECT_EQ(closeoutbuf(&o), 0);
  EXPECT_EQ(s, "0 -42 -9223372036854775808 18446744073709551615");
}

// Numbers written right up to the end of the buffer and across it.
// digits() against the library's conversion: every number next to a
// power of ten or of two (where the length changes or is guessed), both
// signs, the ends of the range, and a sweep of others.
TEST(Outbuf, DigitsAreTheLibrarysDigits) {
  std::vector<int64_t> cases = {0, INT64_MIN, INT64_MAX, INT64_MIN + 1};
  // Unsigned, so the last doubling, from 2^62 to 2^63, is defined and ends the loop; int64_t would
  // overflow.
  for (uint64_t p = 1; p <= uint64_t{1} << 62; p *= 2)
    for (int64_t d = -2; d <= 2; d++) cases.push_back(static_cast<int64_t>(p) + d);
  for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10)
    for (int64_t d = -2; d <= 2; d++) cases.push_back(p + d);
  for (int64_t v = 0; v < 2000000000; v += 999983) cases.push_back(v);
  for (int64_t v = 0; v < 1000; v++) cases.push_back(v);
  // Walks a copy, because push_back may reallocate cases under the loop. INT64_MIN has no positive
  // counterpart, so it goes in again unchanged.
  for (int64_t v : std::vector<int64_t>(cases)) cases.push_back(v == INT64_MIN ? v : -v);
  for (int64_t v : cases) {
    char want[klongestnumber + 1] = {};
    char got[klongestnumber + 1] = {};
    const char* wantend = std::to_chars(want, want + klongestnumber, v).ptr;
    const char* gotend = digits(got, v);
    EXPECT_EQ(std::string(got, static_cast<size_t>(gotend - got)), std::string(want, static_cast<size_t>(wantend - want)))
        << v;
  }
}

TEST(Outbuf, NumbersAtTheEndOfTheBufferComeOutWhole) {
  const std::string numbers = "-9223372036854775808 18446744073709551615 0 -7 123456789012345678 ";
  // The numbers and their spaces take 66 bytes: a lead of koutbuf - 70 leaves 4 bytes over,
  // koutbuf - 66 fits exactly, and each longer one moves the crossing one byte earlier in the
  // text.
  for (size_t lead = koutbuf - 70; lead <= koutbuf; lead++) {
    std::string s;
    outbuf o;
    ASSERT_TRUE(openoutbuf(&o, -1, &s));
    std::string pad(lead, 'p');
    put(&o, pad.data(), pad.size());
    size_t n = putint(&o, INT64_MIN) + putch(&o, ' ');
    n += putuint(&o, UINT64_MAX) + putch(&o, ' ');
    n += putint(&o, 0) + putch(&o, ' ');
    n += putint(&o, -7) + putch(&o, ' ');
    n += putuint(&o, 123456789012345678u) + putch(&o, ' ');
    EXPECT_EQ(closeoutbuf(&o), 0);
    EXPECT_EQ(n, numbers.size()) << lead;
    ASSERT_EQ(s, pad + numbers) << lead;
  }
}

TEST(Outbuf, LongOutputCrossesTheBufferIntact) {
  std::string s;
  outbuf o;
  ASSERT_TRUE(openoutbuf(&o, -1, &s));
  std::string chunk(1000, 'q');
  for (int i = 0; i < 1000; i++) put(&o, chunk.data(), chunk.size());
  closeoutbuf(&o);
  EXPECT_EQ(s.size(), 1000000u);
  EXPECT_EQ(s.find_first_not_of('q'), std::string::npos);
}

TEST(Outbuf, WriteErrorIsKeptAndReported) {
  // /dev/full opens normally but fails writes with ENOSPC, so the error first shows when the
  // buffer is flushed.
  int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  outbuf o;
  ASSERT_TRUE(openoutbuf(&o, fd));
  putstr(&o, "lost");
  EXPECT_EQ(flushout(&o), -1);
  EXPECT_EQ(o.err, ENOSPC);
  putstr(&o, "more");
  EXPECT_EQ(closeoutbuf(&o), -1);
  ::close(fd);
}

}  // namespace
}  // namespace wendrel
