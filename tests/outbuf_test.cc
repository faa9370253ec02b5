/*
 * Checks that numbers and long text pass through the output buffer unchanged and that a failed
 * write is not forgotten. Three tests collect the output in a string, with -1 as the descriptor,
 * and compare it after closeoutbuf(); the last writes to /dev/full, where every write fails with
 * ENOSPC.
 */
#include "outbuf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>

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
  // The smallest value has no positive counterpart in int64_t, so it cannot simply be negated; the
  // returned length includes the sign.
  EXPECT_EQ(putint(&o, INT64_MIN), 20u);
  putch(&o, ' ');
  putuint(&o, UINT64_MAX);
  EXPECT_EQ(closeoutbuf(&o), 0);
  EXPECT_EQ(s, "0 -42 -9223372036854775808 18446744073709551615");
}

// Numbers written right up to the end of the buffer and across it.
TEST(Outbuf, NumbersAtTheEndOfTheBufferComeOutWhole) {
  const std::string numbers = "-9223372036854775808 18446744073709551615 0 -7 123456789012345678 ";
  // The numbers take 66 bytes, so the first round fits with 4 to spare and the last starts with a
  // full buffer.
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
  int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  outbuf o;
  ASSERT_TRUE(openoutbuf(&o, fd));
  putstr(&o, "lost");
  EXPECT_EQ(flushout(&o), -1);
  EXPECT_EQ(o.err, ENOSPC);
  // The error sticks: output added after the failed flush does not clear it, and closing still
  // returns -1.
  putstr(&o, "more");
  EXPECT_EQ(closeoutbuf(&o), -1);
  ::close(fd);
}

}  // namespace
}  // namespace wendrel
