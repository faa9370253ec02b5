#include "tally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "instream.h"
#include "mergelog.h"
#include "message.h"
#include "pathinput.h"
#include "testutil.h"
#include "worksplit.h"

namespace wendrel {
namespace {

struct tallydeleter {
  void operator()(tally* t) const { deletetally(t); }
};
using tallyptr = std::unique_ptr<tally, tallydeleter>;

// The site of `t` with this name, created if absent; the name is looked
// up with other bytes behind it, as a line's names are.
tallysite* namedin(tally* t, const std::string& name) {
  const std::string padded = name + std::string(8, '\x7F');
  return lookupsite(t, padded.data(), name.size(), namekey(name.data(), name.size()));
}

std::string nameof(const tallysite* s) { return std::string(s->name(), s->len); }

// Every entry of a log, front to back.
std::vector<uintptr_t> entries(createlog* log) {
  std::vector<uintptr_t> out;
  for (logchunk* c = log->head; c != nullptr; c = c->next)
    for (size_t i = 0; i < klogchunk && out.size() < log->n; i++) out.push_back(c->items[i]);
  return out;
}

TEST(Tally, EveryRecordHasItsReadableBytesBehindItInItsChunk) {
  // Whatever its length, a name can be read ktallyslack bytes past its
  // start without leaving its chunk of the record space: names of up to 8
  // bytes, whose records take the same room, would fill the second chunk
  // to its very end, and then names of 1 to 40 bytes fill the third.
  tallyptr t(newtally());
  ASSERT_NE(t, nullptr);
  int i = 0;
  for (; t->nextunit < 2 * tallyspace::kchunk; i++)
    ASSERT_NE(namedin(t.get(), std::to_string(i)), nullptr) << i;
  for (; t->nextunit < 3 * tallyspace::kchunk; i++)
    ASSERT_NE(namedin(t.get(), std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'n')), nullptr) << i;
  uint64_t closest = tallyspace::kchunk * 8;
  walktally(*t, [&](const tallysite* s, uint64_t ref) {
    const uint64_t from = (ref % tallyspace::kchunk) * 8 + ksitehead;
    EXPECT_LE(from + std::max<uint64_t>(s->len, ktallyslack), tallyspace::kchunk * 8) << ref;
    closest = std::min(closest, tallyspace::kchunk * 8 - (from + s->len));
  });
  // Some record lies right where the slack begins.
  EXPECT_LE(closest, ktallyslack + 8);
}

TEST(Tally, NamesOfEveryLengthThatDifferInOneByteAreSitesOfTheirOwn) {
  tallyptr t(newtally());
  ASSERT_NE(t, nullptr);
  std::vector<std::string> names;
  for (size_t len = 0; len <= 140; len++) {
    std::string base;
    for (size_t i = 0; i < len; i++) base += static_cast<char>('a' + (i * 7 + len) % 26);
    names.push_back(base);
    for (size_t i = 0; i < len; i++) {
      std::string other = base;
      other[i] = static_cast<char>(other[i] ^ 0x01);
      names.push_back(other);
    }
  }
  std::vector<tallysite*> sites;
  for (const std::string& n : names) {
    tallysite* s = namedin(t.get(), n);
    ASSERT_NE(s, nullptr) << n;
    EXPECT_EQ(s->number, sites.size()) << n;
    sites.push_back(s);
  }
  ASSERT_EQ(t->nsites, names.size());
  // Found again, each its own record, with its name as it was given.
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(namedin(t.get(), names[i]), sites[i]) << names[i];
    EXPECT_EQ(nameof(sites[i]), names[i]);
  }
  EXPECT_EQ(t->nsites, names.size());
  // A name longer than a tally holds, which no path gives, is refused
  // like memory that is not there: nothing is created.
  EXPECT_EQ(namedin(t.get(), std::string(ktallyname, 'x'))->len, ktallyname);
  EXPECT_EQ(namedin(t.get(), std::string(ktallyname + 1, 'x')), nullptr);
  EXPECT_EQ(t->nsites, names.size() + 1);
}

