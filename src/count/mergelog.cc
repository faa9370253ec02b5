#include "mergelog.h"

#include <cstdlib>

namespace wendrel {

bool notecreated(createlog* log, uintptr_t rec) {
  size_t at = log->n % klogchunk;
  if (at == 0) {
    auto* c = static_cast<logchunk*>(std::malloc(sizeof(logchunk)));
    if (c == nullptr) return false;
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
    std::free(c);
    c = next;
  }
  *log = createlog{};
}

uintptr_t logreader::at(size_t i) {
  if (chunk == nullptr) chunk = log->head;
  for (; i >= base + klogchunk; base += klogchunk) {
    logchunk* next = chunk->next;
    std::free(chunk);
    chunk = log->head = next;
  }
  return chunk->items[i - base];
}

}  // namespace wendrel
