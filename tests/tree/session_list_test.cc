// The session list of a resource, driven with sessions that were never
// initialised (no events, no listener thread), so the list operations are
// seen on their own.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "u_sockets/session/dev_session.h"
#include "u_sockets/tree/dev_resource.h"

namespace {

// The name identifies a session in the checks. The lists hold plain zt::Session pointers, and the
// casts back to this type are unchecked, so only sessions of this type may be listed in these
// tests.
class NamedSession : public zt::DevSession {
 public:
  explicit NamedSession(std::string name) : name(std::move(name)) {}
  const std::string name;
};

// Walks the list by next from the head and joins the names with single spaces, so b in front of a
// reads "b a" and an empty list reads "".
std::string sessionNames(const zt::Resource &resource) {
  std::string names;
  for (zt::Session *s = resource.sessionList; s != nullptr; s = s->next) {
    if (!names.empty()) names += ' ';
    names += static_cast<NamedSession *>(s)->name;
  }
  return names;
}

// A resource and sessions that the fixture owns; the list is emptied before
// the resource goes, so its destructor deletes nothing of the fixture's.
class SessionListTest : public ::testing::Test {
 protected:
  NamedSession *session(const std::string &name) {
    // The first request for a name leaves an empty slot in the map, which is then filled. Later
    // requests return the same address, and delSession depends on that because it finds a session
    // by address.
    auto &slot = sessions_[name];
    if (!slot) slot = std::make_unique<NamedSession>(name);
    return slot.get();
  }
  void listHeadFirst(const std::vector<std::string> &names) {
    // addSession pushes at the head, so the names are added back to front: {"c", "a", "b"} adds b,
    // a, then c and reads "c a b".
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      resource_.addSession(session(*it));
    }
  }
  void TearDown() override { resource_.sessionList = nullptr; }

  std::map<std::string, std::unique_ptr<NamedSession>> sessions_;
  // Declared after sessions_, so it is destroyed first, while the sessions it may have listed
  // still exist.
  zt::DevResource resource_{1, 2};
};

TEST_F(SessionListTest, AddSessionPushesAtTheHead) {
  EXPECT_EQ(resource_.sessionList, nullptr);
  EXPECT_EQ(resource_.addSession(session("a")), ZT_OK);
  EXPECT_EQ(resource_.addSession(session("b")), ZT_OK);
  EXPECT_EQ(sessionNames(resource_), "b a");
  // Listing a session does not make it the session's parent.
  EXPECT_EQ(session("a")->parent, nullptr);
}

struct GetSessionCase {
  std::int32_t n;
  const char *expected;  // null: none
};

std::ostream &operator<<(std::ostream &os, const GetSessionCase &row) {
  return os << "getSession(" << row.n << ") on c, b, a -> "
            << (row.expected ? row.expected : "null");
}

class GetSessionTest : public SessionListTest,
                       public ::testing::WithParamInterface<GetSessionCase> {};

TEST_P(GetSessionTest, CountsFromTheFirstAndYieldsNullOutsideTheList) {
  listHeadFirst({"c", "b", "a"});
  // Starts out as a real session that is not listed, so a null afterwards shows that getSession
  // wrote the result and did not leave it untouched.
  zt::Session *out = session("sentinel");
  // The status is ZT_OK for positions outside the list too, negative ones included; only the null
  // pointer tells a caller that nothing was there.
  EXPECT_EQ(resource_.getSession(GetParam().n, &out), ZT_OK);
  if (GetParam().expected == nullptr) {
    EXPECT_EQ(out, nullptr);
  } else {
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(static_cast<NamedSession *>(out)->name, GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Positions, GetSessionTest,
                         ::testing::Values(GetSessionCase{0, "c"},
                                           GetSessionCase{1, "b"},
                                           GetSessionCase{2, "a"},
                                           GetSessionCase{3, nullptr},
                                           GetSessionCase{INT_MAX, nullptr},
                                           GetSessionCase{-1, nullptr},
                                           GetSessionCase{INT_MIN, nullptr}));

// One removal: the list before it, head first, the session to remove, and the status and list
// expected afterwards. oldNext is the removed session's next after the call and is compared only
// in rows that expect ZT_OK.
struct DelSessionCase {
  const char *name;
  std::vector<std::string> list;
  const char *remove;  // null: a null session
  zt::StatusCode status;
  std::string after;
  const char *oldNext;
};

std::ostream &operator<<(std::ostream &os, const DelSessionCase &row) {
  return os << row.name;
}

const DelSessionCase kDelSessionCases[] = {
    {"First", {"b", "a"}, "b", ZT_OK, "a", "a"},
    {"Middle", {"c", "a", "b"}, "a", ZT_OK, "c b", "b"},
    {"Last", {"c", "a", "b"}, "b", ZT_OK, "c a", nullptr},
    {"Only", {"a"}, "a", ZT_OK, "", nullptr},
    {"NotListed", {"b", "a"}, "x", ZT_NO_RESOURCES, "b a", nullptr},
    {"EmptyList", {}, "a", ZT_NO_RESOURCES, "", nullptr},
    {"NullSession", {"a"}, nullptr, ZT_NO_RESOURCES, "a", nullptr},
};

class DelSessionTest : public SessionListTest,
                       public ::testing::WithParamInterface<DelSessionCase> {};

TEST_P(DelSessionTest, UnlinksByAddressOrReportsNotFound) {
  const DelSessionCase &row = GetParam();
  listHeadFirst(row.list);
  // A name missing from the list, such as x in NotListed, still gets a real session from the
  // fixture, so the lookup fails on a valid address as well as on null.
  zt::Session *removed = row.remove ? session(row.remove) : nullptr;
  zt::testing::LogCapture capture;

  EXPECT_EQ(resource_.delSession(removed), row.status);
  EXPECT_EQ(sessionNames(resource_), row.after);
  if (row.status == ZT_OK) {
    EXPECT_TRUE(capture.texts().empty());
    // Unlinking leaves the removed session's own next as it was. In Middle, c a b becomes c b
    // while a still points to b.
    EXPECT_EQ(removed->next, row.oldNext ? session(row.oldNext) : nullptr);
  } else {
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{
                  "ztsocket: ERROR, Resource::delSession, session not found!"});
  }
}

// The row names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelSessionTest, ::testing::ValuesIn(kDelSessionCases),
    [](const ::testing::TestParamInfo<DelSessionCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(SessionListTest, SessionUnlinkedBeforeIsNotFoundAgain) {
  listHeadFirst({"b", "a"});
  ASSERT_EQ(resource_.delSession(session("b")), ZT_OK);
  zt::testing::LogCapture capture;
  // b still points to a through its old next, yet it must count as unlisted, and the failed second
  // removal must leave a in place.
  EXPECT_EQ(resource_.delSession(session("b")), ZT_NO_RESOURCES);
  EXPECT_EQ(capture.texts().size(), 1u);
  EXPECT_EQ(sessionNames(resource_), "a");
}

TEST_F(SessionListTest, SessionsAreNotChildren) {
  listHeadFirst({"a"});
  // Sessions hang on sessionList and child nodes on childHead. The two lists are separate, so code
  // that walks the children does not meet a session.
  EXPECT_EQ(resource_.childHead, nullptr);
  EXPECT_EQ(resource_.shutdown(), ZT_OK);
  // A resource's shutdown goes to children only; the session was not told.
  EXPECT_EQ(resource_.dump(), 0);
}

}  // namespace
