#include "countpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "countsource.h"
#include "message.h"
#include "pages.h"
#include "sitegraph.h"
#include "workqueue.h"

namespace wendrel {

namespace {

// Said when workers counting a pipe ran out of memory: the pipe cannot be
// read again, so less was counted than one thread would have counted.
constexpr char kstoppedearly[] = "warning: out of memory; counting stopped early";

}  // namespace

bool countparallel(counter* c, instream* in, bool complete, size_t lineoff, const worksplit& w, std::string* err) {
  const bool starved = c->g->starved;
  pool p;
  p.unit = std::max(w.unit != 0 ? w.unit : kparallelunit, 2 * kpiece);
  p.maxworkers = static_cast<size_t>(w.workers);
  p.turn = w.turn;
  p.start = c->start;
  p.into = c->g;
  const streammark startmark = markstream(in);
  const bool rereadable = startmark.possible;
  filesource file;
  file.complete = complete;
  file.lineoff = lineoff;
  bool started = false;
  if (openpool(&p)) {
    if (openfilesource(&file, in, startmark, p.unit)) {
      if (roomforspans(&p.q, file.nblocks)) {
        p.file = &file;
        // The merge runs beside them on this thread: with many workers it
        // keeps a CPU busy. And every worker's graph holds nearly every
        // site and link, while past a dozen workers counting is bound by
        // the memory that all CPUs share (on 15 CPUs, 13 workers count as
        // fast as 14): more would cost memory and buy nothing.
        if (p.turn == 0 && p.maxworkers >= 8) p.maxworkers = std::min<size_t>(p.maxworkers - 1, kmostfileworkers);
      } else {
        pagefree(file.cuts, file.nblocks * sizeof(cutat));
      }
    }
    std::lock_guard<std::mutex> hold(p.q.m);
    started = spawn(&p);
    // Workers that read for themselves wait for no reader: they all start
    // at once.
    if (p.file != nullptr && p.turn == 0)
      while (p.nws < file.nblocks && spawn(&p)) {
      }
  }
  int r = 1;
  if (started) {
    int merged;
    if (p.file != nullptr) {
      // The merge follows the workers block by block.
      if (p.turn != 0) readfilehere(&p);
      merged = mergeblocks(&p, false);
    } else {
      // This thread reads; the merge follows the workers on a thread of
      // its own, or, when none can be had, here once the input is read.
      // The run's graph is the merge's alone meanwhile (the reader touches
      // no graph), so one thread at a time charges its memory.
      struct mergejob {
        pool* p;
        bool all;
        int merged;
      } job{&p, !rereadable, 0};
      pagethread merger;
      const bool mergeapart = p.turn == 0 && startpagethread(&merger, [](void* arg) -> void* {
        auto* j = static_cast<mergejob*>(arg);
        j->merged = mergeblocks(j->p, j->all);
        return nullptr;
      }, &job);
      if (in->fd < 0) {
        readmemory(&p, in, complete, lineoff);
      } else {
        readdescriptor(&p, in, complete, lineoff);
      }
      {
        std::lock_guard<std::mutex> hold(p.q.m);
        p.q.done = true;
      }
      p.q.ready.notify_all();
      p.q.counted.notify_all();
      if (mergeapart) {
        joinpagethread(&merger);
        merged = job.merged;
      } else {
        merged = mergeblocks(&p, !rereadable);
      }
    }
    // Nothing counts any more once every worker is idle: their failures
    // stand.
    bool failed = p.nobuffer;
    {
      std::unique_lock<std::mutex> hold(p.q.m);
      p.q.counted.wait(hold, [&] { return p.q.idle == p.nthreads; });
    }
    for (size_t i = 0; i < p.nws; i++) failed = failed || p.ws[i].failed;
    if (p.file != nullptr && file.end < 0) failed = true;
    if (failed && !rereadable) {
      // A pipe cannot be read again: keep what was merged, and say that
      // this is less than one thread would have counted. A merge that ran
      // out adds no worker's counts: a record's count in a worker's graph
      // sums all the blocks it met, merged or not, and the articles of
      // those blocks are not added, so the counts would no longer be
      // counts of the articles the run holds.
      if (merged == 0) addtotals(&p, c);
      endworkers(&p, merged == 0 ? 1 : -1);
      *err = kstoppedearly;
      r = -1;
    } else if (failed || (merged != 0 && rereadable)) {
      // The sequential reader decides what is reported. The records the
      // merge created stay: they are the ones it would have created first.
      endworkers(&p, -1);
      r = 1;
    } else if (merged != 0) {
      // The same for a pipe whose merge alone ran out.
      endworkers(&p, -1);
      *err = kmemorywarning;
      r = -1;
    } else {
      addtotals(&p, c);
      endworkers(&p, 1);
      r = 0;
      // Counted to its end: the stream stands there, as after reading it.
      if (p.file != nullptr) {
        in->pos = in->end = 0;
        in->eof = true;
        ::lseek(in->fd, file.end, SEEK_SET);
      }
    }
  }
  closepool(&p);
  if (r != 1) return r == 0;
  // No worker to be had, or memory ran out: this thread counts the rest,
  // from where the workers began, exactly as the sequential reader would.
  if (started && !backtomark(in, startmark)) {
    *err = std::string(in->ctx) + ": lseek: " + std::strerror(errno);
    return false;
  }
  // A merge that ran out here lost nothing: the count starts again.
  c->g->starved = starved;
  bool more;
  return countserial(c, in, &complete, &lineoff, SIZE_MAX, &more, err);
}

bool countserial(counter* c, instream* in, bool* complete, size_t* lineoff, size_t stopafter, bool* more,
                 std::string* err) {
  // A unit holds at least one whole piece, so every block has a cut.
  const size_t asked = currentsplit().unit;
  const size_t unit = std::max(asked != 0 ? asked : kinbuf, 2 * kpiece);
  size_t counted = 0;
  *more = false;
  for (;;) {
    size_t avail = in->end - in->pos;
    if (avail < unit && !in->eof) avail = fill(in, unit);
    if (avail == 0) return true;
    const char* data = in->buf + in->pos;
    size_t len = avail < unit ? avail : unit;
    bool last = len == avail && in->eof;
    bool cutflag = *complete;
    size_t at = cutblock(data, len, last, lineoff, &cutflag);
    bool ok = countblock(c, data, at, complete, err);
    in->pos += at;
    if (!ok) return false;
    // The flag a cut computes from the bytes before it is the one the
    // reader carried there.
    assert(*complete == cutflag || last);
    counted += at;
    if (counted >= stopafter && !last) {
      *more = true;
      return true;
    }
  }
}

namespace {

// A pipe holds 64 KiB unless asked for more: the program writing into it
// and this reader then take turns every 64 KiB, and whenever one of them
// waits for a CPU on a busy machine, the other soon stops too (and with it
// the workers the reader feeds). Widened, the writer can run a megabyte
// ahead. Only ever widened; a system that refuses leaves it as it was.
constexpr int kpipebytes = 1 << 20;

void widenpipe(const instream* in) {
  struct stat st;
  if (in->fd < 0 || ::fstat(in->fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int now = ::fcntl(in->fd, F_GETPIPE_SZ);
  if (now >= 0 && now < kpipebytes) ::fcntl(in->fd, F_SETPIPE_SZ, kpipebytes);
}

// Whether `in` is a regular file with at least `bytes` left to read.
bool largefile(const instream* in, size_t bytes) {
  struct stat st;
  if (in->fd < 0 || ::fstat(in->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  streammark m = markstream(in);
  return m.possible && st.st_size >= m.offset && static_cast<unsigned long long>(st.st_size - m.offset) >= bytes;
}

}  // namespace

bool readinput(instream* in, graph* g, std::string* err) {
  in->ctx = "readinput";
  // A failure's text is set when memory is short: its room is taken now.
  err->reserve(sizeof kstoppedearly);
  counter c;
  if (!opencounter(&c, g)) {
    *err = kmemoryerror;
    return false;
  }
  c.start = g->starttime;
  bool complete = true;
  size_t lineoff = 0;
  bool more = false;
  worksplit w = currentsplit();
  widenpipe(in);
  // The graph's own out-of-memory warning becomes this reader's failure,
  // which the caller says, once, where it belongs among its lines.
  const bool quiet = g->quiet;
  g->quiet = true;
  // Small inputs stay on this thread: threads would not pay for them. A
  // regular file tells its size, so a large one is handed to the workers
  // at once.
  bool ok = true;
  if (w.workers > 1 && largefile(in, w.serial)) {
    more = true;
  } else {
    ok = countserial(&c, in, &complete, &lineoff, w.workers > 1 ? w.serial : SIZE_MAX, &more, err);
  }
  if (ok && more) ok = countparallel(&c, in, complete, lineoff, w, err);
  g->quiet = quiet;
  g->totalage += static_cast<double>(c.agesum);
  closecounter(&c);
  return ok;
}

}  // namespace wendrel
