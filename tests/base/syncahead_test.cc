// Flushing a file ahead of its fsync while it is written.
#include "syncahead.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "outbuf.h"
#include "runcontext.h"
#include "testutil.h"

namespace wendrel {
namespace {

// What the flushes ahead saw: the file's size at each, in order.
std::mutex seenlock;
std::vector<int64_t> seen;
int failfirst = 0;  // errno the first flush fails with, 0 for none

int recordflush(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  std::lock_guard<std::mutex> hold(seenlock);
  seen.push_back(st.st_size);
  if (seen.size() == 1 && failfirst != 0) {
    errno = failfirst;
    return -1;
  }
  return ::fdatasync(fd);
}

std::vector<int64_t> flushes() {
  std::lock_guard<std::mutex> hold(seenlock);
  return seen;
}

class SyncAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    failfirst = 0;
    runcontext ctx;
    ctx.flush = recordflush;
    old_ = setruncontext(ctx);
    fd = ::open((scratch.path + "/file").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(openoutbuf(&o, fd));
  }
  void TearDown() override {
    closeoutbuf(&o);
    ::close(fd);
    setruncontext(old_);
  }
  // Writes `n` more bytes through the buffer, flushing it at the end.
  void write(uint64_t n) {
    static const std::string bytes(1 << 16, 'w');
    for (; n > bytes.size(); n -= bytes.size()) put(&o, bytes.data(), bytes.size());
    put(&o, bytes.data(), n);
    flushout(&o);
  }

  scratchdir scratch;
  int fd = -1;
  syncahead s;  // lives as long as the buffer that tells it
  outbuf o;

 private:
  runcontext old_;
};

TEST_F(SyncAhead, EachStepIsFlushedOnceWrittenAndASmallFileCostsNothing) {
  beginsyncahead(&s, fd);
  o.ahead = &s;
  write(ksyncstep - 1);
  // Not a step yet: no thread, no flush.
  EXPECT_FALSE(s.running);
  write(1);
  ASSERT_TRUE(waitfor([] { return flushes().size() == 1; }));
  write(ksyncstep / 2);
  EXPECT_EQ(flushes().size(), 1u) << "half a step more asks for no flush";
  write(ksyncstep / 2);
  ASSERT_TRUE(waitfor([] { return flushes().size() == 2; }));
  write(ksyncstep + 5);
  EXPECT_EQ(endsyncahead(&s), 0);
  // The end waits for the last step told; each flush saw at least the
  // bytes of the step that asked for it.
  std::vector<int64_t> f = flushes();
  ASSERT_EQ(f.size(), 3u);
  for (size_t i = 0; i < f.size(); i++) EXPECT_GE(f[i], static_cast<int64_t>((i + 1) * ksyncstep)) << i;
  EXPECT_EQ(endsyncahead(&s), 0) << "a second end is harmless";
}

TEST_F(SyncAhead, AFlushThatFailedIsToldAtTheEndThoughLaterOnesSucceed) {
  failfirst = EIO;
  beginsyncahead(&s, fd);
  o.ahead = &s;
  write(ksyncstep);
  ASSERT_TRUE(waitfor([] { return flushes().size() == 1; }));
  write(ksyncstep);
  EXPECT_EQ(endsyncahead(&s), EIO);
  EXPECT_EQ(flushes().size(), 2u);
}

TEST_F(SyncAhead, WithoutATellerNothingIsFlushed) {
  beginsyncahead(&s, fd);
  write(2 * ksyncstep);
  EXPECT_EQ(endsyncahead(&s), 0);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(flushes().size(), 0u);
  syncahead never;
  EXPECT_EQ(endsyncahead(&never), 0);
}

}  // namespace
}  // namespace wendrel
