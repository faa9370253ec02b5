#include "workqueue.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <new>

#include "countsource.h"

namespace wendrel {

namespace {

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

}  // namespace

bool roomforspans(queue* q, size_t n) {
  if (!pageroom(&q->spans, &q->capspans, n)) return false;
  q->nspans = std::max(q->nspans, n);
  return true;
}

void finishblock(queue* q, worker* w, uint64_t seq, size_t begin, bool cut) {
  q->spans[seq] = span{w->id, begin, w->log.n, true, cut};
  w->done++;
  if (w->failed) q->stop = true;
  q->counted.notify_one();
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

// Whether every worker is warm: a new one starts slow (its graph is empty
// and cold), so one more is started only once every worker has counted a
// few blocks.
bool workerswarm(const pool& p) {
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

}  // namespace

bool push(pool* p, const block& b) {
  if (p->turn != 0) return pushhere(p, b);
  std::unique_lock<std::mutex> hold(p->q.m);
  // Two blocks waiting for every worker: the workers are behind.
  while (p->q.nblocks >= 2 * p->nthreads && !p->q.stop)
    if (!workerswarm(*p) || !spawn(p)) p->q.freed.wait(hold);
  p->stop = p->q.stop;
  if (!roomforspans(&p->q, b.seq + 1)) return false;
  pushblock(&p->q, b);
  hold.unlock();
  p->q.ready.notify_one();
  return true;
}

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

void endworkers(pool* p, int verdict) {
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

void closepool(pool* p) {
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

void addtotals(pool* p, counter* c) {
  for (size_t i = 0; i < p->nws; i++) {
    addcount(&c->g->narticles, p->ws[i].t->narticles);
    c->agesum += p->ws[i].c.agesum;
  }
}

}  // namespace wendrel
