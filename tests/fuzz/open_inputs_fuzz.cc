// Open's inputs against the tree's sharing rules. The fuzzer's bytes are a
// few interface descriptions (texts of every length around the 32- and
// 20-byte fields, with and without a terminator inside them, all 16 hwarg
// texts, null hwarg pointers) and a sequence of opens on them: device
// sessions with host texts around the 260-byte working area (dotted forms
// of 127.0.0.1 padded with zeros, null), ports given with bits above the
// low 16, a port that refuses; commander sessions; the refused primaries.
// Each open's status and reports are compared with the rules, and after
// the opens the whole tree is walked and compared with a model: one
// interface resource per distinct description (as the identity compares
// them), holding its description as copied, one device or commander
// resource per address pair under it, made also by opens that failed
// later, and in each resource's list exactly the sessions still open,
// latest first.
//
// Every text the driver is handed lives in a heap block of its own exact
// size, so reading past its end is a finding of the address sanitizer.
// Each execution starts without a tree and unloads it again at its end.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/critical_section.h"
#include "tests/fuzz/harness.h"
#include "u_sockets/entry/entries.h"
#include "u_sockets/entry/module_state.h"
#include "u_sockets/session/session.h"
#include "u_sockets/tree/base.h"
#include "u_sockets/tree/dev_resource.h"
#include "u_sockets/tree/intf_resource.h"

namespace zt::fuzz {
namespace {

constexpr int kMaxOpens = 10;
constexpr std::size_t kHostArea = 260;

struct World {
  int listener = -1, refused = -1;
  std::uint16_t port = 0, refusedPort = 0;
  World() {
    captureReports();
    listener = listenLoopback(&port, 64);
    refused = reserveRefusedPort(&refusedPort);
  }
};

World &world() {
  static World *w = nullptr;
  if (w == nullptr) {
    w = new World;
    moduleState();
    std::atexit([] { unloadTree(); });
  }
  return *w;
}

// A text in a heap block of exactly its size (with its NUL).
struct Text {
  std::unique_ptr<char[]> p;
  explicit Text(const std::string &s) : p(new char[s.size() + 1]) {
    std::memcpy(p.get(), s.c_str(), s.size() + 1);
  }
};

// A host's description with texts it owns; hwarg null where chosen.
struct Description {
  ZtInterfaceInfo info{};
  std::vector<std::unique_ptr<Text>> texts;
};

std::string fieldText(Input &in) {
  // Lengths cluster around the field sizes; the bytes never hold a NUL, so
  // the text's length is the chosen one.
  const std::uint8_t b = in.byte();
  std::size_t len = b & 0x3f;
  std::string s = in.bytes(len % 8);
  if (s.empty()) s.push_back('a');
  std::string out(len, '\0');
  for (std::size_t k = 0; k < len; ++k) out[k] = s[k % s.size()];
  for (char &c : out) {
    if (c == '\0') c = static_cast<char>(0x80 | (b >> 6));
  }
  return out;
}

void fillField(char (&field)[32], const std::string &text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), sizeof field));
}

std::unique_ptr<Description> makeDescription(Input &in) {
  auto d = std::make_unique<Description>();
  const std::uint8_t f = in.byte();
  d->info.logical_unit = static_cast<std::int8_t>(in.byte() % 4) - 1;
  fillField(d->info.synname, fieldText(in));
  fillField(d->info.cardname, fieldText(in));
  d->info.intftype = f & 1 ? 11 : in.byte();
  d->info.location = f & 2 ? 0 : in.byte();
  d->info.busaddr = f & 4 ? 0 : in.byte();
  d->info.reserved68 = in.byte();
  for (int i = 0; i < 16; ++i) {
    if ((f & 8) && in.byte() == 0xFF) {
      d->info.hwarg[i] = nullptr;
      continue;
    }
    d->texts.push_back(std::make_unique<Text>(
        i < 2 || (f & 16) ? fieldText(in) : "hw" + std::to_string(i)));
    d->info.hwarg[i] = d->texts.back()->p.get();
  }
  return d;
}

