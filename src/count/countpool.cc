#include "countpool.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "mergelog.h"
#include "message.h"
#include "sitegraph.h"

namespace wendrel {

namespace {

worksplit split;

// Said when workers counting a pipe ran out of memory: the pipe cannot be
// read again, so less was counted than one thread would have counted.
constexpr char kstoppedearly[] = "warning: out of memory; counting stopped early";

}  // namespace

void setworksplit(worksplit w) { split = w; }

worksplit currentsplit() {
  worksplit w = split;
  if (w.workers <= 0) w.workers = usablecpus();
  if (w.serial == 0) w.serial = kserialbytes;
  return w;
}

int usablecpus() {
  cpu_set_t* set = CPU_ALLOC(4096);
  if (set == nullptr) return 1;
  size_t size = CPU_ALLOC_SIZE(4096);
  int n = ::sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 1;
  CPU_FREE(set);
  return n > 0 ? n : 1;
}

namespace {

struct block {
  const char* data = nullptr;
  size_t len = 0;
  bool complete = true;  // the reader's flag where the block starts
  uint64_t seq = 0;
  int buffer = -1;       // the pool buffer holding it, or -1 for a view
};

// The stretch of a worker's creation log that one block made.
struct span {
  uint64_t seq;
  size_t begin;
  size_t end;
};

struct worker {
  graph* g = nullptr;
  createlog log;
  counter c;
  std::vector<span> spans;
  size_t done = 0;  // blocks counted, under the queue's lock
  bool failed = false;
  std::string err;  // why it failed, which the merge or the replay decides on
};

struct queue {
  std::mutex m;
  std::condition_variable ready;  // a block, or the end, for the workers
  std::condition_variable freed;  // a block taken or a buffer back, for the reader
  std::deque<block> blocks;
  std::vector<int> freebuffers;
  bool done = false;
  bool stop = false;  // a worker ran out of memory: the rest is not needed
};

// A worker's part in one block taken from the queue (`stop` as the queue
// stood then): counts it, unless counting is over, and gives its buffer
// back.
void countone(worker* w, queue* q, const block& b, bool stop) {
  if (!stop && !w->failed) {
    size_t begin = w->log.n;
    bool complete = b.complete;
    if (!countblock(&w->c, b.data, b.len, &complete, &w->err)) w->failed = true;
    w->spans.push_back(span{b.seq, begin, w->log.n});
  }
  std::lock_guard<std::mutex> hold(q->m);
  w->done++;
  if (w->failed) q->stop = true;
  if (b.buffer >= 0) q->freebuffers.push_back(b.buffer);
  q->freed.notify_one();
}

void work(worker* w, queue* q) {
  for (;;) {
    block b;
    bool stop;
    {
      std::unique_lock<std::mutex> hold(q->m);
      q->ready.wait(hold, [&] { return !q->blocks.empty() || q->done; });
      if (q->blocks.empty()) return;
      b = q->blocks.front();
      q->blocks.pop_front();
      stop = q->stop;
    }
    q->freed.notify_one();
    countone(w, q, b, stop);
  }
}

bool newworker(worker* w, uint32_t start) {
  w->g = newgraph();
  if (w->g == nullptr) return false;
  // A worker's graph is scratch: the memory limit caps what the sequential
  // reader would hold, the run's graph, and a worker that runs out says
  // nothing, since the merge or the replay decides what is reported.
  w->g->charged = false;
  w->g->quiet = true;
  w->g->scratch = true;
  w->g->log = &w->log;
  initgraph(w->g, start);
  if (!opencounter(&w->c, w->g)) return false;
  w->c.start = start;
  // The failure's text is set on the worker's thread when memory is
  // already short: it must find its room there.
  w->err.reserve(sizeof kmemorywarning);
  return true;
}

void dropworker(worker* w) {
  closecounter(&w->c);
  deletegraph(w->g);
  std::free(w->log.items);
  w->g = nullptr;
  w->log = createlog{};
}

// One entry of the merge: the record's image in `into`, with its counts
// added. False when memory ran out.
bool mergeone(graph* into, uintptr_t rec) {
  if ((rec & 1) == 0) {
    auto* s = reinterpret_cast<site*>(rec);
    site* m = lookupsite(into, s->name, s->len, s->key);
    if (m == nullptr) return false;
    s->image = m;
    addcount(&m->count, s->count);
    return true;
  }
  auto* l = reinterpret_cast<link*>(rec & ~uintptr_t{1});
  link* m = findlink(into, l->from->image, l->site->image);
  if (m == nullptr) return false;
  addcount(&m->count, l->count);
  return true;
}

void unmergeone(graph* into, uintptr_t rec) {
  if ((rec & 1) == 0) {
    auto* s = reinterpret_cast<site*>(rec);
    addcount(&s->image->count, 0 - s->count);
    return;
  }
  auto* l = reinterpret_cast<link*>(rec & ~uintptr_t{1});
  addcount(&findlink(into, l->from->image, l->site->image)->count, 0 - l->count);
}

// Merges the workers' graphs block by block, each block's records in the
// order its worker created them: the order in which the sequential reader
// would have met them. On running out of memory with `undo`, takes back
// every count this merge added (the records it created stay: they are the
// ones the sequential reader would have created before it ran out).
bool mergeall(graph* into, std::vector<worker>& ws, bool undo) {
  std::vector<std::pair<uint64_t, std::pair<size_t, size_t>>> order;  // seq -> (worker, span)
  for (size_t i = 0; i < ws.size(); i++)
    for (size_t k = 0; k < ws[i].spans.size(); k++) order.push_back({ws[i].spans[k].seq, {i, k}});
  std::sort(order.begin(), order.end());
  for (size_t o = 0; o < order.size(); o++) {
    const worker& w = ws[order[o].second.first];
    const span& sp = w.spans[order[o].second.second];
    for (size_t i = sp.begin; i < sp.end; i++) {
      // The records to come, and where their sites stand in the run's
      // index, are loaded while this one is merged.
      if (i + 16 < sp.end) __builtin_prefetch(reinterpret_cast<void*>(w.log.items[i + 16] & ~uintptr_t{1}));
      if (i + 8 < sp.end && (w.log.items[i + 8] & 1) == 0) prefetchsite(*into, *reinterpret_cast<site*>(w.log.items[i + 8]));
      if (mergeone(into, w.log.items[i])) continue;
      if (undo) {
        for (size_t p = 0; p <= o; p++) {
          const worker& pw = ws[order[p].second.first];
          const span& ps = pw.spans[order[p].second.second];
          size_t stop = p == o ? i : ps.end;
          for (size_t j = ps.begin; j < stop; j++) unmergeone(into, pw.log.items[j]);
        }
      }
      return false;
    }
  }
  return true;
}

// Everything one parallel count holds: the workers and their threads, the
// queue between them and the reader, and the reader's buffers.
struct pool {
  size_t unit = 0;
  size_t maxworkers = 0;
  size_t turn = 0;     // the seam: blocks in a row per worker, no threads
  uint32_t start = 0;  // what ages are measured from
  std::vector<worker> ws;
  std::vector<std::thread> threads;
  queue q;
  std::vector<char*> buffers;
  uint64_t seq = 0;     // the next block's number
  bool stop = false;    // the reader's copy of q.stop
  bool nobuffer = false;
};

// A count that runs out of memory is done again on one thread, and must
// find all the room one thread would have had: the workers' memory has to
// go back to the system whole when they are dropped, address space
// included, since ulimit -v limits that. The C library would keep some:
// each thread gets a malloc arena of its own, whose heap reserves 64 MiB of
// address space that is never given back, and the stacks of joined threads
// (8 MiB each by default, up to 40 MiB) are kept for later ones. So every
// thread shares the one arena, which costs nothing here (workers allocate
// in 2 MiB chunks), and workers get stacks the size of what they use.
constexpr size_t kworkerstack = 1 << 20;

void preparethreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_ARENA_MAX, 1);
    pthread_attr_t a;
    if (::pthread_attr_init(&a) != 0) return;
    if (::pthread_attr_setstacksize(&a, kworkerstack) == 0) ::pthread_setattr_default_np(&a);
    ::pthread_attr_destroy(&a);
  });
}

