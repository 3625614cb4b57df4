// ztsock discover on a network of the test's own: two network namespaces
// joined by a veth pair, the responder (multicast DNS answers, a VXI-11
// portmapper and the scripted instrument behind both addresses) in one and
// the tool in the other. Nothing leaves the two namespaces, and both are
// removed when the test ends, passed or failed. Without the right to make
// namespaces (root) the tests are skipped and say why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tools/sim/command_set.h"
#include "ztsock_test_child_process.h"

namespace zt::test {
namespace {

using namespace std::chrono_literals;

const std::string kTool = ZTSOCK_TOOL_PATH;
const std::string kModule = ZT_MODULE_PATH;
const std::string kResponder = ZT_DISCOVERY_RESPONDER;
constexpr auto kWait = 60s;

// The responder's two addresses (announced; answers only the portmapper)
// and the tool's.
const std::string kAnnounced = "10.220.0.1";
const std::string kQuiet = "10.220.0.3";
const std::string kToolAddress = "10.220.0.2";

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

ChildExit shell(const std::string &script) {
  return runChild("/bin/sh", {"-c", script}, "", {}, kWait);
}

// The two namespaces and their link, named after this process so that
// parallel runs do not meet; removed by the destructor.
class TwoNamespaces {
 public:
  TwoNamespaces() {
    const std::string id = std::to_string(::getpid());
    responder_ = "ztd" + id + "r";
    tool_ = "ztd" + id + "t";
  }
  ~TwoNamespaces() {
    // Removing a namespace removes its end of the veth pair, and so both.
    shell("ip netns del " + responder_ + " 2>/dev/null; ip netns del " + tool_ +
          " 2>/dev/null; true");
  }
  TwoNamespaces(const TwoNamespaces &) = delete;
  TwoNamespaces &operator=(const TwoNamespaces &) = delete;

  // Creates them; "" on success, else why not.
  std::string create() {
    if (::geteuid() != 0) return "making network namespaces needs root";
    const std::string r = responder_, t = tool_;
    const ChildExit e =
        shell("set -e; ip netns add " + r + "; ip netns add " + t +
              "; ip link add " + r + " netns " + r + " type veth peer name " +
              t + " netns " + t + "; ip -n " + r + " addr add " + kAnnounced +
              "/24 broadcast + dev " + r + "; ip -n " + r + " addr add " +
              kQuiet + "/24 dev " + r + "; ip -n " + t + " addr add " +
              kToolAddress + "/24 broadcast + dev " + t + "; for n in " + r +
              " " + t + "; do ip -n $n link set lo up; done; ip -n " + r +
              " link set " + r + " up; ip -n " + t + " link set " + t + " up");
    if (!e.exited || e.code != 0) {
      return "cannot make network namespaces here: " + e.err;
    }
    return "";
  }
  std::string in(const std::string &which) const {
    return "exec ip netns exec " + which + " ";
  }
  const std::string &responder() const { return responder_; }
  const std::string &tool() const { return tool_; }

 private:
  std::string responder_, tool_;
};

class ZtsockDiscover : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = net_.create();
    if (!why.empty()) GTEST_SKIP() << why;
    responder_ = std::make_unique<ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c",
                                 net_.in(net_.responder()) +
                                     "python3 \"$0\" --mdns-address " +
                                     kAnnounced + " --portmap-address " +
                                     kQuiet + " -- \"$1\" sim --port 0",
                                 kResponder, kTool});
    ASSERT_TRUE(responder_->waitForOutput(
        [](const std::string &out) { return contains(out, "ready\n"); }, kWait))
        << responder_->finish(kWait);
  }
  void TearDown() override {
    if (responder_) {
      const ChildExit e = responder_->finish(kWait);
      EXPECT_TRUE(e.exited && e.code == 0) << e;
    }
  }
  ChildExit discover(const std::vector<std::string> &args) {
    std::string script = net_.in(net_.tool()) + "\"$0\" discover";
    for (std::size_t i = 0; i < args.size(); ++i) {
      script += " \"$" + std::to_string(i + 1) + "\"";
    }
    std::vector<std::string> argv = {"-c", script, kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return runChild("/bin/sh", argv, "", {{"ZTSOCK_MODULE", kModule}}, kWait);
  }

  TwoNamespaces net_;
  std::unique_ptr<ChildProcess> responder_;
};

const std::string kAnnouncedResource =
    "TCPIP0::" + kAnnounced + "::5025::SOCKET";
const std::string kQuietResource = "TCPIP0::" + kQuiet + "::5025::SOCKET";

TEST_F(ZtsockDiscover, ListsTheAnnouncedAndThePortmapperInstruments) {
  const ChildExit e = discover({"--timeout", "1500"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_EQ(e.out,
            kAnnouncedResource + "  sim1.local\n" + kQuietResource + "  -\n")
      << e;
}

TEST_F(ZtsockDiscover, JsonNamesTheSourcesAndIdnAsksEachInstrument) {
  const ChildExit e = discover({"--timeout", "1500", "--json", "--idn"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  std::string idn(sim::kIdnReply);
  idn.pop_back();
  EXPECT_EQ(e.out,
            "[\n"
            "  {\"resource\": \"" +
                kAnnouncedResource + "\", \"address\": \"" + kAnnounced +
                "\", \"port\": 5025, \"host\": \"sim1.local\", \"sources\": "
                "[\"mdns:_lxi._tcp\", \"mdns:_scpi-raw._tcp\"], \"idn\": \"" +
                idn +
                "\"},\n"
                "  {\"resource\": \"" +
                kQuietResource + "\", \"address\": \"" + kQuiet +
                "\", \"port\": 5025, \"host\": \"\", \"sources\": "
                "[\"vxi11:portmapper\"], \"idn\": \"" +
                idn +
                "\"}\n"
                "]\n")
      << e;
}

TEST_F(ZtsockDiscover, AnAddressWithoutARawPortIsNotListed) {
  // Port 5026 is nowhere open: the LXI and portmapper answers lead to no
  // raw socket, and only the instrument whose announcement names its port
  // is listed.
  const ChildExit e = discover({"--timeout", "1500", "--probe-port", "5026"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_EQ(e.out, kAnnouncedResource + "  sim1.local\n") << e;
}

}  // namespace
}  // namespace zt::test
