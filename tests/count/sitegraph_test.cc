#include "sitegraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arena.h"
#include "testutil.h"

namespace wendrel {
namespace {

class SiteGraph : public graphtest {
 protected:
  SiteGraph() : graphtest(1000) {}
};

TEST_F(SiteGraph, HashnameMatchesKnownValues) {
  struct {
    const char* name;
    int bucket;
  } cases[] = {
      {"", 0}, {"a", 97}, {"abc", 37216}, {"\xE9", 65513}, {"dcn", 16115}, {"lba", 16115},
      // The three names of the dump example.
      {"one", 13900}, {"three", 42296}, {"two", 62366},
  };
  for (const auto& c : cases) EXPECT_EQ(hashname(c.name), c.bucket) << c.name;
}

TEST_F(SiteGraph, LookupFindsOneRecordPerExactName) {
  site* a = sitecalled(g, "news.example.org");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(sitecalled(g, "news.example.org"), a);
  site* upper = sitecalled(g, "News.Example.org");
  EXPECT_NE(upper, a);
  site* empty = sitecalled(g, "");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(g->sitetable[0], empty);
  EXPECT_EQ(g->nsites, 3);
  EXPECT_EQ(a->count, 0);
  EXPECT_EQ(a->links, nullptr);
  EXPECT_EQ(findsite(*g, "news.example.org", 16), a);
  EXPECT_EQ(findsite(*g, "absent", 6), nullptr);
  EXPECT_EQ(g->nsites, 3);
}

TEST_F(SiteGraph, NewestRecordHeadsItsBucket) {
  site* dcn = sitecalled(g, "dcn");
  site* lba = sitecalled(g, "lba");
  ASSERT_EQ(g->sitetable[16115], lba);
  EXPECT_EQ(lba->next, dcn);
  EXPECT_EQ(dcn->next, nullptr);
}

TEST_F(SiteGraph, EmptiedGraphWalksOnlyWhatCameAfter) {
  // Buckets at both ends of the table, in one word of 64 and in several.
  for (const char* n : {"", "a", "dcn", "lba", "\xE9", "one", "two", "three"}) sitecalled(g, n);
  initgraph(g, 2000);
  std::vector<std::string> walked;
  walksites(*g, [&](const site* s) { walked.push_back(s->name); });
  EXPECT_EQ(walked, std::vector<std::string>{});
  for (int b = 0; b < kbuckets; b++) ASSERT_EQ(g->sitetable[b], nullptr) << b;
  sitecalled(g, "lba");
  sitecalled(g, "two");
  sitecalled(g, "a");
  walksites(*g, [&](const site* s) { walked.push_back(s->name); });
  EXPECT_EQ(walked, (std::vector<std::string>{"a", "lba", "two"}));
  EXPECT_EQ(g->nsites, 3);
}

TEST_F(SiteGraph, LinksAreOrderedPairsNewestFirst) {
  site* a = sitecalled(g, "a");
  site* b = sitecalled(g, "b");
  site* c = sitecalled(g, "c");
  link* ab = findlink(g, a, b);
  link* ba = findlink(g, b, a);
  link* ac = findlink(g, a, c);
  ASSERT_NE(ab, nullptr);
  EXPECT_NE(ab, ba);
  EXPECT_EQ(findlink(g, a, b), ab);
  EXPECT_EQ(a->links, ac);
  EXPECT_EQ(ac->next, ab);
  EXPECT_EQ(b->links, ba);
  EXPECT_EQ(ab->site, b);
  EXPECT_EQ(ab->count, 0);
  EXPECT_EQ(g->nlinks, 3);
}

TEST_F(SiteGraph, IndexesKeepFindingRecordsAsTheyGrow) {
  // Enough sites and hub links to grow both indexes several times over.
  std::vector<site*> sites;
  for (int i = 0; i < 50000; i++) sites.push_back(sitecalled(g, ("host" + std::to_string(i) + ".example")));
  site* hub = sites[0];
  for (int i = 1; i < 50000; i++) findlink(g, hub, sites[i])->count = i;
  for (int i = 0; i < 50000; i++)
    ASSERT_EQ(sitecalled(g, ("host" + std::to_string(i) + ".example")), sites[i]);
  for (int i = 1; i < 50000; i++) ASSERT_EQ(findlink(g, hub, sites[i])->count, i);
  EXPECT_EQ(g->nsites, 50000);
  EXPECT_EQ(g->nlinks, 49999);
  // The hub's list is in creation order, newest first.
  int expect = 49999;
  for (link* l = hub->links; l != nullptr; l = l->next) ASSERT_EQ(l->count, expect--);
  EXPECT_EQ(expect, 0);
}

TEST_F(SiteGraph, RecordsWhoseSlotsShareATagAreToldApart) {
  // An index slot keeps 15 bits of its record's hash beside the address,
  // so among this many lookups some meet a record of the same tag that
  // is not theirs, and must go on past it.
  constexpr int n = 60000;
  std::vector<site*> sites;
  for (int i = 0; i < n; i++) sites.push_back(sitecalled(g, "s" + std::to_string(i)));
  for (int i = 0; i < 4 * n; i++) {
    const std::string absent = "t" + std::to_string(i);
    ASSERT_EQ(findsite(*g, absent.data(), absent.size()), nullptr) << absent;
  }
  for (int i = 0; i + 1 < n; i++) findlinkuncached(g, sites[i], sites[i + 1])->count = i + 1;
  // Every pair the other way round is new, and comes with count 0.
  for (int i = 0; i + 1 < n; i++) ASSERT_EQ(findlinkuncached(g, sites[i + 1], sites[i])->count, 0) << i;
  for (int i = 0; i + 1 < n; i++) ASSERT_EQ(findlinkuncached(g, sites[i], sites[i + 1])->count, i + 1) << i;
  for (int i = 0; i < n; i++) ASSERT_EQ(sitecalled(g, "s" + std::to_string(i)), sites[i]);
  EXPECT_EQ(g->nsites, n);
  EXPECT_EQ(g->nlinks, 2 * (n - 1));
}

TEST_F(SiteGraph, OutOfMemoryWarnsAndChangesNothing) {
  site* kept = sitecalled(g, "kept");
  // No more memory from the system: records come from what is already
  // held until that runs out.
  setmemlimit(1);
  messagecapture said;
  int made = 0;
  while (sitecalled(g, ("n" + std::to_string(made))) != nullptr) made++;
  EXPECT_EQ(said.take(), "warning: out of memory\n");
  EXPECT_GT(made, 0);
  EXPECT_EQ(g->nsites, made + 1);
  EXPECT_EQ(findsite(*g, ("n" + std::to_string(made)).c_str(), std::to_string(made).size() + 1), nullptr);
  for (int i = 0; i < made; i++) ASSERT_NE(findsite(*g, ("n" + std::to_string(i)).c_str(), std::to_string(i).size() + 1), nullptr);
  EXPECT_EQ(findlink(g, kept, sitecalled(g, "n0")), nullptr);
  EXPECT_EQ(said.take(), "warning: out of memory\n");
  EXPECT_EQ(kept->links, nullptr);
  EXPECT_EQ(g->nlinks, 0);
  setmemlimit(0);
}

// A record that memory could not hold marks the graph, whether or not it
// said so (a reader holds it quiet) and whatever its caller did next: a
// site record, or a link record alone. Emptied, the graph starts clean.
TEST_F(SiteGraph, ARecordMemoryCouldNotHoldMarksTheGraph) {
  for (bool quiet : {false, true}) {
    for (bool links : {false, true}) {
      initgraph(g, 100);
      g->quiet = quiet;
      // Sites enough for far more links than the memory already held.
      std::vector<site*> sites;
      for (int i = 0; i < 400; i++) sites.push_back(sitecalled(g, "s" + std::to_string(i)));
      ASSERT_FALSE(g->starved);
      setmemlimit(1);
      messagecapture said;
      bool failed = false;
      for (size_t i = 0; i < sites.size() * sites.size() && !failed; i++) {
        if (links) {
          failed = findlink(g, sites[i / sites.size()], sites[i % sites.size()]) == nullptr;
        } else {
          failed = sitecalled(g, "n" + std::to_string(i)) == nullptr;
        }
        if (!failed) {
          ASSERT_FALSE(g->starved) << i;
        }
      }
      setmemlimit(0);
      ASSERT_TRUE(failed);
      EXPECT_TRUE(g->starved) << quiet << links;
      EXPECT_EQ(said.take(), quiet ? "" : "warning: out of memory\n") << quiet << links;
      // A record had later leaves the mark.
      EXPECT_NE(sitecalled(g, "later"), nullptr);
      EXPECT_TRUE(g->starved);
      g->quiet = false;
    }
  }
  initgraph(g, 100);
  EXPECT_FALSE(g->starved);
}

TEST_F(SiteGraph, SamenameTellsApartNamesThatDifferInAnyOneByte) {
  // Every length up to five words, against the same bytes and against
  // bytes differing in one place, the candidate lying at the very end of
  // a buffer holding just the bytes behind it that the compare may read
  // (7, and 8 from its start), filled with bytes that are not the
  // record's.
  for (size_t len = 0; len <= 40; len++) {
    std::string name;
    for (size_t i = 0; i < len; i++) name += static_cast<char>('a' + (i * 7) % 26);
    const site* s = sitecalled(g, name);
    ASSERT_NE(s, nullptr);
    for (size_t at = 0; at <= len; at++) {
      for (int flip : {0, 0x01, 0x80}) {
        if (at == len && flip != 0) continue;
        std::vector<char> buf(std::max(len + 7, size_t{8}), 'z');
        std::copy(name.begin(), name.end(), buf.begin());
        if (flip != 0) buf[at] = static_cast<char>(buf[at] ^ flip);
        EXPECT_EQ(samename(*s, buf.data(), len), flip == 0) << "length " << len << ", byte " << at << " ^ " << flip;
      }
    }
  }
}

TEST_F(SiteGraph, AKeyReadWithPaddingIsTheKeyReadWithout) {
  // The path reader reads keys past the name's end and masks what it
  // read; records are found by keys computed without that: the two must
  // agree for every length, whatever the bytes behind the name.
  for (size_t len = 0; len <= 70; len++) {
    std::string name;
    for (size_t i = 0; i < len; i++) name += static_cast<char>(0x80 + (i * 13) % 128);
    for (char behind : {'\0', '!', '\xFF'}) {
      std::vector<char> buf(std::max(len + 7, size_t{8}), behind);
      std::copy(name.begin(), name.end(), buf.begin());
      EXPECT_EQ(namekey<true>(buf.data(), len), namekey(name.data(), len)) << "length " << len;
    }
  }
}

// Reserving room for n records sizes an index as creating them one by one
// would have grown it, so that creating them grows nothing; an index that
// is already large enough is left alone, and a reservation the memory
// does not allow changes nothing and says nothing.
TEST_F(SiteGraph, ReservedIndexesAreWhatGrowingReaches) {
  auto name = [](int i) { return "r" + std::to_string(i) + ".example"; };
  auto build = [&](graph* h, int n) {
    std::vector<site*> made;
    for (int i = 0; i < n; i++) made.push_back(sitecalled(h, name(i)));
    for (int i = 0; i < n; i++) findlink(h, made[static_cast<size_t>(i)], made[static_cast<size_t>((i * 7 + 1) % n)]);
  };
  graphptr grown = makegraph(1000);
  for (int n : {1, 2047, 2048, 2049, 4097, 30000}) {
    initgraph(grown.get(), 1000);
    build(grown.get(), n);
    restart(1000);
    ASSERT_TRUE(reservesites(g, n)) << n;
    ASSERT_TRUE(reservelinks(g, n)) << n;
    EXPECT_EQ(g->siteindex.mask, grown->siteindex.mask) << n;
    EXPECT_EQ(g->linkindex.mask, grown->linkindex.mask) << n;
    const indexslot* sites = g->siteindex.slots;
    const indexslot* links = g->linkindex.slots;
    build(g, n);
    EXPECT_EQ(g->siteindex.slots, sites) << n;
    EXPECT_EQ(g->linkindex.slots, links) << n;
    EXPECT_EQ(graphtext(*g), graphtext(*grown)) << n;
    // Less than it holds, or what it holds: nothing moves.
    ASSERT_TRUE(reservesites(g, n / 2));
    ASSERT_TRUE(reservelinks(g, n));
    EXPECT_EQ(g->siteindex.slots, sites) << n;
    EXPECT_EQ(g->linkindex.slots, links) << n;
  }
  // Growing an index that holds records keeps every one of them.
  ASSERT_TRUE(reservesites(g, 200000));
  ASSERT_TRUE(reservelinks(g, 200000));
  EXPECT_GT(g->siteindex.mask, grown->siteindex.mask);
  EXPECT_EQ(graphtext(*g), graphtext(*grown));
  for (int i = 0; i < 30000; i++) ASSERT_NE(findsite(*g, name(i).data(), name(i).size()), nullptr);

  restart(1000);
  build(g, 100);
  const size_t sitemask = g->siteindex.mask;
  const size_t linkmask = g->linkindex.mask;
  messagecapture said;
  setmemlimit(1);
  EXPECT_FALSE(reservesites(g, 1000000));
  EXPECT_FALSE(reservelinks(g, 1000000));
  setmemlimit(0);
  EXPECT_EQ(said.take(), "");
  EXPECT_EQ(g->siteindex.mask, sitemask);
  EXPECT_EQ(g->linkindex.mask, linkmask);
  for (int i = 0; i < 100; i++) ASSERT_NE(findsite(*g, name(i).data(), name(i).size()), nullptr);
  EXPECT_EQ(g->nlinks, 100);
}

TEST_F(SiteGraph, AddcountWrapsInsteadOfOverflowing) {
  int64_t c = INT64_MAX;
  addcount(&c, 1);
  EXPECT_EQ(c, INT64_MIN);
  addcount(&c, -1);
  EXPECT_EQ(c, INT64_MAX);
}

}  // namespace
}  // namespace wendrel