// Starts one more worker, up to the most allowed; under the queue's lock.
// Workers are started as the blocks back up: a worker's graph holds every
// site and link it met, so workers that would only wait for the reader
// would cost memory and buy nothing.
bool spawn(pool* p) {
  if (p->ws.size() == p->maxworkers) return false;
  p->ws.emplace_back();
  if (newworker(&p->ws.back(), p->start)) {
    if (p->turn != 0) return true;
    try {
      p->threads.emplace_back(work, &p->ws.back(), &p->q);
      return true;
    } catch (const std::system_error&) {
    }
  }
  dropworker(&p->ws.back());
  p->ws.pop_back();
  return false;
}

// A new worker starts slow (its graph is empty and cold), so one more is
// started only once every worker has counted a few blocks.
bool warm(const pool& p) {
  for (const auto& wk : p.ws)
    if (wk.done < 4) return false;
  return true;
}

// The seam's push: the block's worker counts it here and now.
void pushhere(pool* p, const block& b) {
  size_t want = (b.seq / p->turn) % p->maxworkers;
  bool stop;
  {
    std::lock_guard<std::mutex> hold(p->q.m);
    while (p->ws.size() <= want && spawn(p)) {
    }
    stop = p->q.stop;
  }
  // Fewer workers than asked for when memory is short, as with threads.
  countone(&p->ws[want % p->ws.size()], &p->q, b, stop);
  std::lock_guard<std::mutex> hold(p->q.m);
  p->stop = p->q.stop;
}

