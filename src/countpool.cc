#include "countpool.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "message.h"
#include "sitegraph.h"

namespace wendrel {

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
    if (!stop && !w->failed) {
      size_t begin = w->log.n;
      bool complete = b.complete;
      if (countblock(&w->c, b.data, b.len, &complete) < 0) w->failed = true;
      w->spans.push_back(span{b.seq, begin, w->log.n});
    }
    std::lock_guard<std::mutex> hold(q->m);
    w->done++;
    if (w->failed) q->stop = true;
    if (b.buffer >= 0) q->freebuffers.push_back(b.buffer);
    q->freed.notify_one();
  }
}

bool newworker(worker* w, uint32_t start) {
  // From calloc, so that the bucket table it never uses stays untouched
  // zero pages.
  void* mem = std::calloc(1, sizeof(graph));
  if (mem == nullptr) return false;
  w->g = new (mem) graph;
  // A worker's graph is scratch: the memory limit caps what the sequential
  // reader would hold, the process-wide graph, and a worker that runs out
  // says nothing, since the merge or the replay decides what is reported.
  w->g->charged = false;
  w->g->quiet = true;
  w->g->scratch = true;
  w->g->log = &w->log;
  initgraph(w->g, start);
  if (!opencounter(&w->c, w->g)) return false;
  w->c.start = start;
  return true;
}

void dropworker(worker* w) {
  closecounter(&w->c);
  if (w->g != nullptr) {
    releasegraph(w->g);
    w->g->~graph();
    std::free(w->g);
  }
  std::free(w->log.items);
  w->g = nullptr;
  w->log = createlog{};
}

// Reads up to `want` bytes for the reader: first what `in` holds already,
// then from its descriptor. A read error is reported once, as instream
// does, and ends the input.
size_t readbytes(instream* in, char* dst, size_t want) {
  size_t got = 0;
  size_t held = std::min(want, in->end - in->pos);
  std::memcpy(dst, in->buf + in->pos, held);
  in->pos += held;
  got += held;
  while (got < want && !in->eof) {
    ssize_t r = ::read(in->fd, dst + got, want - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      in->eof = true;
    } else if (errno != EINTR) {
      saysys((std::string(in->ctx) + ": read").c_str(), errno);
      in->eof = true;
    }
  }
  return got;
}

// One entry of the merge: the record's image in the process-wide graph,
// with its counts added. False when memory ran out.
bool mergeone(uintptr_t rec) {
  if ((rec & 1) == 0) {
    auto* s = reinterpret_cast<site*>(rec);
    site* m = lookupsite(&maingraph, s->name, s->len, s->key);
    if (m == nullptr) return false;
    s->image = m;
    addcount(&m->count, s->count);
    return true;
  }
  auto* l = reinterpret_cast<link*>(rec & ~uintptr_t{1});
  link* m = findlink(&maingraph, l->from->image, l->site->image);
  if (m == nullptr) return false;
  addcount(&m->count, l->count);
  return true;
}

void unmergeone(uintptr_t rec) {
  if ((rec & 1) == 0) {
    auto* s = reinterpret_cast<site*>(rec);
    addcount(&s->image->count, 0 - s->count);
    return;
  }
  auto* l = reinterpret_cast<link*>(rec & ~uintptr_t{1});
  addcount(&findlink(&maingraph, l->from->image, l->site->image)->count, 0 - l->count);
}

