#include "countpool.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "mergelog.h"
#include "message.h"
#include "pages.h"
#include "sitegraph.h"
#include "tally.h"

namespace wendrel {

namespace {

// Said when workers counting a pipe ran out of memory: the pipe cannot be
// read again, so less was counted than one thread would have counted.
constexpr char kstoppedearly[] = "warning: out of memory; counting stopped early";

struct block {
  const char* data = nullptr;
  size_t len = 0;
  bool complete = true;  // the reader's flag where the block starts
  uint64_t seq = 0;
  int buffer = -1;       // the pool buffer holding it, or -1 for a view
};

// The stretch of a worker's creation log that one block made, by block
// number; `done` once the block is counted (or passed over).
struct span {
  int worker = -1;
  size_t begin = 0;
  size_t end = 0;
  bool done = false;
  bool cut = false;  // not counted to its end: its worker failed, or counting was over
};

struct pool;

// What a worker reading a file reads at a time.
constexpr size_t kfilechunk = 64 * 1024;

// A count that runs out of memory is done again on one thread, and must
// find all the room one thread would have had: everything the workers
// take has to go back to the system whole when they are dropped, address
// space included, since ulimit -v limits that. So all of it comes from
// pages.h, never from the C library's heap, which keeps some of what it is
// given back and serves later requests differently after a large block
// went back: their tallies, tables, logs, images, batches and buffers,
// their stacks, the reader's buffers and the pool's bookkeeping. No thread
// of the pool allocates anything else (the C library would give it a
// malloc arena of its own, whose heap reserves 64 MiB of address space for
// good).
struct worker {
  int id = 0;
  pool* p = nullptr;
  tally* t = nullptr;
  createlog log;
  // The image of each of its sites and links in the run's graph, by
  // number, once the merge put it there: written by the merge alone, and
  // read by the worker once it counts no more (addcounts).
  numbered<site*, 15> siteimages;
  numbered<link*, 16> linkimages;
  counter c;
  char* buf = nullptr;  // kfilechunk bytes (and slack), for reading a file
  size_t done = 0;      // blocks counted, under the queue's lock
  bool failed = false;
};

struct queue {
  std::mutex m;
  std::condition_variable ready;    // a block, the end, or the merge's verdict, for the workers
  std::condition_variable freed;    // a block taken or a buffer back, for the reader
  std::condition_variable counted;  // a block counted or a worker idle, for the merge
  block* ring = nullptr;            // the blocks waiting, first in first out
  size_t ringcap = 0;
  size_t head = 0;
  size_t nblocks = 0;
  int* freebuffers = nullptr;
  size_t nfree = 0;
  span* spans = nullptr;  // by block number
  size_t nspans = 0;
  size_t capspans = 0;
  size_t idle = 0;  // workers that count no more
  int verdict = 0;  // 1: every worker adds its counts; -1: they are dropped
  bool done = false;
  bool stop = false;  // a worker ran out of memory: the rest is not needed
};

void pushblock(queue* q, const block& b) {
  assert(q->nblocks < q->ringcap);
  q->ring[(q->head + q->nblocks++) % q->ringcap] = b;
}

block popblock(queue* q) {
  block b = q->ring[q->head];
  q->head = (q->head + 1) % q->ringcap;
  q->nblocks--;
  return b;
}

// Room for the spans of blocks 0 .. n - 1; false when it cannot be had.
bool roomforspans(queue* q, size_t n) {
  if (!pageroom(&q->spans, &q->capspans, n)) return false;
  q->nspans = std::max(q->nspans, n);
  return true;
}

// Under the queue's lock: block `seq` was counted by `w` (or passed over,
// when its span is empty).
void finishblock(queue* q, worker* w, uint64_t seq, size_t begin, bool cut) {
  q->spans[seq] = span{w->id, begin, w->log.n, true, cut};
  w->done++;
  if (w->failed) q->stop = true;
  q->counted.notify_one();
}

// A worker's part in one block taken from the queue (`stop` as the queue
// stood then): counts it, unless counting is over, and gives its buffer
// back.
void countone(worker* w, queue* q, const block& b, bool stop) {
  size_t begin = w->log.n;
  const bool counting = !stop && !w->failed;
  if (counting) {
    bool complete = b.complete;
    // The merge or the replay decides what is reported, not the worker.
    if (!countblock(&w->c, b.data, b.len, &complete, nullptr)) w->failed = true;
  }
  std::lock_guard<std::mutex> hold(q->m);
  finishblock(q, w, b.seq, begin, !counting || w->failed);
  if (b.buffer >= 0) q->freebuffers[q->nfree++] = b.buffer;
  q->freed.notify_one();
}

void countqueue(worker* w, queue* q) {
  for (;;) {
    block b;
    bool stop;
    {
      std::unique_lock<std::mutex> hold(q->m);
      q->ready.wait(hold, [&] { return q->nblocks != 0 || q->done; });
      if (q->nblocks == 0) return;
      b = popblock(q);
      stop = q->stop;
    }
    q->freed.notify_one();
    countone(w, q, b, stop);
  }
}

bool newworker(worker* w, uint32_t start) {
  // A worker's tally is not charged against the memory limit, which caps
  // what the sequential reader would hold, the run's graph; and a worker
  // that runs out says nothing, since the merge or the replay decides
  // what is reported.
  w->t = newtally();
  if (w->t == nullptr) return false;
  w->t->log = &w->log;
  if (!opencounter(&w->c, w->t)) return false;
  w->c.start = start;
  return true;
}

void dropworker(worker* w) {
  closecounter(&w->c);
  deletetally(w->t);
  droplog(&w->log);
  freenumbered(&w->siteimages);
  freenumbered(&w->linkimages);
  pagefree(w->buf, kfilechunk + kinslack);
  w->t = nullptr;
  w->buf = nullptr;
}

// Puts the entries [begin, end) of a worker's log into `into`, in order:
// finds or creates each record's image there and notes it among the
// worker's images, without its counts, which are added once the worker
// counts no more (addcounts). False when memory ran out.
bool mergespan(graph* into, worker* w, logreader* r, size_t begin, size_t end) {
  const tally& t = *w->t;
  for (size_t i = begin; i < end; i++) {
    const uintptr_t rec = r->at(i);
    // The records to come, and where their sites stand in the run's
    // index, are loaded while this one is merged.
    if (i + 16 < end) {
      const uintptr_t next = r->peek(i + 16);
      if ((next & 1) == 0 && next != 0) __builtin_prefetch(siteat(t, next >> 1));
      if ((next & 1) != 0) __builtin_prefetch(linkat(t, static_cast<uint32_t>(next >> 1)));
    }
    if (i + 8 < end) {
      const uintptr_t next = r->peek(i + 8);
      if (next != 0 && (next & 1) == 0) {
        const tallysite* s = siteat(t, next >> 1);
        prefetchsite(*into, namekey<true>(s->name(), s->len));
      }
    }
    if ((rec & 1) == 0) {
      const tallysite* s = siteat(t, rec >> 1);
      site* image = lookupsite(into, s->name(), s->len, namekey<true>(s->name(), s->len));
      if (image == nullptr || !roomat(&w->siteimages, s->number)) return false;
      *w->siteimages.at(s->number) = image;
    } else {
      const auto n = static_cast<uint32_t>(rec >> 1);
      const tallylink* l = linkat(t, n);
      link* image = findlink(into, *w->siteimages.at(l->from), *w->siteimages.at(l->to));
      if (image == nullptr || !roomat(&w->linkimages, n)) return false;
      *w->linkimages.at(n) = image;
    }
  }
  return true;
}

// Adds the counts of a worker's records to their images, of those the
// merge reached (the others have none), in creation order: the records lie
// one after another in that order, and so do their images. Workers do this
// side by side, so the additions are atomic: the images are shared; atomic
// arithmetic wraps around as addcount() does.
void addcounts(worker* w) {
  constexpr uint32_t ahead = 8;
  const tally& t = *w->t;
  walktally(t, [&](const tallysite* s, uint64_t) {
    site* const* image = w->siteimages.find(s->number);
    if (site* const* next = w->siteimages.find(s->number + ahead); next != nullptr && *next != nullptr)
      __builtin_prefetch(&(*next)->count, 1);
    if (image != nullptr && *image != nullptr)
      std::atomic_ref<int64_t>((*image)->count).fetch_add(s->count, std::memory_order_relaxed);
  });
  for (uint32_t n = 0; n < t.nlinks; n++) {
    link* const* image = w->linkimages.find(n);
    if (link* const* next = w->linkimages.find(n + ahead); next != nullptr && *next != nullptr)
      __builtin_prefetch(&(*next)->count, 1);
    if (image != nullptr && *image != nullptr)
      std::atomic_ref<int64_t>((*image)->count).fetch_add(linkat(t, n)->count, std::memory_order_relaxed);
  }
}

// A regular file counted by offset: each worker reads its own blocks, so
// that no thread copies every byte. Block k runs from the cut at its start
// to the cut at the next block's start, where the cut at k is the last
// place a piece ends before base + k * unit, found from the ktail bytes
// before that place alone. When those bytes cannot tell (a line of many
// kilobytes), there is no cut at k and the block before runs on to the
// next cut: the reader's flag and line offset there are then those that
// the bytes before give, as always. Each cut is decided once, by whichever
// worker needs it first, so that two workers never see a file that changes
// meanwhile differently. The last block runs to the end of the file,
// wherever that is by then.
constexpr size_t ktail = 8 * 1024;
constexpr size_t kmostfileworkers = 13;

struct cutat {
  int state = 0;  // 0: not yet decided; 1: a cut; -1: none
  off_t at = 0;
  size_t lineoff = 0;
  bool complete = true;
};

struct filesource {
  int fd = -1;
  off_t base = 0;        // where the workers begin
  bool complete = true;  // the reader's flag there
  size_t lineoff = 0;    // and its line offset
  uint64_t nblocks = 0;  // blocks 0 .. nblocks - 1, the last to the end
  cutat* cuts = nullptr;    // by block number, under the queue's lock
  uint64_t next = 0;        // the next block to be taken, under the lock
  off_t end = -1;           // where the file ended, once the last block is read
};

// Reads up to `len` bytes at `offset` of `fd` into `dst`; fewer only at
// the file's end. -1 on a read error.
ssize_t preadall(int fd, char* dst, size_t len, off_t offset) {
  size_t got = 0;
  while (got < len) {
    ssize_t r = ::pread(fd, dst + got, len - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The cut at the start of block k > 0, from the bytes before base + k *
// unit. A read error there only means there is no cut.
cutat findfilecut(const filesource& f, size_t unit, uint64_t k) {
  char tail[ktail + kinslack];
  const size_t window = std::min(ktail, unit);
  const off_t from = f.base + static_cast<off_t>(k * unit - window);
  cutat c;
  c.state = -1;
  if (preadall(f.fd, tail, window, from) != static_cast<ssize_t>(window)) return c;
  std::memset(tail + window, 0, kinslack);
  const char* nl = static_cast<const char*>(::memrchr(tail, '\n', window));
  if (nl == nullptr) return c;
  // findcut() on these bytes alone is right when the cut falls inside the
  // last line they begin, or when the line that ends at the cut begins in
  // them too: what it reads then lies in them, whatever came before.
  size_t open = static_cast<size_t>(nl + 1 - tail);
  if (window - open < kpiece && ::memchr(tail, '\n', static_cast<size_t>(nl - tail)) == nullptr) return c;
  size_t into = 0;
  size_t at;
  bool flag = true;
  if (!findcut(tail, window, &into, &flag, &at)) return c;
  c = cutat{1, from + static_cast<off_t>(at), into, flag};
  return c;
}

// The cut at block k, decided once.
cutat cutof(filesource* f, queue* q, size_t unit, uint64_t k) {
  {
    std::lock_guard<std::mutex> hold(q->m);
    if (f->cuts[k].state != 0) return f->cuts[k];
  }
  cutat c = findfilecut(*f, unit, k);
  std::lock_guard<std::mutex> hold(q->m);
  if (f->cuts[k].state == 0) f->cuts[k] = c;
  return f->cuts[k];
}

// Reads and counts block k of the file, a chunk at a time, cut where
// pieces end as the reader cuts blocks. A read error fails the worker as
// running out of memory does: the input is then counted again on one
// thread, which meets the error where the sequential reader would and says
// so.
void countfileblock(worker* w, filesource* f, queue* q, size_t unit, uint64_t k) {
  off_t at = f->base;
  bool complete = f->complete;
  size_t lineoff = f->lineoff;
  if (k > 0) {
    cutat c = cutof(f, q, unit, k);
    if (c.state < 0) return;  // the block before runs on over this one
    at = c.at;
    complete = c.complete;
    lineoff = c.lineoff;
  }
  off_t to = -1;  // the end of the file
  for (uint64_t j = k + 1; j < f->nblocks && to < 0; j++) {
    cutat c = cutof(f, q, unit, j);
    if (c.state > 0) to = c.at;
  }
  size_t carry = 0;
  for (;;) {
    size_t want = kfilechunk - carry;
    if (to >= 0) want = std::min(want, static_cast<size_t>(to - at));
    ssize_t got = want > 0 ? preadall(f->fd, w->buf + carry, want, at) : 0;
    if (got < 0) {
      w->failed = true;
      return;
    }
    at += got;
    // At the next cut, or at the end of the file (which may have moved
    // since the cuts were found).
    bool last = static_cast<size_t>(got) < want || at == to;
    size_t len = carry + static_cast<size_t>(got);
    if (len > 0) {
      std::memset(w->buf + len, 0, kinslack);
      bool flag = complete;
      size_t cut = cutblock(w->buf, len, last, &lineoff, &flag);
      if (!countblock(&w->c, w->buf, cut, &complete, nullptr)) {
        w->failed = true;
        return;
      }
      carry = len - cut;
      std::memmove(w->buf, w->buf + cut, carry);
    }
    if (last) break;
  }
  if (to < 0) {
    std::lock_guard<std::mutex> hold(q->m);
    f->end = at;
  }
}

// The next block of the file for `w`, or false when there is none or
// counting is over.
bool takefileblock(filesource* f, queue* q, uint64_t* k) {
  std::lock_guard<std::mutex> hold(q->m);
  if (q->stop || f->next == f->nblocks) return false;
  *k = f->next++;
  return true;
}

void countfile(worker* w, filesource* f, queue* q, size_t unit) {
  uint64_t k;
  while (takefileblock(f, q, &k)) {
    size_t begin = w->log.n;
    countfileblock(w, f, q, unit, k);
    std::lock_guard<std::mutex> hold(q->m);
    finishblock(q, w, k, begin, w->failed);
  }
}

// Everything one parallel count holds: the workers and their threads, the
// queue between them and the reader, and the reader's buffers; all but
// the spans and the file's cuts in one block of pages sized for the most
// workers allowed.
struct pool {
  size_t unit = 0;
  size_t maxworkers = 0;
  size_t turn = 0;     // the seam: blocks in a row per worker, no threads
  uint32_t start = 0;  // what ages are measured from
  void* mem = nullptr;
  size_t memsize = 0;
  worker* ws = nullptr;
  size_t nws = 0;
  pagethread* threads = nullptr;
  size_t nthreads = 0;
  queue q;
  filesource* file = nullptr;  // the file the workers read, if they do
  char** buffers = nullptr;
  size_t nbuffers = 0;
  size_t maxbuffers = 0;
  uint64_t seq = 0;     // the next block's number
  bool stop = false;    // the reader's copy of q.stop
  bool nobuffer = false;
  // The merge: into the run's graph, block after block, each worker's log
  // read where the last of its blocks ended.
  graph* into = nullptr;
  logreader* readers = nullptr;  // by worker
  uint64_t merged = 0;       // blocks merged
  bool mergefailed = false;  // memory ran out in the merge
};

// Takes the pool's bookkeeping from pages; false when it cannot be had.
bool openpool(pool* p) {
  // The reader holds at most two blocks for every worker, and one more
  // after a worker said stop; a buffer is free, queued or being filled.
  p->q.ringcap = 2 * p->maxworkers + 2;
  p->maxbuffers = 2 * p->maxworkers + 2;
  auto room = [](size_t bytes) { return (bytes + 63) & ~size_t{63}; };
  const size_t sizes[] = {room(p->maxworkers * sizeof(worker)), room(p->maxworkers * sizeof(pagethread)),
                          room(p->maxworkers * sizeof(logreader)), room(p->q.ringcap * sizeof(block)),
                          room(p->maxbuffers * sizeof(int)), room(p->maxbuffers * sizeof(char*))};
  for (size_t s : sizes) p->memsize += s;
  auto* at = static_cast<char*>(pagealloc(p->memsize));
  if (at == nullptr) return false;
  p->mem = at;
  p->ws = reinterpret_cast<worker*>(at);
  p->threads = reinterpret_cast<pagethread*>(at += sizes[0]);
  p->readers = reinterpret_cast<logreader*>(at += sizes[1]);
  p->q.ring = reinterpret_cast<block*>(at += sizes[2]);
  p->q.freebuffers = reinterpret_cast<int*>(at += sizes[3]);
  p->buffers = reinterpret_cast<char**>(at += sizes[4]);
  for (size_t i = 0; i < p->maxworkers; i++) {
    new (&p->threads[i]) pagethread;
    new (&p->readers[i]) logreader;
  }
  for (size_t i = 0; i < p->q.ringcap; i++) new (&p->q.ring[i]) block;
  return true;
}

// Merges the next block into the run's graph when it is counted: its
// records in the order its worker created them, after every block before
// it, which is the order the sequential reader would have met them in.
// Called under the queue's lock, which it lets go while it merges.
// Returns whether it merged one (or passed over an empty one). When memory
// runs out, counting stops unless `all`, for input that cannot be read
// again: that is read to its end as before, and what was merged is kept.
bool mergenext(pool* p, std::unique_lock<std::mutex>& hold, bool all) {
  if (p->mergefailed || p->merged == p->q.nspans || !p->q.spans[p->merged].done) return false;
  const span sp = p->q.spans[p->merged];
  // A block not counted to its end ends what the sequential reader's
  // order allows: the blocks behind it, however far they were counted,
  // would put their records before the rest of its own.
  if (sp.cut && !all) {
    p->q.stop = true;
    return false;
  }
  hold.unlock();
  bool ok = sp.begin == sp.end || mergespan(p->into, &p->ws[sp.worker], &p->readers[static_cast<size_t>(sp.worker)], sp.begin, sp.end);
  hold.lock();
  p->merged++;
  if (!ok) {
    p->mergefailed = true;
    p->q.stop = p->q.stop || !all;
  }
  return true;
}

// A worker's thread: counts until there is nothing left, then waits for
// the merge to say whether its counts are wanted, adds them, and gives its
// graph back (side by side with the others: that is much memory).
void work(worker* w, pool* p) {
  // The worker's indexes start at the size a graph of some thousand sites
  // reaches (about what a day of real headers holds): every worker would
  // grow them there in its first blocks, all at the same time, and each
  // growth asks the system for memory and gives the old table back, under
  // the lock on the process's address space that every thread touching
  // new memory waits for. Done here, on its own thread, rather than where
  // the workers are started, under the queue's lock. A hint: without the
  // memory they start small.
  constexpr int64_t kworkerrecords = 10000;
  reservetally(w->t, kworkerrecords, kworkerrecords);
  if (p->file != nullptr) {
    countfile(w, p->file, &p->q, p->unit);
  } else {
    countqueue(w, &p->q);
  }
  int verdict;
  {
    std::unique_lock<std::mutex> hold(p->q.m);
    p->q.idle++;
    p->q.counted.notify_one();
    p->q.ready.wait(hold, [&] { return p->q.verdict != 0; });
    verdict = p->q.verdict;
  }
  if (verdict > 0) addcounts(w);
  dropworker(w);
}

void* workmain(void* arg) {
  auto* w = static_cast<worker*>(arg);
  work(w, w->p);
  return nullptr;
}

// Starts one more worker, up to the most allowed; under the queue's lock.
// Workers fed by a reader are started as the blocks back up: a worker's
// graph holds every site and link it met, so workers that would only wait
// for the reader would cost memory and buy nothing.
bool spawn(pool* p) {
  if (p->nws == p->maxworkers) return false;
  worker* w = new (&p->ws[p->nws]) worker;
  w->id = static_cast<int>(p->nws);
  w->p = p;
  bool ready = newworker(w, p->start);
  if (ready && p->file != nullptr) ready = (w->buf = static_cast<char*>(pagealloc(kfilechunk + kinslack))) != nullptr;
  if (ready && (p->turn != 0 || startpagethread(&p->threads[p->nthreads], workmain, w))) {
    p->readers[p->nws].log = &w->log;
    p->nws++;
    if (p->turn == 0) p->nthreads++;
    return true;
  }
  dropworker(w);
  return false;
}

// A new worker starts slow (its graph is empty and cold), so one more is
// started only once every worker has counted a few blocks.
bool warm(const pool& p) {
  for (size_t i = 0; i < p.nws; i++)
    if (p.ws[i].done < 4) return false;
  return true;
}

// The seam's push: the block's worker counts it here and now.
bool pushhere(pool* p, const block& b) {
  size_t want = (b.seq / p->turn) % p->maxworkers;
  bool stop;
  {
    std::lock_guard<std::mutex> hold(p->q.m);
    if (!roomforspans(&p->q, b.seq + 1)) return false;
    while (p->nws <= want && spawn(p)) {
    }
    stop = p->q.stop;
  }
  // Fewer workers than asked for when memory is short, as with threads.
  countone(&p->ws[want % p->nws], &p->q, b, stop);
  std::lock_guard<std::mutex> hold(p->q.m);
  p->stop = p->q.stop;
  return true;
}

// Hands a block to the workers; false when there is no memory for its
// span, and the block is not theirs.
bool push(pool* p, const block& b) {
  if (p->turn != 0) return pushhere(p, b);
  std::unique_lock<std::mutex> hold(p->q.m);
  // Two blocks waiting for every worker: the workers are behind.
  while (p->q.nblocks >= 2 * p->nthreads && !p->q.stop)
    if (!warm(*p) || !spawn(p)) p->q.freed.wait(hold);
  p->stop = p->q.stop;
  if (!roomforspans(&p->q, b.seq + 1)) return false;
  pushblock(&p->q, b);
  hold.unlock();
  p->q.ready.notify_one();
  return true;
}

// A buffer for the reader: a free one, or a new one while there are fewer
// than two for every worker that may run; -1 when none can be had.
int takebuffer(pool* p) {
  std::unique_lock<std::mutex> hold(p->q.m);
  for (;;) {
    if (p->q.nfree != 0) return p->q.freebuffers[--p->q.nfree];
    if (p->nbuffers < p->maxbuffers) {
      char* b = static_cast<char*>(pagealloc(p->unit + kinslack));
      if (b != nullptr) {
        p->buffers[p->nbuffers] = b;
        return static_cast<int>(p->nbuffers++);
      }
      if (p->nbuffers < 2) return -1;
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
    if (!push(p, block{data, at, complete, p->seq, -1})) {
      p->nobuffer = true;
      break;
    }
    p->seq++;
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
    if (!push(p, block{data, at, complete, p->seq, cur})) {
      p->nobuffer = true;
      std::lock_guard<std::mutex> hold(p->q.m);
      p->q.freebuffers[p->q.nfree++] = cur;
      cur = next;
      break;
    }
    p->seq++;
    complete = flag;
    cur = next;
    if (last) break;
  }
  if (cur >= 0) {
    std::lock_guard<std::mutex> hold(p->q.m);
    p->q.freebuffers[p->q.nfree++] = cur;
  }
}

// The seam's reader of a file: the workers' code on this thread, `turn`
// blocks in a row for each worker in order, as with the queue.
void readfilehere(pool* p) {
  filesource* f = p->file;
  for (uint64_t k = 0; k < f->nblocks && !p->q.stop; k++) {
    size_t want = (k / p->turn) % p->maxworkers;
    {
      std::lock_guard<std::mutex> hold(p->q.m);
      while (p->nws <= want && spawn(p)) {
      }
      f->next = k + 1;
    }
    worker* w = &p->ws[want % p->nws];
    size_t begin = w->log.n;
    countfileblock(w, f, &p->q, p->unit, k);
    std::lock_guard<std::mutex> hold(p->q.m);
    finishblock(&p->q, w, k, begin, w->failed);
  }
}

// Merges the blocks as they are counted, up to the last: the last one the
// reader cut once it is done, or the file's last. Once a worker failed it
// stops, unless `all`: then it merges every block that is counted or
// passed over. Returns 0 when all were merged, 1 when it stopped for a
// worker's failure, -1 when memory ran out in the merge.
int mergeblocks(pool* p, bool all) {
  std::unique_lock<std::mutex> hold(p->q.m);
  auto last = [&] { return p->merged == p->q.nspans && (p->file != nullptr || p->q.done); };
  while (!p->mergefailed && !last()) {
    p->q.counted.wait(hold, [&] {
      return last() || (p->merged < p->q.nspans && p->q.spans[p->merged].done) || (p->q.stop && !all);
    });
    if (last()) break;
    if (p->merged == p->q.nspans || !p->q.spans[p->merged].done) return 1;
    if (!mergenext(p, hold, all)) return 1;
  }
  if (p->mergefailed) return -1;
  return p->q.stop && !all ? 1 : 0;
}

// Waits until every worker counts no more, tells them whether to add their
// counts (verdict 1) or not (-1), and joins them. The seam's workers add
// theirs here.
void settle(pool* p, int verdict) {
  {
    std::unique_lock<std::mutex> hold(p->q.m);
    p->q.done = true;
    p->q.ready.notify_all();
    p->q.counted.wait(hold, [&] { return p->q.idle == p->nthreads; });
    p->q.verdict = verdict;
  }
  p->q.ready.notify_all();
  for (size_t i = 0; i < p->nthreads; i++) joinpagethread(&p->threads[i]);
  p->nthreads = 0;
  if (p->turn != 0 && verdict > 0)
    for (size_t i = 0; i < p->nws; i++) addcounts(&p->ws[i]);
}

void release(pool* p) {
  for (size_t i = 0; i < p->nws; i++) dropworker(&p->ws[i]);
  p->nws = 0;
  for (size_t i = 0; i < p->nbuffers; i++) pagefree(p->buffers[i], p->unit + kinslack);
  p->nbuffers = 0;
  pagefree(p->q.spans, p->q.capspans * sizeof(span));
  p->q.spans = nullptr;
  if (p->file != nullptr) pagefree(p->file->cuts, p->file->nblocks * sizeof(cutat));
  pagefree(p->mem, p->memsize);
  p->mem = nullptr;
}

// The workers' totals into c's graph and `c`; before they are dropped.
void addtotals(pool* p, counter* c) {
  for (size_t i = 0; i < p->nws; i++) {
    addcount(&c->g->narticles, p->ws[i].t->narticles);
    c->agesum += p->ws[i].c.agesum;
  }
}

// A regular file that workers can read by offset, from where the stream
// stands: the blocks and their cuts, or nullptr (then the stream is read
// on this thread).
bool openfilesource(filesource* f, instream* in, const streammark& back, size_t unit) {
  struct stat st;
  if (in->fd < 0 || !back.possible || ::fstat(in->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  f->fd = in->fd;
  f->base = static_cast<off_t>(back.offset);
  // The size now only spaces the blocks: the last one reads on to the end.
  const off_t size = st.st_size > f->base ? st.st_size : f->base;
  f->nblocks = static_cast<uint64_t>(size - f->base) / unit + 1;
  f->cuts = static_cast<cutat*>(pagealloc(f->nblocks * sizeof(cutat)));
  if (f->cuts == nullptr) return false;
  for (uint64_t k = 0; k < f->nblocks; k++) new (&f->cuts[k]) cutat;
  return true;
}

}  // namespace

bool countparallel(counter* c, instream* in, bool complete, size_t lineoff, const worksplit& w, std::string* err) {
  const bool starved = c->g->starved;
  pool p;
  p.unit = std::max(w.unit != 0 ? w.unit : kparallelunit, 2 * kpiece);
  p.maxworkers = static_cast<size_t>(w.workers);
  p.turn = w.turn;
  p.start = c->start;
  p.into = c->g;
  const streammark back = markstream(in);
  const bool again = back.possible;
  filesource file;
  file.complete = complete;
  file.lineoff = lineoff;
  bool started = false;
  if (openpool(&p)) {
    if (openfilesource(&file, in, back, p.unit)) {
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
      } job{&p, !again, 0};
      pagethread merger;
      const bool apart = p.turn == 0 && startpagethread(&merger, [](void* arg) -> void* {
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
      if (apart) {
        joinpagethread(&merger);
        merged = job.merged;
      } else {
        merged = mergeblocks(&p, !again);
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
    if (failed && !again) {
      // A pipe cannot be read again: keep what was merged, and say that
      // this is less than one thread would have counted. A merge that ran
      // out adds no worker's counts: a record's count in a worker's graph
      // sums all the blocks it met, merged or not, and the articles of
      // those blocks are not added, so the counts would no longer be
      // counts of the articles the run holds.
      if (merged == 0) addtotals(&p, c);
      settle(&p, merged == 0 ? 1 : -1);
      *err = kstoppedearly;
      r = -1;
    } else if (failed || (merged != 0 && again)) {
      // The sequential reader decides what is reported. The records the
      // merge created stay: they are the ones it would have created first.
      settle(&p, -1);
      r = 1;
    } else if (merged != 0) {
      // The same for a pipe whose merge alone ran out.
      settle(&p, -1);
      *err = kmemorywarning;
      r = -1;
    } else {
      addtotals(&p, c);
      settle(&p, 1);
      r = 0;
      // Counted to its end: the stream stands there, as after reading it.
      if (p.file != nullptr) {
        in->pos = in->end = 0;
        in->eof = true;
        ::lseek(in->fd, file.end, SEEK_SET);
      }
    }
  }
  release(&p);
  if (r != 1) return r == 0;
  // No worker to be had, or memory ran out: this thread counts the rest,
  // from where the workers began, exactly as the sequential reader would.
  if (started && !backtomark(in, back)) {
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
