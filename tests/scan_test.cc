/*
 * Runs the scanner's number, word and literal readers over in-memory streams and checks both the
 * result and where the stream stands afterwards. Each stream is opened on a string, scanned and
 * closed, with rest() giving the unread bytes. A sign without digits is left unread, while a
 * number out of range is consumed whole.
 */
#include "scan.h"

#include <gtest/gtest.h>

#include <string>

namespace wendrel {
namespace {

// What is left of the stream after a scan.
std::string rest(instream* in) { return std::string(in->buf + in->pos, in->end - in->pos); }

TEST(Scan, NumbersAsScanfReadsThem) {
  struct {
    std::string input;
    scanresult result;
    int64_t value;
    std::string left;
  } cases[] = {
      {"42 x", kscanok, 42, " x"},
      {" \n\t-7,", kscanok, -7, ","},
      {"+3!", kscanok, 3, "!"},
      {"007", kscanok, 7, ""},
      {"-x", kscannone, 0, "-x"},
      {"  !1", kscannone, 0, "!1"},
      {"", kscannone, 0, ""},
      {"9223372036854775807", kscanok, INT64_MAX, ""},
      {"-9223372036854775808", kscanok, INT64_MIN, ""},
      {"9223372036854775808 ", kscanrange, 0, " "},
      {"99999999999999999999999 ", kscanrange, 0, " "},
  };
  for (const auto& c : cases) {
    instream in;
    openmemstream(&in, c.input.data(), c.input.size());
    int64_t v = 0;
    EXPECT_EQ(scansigned(&in, &v), c.result) << c.input;
    if (c.result == kscanok) {
      EXPECT_EQ(v, c.value) << c.input;
    }
    EXPECT_EQ(rest(&in), c.left) << c.input;
    closeinstream(&in);
  }
  instream in;
  // The length 23 is 2 for "-1", 1 for the space and 20 digits. A minus sign wraps, so -1 gives
  // UINT64_MAX; the second number is 2^64, one too large.
  openmemstream(&in, "-1 18446744073709551616", 23);
  uint64_t u;
  EXPECT_EQ(scanunsigned(&in, &u), kscanok);
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_EQ(scanunsigned(&in, &u), kscanrange);
  closeinstream(&in);
}

TEST(Scan, WordsAndLiterals) {
  std::string text = "  abcdef\n!!KORB !!KORX";
  instream in;
  openmemstream(&in, text.data(), text.size());
  // Four bytes of word and the closing NUL; "abcdef" therefore comes out as "abcd" and then "ef".
  char buf[5];
  size_t len;
  EXPECT_TRUE(scanword(&in, buf, 4, &len));
  EXPECT_STREQ(buf, "abcd");
  EXPECT_TRUE(scanword(&in, buf, 4, &len));
  EXPECT_STREQ(buf, "ef");
  skipspace(&in);
  EXPECT_TRUE(scanliteral(&in, "!!KORB"));
  skipspace(&in);
  // A mismatch keeps what matched consumed and leaves the odd byte.
  EXPECT_FALSE(scanliteral(&in, "!!KORB"));
  EXPECT_EQ(rest(&in), "X");
  EXPECT_TRUE(scanword(&in, buf, 4, &len));
  EXPECT_FALSE(scanword(&in, buf, 4, &len));
  closeinstream(&in);
}

}  // namespace
}  // namespace wendrel
