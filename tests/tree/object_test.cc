#include "u_sockets/tree/object.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// A node that writes down its shutdowns and its deletion in a journal shared
// by the nodes of one test, and answers shutdown with a chosen status.
class RecordingObject : public zt::Object {
 public:
  RecordingObject(std::string name, std::vector<std::string> *journal,
                  zt::StatusCode shutdownStatus = ZT_OK)
      : name(std::move(name)),
        journal_(journal),
        shutdownStatus_(shutdownStatus) {}
  ~RecordingObject() override { journal_->push_back("delete " + name); }

  zt::StatusCode shutdown() override {
    journal_->push_back("shutdown " + name);
    zt::Object::shutdown();
    return shutdownStatus_;
  }

  const std::string name;

 private:
  std::vector<std::string> *journal_;
  zt::StatusCode shutdownStatus_;
};

// The names along a node's child list, head first.
std::string childNames(const zt::Object &node) {
  std::string names;
  for (zt::Object *c = node.childHead; c != nullptr; c = c->childNext) {
    if (!names.empty()) names += ' ';
    names += static_cast<RecordingObject *>(c)->name;
  }
  return names;
}

// A parent on the stack and children it does not own: each test links and
// unlinks them by hand, and the fixture empties the list before the parent
// goes, so the parent's destructor deletes nothing that is not its own.
class ObjectListTest : public ::testing::Test {
 protected:
  RecordingObject *node(const std::string &name) {
    auto &slot = nodes_[name];
    if (!slot) slot = std::make_unique<RecordingObject>(name, &journal_);
    return slot.get();
  }
  // Links the names so that the list reads as given, head first.
  void linkHeadFirst(const std::vector<std::string> &names) {
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      parent_.addChild(node(*it));
    }
  }
  void TearDown() override { parent_.childHead = nullptr; }

  std::vector<std::string> journal_;
  std::map<std::string, std::unique_ptr<RecordingObject>> nodes_;
  RecordingObject parent_{"parent", &journal_};
};

TEST_F(ObjectListTest, NewNodeHasNoChildrenAndItsShutdownCallsNothing) {
  zt::Object fresh;
  zt::Object *child = &fresh;  // overwritten by getChild
  fresh.getChild(0, &child);
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(fresh.parent, nullptr);
  EXPECT_EQ(fresh.childNext, nullptr);
  EXPECT_EQ(fresh.dumpLevel, 0);
  EXPECT_EQ(fresh.dumpStep, 4);
  EXPECT_EQ(fresh.shutdown(), ZT_OK);
}

TEST_F(ObjectListTest, AddChildPushesAtTheHeadWithoutTouchingTheParentField) {
  EXPECT_EQ(parent_.addChild(node("a")), ZT_OK);
  EXPECT_EQ(parent_.addChild(node("b")), ZT_OK);
  EXPECT_EQ(childNames(parent_), "b a");
  EXPECT_EQ(node("a")->parent, nullptr);
  EXPECT_EQ(node("b")->parent, nullptr);
}

struct GetChildCase {
  std::int32_t n;
  const char *expected;  // null: no child
};

std::ostream &operator<<(std::ostream &os, const GetChildCase &row) {
  return os << "getChild(" << row.n << ") on b, a -> "
            << (row.expected ? row.expected : "null");
}

class GetChildTest : public ObjectListTest,
                     public ::testing::WithParamInterface<GetChildCase> {};