TEST(Tally, CreationsAreLoggedAndWalkedInTheirOrder) {
  tallyptr t(newtally());
  createlog log;
  t->log = &log;
  tallysite* a = namedin(t.get(), "a.example");
  tallysite* b = namedin(t.get(), "b.example");
  tallylink* ab = findlink(t.get(), a, b, knone);
  ASSERT_NE(ab, nullptr);
  tallysite* c = namedin(t.get(), "");
  EXPECT_EQ(namedin(t.get(), "a.example"), a);
  tallylink* ba = findlink(t.get(), b, a, knone);
  tallylink* cb = findlink(t.get(), c, b, knone);
  // Found again through the target's cache, the guess, or the index.
  EXPECT_EQ(findlink(t.get(), a, b, knone), ab);
  EXPECT_EQ(findlink(t.get(), b, a, 0), ba);
  EXPECT_EQ(findlink(t.get(), c, b, 0), cb);
  EXPECT_EQ(findlink(t.get(), a, b, 2), ab);
  EXPECT_EQ(findlinkindexed(t.get(), c, b), cb);
  EXPECT_NE(ab, ba);

  EXPECT_EQ(t->nsites, 3u);
  EXPECT_EQ(t->nlinks, 3u);
  std::vector<std::string> walked;
  uint32_t number = 0;
  walktally(*t, [&](const tallysite* s, uint64_t) {
    EXPECT_EQ(s->number, number++);
    walked.push_back(nameof(s));
  });
  EXPECT_EQ(walked, (std::vector<std::string>{"a.example", "b.example", ""}));
  EXPECT_EQ(ab, linkat(*t, 0));
  EXPECT_EQ(ba, linkat(*t, 1));
  EXPECT_EQ(cb, linkat(*t, 2));
  EXPECT_EQ(cb->from, c->number);
  EXPECT_EQ(cb->to, b->number);

  // Sites by their reference, links by their number, in creation order.
  std::vector<std::string> logged;
  for (uintptr_t e : entries(&log))
    logged.push_back((e & 1) != 0 ? "link " + std::to_string(e >> 1) : "site " + nameof(siteat(*t, e >> 1)));
  EXPECT_EQ(logged, (std::vector<std::string>{"site a.example", "site b.example", "link 0", "site ", "link 1",
                                              "link 2"}));
  droplog(&log);
}

TEST(Tally, IndexesGrowAndKeepFindingEveryRecord) {
  // Past the first chunks of records and links, and through many
  // doublings of both indexes; and the same in a tally reserved at once.
  constexpr uint32_t n = 200000;
  for (bool reserved : {false, true}) {
    tallyptr t(newtally());
    if (reserved) {
      ASSERT_TRUE(reservetally(t.get(), n, 2 * n));
    }
    std::vector<tallysite*> sites;
    for (uint32_t i = 0; i < n; i++) sites.push_back(namedin(t.get(), "s" + std::to_string(i) + ".example"));
    std::vector<tallylink*> links;
    for (uint32_t i = 0; i < 2 * n; i++) {
      tallylink* l = findlink(t.get(), sites[i % n], sites[(i * 7 + 1 + i / n) % n], knone);
      ASSERT_NE(l, nullptr);
      l->count++;
      links.push_back(l);
    }
    ASSERT_EQ(t->nsites, n);
    for (uint32_t i = 0; i < n; i += 7) ASSERT_EQ(namedin(t.get(), "s" + std::to_string(i) + ".example"), sites[i]);
    for (uint32_t i = 0; i < 2 * n; i += 3)
      ASSERT_EQ(findlinkindexed(t.get(), sites[i % n], sites[(i * 7 + 1 + i / n) % n]), links[i]);
    uint32_t walked = 0;
    walktally(*t, [&](const tallysite* s, uint64_t) {
      ASSERT_EQ(s, sites[walked]);
      walked++;
    });
    EXPECT_EQ(walked, n);
    int64_t total = 0;
    for (uint32_t i = 0; i < t->nlinks; i++) total += linkat(*t, i)->count;
    EXPECT_EQ(total, 2 * n);
  }
}

// Counts `text` into `c` as one block, as a worker counts a block.
bool countall(counter* c, const std::string& text) {
  std::string data = text + std::string(kinslack, '\0');
  bool complete = true;
  std::string err;
  bool ok = countblock(c, data.data(), text.size(), &complete, &err);
  if (!ok) {
    EXPECT_EQ(err, kmemorywarning);
  }
  return ok;
}

// A new tally that counted `text` in one block, or nullptr (after a
// failed expectation) when it could not.
tallyptr counted(const std::string& text) {
  tallyptr t(newtally());
  counter c;
  if (!opencounter(&c, t.get())) {
    ADD_FAILURE() << "no counter";
    return nullptr;
  }
  const bool ok = countall(&c, text);
  closecounter(&c);
  EXPECT_TRUE(ok);
  return ok ? std::move(t) : nullptr;
}

