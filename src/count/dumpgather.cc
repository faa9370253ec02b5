#include "dumpgather.h"

namespace wendrel {

namespace {

// The batch's items for site `s`; false, adding nothing, when they do not
// fit in what is left of it.
bool gathersite(gatherbatch* b, site* s) {
  if (!b->links) {
    if (b->n == kgathered) return false;
    if (numbersite(s, b->counter)) b->items[b->n++] = gathered{s->name, s->count, 0, s->len, false};
    return true;
  }
  if (!named(s)) return true;
  size_t need = 0;
  for (const link* l = s->links; l != nullptr; l = l->next)
    if (named(l->site)) need++;
  if (need == 0) return true;
  if (need + 1 > kgathered - b->n) {
    if (b->n == 0 && need + 1 > kgathered) b->hub = s;
    return b->hub != nullptr;
  }
  b->items[b->n++] = gathered{nullptr, s->index, 0, 0, true};
  for (const link* l = s->links; l != nullptr; l = l->next)
    if (named(l->site)) b->items[b->n++] = gathered{nullptr, l->site->index, l->count, 0, false};
  return true;
}

}  // namespace

void gather(void* batch) {
  auto* b = static_cast<gatherbatch*>(batch);
  b->n = 0;
  b->hub = nullptr;
  const graph& g = *b->g;
  int bucket = b->bucket;
  site* s = const_cast<site*>(b->at);
  for (; bucket < kbuckets; bucket++, s = nullptr) {
    if (s == nullptr) {
      // Of a link's target only the index is gathered.
      loadahead(g, bucket, b->links, [](const site* t) { loadline(&t->index); });
      s = g.sitetable[bucket];
    }
    for (; s != nullptr; s = s->next) {
      if (!gathersite(b, s)) {
        b->bucket = bucket;
        b->at = s;
        return;
      }
      if (b->hub != nullptr) {
        // The hub is written behind the (empty) batch; the walk goes on
        // behind it.
        b->bucket = s->next != nullptr ? bucket : bucket + 1;
        b->at = s->next;
        return;
      }
    }
  }
  b->bucket = kbuckets;
  b->at = nullptr;
}

}  // namespace wendrel
