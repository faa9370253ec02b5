// The sources of a parallel count's blocks: a regular file that the
// workers read by offset themselves, bytes already in memory, and any
// other descriptor (a pipe), which this thread reads and cuts into the
// pool's buffers. Every block is cut where a piece ends, with the reader's
// flag and line offset there, as the sequential reader cuts its own.
#ifndef WENDREL_COUNTSOURCE_H
#define WENDREL_COUNTSOURCE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "instream.h"
#include "workqueue.h"

namespace wendrel {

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

// The most workers that read a file for themselves: past a dozen,
// counting is bound by the memory all CPUs share (see countparallel()).
constexpr size_t kmostfileworkers = 13;

// A worker's part in counting a file: takes block after block and counts
// it, until none is left or counting is over, each noted as finished
// (finishblock()); a read error fails the worker.
void countfile(worker* w, filesource* f, queue* q, size_t unit);

// The reader of bytes in memory: hands out views, cut where pieces end.
void readmemory(pool* p, instream* in, bool complete, size_t lineoff);

// The reader of a descriptor: fills buffers, cuts them where pieces end,
// and starts the next buffer with what was behind the cut.
void readdescriptor(pool* p, instream* in, bool complete, size_t lineoff);

// The seam's reader of a file: the workers' code on this thread, `turn`
// blocks in a row for each worker in order, as with the queue.
void readfilehere(pool* p);

// A regular file that workers can read by offset, from where the stream
// stands: the blocks and their cuts, or nullptr (then the stream is read
// on this thread).
bool openfilesource(filesource* f, instream* in, const streammark& back, size_t unit);

}  // namespace wendrel

#endif
