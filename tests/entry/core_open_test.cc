// Open and the per-call entries on the core library, where the tree behind
// the handles can be inspected: entries without a tree, resources shared by
// opens of one address, the session lists after failed opens and closes,
// and opens racing on several threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "tests/entry/core_fixture.h"
#include "u_sockets/session/session.h"
#include "u_sockets/tree/base.h"
#include "u_sockets/tree/intf_resource.h"
#include "u_sockets/tree/resource.h"

namespace zt {
namespace {

using namespace std::chrono_literals;
using testing::CoreFixture;

// The sessions listed in a resource, first to last.
std::vector<Session *> listed(Resource *resource) {
  plat::Lock hold(moduleState().lock);
  std::vector<Session *> out;
  Session *s = nullptr;
  for (std::int32_t n = 0; resource->getSession(n, &s), s != nullptr; ++n) {
    out.push_back(s);
  }
  return out;
}

// The resource of an address pair under the fixture's interface (found, or
// created empty).
Resource *resourceOf(const ZtInterfaceInfo *info, std::int32_t primary,
                     std::int32_t secondary) {
  plat::Lock hold(moduleState().lock);
  IntfResource *intf = nullptr;
  Resource *resource = nullptr;
  if (moduleState().treeRoot == nullptr ||
      moduleState().treeRoot->findIntfRsrc(info, &intf) != ZT_OK ||
      intf->findRsrc(primary, secondary, &resource) != ZT_OK) {
    return nullptr;
  }
  return resource;
}

// ---- Without a tree every entry answers 4, reports nothing and leaves its
// out-words alone.

struct NoTreeCase {
  const char *name;
  std::function<std::int32_t(void *handle, std::uint32_t *words)> call;
  friend std::ostream &operator<<(std::ostream &out, const NoTreeCase &c) {
    return out << c.name;
  }
};

class NoTreeTest : public CoreFixture,
                   public ::testing::WithParamInterface<NoTreeCase> {};

TEST_P(NoTreeTest, AnswersBadSessionSilently) {
  std::uint32_t words[4] = {0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
  std::uint32_t bogus[64] = {};
  EXPECT_EQ(GetParam().call(bogus, words), ZT_BAD_SESSION);
  for (std::uint32_t w : words) EXPECT_EQ(w, 0xDEADBEEFu);
  EXPECT_TRUE(logs_.texts().empty()) << ::testing::PrintToString(logs_.texts());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NoTreeTest,
    ::testing::Values(NoTreeCase{"write",
                                 [](void *h, std::uint32_t *w) {
                                   return ztsocketsocket_write(h, 0, 100, "x",
                                                               1, &w[0]);
                                 }},
                      NoTreeCase{"read",
                                 [](void *h, std::uint32_t *w) {
                                   return ztsocketsocket_read(
                                       h, 0, 100, 0, &w[2], 4, &w[0], &w[1]);
                                 }},
                      NoTreeCase{"docmd",
                                 [](void *h, std::uint32_t *w) {
                                   return ztsocketsocket_docmd(
                                       h, 0, 100, ZT_CMD_INTERFACE_TYPE, 4, 0,
                                       &w[0]);
                                 }},
                      NoTreeCase{"installSrq",
                                 [](void *h, std::uint32_t *) {
                                   return ztsocketGpibInstallSrq(h, nullptr, 0);
                                 }},
                      NoTreeCase{"close", [](void *h, std::uint32_t *) {
                                   return ztsocketsocket_close(h);
                                 }}));

// ---- Resources and their session lists.

using CoreOpenTest = CoreFixture;

TEST_F(CoreOpenTest, OpensOfOneAddressShareOneResource) {
  void *first = nullptr;
  void *second = nullptr;
  ASSERT_EQ(openDevice(&first), ZT_OK);
  ASSERT_EQ(openDevice(&second), ZT_OK);
  ASSERT_NE(first, second);
  auto *a = static_cast<Session *>(first);
  auto *b = static_cast<Session *>(second);
  EXPECT_EQ(a->resource(), b->resource());
  EXPECT_EQ(a->resource(), resourceOf(info_.get(), instrument_.port(), 0));
  // The latest open is listed first.
  EXPECT_EQ(listed(a->resource()), (std::vector<Session *>{b, a}));
  // Each has a connection of its own.
  EXPECT_TRUE(instrument_.waitFor(
      [](const sim::Recording &r) { return r.dataConnections == 2; }, 10s));
  EXPECT_EQ(echo(first, "one"), "one\n");
  EXPECT_EQ(echo(second, "two"), "two\n");
}

TEST_F(CoreOpenTest, CloseUnlinksOnlyItsSession) {
  void *first = nullptr;
  void *second = nullptr;
  ASSERT_EQ(openDevice(&first), ZT_OK);
  ASSERT_EQ(openDevice(&second), ZT_OK);
  Resource *resource = static_cast<Session *>(first)->resource();
  EXPECT_EQ(close(first), ZT_OK);
  EXPECT_EQ(listed(resource),
            (std::vector<Session *>{static_cast<Session *>(second)}));
  EXPECT_EQ(echo(second, "still"), "still\n");
}

// An open that fails after its session was created and listed takes the
// session out again; the resource stays for later opens.
TEST_F(CoreOpenTest, FailedOpensLeaveNoSessionListed) {
  void *live = nullptr;
  ASSERT_EQ(openDevice(&live), ZT_OK);

  const std::uint16_t refusedPort = testing::unusedPort();
  void *out = &live;
  EXPECT_EQ(open(refusedPort, 0, "127.0.0.1", nullptr, &out), ZT_NO_CONNECTION);
  EXPECT_EQ(out, nullptr);
  Resource *refused = resourceOf(info_.get(), refusedPort, 0);
  ASSERT_NE(refused, nullptr) << "the resource stays in the tree";
  EXPECT_TRUE(listed(refused).empty());

  out = &live;
  EXPECT_EQ(open(ZT_PRIMARY_COMMANDER, -1, nullptr, nullptr, &out),
            ZT_BAD_PARAMETER);
  EXPECT_EQ(out, nullptr);
  Resource *commander = resourceOf(info_.get(), ZT_PRIMARY_COMMANDER, -1);
  ASSERT_NE(commander, nullptr);
  EXPECT_TRUE(listed(commander).empty());

  // The first session is untouched by either.
  EXPECT_EQ(listed(static_cast<Session *>(live)->resource()).size(), 1u);
  EXPECT_EQ(echo(live, "fine"), "fine\n");
}

// Opens on several threads at once: one resource, every session listed once.
TEST_F(CoreOpenTest, ConcurrentOpensAreSerialised) {
  constexpr int kThreads = 8;
  std::vector<void *> handles(kThreads, nullptr);
  std::vector<std::int32_t> statuses(kThreads, -1);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        statuses[i] =
            ztsocketsocket_open(0, instrument_.port(), 0, 0, "127.0.0.1",
                                nullptr, info_.get(), &handles[i]);
      });
    }
    for (auto &t : threads) t.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(statuses[i], ZT_OK) << "thread " << i;
    if (handles[i] != nullptr) sessions_.push_back(handles[i]);
  }
  ASSERT_NE(handles[0], nullptr);
  Resource *resource = static_cast<Session *>(handles[0])->resource();
  const std::vector<Session *> all = listed(resource);
  const std::set<Session *> unique(all.begin(), all.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(unique.size(), all.size());
  for (void *h : handles) {
    EXPECT_EQ(static_cast<Session *>(h)->resource(), resource);
  }
}

// Closes on several threads at once, racing with opens of the same address.
TEST_F(CoreOpenTest, ConcurrentClosesAndOpensKeepTheListWhole) {
  constexpr int kSessions = 6;
  std::vector<void *> old(kSessions, nullptr);
  for (auto &h : old)
    ASSERT_EQ(ztsocketsocket_open(0, instrument_.port(), 0, 0, "127.0.0.1",
                                  nullptr, info_.get(), &h),
              ZT_OK);
  Resource *resource = static_cast<Session *>(old[0])->resource();
  std::vector<void *> fresh(kSessions, nullptr);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] { ztsocketsocket_close(old[i]); });
      threads.emplace_back([&, i] {
        ztsocketsocket_open(0, instrument_.port(), 0, 0, "127.0.0.1", nullptr,
                            info_.get(), &fresh[i]);
      });
    }
    for (auto &t : threads) t.join();
  }
  for (void *h : fresh) {
    ASSERT_NE(h, nullptr);
    sessions_.push_back(h);
  }
  const std::vector<Session *> all = listed(resource);
  EXPECT_EQ(std::set<void *>(all.begin(), all.end()),
            std::set<void *>(fresh.begin(), fresh.end()));
}

}  // namespace
}  // namespace zt