TEST_P(GetChildTest, CountsFromTheHeadAndYieldsNullOutsideTheList) {
  parent_.addChild(node("a"));
  parent_.addChild(node("b"));
  zt::Object *out = node("sentinel");
  EXPECT_EQ(parent_.getChild(GetParam().n, &out), ZT_OK);
  if (GetParam().expected == nullptr) {
    EXPECT_EQ(out, nullptr);
  } else {
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(static_cast<RecordingObject *>(out)->name, GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Positions, GetChildTest,
    ::testing::Values(GetChildCase{0, "b"}, GetChildCase{1, "a"},
                      GetChildCase{2, nullptr}, GetChildCase{3, nullptr},
                      GetChildCase{INT_MAX, nullptr}, GetChildCase{-1, nullptr},
                      GetChildCase{INT_MIN, nullptr}));

struct DelChildCase {
  const char *name;
  std::vector<std::string> list;  // head first
  const char *remove;             // null: a null child
  zt::StatusCode status;
  std::string after;
  const char *oldNext;  // the removed node's childNext afterwards
};

std::ostream &operator<<(std::ostream &os, const DelChildCase &row) {
  return os << row.name;
}

const DelChildCase kDelChildCases[] = {
    {"HeadOfTwo", {"b", "a"}, "b", ZT_OK, "a", "a"},
    {"MiddleLinksItsNeighbours", {"c", "a", "b"}, "a", ZT_OK, "c b", "b"},
    {"Tail", {"c", "a", "b"}, "b", ZT_OK, "c a", nullptr},
    {"OnlyChild", {"a"}, "a", ZT_OK, "", nullptr},
    {"NotAChild", {"b", "a"}, "x", ZT_NO_RESOURCES, "b a", nullptr},
    {"EmptyList", {}, "a", ZT_NO_RESOURCES, "", nullptr},
    {"NullChild", {"b", "a"}, nullptr, ZT_NO_RESOURCES, "b a", nullptr},
};

class DelChildTest : public ObjectListTest,
                     public ::testing::WithParamInterface<DelChildCase> {};

TEST_P(DelChildTest, UnlinksByAddressOrReportsNotFound) {
  const DelChildCase &row = GetParam();
  linkHeadFirst(row.list);
  zt::Object *removed = row.remove ? node(row.remove) : nullptr;
  zt::testing::LogCapture capture;

  EXPECT_EQ(parent_.delChild(removed), row.status);
  EXPECT_EQ(childNames(parent_), row.after);
  if (row.status == ZT_OK) {
    EXPECT_TRUE(capture.texts().empty());
    // The unlinked node keeps its old link: its owner deals with it.
    EXPECT_EQ(removed->childNext, row.oldNext ? node(row.oldNext) : nullptr);
  } else {
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{
                  "ztsocket: ERROR, Object::delChild, child not found!"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelChildTest, ::testing::ValuesIn(kDelChildCases),
    [](const ::testing::TestParamInfo<DelChildCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(ObjectListTest, DelChildOfANodeUnlinkedBeforeIsNotFound) {
  linkHeadFirst({"b", "a"});
  ASSERT_EQ(parent_.delChild(node("a")), ZT_OK);
  zt::testing::LogCapture capture;
  EXPECT_EQ(parent_.delChild(node("a")), ZT_NO_RESOURCES);
  EXPECT_EQ(capture.texts().size(), 1u);
  EXPECT_EQ(childNames(parent_), "b");
}

TEST_F(ObjectListTest, InitObjectStoresTheParentAndLinksNothing) {
  linkHeadFirst({"a"});
  RecordingObject *fresh = node("fresh");
  EXPECT_EQ(fresh->initObject(&parent_), ZT_OK);
  EXPECT_EQ(fresh->parent, &parent_);
  EXPECT_EQ(childNames(parent_), "a");
  EXPECT_EQ(fresh->childNext, nullptr);
}

// ---- shutdown and deletion of owned subtrees

class ObjectTreeTest : public ::testing::Test {
 protected:
  // Creates a node owned by parent (the caller when parent is null).
  RecordingObject *make(const std::string &name, zt::Object *parent,
                        zt::StatusCode shutdownStatus = ZT_OK) {
    auto *n = new RecordingObject(name, &journal_, shutdownStatus);
    if (parent != nullptr) {
      n->initObject(parent);
      parent->addChild(n);
    }
    return n;
  }
  std::vector<std::string> journal_;
};

TEST_F(ObjectTreeTest, ShutdownReachesEveryChildOnceHeadFirstIgnoringResults) {
  RecordingObject root("root", &journal_);
  RecordingObject *a = make("a", &root, ZT_NO_RESOURCES);
  make("a1", a);
  make("b", &root, ZT_BAD_SESSION);
  make("c", &root);
  // Head first: c, b, a; each child's own children in turn.
  EXPECT_EQ(root.zt::Object::shutdown(), ZT_OK);
  EXPECT_EQ(journal_, (std::vector<std::string>{"shutdown c", "shutdown b",
                                                "shutdown a", "shutdown a1"}));
  journal_.clear();
}

TEST_F(ObjectTreeTest, DeletionTakesChildrenHeadFirstEachWithItsOwnChildren) {
  RecordingObject *root = make("root", nullptr);
  RecordingObject *a = make("a", root);
  make("a1", a);
  RecordingObject *b = make("b", root);
  make("b1", b);
  make("b2", b);
  delete root;
  // Each class's part runs before Object's, which then deletes the
  // children: the last added first.
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"delete root", "delete b", "delete b2",
                                      "delete b1", "delete a", "delete a1"}));
}

TEST_F(ObjectTreeTest, DeletedNodeDoesNotTellItsParent) {
  RecordingObject parent("parent", &journal_);
  RecordingObject *child = make("child", &parent);
  delete child;
  // Still linked: unlinking is the owner's business.
  EXPECT_EQ(parent.childHead, child);
  parent.childHead = nullptr;
}

TEST_F(ObjectTreeTest, DumpOfATreeReturnsZeroAndLeavesTheListsAlone) {
  RecordingObject root("root", &journal_);
  RecordingObject *a = make("a", &root);
  make("a1", a);
  make("b", &root);
  EXPECT_EQ(root.dump(), 0);
  EXPECT_EQ(childNames(root), "b a");
  EXPECT_EQ(childNames(*a), "a1");
  // Object's dump indents its own lines one step deeper.
  EXPECT_EQ(root.dumpLevel, 4);
}

}  // namespace