// A variant of a description: one field changed, so that the identity's
// parts are tried one by one.
std::unique_ptr<Description> variant(const Description &base, Input &in) {
  auto d = std::make_unique<Description>();
  d->info = base.info;
  for (int i = 0; i < 16; ++i) {
    if (base.info.hwarg[i] == nullptr) continue;
    d->texts.push_back(std::make_unique<Text>(base.info.hwarg[i]));
    d->info.hwarg[i] = d->texts.back()->p.get();
  }
  const std::uint8_t which = in.byte();
  switch (which % 9) {
    case 0:
      d->info.logical_unit ^= 1;
      break;
    case 1:
      d->info.synname[in.byte() % 32] ^= static_cast<char>(1 + which / 9 % 4);
      break;
    case 2:
      d->info.cardname[in.byte() % 32] ^= static_cast<char>(1 + which / 9 % 4);
      break;
    case 3:
      d->info.intftype ^= 1;
      break;
    case 4:
      d->info.location ^= 1;
      break;
    case 5:
      d->info.busaddr ^= 1;
      break;
    case 6:
      d->info.tail[in.byte() % 48] ^= 1;  // not part of anything
      break;
    default: {
      const int i = which % 9 == 7 ? which / 9 % 2 : 2 + which / 9 % 14;
      d->texts.push_back(std::make_unique<Text>(fieldText(in)));
      d->info.hwarg[i] = d->texts.back()->p.get();
      break;
    }
  }
  return d;
}

// ---- the model

ThisInfo copyOf(const ZtInterfaceInfo &info) {
  ThisInfo t;
  t.logical_unit = info.logical_unit;
  std::memcpy(t.synname, info.synname, 32);
  std::memcpy(t.cardname, info.cardname, 32);
  // strncpy: bytes up to the first NUL, zeros after it.
  for (char *f : {t.synname, t.cardname}) {
    const std::size_t len = strnlen(f, 32);
    std::memset(f + len, 0, 32 - len);
  }
  t.intftype = info.intftype;
  t.location = info.location;
  t.busaddr = info.busaddr;
  for (int i = 0; i < 16; ++i) {
    const char *s = info.hwarg[i] ? info.hwarg[i] : "";
    const std::size_t len = strnlen(s, 20);
    std::memcpy(t.hwarg[i], s, len);
    std::memset(t.hwarg[i] + len, 0, 20 - len);
  }
  return t;
}

bool sameIdentity(const ThisInfo &a, const ThisInfo &b) {
  return a.logical_unit == b.logical_unit &&
         std::memcmp(a.synname, b.synname, 32) == 0 &&
         std::memcmp(a.cardname, b.cardname, 32) == 0 &&
         a.intftype == b.intftype && a.location == b.location &&
         a.busaddr == b.busaddr &&
         std::memcmp(a.hwarg[0], b.hwarg[0], 20) == 0 &&
         std::memcmp(a.hwarg[1], b.hwarg[1], 20) == 0;
}

struct AddrModel {
  std::int32_t primary, secondary;
  std::vector<void *> sessions;  // open ones, latest first
};

struct IntfModel {
  ThisInfo copy;
  std::vector<AddrModel> addrs;  // in creation order
};

std::string dotted(Input &in, std::size_t targetLen) {
  static const char *const kForms[] = {"127.0.0.1",  "127.1",      "127.0.1",
                                       "2130706433", "0x7f000001", "0x7F.0.0.1",
                                       "0177.0.0.1", "127.0.0.01"};
  const std::uint8_t b = in.byte();
  std::string form = kForms[b % 8];
  if (targetLen <= form.size()) return form;
  // Zeros before the last part keep its value, so the text can be made as
  // long as wanted without changing the address (a leading 0 makes the
  // part octal, and 1 is 1 either way).
  const std::size_t last = form.rfind('.') + 1;
  std::string out = form.substr(0, last == 0 ? 0 : last);
  if (last == 0) return form;
  std::string tail = form.substr(last);
  out += std::string(targetLen - form.size(), '0');
  out += tail;
  return out;
}