TEST(Tally, CountingFindsEveryNameWhateverItsFirstSlotHolds) {
  // Names that differ in one byte, on lines of a few each and counted
  // twice: the record a name's first slot holds while its batch is read
  // ahead is often another's, or none when an earlier line of the batch
  // creates it, or the index grows meanwhile; each is still counted as
  // itself.
  std::vector<std::string> names;
  for (size_t len = 1; len <= kmaxname; len += 3) {
    std::string base;
    for (size_t i = 0; i < len; i++) base += static_cast<char>('a' + (i * 5 + len) % 26);
    names.push_back(base);
    for (size_t i = 0; i < len; i += 2) {
      std::string other = base;
      other[i] = static_cast<char>(other[i] ^ 0x01);
      names.push_back(other);
    }
  }
  std::string text;
  std::map<std::string, int64_t> want;
  for (int pass = 0; pass < 2; pass++) {
    for (size_t i = 0; i + 3 <= names.size(); i += 2) {
      for (size_t k = 0; k < 3; k++) {
        text += names[(i * 7 + k * 131 + pass) % names.size()] + "!";
        want[names[(i * 7 + k * 131 + pass) % names.size()]]++;
      }
      text += "user\n";
    }
  }
  tallyptr t = counted(text);
  ASSERT_NE(t, nullptr);
  std::map<std::string, int64_t> got;
  walktally(*t, [&](const tallysite* s, uint64_t) { got[nameof(s)] += s->count; });
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(Tally, CountsWhatAGraphCounts) {
  // The real headers, or the sample: every site and link count, and the
  // articles, against the program's graph counted on one thread.
  const std::string text = realpathsfile().empty() ? readfile(sourcepath("examples/paths.txt")) : readfile(realpathsfile());
  setworksplit(worksplit{1, 0, 0});
  graphptr g = makegraph(0);
  ASSERT_TRUE(readtext(g.get(), text));
  setworksplit(worksplit{});
  std::map<std::string, int64_t> want;
  walksites(*g, [&](const site* s) {
    want[s->name] = s->count;
    for (const link* l = s->links; l != nullptr; l = l->next) want[std::string(s->name) + ">" + l->site->name] = l->count;
  });

  tallyptr t = counted(text);
  ASSERT_NE(t, nullptr);
  std::map<std::string, int64_t> got;
  std::vector<std::string> names;
  walktally(*t, [&](const tallysite* s, uint64_t) {
    got[nameof(s)] = s->count;
    names.push_back(nameof(s));
  });
  for (uint32_t i = 0; i < t->nlinks; i++) {
    const tallylink* l = linkat(*t, i);
    got[names[l->from] + ">" + names[l->to]] = l->count;
  }
  EXPECT_EQ(t->narticles, g->narticles);
  EXPECT_EQ(t->nsites, static_cast<uint32_t>(g->nsites));
  EXPECT_EQ(t->nlinks, static_cast<uint32_t>(g->nlinks));
  EXPECT_TRUE(got == want);
}

TEST(Tally, RunningOutOfMemoryMidBatchKeepsEveryRecordWhole) {
  // Lines of two sites each: a new one, and one of 977 seen again and
  // again. The sequential order of creation is known line by line.
  std::string text;
  std::vector<std::string> order;  // "site NAME" or "link FROM>TO"
  std::map<std::string, bool> seen;
  for (int i = 0; i < 60000; i++) {
    std::string a = "s" + std::to_string(i), b = "t" + std::to_string(i % 977);
    text += a + "!" + b + "!u\n";
    for (const std::string& n : {a, b})
      if (!seen[n]) {
        seen[n] = true;
        order.push_back("site " + n);
      }
    order.push_back("link " + a + ">" + b);
  }
  for (size_t budget : {size_t{2300} << 10, size_t{2600} << 10, size_t{3000} << 10}) {
    tallyptr t(newtally());
    createlog log;
    t->log = &log;
    t->budget = budget;
    counter c;
    ASSERT_TRUE(opencounter(&c, t.get()));
    EXPECT_FALSE(countall(&c, text)) << budget;
    closecounter(&c);
    // What was created is a beginning of the sequential order, every
    // record logged and whole; what ran out left nothing half made.
    std::vector<std::string> names;
    walktally(*t, [&](const tallysite* s, uint64_t) { names.push_back(nameof(s)); });
    ASSERT_EQ(names.size(), t->nsites);
    std::vector<uintptr_t> logged = entries(&log);
    ASSERT_EQ(logged.size(), size_t{t->nsites} + t->nlinks);
    ASSERT_GT(t->nlinks, 1000u);
    ASSERT_LT(t->nlinks, 60000u);
    for (size_t i = 0; i < logged.size(); i++) {
      const uintptr_t e = logged[i];
      std::string what;
      if ((e & 1) == 0) {
        what = "site " + nameof(siteat(*t, e >> 1));
      } else {
        const tallylink* l = linkat(*t, static_cast<uint32_t>(e >> 1));
        what = "link " + names[l->from] + ">" + names[l->to];
      }
      ASSERT_EQ(what, order[i]) << budget << " entry " << i;
    }
    // Every line before the one that ran out counted whole.
    EXPECT_GE(t->narticles + 1, int64_t{t->nlinks});
    EXPECT_LE(t->narticles, int64_t{t->nlinks});
    droplog(&log);
  }
}

}  // namespace
}  // namespace wendrel
