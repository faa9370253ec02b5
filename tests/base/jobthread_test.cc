// The job thread: jobs run one at a time beside the caller, and what
// either side wrote is seen by the other across a post and a wait.
#include "jobthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "testutil.h"

namespace wendrel {
namespace {

struct work {
  std::vector<int> in;
  long sum = 0;
  int runs = 0;
};

void addup(void* arg) {
  auto* w = static_cast<work*>(arg);
  w->sum = 0;
  for (int v : w->in) w->sum += v;
  w->runs++;
}

TEST(JobThread, EachJobSeesWhatWasWrittenBeforeItsPostAndIsSeenAfterItsWait) {
  jobthread t;
  ASSERT_TRUE(startjobthread(&t));
  // Two jobs' data, used in turn as a pipeline uses them: one is filled
  // while the other's job runs.
  work w[2];
  for (int round = 0; round < 20000; round++) {
    work& mine = w[round % 2];
    mine.in.assign(static_cast<size_t>(round % 50), round);
    postjob(&t, addup, &mine);
    work& other = w[(round + 1) % 2];
    other.in.clear();
    waitjob(&t);
    ASSERT_EQ(mine.sum, static_cast<long>(round % 50) * round) << round;
    ASSERT_EQ(mine.runs, round / 2 + 1) << round;
  }
  stopjobthread(&t);
  EXPECT_FALSE(t.running);
}

TEST(JobThread, StoppingWaitsForThePostedJob) {
  jobthread t;
  ASSERT_TRUE(startjobthread(&t));
  work w;
  w.in.assign(100000, 3);
  postjob(&t, addup, &w);
  stopjobthread(&t);
  EXPECT_EQ(w.sum, 300000);
  EXPECT_EQ(w.runs, 1);
  // Stopping again, or a thread that never started, is nothing.
  stopjobthread(&t);
  jobthread never;
  stopjobthread(&never);
}

// A job the thread has not begun when it is waited for is done by the
// caller: here the thread never runs at all.
TEST(JobThread, AJobNotBegunIsDoneByTheCaller) {
  jobthread t;
  work w;
  for (int i = 1; i <= 3; i++) {
    w.in.assign(10, i);
    postjob(&t, addup, &w);
    waitjob(&t);
    EXPECT_EQ(w.sum, 10 * i);
    EXPECT_EQ(w.runs, i);
  }
}

// The caller takes a job back, does it and stops the thread while the
// thread is just about to begin that job: the thread must see the end
// and not wait for ever.
TEST(JobThread, StoppingRightAfterAJobWasTakenBackEnds) {
  work w;
  w.in.assign(1, 1);
  for (int i = 0; i < 3000; i++) {
    jobthread t;
    ASSERT_TRUE(startjobthread(&t));
    postjob(&t, addup, &w);
    waitjob(&t);
    stopjobthread(&t);
  }
  EXPECT_EQ(w.runs, 3000);
}

// Idle work runs while the thread has no job, and a job posted meanwhile
// is still done, by the thread or by the caller, exactly once.
struct idlework {
  std::atomic<int> units{0};
  int most = 0;
};

bool idleunit(void* arg) {
  auto* w = static_cast<idlework*>(arg);
  if (w->units.load(std::memory_order_relaxed) >= w->most) return false;
  w->units.fetch_add(1, std::memory_order_relaxed);
  return true;
}

TEST(JobThread, IdleWorkRunsBetweenJobsAndLosesNoJob) {
  idlework idle;
  idle.most = 200;
  jobthread t;
  ASSERT_TRUE(startjobthread(&t, idleunit, &idle));
  work w;
  for (int i = 1; i <= 5000; i++) {
    w.in.assign(static_cast<size_t>(i % 7), i);
    postjob(&t, addup, &w);
    waitjob(&t);
    ASSERT_EQ(w.sum, static_cast<long>(i % 7) * i) << i;
    ASSERT_EQ(w.runs, i);
  }
  // With no job at all, the idle work goes on to its end.
  EXPECT_TRUE(waitfor([&] { return idle.units.load() == idle.most; }));
  stopjobthread(&t);
  EXPECT_EQ(idle.units.load(), idle.most);
}

TEST(JobThread, ANewThreadAfterAStoppedOne) {
  work w;
  for (int i = 0; i < 50; i++) {
    jobthread t;
    ASSERT_TRUE(startjobthread(&t));
    w.in.assign(static_cast<size_t>(i), 1);
    postjob(&t, addup, &w);
    waitjob(&t);
    EXPECT_EQ(w.sum, i);
    stopjobthread(&t);
  }
  EXPECT_EQ(w.runs, 50);
}

}  // namespace
}  // namespace wendrel
