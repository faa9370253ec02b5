/*
 * Appends entries at the tail of a chunk list and reads them once from its head, handing passed
 * chunks back through the one-place `spare`.
 */
#include "mergelog.h"

#include "pages.h"

namespace wendrel {

bool notecreated(createlog* log, uintptr_t rec) {
  // Zero for an empty log or a full last chunk: entry 8190 opens the second chunk.
  size_t at = log->n % klogchunk;
  if (at == 0) {
    logchunk* c = log->spare.exchange(nullptr, std::memory_order_acquire);
    if (c == nullptr && (c = static_cast<logchunk*>(pagealloc(sizeof(logchunk)))) == nullptr) return false;
    c->next = nullptr;
    if (log->tail != nullptr) {
      log->tail->next = c;
    } else {
      log->head = c;
    }
    log->tail = c;
  }
  log->tail->items[at] = rec;
  log->n++;
  return true;
}

void droplog(createlog* log) {
  for (logchunk* c = log->head; c != nullptr;) {
    logchunk* next = c->next;
    pagefree(c, sizeof(logchunk));
    c = next;
  }
  pagefree(log->spare.exchange(nullptr), sizeof(logchunk));
  log->head = log->tail = nullptr;
  log->n = 0;
}

uintptr_t logreader::at(size_t i) {
  if (chunk == nullptr) chunk = log->head;
  for (; i >= base + klogchunk; base += klogchunk) {
    // Read before the exchange: once `spare` holds the chunk, the writer may take it and clear
    // `next`.
    logchunk* next = chunk->next;
    logchunk* none = nullptr;
    if (!log->spare.compare_exchange_strong(none, chunk, std::memory_order_release)) pagefree(chunk, sizeof(logchunk));
    // `head` moves along so that droplog() does not free a passed chunk again.
    chunk = log->head = next;
  }
  return chunk->items[i - base];
}

}  // namespace wendrel
