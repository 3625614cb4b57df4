// The module's boundary: the one export that fills the host's entry table
// and identity record, the log-sink entry, the stub entries, and the
// teardown of the tree when the module goes away.
#include <cstdint>
#include <cstring>

#include "platform/export.h"
#include "platform/module_life.h"
#include "u_sockets/diag/log_sink.h"
#include "u_sockets/entry/entries.h"
#include "u_sockets/entry/module_state.h"
#include "ztsock/ztsock.h"

namespace {

// The slots the host may call for operations this driver does not have. They
// read no argument, so any argument list the host passes is harmless (the
// caller removes its own arguments).
std::int32_t notSupportedEntry() { return ZT_NOT_SUPPORTED; }

ZtLogCallback logSinkEntry(const ZtLogSink *sink) {
  return zt::setLogSink(sink);
}

// Tears the tree down when the module is unloaded or the process ends. Its
// constructor touches the module state so that the state is constructed
// first and therefore destroyed after this object.
struct ModuleUnloader {
  ModuleUnloader() { zt::moduleState(); }
  ~ModuleUnloader() {
    // At the end of the process the system has stopped the other threads
    // already (on Windows): nothing is left to signal or wait for, and
    // trying would hang the process's exit.
    if (plat::processIsEnding()) return;
    try {
      zt::unloadTree();
    } catch (...) {
      // Nothing may leave the host's unload; the tree is gone or leaked.
    }
  }
  ModuleUnloader(const ModuleUnloader &) = delete;
  ModuleUnloader &operator=(const ModuleUnloader &) = delete;
};

ModuleUnloader moduleUnloader;

}  // namespace

// The one export; the version script (or the module definition file on
// Windows) hides every other symbol.
extern "C" ZT_EXPORT std::int32_t ztsock_getentry(ZtDriverEntryTable *table,
                                                  ZtDriverIdentity *identity) {
  if (table != nullptr) {
    table->open = ztsocketsocket_open;
    table->close = ztsocketsocket_close;
    table->write = ztsocketsocket_write;
    table->read = ztsocketsocket_read;
    table->docmd = ztsocketsocket_docmd;
    table->unused5 = nullptr;
    table->unused6 = nullptr;
    table->stub7 = notSupportedEntry;
    table->stub8 = notSupportedEntry;
    table->installSrq = ztsocketGpibInstallSrq;
    table->stub10 = notSupportedEntry;
    table->stub11 = notSupportedEntry;
    table->setLogSink = logSinkEntry;
    table->stub13 = notSupportedEntry;
  }
  if (identity != nullptr) {
    // The name with its NUL and nothing more: the rest of the field is the
    // host's.
    std::memcpy(identity->driverName, ZT_DRIVER_NAME, sizeof ZT_DRIVER_NAME);
    identity->interfaceType = ZT_INTERFACE_TYPE;
  }
  return static_cast<std::int32_t>(sizeof ZT_DRIVER_NAME);
}
