// ztsock info: what the module says about itself: its name, its interface
// type, and what each slot of the entry table holds.
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/ztsock/driver/status_name.h"
#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"
#include "tools/ztsock/support/cli_options.h"

namespace zt::tool {
namespace {

enum class SlotKind { kEntry, kNull, kStub };

struct SlotInfo {
  const char *name;
  SlotKind kind;
};

// What a host expects in each slot. Stubs read no argument, so calling them
// without any is safe and shows that they answer as they should.
constexpr SlotInfo kSlots[ZT_ENTRY_SLOTS] = {
    {"open", SlotKind::kEntry},       {"close", SlotKind::kEntry},
    {"write", SlotKind::kEntry},      {"read", SlotKind::kEntry},
    {"docmd", SlotKind::kEntry},      {"-", SlotKind::kNull},
    {"-", SlotKind::kNull},           {"-", SlotKind::kStub},
    {"-", SlotKind::kStub},           {"installSrq", SlotKind::kEntry},
    {"-", SlotKind::kStub},           {"-", SlotKind::kStub},
    {"setLogSink", SlotKind::kEntry}, {"-", SlotKind::kStub},
};

int runInfo(const ModuleOptions &options) {
  std::unique_ptr<Driver> driver = loadDriver(options);
  if (!driver) return kExitFailure;
  host::ModuleLoader &loader = driver->loader();
  const ZtDriverIdentity &identity = loader.identity();
  char name[sizeof identity.driverName + 1] = {};
  std::memcpy(name, identity.driverName, sizeof identity.driverName);

  std::printf("module          %s\n", driver->path().c_str());
  std::printf("driver name     %s\n", name);
  std::printf("interface type  %d\n", static_cast<int>(identity.interfaceType));
  std::printf("getentry        %d\n",
              static_cast<int>(loader.firstGetEntryResult()));
  std::printf("entry table     %d slots from byte %d, %zu bytes each\n",
              ZT_ENTRY_SLOTS, ZT_ENTRY_FIRST_SLOT_OFFSET, sizeof(void *));

  bool asExpected = std::strcmp(name, ZT_DRIVER_NAME) == 0 &&
                    identity.interfaceType == ZT_INTERFACE_TYPE;
  for (std::size_t i = 0; i < ZT_ENTRY_SLOTS; ++i) {
    const void *pointer = loader.slot(i);
    std::string what;
    bool ok = true;
    if (pointer == nullptr) {
      what = "null";
      ok = kSlots[i].kind == SlotKind::kNull;
    } else if (kSlots[i].kind == SlotKind::kStub) {
      const std::int32_t answer = loader.callStub(i);
      what = "stub, answers " + describeStatus(answer);
      ok = answer == ZT_NOT_SUPPORTED;
    } else {
      what = "entry";
      ok = kSlots[i].kind == SlotKind::kEntry;
    }
    if (!ok) what += "  (unexpected)";
    asExpected = asExpected && ok;
    std::printf("slot %2zu  byte %3zu  %-11s %s\n", i,
                ZT_ENTRY_FIRST_SLOT_OFFSET + i * sizeof(void *), kSlots[i].name,
                what.c_str());
  }
  return asExpected ? kExitOk : kExitFailure;
}

}  // namespace

Subcommand addInfoCommand(CLI::App &parent) {
  auto options = std::make_shared<ModuleOptions>();
  CLI::App *app = parent.add_subcommand(
      "info", "show the module's name, interface type and entry table");
  addModuleOptions(*app, *options);
  return {app, [options] { return runInfo(*options); }};
}

}  // namespace zt::tool
