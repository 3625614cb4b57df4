// ModuleLoader: takes the host's place towards the driver module. It loads
// the module by path, owns the entry table, identity record and log sink it
// hands over, and offers one typed call per table slot.
//
// Ownership: the creator owns the loader; the loader owns the module handle
// (closed by unload() or the destructor), the table and identity records and
// its log collector. Move-only.
//
// Threads: the entries may be called from any thread. The module reports on
// whichever thread meets an error (host threads, listener threads), so the
// collected texts are guarded by a lock and waitForLog waits on a condition.
// One loader at a time collects logs: the log callback the module calls is a
// plain function, which hands each text to the most recently created loader
// that is still alive.
#ifndef ZTSOCK_HOST_MODULE_LOADER_H
#define ZTSOCK_HOST_MODULE_LOADER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ztsock/ztsock.h"

namespace zt::host {

namespace detail {
class LogCollector;
}

// A module that cannot be loaded, lacks the export, or a call on a loader
// that has no module (any longer) or whose slot is null.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every byte of the table and identity records holds this before the module
// sees them, so a test can tell which bytes the module wrote.
constexpr std::uint8_t kUntouchedByte = 0xA5;

class ModuleLoader {
 public:
  struct Options {
    bool callGetEntry = true;     // call ztsock_getentry right after loading
    bool registerLogSink = true;  // then register the collecting log sink
  };

  // Loads the module (dlopen with RTLD_NOW | RTLD_LOCAL) and looks up
  // ztsock_getentry. Throws LoadError naming the path and the loader's
  // message when either fails.
  explicit ModuleLoader(const std::string &path);
  ModuleLoader(const std::string &path, Options options);
  ~ModuleLoader();

  ModuleLoader(ModuleLoader &&other) noexcept;
  ModuleLoader &operator=(ModuleLoader &&other) noexcept;
  ModuleLoader(const ModuleLoader &) = delete;
  ModuleLoader &operator=(const ModuleLoader &) = delete;

  // Unloads the module (its unload runs: the tree goes). Every later call
  // throws LoadError. Returns false with the loader's message in
  // unloadError() when dlclose fails; a second unload does nothing.
  bool unload();
  bool loaded() const { return module_ != nullptr; }
  const std::string &unloadError() const { return unloadError_; }

  // ---- the export
  // Calls ztsock_getentry on the owned records and returns its result.
  std::int32_t getEntry();
  // The result of the first getEntry (the constructor's), or -1 before it.
  std::int32_t firstGetEntryResult() const { return firstGetEntryResult_; }
  ZtGetEntryFn getEntryFunction() const { return getEntry_; }

  // ---- the records, as the module left them
  const ZtDriverEntryTable &table() const { return *table_; }
  const ZtDriverIdentity &identity() const { return *identity_; }
  std::span<const std::uint8_t> tableBytes() const;
  std::span<const std::uint8_t> identityBytes() const;
  // The raw pointer in slot 0..13.
  void *slot(std::size_t index) const;

  // ---- one typed call per slot
  std::int32_t open(std::int32_t primary, std::int32_t secondary,
                    const char *hostText, const char *controlQuery,
                    const ZtInterfaceInfo *info, void **outSession,
                    std::uintptr_t hostArg1 = 0, std::uintptr_t hostArg4 = 0);
  std::int32_t close(void *session);
  std::int32_t write(void *session, std::uint32_t timeout, const void *data,
                     std::int32_t length, std::uint32_t *countOut,
                     std::uintptr_t passThrough = 0);
  std::int32_t read(void *session, std::uint32_t flags, std::uint32_t timeout,
                    std::uint32_t termByte, void *buffer, std::uint32_t size,
                    std::uint32_t *countOut, std::uint32_t *reasonOut);
  std::int32_t docmd(void *session, std::uint32_t timeout,
                     std::uint32_t command, std::int32_t size, void *data,
                     std::uintptr_t passThrough = 0, std::uintptr_t spare = 0);
  std::int32_t installSrq(void *session, ZtSrqHandler handler,
                          std::uintptr_t handlerData);
  // Registers sink as it is (slot 12) and returns the entry's result.
  ZtLogCallback setLogSink(const ZtLogSink *sink);
  // Registers the collecting callback / a null callback (delivery stops).
  ZtLogCallback collectLogs();
  ZtLogCallback stopLogs();
  // The callback that collectLogs registers.
  static ZtLogCallback collectingCallback();
  // Calls the stub in slot index (7, 8, 10, 11, 13) without arguments, or
  // with eight argument words, as a host that believes the slot takes them.
  std::int32_t callStub(std::size_t index);
  std::int32_t callStub(std::size_t index, const std::uintptr_t (&args)[8]);

  // ---- the collected reports, in the order they arrived
  std::vector<std::string> logs() const;
  void clearLogs();
  using LogPredicate = std::function<bool(const std::vector<std::string> &)>;
  // Waits until predicate holds for the collected texts, at most timeout.
  // Returns whether it held.
  bool waitForLog(const LogPredicate &predicate,
                  std::chrono::milliseconds timeout) const;

 private:
  void *requireSlot(std::size_t index) const;
  void release() noexcept;

  void *module_ = nullptr;
  ZtGetEntryFn getEntry_ = nullptr;
  std::int32_t firstGetEntryResult_ = -1;
  std::unique_ptr<ZtDriverEntryTable> table_;
  std::unique_ptr<ZtDriverIdentity> identity_;
  std::shared_ptr<detail::LogCollector> collector_;
  std::string path_;
  std::string unloadError_;
};

}  // namespace zt::host

#endif