void push(pool* p, const block& b) {
  if (p->turn != 0) {
    pushhere(p, b);
    return;
  }
  std::unique_lock<std::mutex> hold(p->q.m);
  // Two blocks waiting for every worker: the workers are behind.
  while (p->q.blocks.size() >= 2 * p->threads.size() && !p->q.stop)
    if (!warm(*p) || !spawn(p)) p->q.freed.wait(hold);
  p->stop = p->q.stop;
  p->q.blocks.push_back(b);
  hold.unlock();
  p->q.ready.notify_one();
}

// A buffer for the reader: a free one, or a new one while there are fewer
// than two for every worker that may run; -1 when none can be had.
int takebuffer(pool* p) {
  std::unique_lock<std::mutex> hold(p->q.m);
  for (;;) {
    if (!p->q.freebuffers.empty()) {
      int i = p->q.freebuffers.back();
      p->q.freebuffers.pop_back();
      return i;
    }
    if (p->buffers.size() < 2 * p->maxworkers + 2) {
      char* b = static_cast<char*>(std::calloc(1, p->unit + kinslack));
      if (b != nullptr) {
        p->buffers.push_back(b);
        return static_cast<int>(p->buffers.size() - 1);
      }
      if (p->buffers.size() < 2) return -1;
    }
    p->q.freed.wait(hold);
  }
}

// The reader of bytes in memory: hands out views, cut where pieces end.
void readmemory(pool* p, instream* in, bool complete, size_t lineoff) {
  while (in->pos < in->end && !p->stop) {
    const char* data = in->buf + in->pos;
    size_t len = std::min(p->unit, in->end - in->pos);
    bool flag = complete;
    size_t at = cutblock(data, len, len == in->end - in->pos, &lineoff, &flag);
    push(p, block{data, at, complete, p->seq++, -1});
    complete = flag;
    in->pos += at;
  }
}

// The reader of a descriptor: fills buffers, cuts them where pieces end,
// and starts the next buffer with what was behind the cut.
void readdescriptor(pool* p, instream* in, bool complete, size_t lineoff) {
  size_t carry = 0;
  int cur = -1;
  while (!p->stop) {
    if (cur < 0 && (cur = takebuffer(p)) < 0) {
      p->nobuffer = true;
      break;
    }
    char* data = p->buffers[static_cast<size_t>(cur)];
    size_t len = carry + readinto(in, data + carry, p->unit - carry);
    if (len == 0) break;
    std::memset(data + len, 0, kinslack);
    bool last = in->eof && in->pos == in->end;
    bool flag = complete;
    size_t at = cutblock(data, len, last, &lineoff, &flag);
    carry = len - at;
    int next = -1;
    if (carry > 0) {
      if ((next = takebuffer(p)) < 0) {
        p->nobuffer = true;
        break;
      }
      std::memcpy(p->buffers[static_cast<size_t>(next)], data + at, carry);
    }
    push(p, block{data, at, complete, p->seq++, cur});
    complete = flag;
    cur = next;
    if (last) break;
  }
  if (cur >= 0) {
    std::lock_guard<std::mutex> hold(p->q.m);
    p->q.freebuffers.push_back(cur);
  }
}