// Merges the workers' graphs block by block, each block's records in the
// order its worker created them: the order in which the sequential reader
// would have met them. On running out of memory with `undo`, takes back
// every count this merge added (the records it created stay: they are the
// ones the sequential reader would have created before it ran out).
bool mergeall(std::vector<worker>& ws, bool undo) {
  std::vector<std::pair<uint64_t, std::pair<size_t, size_t>>> order;  // seq -> (worker, span)
  for (size_t i = 0; i < ws.size(); i++)
    for (size_t k = 0; k < ws[i].spans.size(); k++) order.push_back({ws[i].spans[k].seq, {i, k}});
  std::sort(order.begin(), order.end());
  for (size_t o = 0; o < order.size(); o++) {
    const worker& w = ws[order[o].second.first];
    const span& sp = w.spans[order[o].second.second];
    for (size_t i = sp.begin; i < sp.end; i++) {
      // The records to come, and where their sites stand in the
      // process-wide index, are loaded while this one is merged.
      if (i + 16 < sp.end) __builtin_prefetch(reinterpret_cast<void*>(w.log.items[i + 16] & ~uintptr_t{1}));
      if (i + 8 < sp.end && (w.log.items[i + 8] & 1) == 0) prefetchsite(maingraph, *reinterpret_cast<site*>(w.log.items[i + 8]));
      if (mergeone(w.log.items[i])) continue;
      if (undo) {
        for (size_t p = 0; p <= o; p++) {
          const worker& pw = ws[order[p].second.first];
          const span& ps = pw.spans[order[p].second.second];
          size_t stop = p == o ? i : ps.end;
          for (size_t j = ps.begin; j < stop; j++) unmergeone(pw.log.items[j]);
        }
      }
      return false;
    }
  }
  return true;
}

// Whether the input from here can be read a second time, and how.
struct rewind {
  bool possible = false;
  size_t pos = 0;    // bytes in memory: where in the buffer
  off_t offset = 0;  // a regular file: where in the file
};

rewind markrewind(instream* in) {
  rewind r;
  if (in->fd < 0) {
    r.possible = true;
    r.pos = in->pos;
    return r;
  }
  struct stat st;
  off_t at = ::lseek(in->fd, 0, SEEK_CUR);
  if (::fstat(in->fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0) {
    r.possible = true;
    r.offset = at - static_cast<off_t>(in->end - in->pos);
  }
  return r;
}

bool gorewind(instream* in, const rewind& r) {
  if (in->fd < 0) {
    in->pos = r.pos;
    return true;
  }
  if (::lseek(in->fd, r.offset, SEEK_SET) != r.offset) return false;
  in->pos = in->end = 0;
  in->eof = false;
  return true;
}

}  // namespace