void run(const std::uint8_t *data, std::size_t size) {
  World &w = world();
  unloadTree();
  takeReports();
  Input in(data, size);

  std::vector<std::unique_ptr<Description>> descriptions;
  const int bases = 1 + in.byte() % 3;
  for (int i = 0; i < bases; ++i) descriptions.push_back(makeDescription(in));

  std::vector<IntfModel> model;
  std::vector<void *> open;
  std::vector<int> accepted;
  bool anyTree = false;

  for (int n = 0; n < kMaxOpens && !in.empty(); ++n) {
    const std::uint8_t op = in.byte();
    const std::uint8_t pick = in.byte();
    const Description *desc;
    if (pick & 0x80) {
      descriptions.push_back(
          variant(*descriptions[pick % descriptions.size()], in));
      desc = descriptions.back().get();
    } else {
      desc = descriptions[pick % descriptions.size()].get();
    }
    std::int32_t primary = 0, secondary = 0;
    std::unique_ptr<Text> host;
    std::string wantReport;
    std::int32_t want = ZT_OK;
    bool makesResource = true;
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {  // a device on the harness's listener
        primary = w.port + 65536 * (in.byte() % 4);
        secondary = static_cast<std::int8_t>(in.byte());
        const std::uint8_t h = in.byte();
        std::size_t len = h & 0x80 ? kHostArea - 4 + h % 8 : h % 16;
        host = std::make_unique<Text>(dotted(in, len));
        if (std::strlen(host->p.get()) >= kHostArea) {
          want = ZT_BAD_PARAMETER;
          wantReport =
              "ERROR, ztsocketsocket_open, bracket value longer than 259 "
              "characters, invalid param.\n";
        }
        break;
      }
      case 3: {  // a device without host text, or on a port that refuses
        secondary = static_cast<std::int8_t>(in.byte());
        if (in.byte() & 1) {
          primary = w.port;
          want = ZT_BAD_PARAMETER;
          wantReport = "NULL bracket value, invalid param.\n";
        } else {
          primary = w.refusedPort;
          host = std::make_unique<Text>("127.0.0.1");
          want = ZT_NO_CONNECTION;
          wantReport = "Data Socket Connection Error\n";
        }
        break;
      }
      case 4:
      case 5: {  // a commander on an ephemeral port, or refused for -1
        primary = ZT_PRIMARY_COMMANDER;
        const std::uint8_t s = in.byte();
        secondary = s == 0xFF ? -1 : 65536 * (s % 8);
        if (secondary == -1) want = ZT_BAD_PARAMETER;
        if (s & 0x40) host = std::make_unique<Text>(std::string(300, 'q'));
        break;
      }
      case 6:  // an interface session
        primary = ZT_PRIMARY_INTERFACE;
        want = ZT_NOT_SUPPORTED;
        makesResource = false;
        break;
      default:  // a primary below -2
        primary = -3 - in.byte() * 977;
        want = ZT_BAD_PARAMETER;
        wantReport =
            "ERROR, IntfResource::findRsrc, primary address must be "
            "between 0 and 30, is " +
            std::to_string(primary) + "\n";
        break;
    }

    void *session = &w;
    const std::int32_t status = ztsocketsocket_open(
        0, primary, secondary, 0, host ? host->p.get() : nullptr, nullptr,
        &desc->info, &session);
    FUZZ_CHECK(status == want, "open(%d, %d) on description %zu: %d, want %d",
               primary, secondary, descriptions.size(), status, want);
    FUZZ_CHECK((session != nullptr) == (status == ZT_OK),
               "session %p with status %d", session, status);
    std::vector<std::string> reports = takeReports();
    if (status == ZT_NO_CONNECTION) {
      FUZZ_CHECK(reports.size() == 2 && reports[0] == reportText(wantReport) &&
                     reports[1].rfind(reportText("Error #10061: "), 0) == 0,
                 "reports of a refused open");
    } else {
      FUZZ_CHECK(wantReport.empty() ? reports.empty()
                                    : reports.size() == 1 &&
                                          reports[0] == reportText(wantReport),
                 "open(%d, %d): %zu reports, first \"%s\", want \"%s\"",
                 primary, secondary, reports.size(),
                 reports.empty() ? "" : reports[0].c_str(), wantReport.c_str());
    }
    if (primary == ZT_PRIMARY_INTERFACE && !anyTree) {
      plat::Lock hold(moduleState().lock);
      FUZZ_CHECK(moduleState().treeRoot == nullptr,
                 "an interface open made a tree");
    }
    if (!makesResource) continue;
    anyTree = true;
    // The model: the description's interface resource, made if new, and
    // under it the address pair's resource (not for primaries below -2).
    const ThisInfo copy = copyOf(desc->info);
    auto intf = std::find_if(
        model.begin(), model.end(),
        [&](const IntfModel &m) { return sameIdentity(m.copy, copy); });
    if (intf == model.end()) {
      model.push_back(IntfModel{copy, {}});
      intf = model.end() - 1;
    }
    if (primary < ZT_PRIMARY_COMMANDER) continue;
    auto addr = std::find_if(
        intf->addrs.begin(), intf->addrs.end(), [&](const AddrModel &a) {
          return a.primary == primary && a.secondary == secondary;
        });
    if (addr == intf->addrs.end()) {
      intf->addrs.push_back(AddrModel{primary, secondary, {}});
      addr = intf->addrs.end() - 1;
    }
    if (status == ZT_OK) {
      addr->sessions.insert(addr->sessions.begin(), session);
      open.push_back(session);
      if (primary != ZT_PRIMARY_COMMANDER) {
        const int fd = acceptWithin(w.listener, 10000);
        FUZZ_CHECK(fd >= 0, "no connection from a device open");
        accepted.push_back(fd);
      }
    }
  }

  // ---- the tree against the model
  {
    plat::Lock hold(moduleState().lock);
    Base *root = moduleState().treeRoot;
    FUZZ_CHECK((root != nullptr) == anyTree, "tree %p", root);
    if (root != nullptr) {
      Object *hw = nullptr;
      root->getChild(0, &hw);
      FUZZ_CHECK(hw != nullptr, "no hardware interface");
      std::vector<IntfResource *> intfs;
      Object *o = nullptr;
      for (std::int32_t n = 0; hw->getChild(n, &o), o != nullptr; ++n) {
        intfs.push_back(static_cast<IntfResource *>(o));
      }
      FUZZ_CHECK(intfs.size() == model.size(),
                 "%zu interface resources, want %zu", intfs.size(),
                 model.size());
      for (const IntfModel &m : model) {
        const auto found =
            std::find_if(intfs.begin(), intfs.end(), [&](IntfResource *r) {
              return std::memcmp(&r->thisinfo, &m.copy, sizeof m.copy) == 0;
            });
        FUZZ_CHECK(found != intfs.end(),
                   "no interface resource holds the description as copied "
                   "(synname %s)",
                   show(std::string(m.copy.synname, 32)).c_str());
        std::vector<DevResource *> children;
        for (std::int32_t n = 0; (*found)->getChild(n, &o), o != nullptr; ++n) {
          children.push_back(static_cast<DevResource *>(o));
        }
        FUZZ_CHECK(children.size() == m.addrs.size(),
                   "%zu address resources, want %zu", children.size(),
                   m.addrs.size());
        for (const AddrModel &a : m.addrs) {
          const auto r = std::find_if(children.begin(), children.end(),
                                      [&](DevResource *c) {
                                        return c->primaryAddr == a.primary &&
                                               c->secondaryAddr == a.secondary;
                                      });
          FUZZ_CHECK(r != children.end(), "no resource for (%d, %d)", a.primary,
                     a.secondary);
          std::vector<void *> listed;
          Session *s = nullptr;
          for (std::int32_t n = 0; (*r)->getSession(n, &s), s != nullptr; ++n) {
            listed.push_back(s);
          }
          FUZZ_CHECK(listed == a.sessions,
                     "resource (%d, %d) lists %zu sessions, want %zu",
                     a.primary, a.secondary, listed.size(), a.sessions.size());
          for (void *session : a.sessions) {
            FUZZ_CHECK(static_cast<Session *>(session)->resource() == *r,
                       "a session's parent is not its resource");
          }
        }
      }
    }
  }

  for (void *s : open) {
    FUZZ_CHECK(ztsocketsocket_close(s) == ZT_OK, "close");
  }
  for (int fd : accepted) ::close(fd);
  FUZZ_CHECK(takeReports().empty(), "reports from close");
  unloadTree();
}

}  // namespace
}  // namespace zt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  zt::fuzz::run(data, size);
  return 0;
}