void joinall(pool* p) {
  {
    std::lock_guard<std::mutex> hold(p->q.m);
    p->q.done = true;
  }
  p->q.ready.notify_all();
  for (auto& t : p->threads) t.join();
  p->threads.clear();
}

void release(pool* p) {
  for (auto& wk : p->ws) dropworker(&wk);
  for (char* b : p->buffers) std::free(b);
  p->buffers.clear();
}

// The workers' totals into c's graph and `c`.
void addtotals(pool* p, counter* c) {
  for (auto& wk : p->ws) {
    addcount(&c->g->narticles, wk.g->narticles);
    c->agesum += wk.c.agesum;
  }
}

// After the reader and the workers are done: merges, and returns 0 when
// all was counted, -1 when counting failed (with *err as countparallel()
// sets it), or 1 when the input must be counted again on one thread
// (memory ran out and it can be read again). The merge itself says
// nothing: c's graph is held quiet, and its failure is this count's.
int finish(pool* p, counter* c, bool again, std::string* err) {
  bool failed = p->nobuffer;
  for (auto& wk : p->ws) failed = failed || wk.failed;
  if (failed && !again) {
    // A pipe cannot be read again: keep what can be kept, and say that
    // this is less than one thread would have counted.
    if (mergeall(c->g, p->ws, false)) addtotals(p, c);
    *err = kstoppedearly;
    return -1;
  }
  if (failed) return 1;
  // When the input can be counted again, a merge that runs out of memory
  // is taken back and the sequential reader decides what is reported.
  if (mergeall(c->g, p->ws, again)) {
    addtotals(p, c);
    return 0;
  }
  if (again) return 1;
  *err = kmemorywarning;
  return -1;
}

}  // namespace

bool countparallel(counter* c, instream* in, bool complete, size_t lineoff, const worksplit& w, std::string* err) {
  pool p;
  p.unit = std::max(w.unit != 0 ? w.unit : kparallelunit, 2 * kpiece);
  p.maxworkers = static_cast<size_t>(w.workers);
  p.turn = w.turn;
  p.start = c->start;
  p.ws.reserve(p.maxworkers);  // the threads hold pointers into it
  preparethreads();
  const streammark back = markstream(in);
  bool started;
  {
    std::lock_guard<std::mutex> hold(p.q.m);
    started = spawn(&p);
  }
  int r = 1;
  if (started) {
    if (in->fd < 0) {
      readmemory(&p, in, complete, lineoff);
    } else {
      readdescriptor(&p, in, complete, lineoff);
    }
    joinall(&p);
    r = finish(&p, c, back.possible, err);
  }
  release(&p);
  if (r != 1) return r == 0;
  // No worker to be had, or memory ran out: this thread counts the rest,
  // from where the workers began, exactly as the sequential reader would.
  if (started && !backtomark(in, back)) {
    *err = std::string(in->ctx) + ": lseek: " + std::strerror(errno);
    return false;
  }
  bool more;
  return countserial(c, in, &complete, &lineoff, SIZE_MAX, &more, err);
}

bool countserial(counter* c, instream* in, bool* complete, size_t* lineoff, size_t stopafter, bool* more,
                 std::string* err) {
  // A unit holds at least one whole piece, so every block has a cut.
  const size_t unit = std::max(split.unit != 0 ? split.unit : kinbuf, 2 * kpiece);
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
  // The graph's own out-of-memory warning becomes this reader's failure,
  // which the caller says, once, where it belongs among its lines.
  const bool quiet = g->quiet;
  g->quiet = true;
  // Small inputs stay on this thread: threads would not pay for them.
  bool ok = countserial(&c, in, &complete, &lineoff, w.workers > 1 ? w.serial : SIZE_MAX, &more, err);
  if (ok && more) ok = countparallel(&c, in, complete, lineoff, w, err);
  g->quiet = quiet;
  g->totalage += static_cast<double>(c.agesum);
  closecounter(&c);
  return ok;
}

}  // namespace wendrel