int countparallel(counter* c, instream* in, bool complete, size_t lineoff, const worksplit& w) {
  const size_t unit = std::max(w.unit != 0 ? w.unit : kparallelunit, 2 * kpiece);
  const size_t maxworkers = static_cast<size_t>(w.workers);
  const rewind back = markrewind(in);
  const bool startcomplete = complete;
  const size_t startlineoff = lineoff;

  // Workers are started as the blocks back up, up to the CPUs allowed: a
  // worker's graph holds every site and link it met, so workers that would
  // only wait for the reader would cost memory and buy nothing.
  std::vector<worker> ws;
  ws.reserve(maxworkers);
  std::vector<std::thread> threads;
  queue q;
  std::vector<char*> buffers;
  auto release = [&] {
    for (auto& wk : ws) dropworker(&wk);
    for (char* b : buffers) std::free(b);
    buffers.clear();
  };
  // Under the queue's lock. False when no worker could be started.
  auto spawn = [&] {
    if (ws.size() == maxworkers) return false;
    ws.emplace_back();
    if (newworker(&ws.back(), c->start)) {
      try {
        threads.emplace_back(work, &ws.back(), &q);
        return true;
      } catch (const std::system_error&) {
      }
    }
    dropworker(&ws.back());
    ws.pop_back();
    return false;
  };
  {
    std::lock_guard<std::mutex> hold(q.m);
    spawn();
  }
  if (threads.empty()) {
    // No worker to be had: this thread counts the rest.
    release();
    bool more;
    return countserial(c, in, &complete, &lineoff, SIZE_MAX, &more);
  }

  // The reader: cuts the input where pieces end and hands out the blocks.
  uint64_t seq = 0;
  bool stop = false;
  // Two blocks waiting for every worker means the workers are behind; but
  // a new worker starts slow (its graph is empty and cold), so one more is
  // started only once every worker has counted a few blocks.
  auto warm = [&] {
    for (const auto& wk : ws)
      if (wk.done < 4) return false;
    return true;
  };
  auto push = [&](block b) {
    std::unique_lock<std::mutex> hold(q.m);
    while (q.blocks.size() >= 2 * threads.size() && !q.stop)
      if (!warm() || !spawn()) q.freed.wait(hold);
    stop = q.stop;
    q.blocks.push_back(b);
    hold.unlock();
    q.ready.notify_one();
  };
  // A buffer for the reader: a free one, or a new one while there are
  // fewer than the blocks that can be in flight.
  auto takebuffer = [&]() -> int {
    std::unique_lock<std::mutex> hold(q.m);
    for (;;) {
      if (!q.freebuffers.empty()) {
        int i = q.freebuffers.back();
        q.freebuffers.pop_back();
        return i;
      }
      if (buffers.size() < 2 * maxworkers + 2) {
        char* b = static_cast<char*>(std::calloc(1, unit + kinslack));
        if (b != nullptr) {
          buffers.push_back(b);
          return static_cast<int>(buffers.size() - 1);
        }
        if (buffers.size() < 2) return -1;
      }
      q.freed.wait(hold);
    }
  };
  bool nobuffer = false;
  if (in->fd < 0) {
    while (in->pos < in->end && !stop) {
      const char* data = in->buf + in->pos;
      size_t len = std::min(unit, in->end - in->pos);
      bool flag = complete;
      size_t at = len;
      if (len < in->end - in->pos && !findcut(data, len, &lineoff, &flag, &at)) assert(false);
      push(block{data, at, complete, seq++, -1});
      complete = flag;
      in->pos += at;
    }
  } else {
    size_t carry = 0;
    int cur = -1;
    while (!stop) {
      if (cur < 0 && (cur = takebuffer()) < 0) {
        nobuffer = true;
        break;
      }
      char* data = buffers[static_cast<size_t>(cur)];
      size_t len = carry + readbytes(in, data + carry, unit - carry);
      if (len == 0) break;
      std::memset(data + len, 0, kinslack);
      bool last = in->eof && in->pos == in->end;
      bool flag = complete;
      size_t at = len;
      if (!last && !findcut(data, len, &lineoff, &flag, &at)) assert(false);
      // What is left behind the cut starts the next buffer.
      carry = len - at;
      int next = -1;
      if (carry > 0) {
        if ((next = takebuffer()) < 0) {
          nobuffer = true;
          break;
        }
        std::memcpy(buffers[static_cast<size_t>(next)], data + at, carry);
      }
      push(block{data, at, complete, seq++, cur});
      complete = flag;
      cur = next;
      if (last) break;
    }
    if (cur >= 0) {
      std::lock_guard<std::mutex> hold(q.m);
      q.freebuffers.push_back(cur);
    }
  }
  {
    std::lock_guard<std::mutex> hold(q.m);
    q.done = true;
  }
  q.ready.notify_all();
  for (auto& t : threads) t.join();

  bool failed = nobuffer;
  for (auto& wk : ws) failed = failed || wk.failed;
  if (!failed) {
    // When the input can be counted again, a merge that runs out of memory
    // is taken back and the sequential reader decides what is reported.
    maingraph.quiet = back.possible;
    bool merged = mergeall(ws, back.possible);
    maingraph.quiet = false;
    if (merged) {
      for (auto& wk : ws) {
        addcount(&narticles, wk.g->narticles);
        c->agesum += wk.c.agesum;
      }
      release();
      return 0;
    }
    if (!back.possible) {
      release();
      return -1;
    }
  } else if (!back.possible) {
    // A pipe cannot be read again: keep what can be kept.
    if (mergeall(ws, false)) {
      warnoutofmemory();
      for (auto& wk : ws) {
        addcount(&narticles, wk.g->narticles);
        c->agesum += wk.c.agesum;
      }
    }
    release();
    return -1;
  }
  // Memory ran out: count again from where the workers began, on this
  // thread, exactly as the sequential reader would have.
  release();
  if (!gorewind(in, back)) return -1;
  complete = startcomplete;
  lineoff = startlineoff;
  bool more;
  return countserial(c, in, &complete, &lineoff, SIZE_MAX, &more);
}

}  // namespace wendrel
