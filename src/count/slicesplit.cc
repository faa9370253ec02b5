#include "slicesplit.h"

#include "jobthread.h"

namespace wendrel {

namespace {

// One slice for the job thread.
struct slicejob {
  const slicework* w;
  int k;
  int b;
  bool whole;
};

void formatjob(void* arg) {
  auto* j = static_cast<slicejob*>(arg);
  j->whole = j->w->format(j->w->arg, j->k, j->b);
}

}  // namespace

bool splitslices(const slicework& w) {
  jobthread t;
  if (!startjobthread(&t)) return false;
  slicejob jobs[2];
  auto post = [&](int k) {
    slicejob& j = jobs[(k / 2) & 1];
    j = slicejob{&w, k, (k / 2) & 1, false};
    postjob(&t, formatjob, &j);
  };
  // Slice 2p is formatted here while the job thread formats 2p + 1 into
  // buffer p & 1; once it is done, 2p + 3 goes to the job thread into the
  // other buffer, and 2p + 1 is copied out meanwhile.
  post(1);
  for (int k = 0; k < kslices; k += 2) {
    w.format(w.arg, k, -1);
    waitjob(&t);
    const slicejob done = jobs[(k / 2) & 1];
    if (k + 3 < kslices) post(k + 3);
    if (done.whole) {
      w.copy(w.arg, done.b);
    } else {
      w.format(w.arg, done.k, -1);
    }
  }
  stopjobthread(&t);
  return true;
}

}  // namespace wendrel
