// The work queue of a parallel count and its threads: the blocks cut from
// the input, the workers that count them into tallies of their own, and
// the merge that follows them block by block into the run's graph, in the
// order the sequential reader would have met every record. The readers
// that feed the queue are in countsource.h; countpool.h drives the whole.
#ifndef WENDREL_WORKQUEUE_H
#define WENDREL_WORKQUEUE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "mergelog.h"
#include "pages.h"
#include "pathinput.h"
#include "sitegraph.h"
#include "tally.h"

namespace wendrel {

struct filesource;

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

// Room for the spans of blocks 0 .. n - 1; false when it cannot be had.
bool roomforspans(queue* q, size_t n);

// Under the queue's lock: block `seq` was counted by `w` (or passed over,
// when its span is empty).
void finishblock(queue* q, worker* w, uint64_t seq, size_t begin, bool cut);

// Takes the pool's bookkeeping from pages; false when it cannot be had.
bool openpool(pool* p);

// Starts one more worker, up to the most allowed; under the queue's lock.
// Workers fed by a reader are started as the blocks back up: a worker's
// graph holds every site and link it met, so workers that would only wait
// for the reader would cost memory and buy nothing.
bool spawn(pool* p);

// Hands a block to the workers; false when there is no memory for its
// span, and the block is not theirs.
bool push(pool* p, const block& b);

// Merges the blocks as they are counted, up to the last: the last one the
// reader cut once it is done, or the file's last. Once a worker failed it
// stops, unless `all`: then it merges every block that is counted or
// passed over. Returns 0 when all were merged, 1 when it stopped for a
// worker's failure, -1 when memory ran out in the merge.
int mergeblocks(pool* p, bool all);

// Waits until every worker counts no more, tells them whether to add their
// counts (verdict 1) or not (-1), and joins them. The seam's workers add
// theirs here.
void endworkers(pool* p, int verdict);

// Gives back everything the pool took: the workers, the reader's buffers,
// the spans, the file's cuts and the pool's bookkeeping.
void closepool(pool* p);

// The workers' totals into c's graph and `c`; before they are dropped.
void addtotals(pool* p, counter* c);

}  // namespace wendrel

#endif
