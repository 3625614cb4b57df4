// Device and commander resources with real sessions: the sessions they
// create, and what their deletion does to the sessions still listed.
#include "u_sockets/tree/dev_resource.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/interface_record.h"
#include "platform/testing/faults.h"
#include "tests/support/log_capture.h"
#include "u_sockets/session/cmdr_session.h"
#include "u_sockets/session/dev_session.h"
#include "u_sockets/session/listener_registry.h"
#include "u_sockets/tree/base.h"
#include "u_sockets/tree/cmdr_resource.h"
#include "u_sockets/tree/intf_resource.h"

namespace {

// Writes its name into a journal when it is deleted. Deleted on the test
// thread by its resource (listener threads are retired first), but guarded
// anyway since a listener thread could delete a session that was closed.
class JournalSession : public zt::DevSession {
 public:
  JournalSession(std::string name, std::vector<std::string> *journal,
                 std::mutex *mutex)
      : name_(std::move(name)), journal_(journal), mutex_(mutex) {}
  ~JournalSession() override {
    std::lock_guard<std::mutex> guard(*mutex_);
    journal_->push_back(name_);
  }

 private:
  std::string name_;
  std::vector<std::string> *journal_;
  std::mutex *mutex_;
};

class DevResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testing::resetFaults();
    ASSERT_EQ(root_.initObject(nullptr), ZT_OK);
    ASSERT_EQ(root_.findIntfRsrc(record_.get(), &intf_), ZT_OK);
  }
  void TearDown() override {
    plat::testing::resetFaults();
    // Sessions a test created and did not list are its own to delete; the
    // listed ones go with the tree.
    zt::joinFinishedListeners();
  }
  zt::Resource *resource(std::int32_t primary, std::int32_t secondary) {
    zt::Resource *out = nullptr;
    EXPECT_EQ(intf_->findRsrc(primary, secondary, &out), ZT_OK);
    return out;
  }

  zt::host::InterfaceRecord record_;
  zt::Base root_;
  zt::IntfResource *intf_ = nullptr;
};

TEST_F(DevResourceTest, NewSessionIsReadyButNotListed) {
  struct Row {
    const char *name;
    std::int32_t primary;
    bool commander;
  };
  for (const Row &row :
       {Row{"device", 5000, false}, Row{"commander", -2, true}}) {
    SCOPED_TRACE(row.name);
    zt::Resource *res = resource(row.primary, 1234);
    ASSERT_NE(res, nullptr);
    zt::Session *session = res->newSession();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(dynamic_cast<zt::CmdrSession *>(session) != nullptr,
              row.commander);
    EXPECT_NE(dynamic_cast<zt::DevSession *>(session), nullptr);
    EXPECT_EQ(session->parent, res);
    EXPECT_EQ(session->resource(), res);
    EXPECT_EQ(session->socket_drvrdata.receive.cursor(),
              session->socket_drvrdata.receive.storage());
    EXPECT_EQ(session->socket_drvrdata.receive.count(), 0u);
    EXPECT_EQ(session->interruptsReady, 1);
    EXPECT_EQ(res->sessionList, nullptr);
    // Listed, it goes with its resource.
    res->addSession(session);
  }
}

TEST_F(DevResourceTest, SessionWhoseInitObjectFailsIsDeletedAndNullReturned) {
  zt::Resource *res = resource(5000, 0);
  zt::testing::LogCapture capture;
  plat::testing::failEventCreationAfter(0);  // the shutdown event
  EXPECT_EQ(res->newSession(), nullptr);
  plat::testing::resetFaults();
  EXPECT_EQ(res->sessionList, nullptr);
  // Only the session's own report; the resource adds none.
  const std::vector<std::string> texts = capture.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("ztsocket: ERROR, Session::initObject, could not "
                           "create event, error = 0x",
                           0),
            0u)
      << texts[0];
}

TEST_F(DevResourceTest, DeletingAResourceDeletesItsListedSessionsLaterFirst) {
  std::vector<std::string> journal;
  std::mutex journalMutex;
  zt::DevResource *res = new zt::DevResource(5000, 0);
  ASSERT_EQ(res->initObject(intf_), ZT_OK);
  // Not linked under intf_: this test deletes it itself.
  for (const char *name : {"earlier", "later"}) {
    auto *s = new JournalSession(name, &journal, &journalMutex);
    ASSERT_EQ(s->initObject(res), ZT_OK);
    ASSERT_EQ(s->interruptsReady, 1);  // a listener may be started
    res->addSession(s);
  }
  delete res;
  std::lock_guard<std::mutex> guard(journalMutex);
  EXPECT_EQ(journal, (std::vector<std::string>{"later", "earlier"}));
}

TEST_F(DevResourceTest, TreeDeletionTakesTheListedSessionsOfEveryResource) {
  std::vector<std::string> journal;
  std::mutex journalMutex;
  auto *root = new zt::Base;
  ASSERT_EQ(root->initObject(nullptr), ZT_OK);
  zt::IntfResource *intf = nullptr;
  ASSERT_EQ(root->findIntfRsrc(record_.get(), &intf), ZT_OK);
  zt::Resource *dev = nullptr;
  zt::Resource *cmdr = nullptr;
  ASSERT_EQ(intf->findRsrc(5000, 0, &dev), ZT_OK);
  ASSERT_EQ(intf->findRsrc(-2, 6000, &cmdr), ZT_OK);
  for (auto [res, name] : {std::pair{dev, "dev"}, std::pair{cmdr, "cmdr"}}) {
    auto *s = new JournalSession(name, &journal, &journalMutex);
    ASSERT_EQ(s->initObject(res), ZT_OK);
    res->addSession(s);
  }
  EXPECT_EQ(root->shutdown(), ZT_OK);
  delete root;
  // The commander resource was created last, so it goes first.
  std::lock_guard<std::mutex> guard(journalMutex);
  EXPECT_EQ(journal, (std::vector<std::string>{"cmdr", "dev"}));
}

TEST_F(DevResourceTest, DumpOfAResourceWithSessionsReturnsZero) {
  zt::Resource *res = resource(-2, 77);
  zt::Session *session = res->newSession();
  ASSERT_NE(session, nullptr);
  res->addSession(session);
  EXPECT_EQ(res->dump(), 0);
  EXPECT_EQ(root_.dump(), 0);
}

}  // namespace
