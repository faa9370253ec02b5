#include "dumpgather.h"

namespace wendrel {

namespace {

bool named(const site* s) { return s->len != 0; }

// Loads ahead what the walk will want, as walksites() does: chain heads
// eight buckets ahead; for links, the lists four ahead and the targets two.
void loadahead(const graph& g, int b, bool links) {
  constexpr int ahead = 8;
  if (b + ahead < kbuckets && g.sitetable[b + ahead] != nullptr) __builtin_prefetch(g.sitetable[b + ahead]);
  if (!links) return;
  if (b + ahead / 2 < kbuckets)
    for (const site* s = g.sitetable[b + ahead / 2]; s != nullptr; s = s->next)
      if (s->links != nullptr) __builtin_prefetch(s->links);
  if (b + ahead / 4 < kbuckets)
    for (const site* s = g.sitetable[b + ahead / 4]; s != nullptr; s = s->next)
      for (const link* l = s->links; l != nullptr; l = l->next) __builtin_prefetch(&l->site->index);
}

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
      loadahead(g, bucket, b->links);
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
