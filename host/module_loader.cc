#include "host/module_loader.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "host/dynamic_library.h"

namespace zt::host {

namespace detail {

// The texts one loader has collected. Shared between the loader and the log
// callback, which may still hold it for a moment after the loader has gone.
class LogCollector {
 public:
  void add(const char *text) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      texts_.emplace_back(text ? text : "");
    }
    changed_.notify_all();
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    texts_.clear();
  }
  bool waitFor(const ModuleLoader::LogPredicate &predicate,
               std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(texts_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> texts_;
};

}  // namespace detail

namespace {

// The module calls a plain function; it finds the collector through this.
std::mutex currentCollectorMutex;
std::shared_ptr<detail::LogCollector> currentCollector;

void collectLog(const char *text) {
  std::shared_ptr<detail::LogCollector> collector;
  {
    std::lock_guard<std::mutex> guard(currentCollectorMutex);
    collector = currentCollector;
  }
  if (collector) collector->add(text);
}

void makeCurrent(const std::shared_ptr<detail::LogCollector> &collector) {
  std::lock_guard<std::mutex> guard(currentCollectorMutex);
  currentCollector = collector;
}

void retireCollector(const std::shared_ptr<detail::LogCollector> &collector) {
  std::lock_guard<std::mutex> guard(currentCollectorMutex);
  if (currentCollector == collector) currentCollector.reset();
}

constexpr std::size_t kSlotCount = ZT_ENTRY_SLOTS;

}  // namespace

ModuleLoader::ModuleLoader(const std::string &path)
    : ModuleLoader(path, Options{}) {}

ModuleLoader::ModuleLoader(const std::string &path, Options options)
    : table_(std::make_unique<ZtDriverEntryTable>()),
      identity_(std::make_unique<ZtDriverIdentity>()),
      collector_(std::make_shared<detail::LogCollector>()),
      path_(path) {
  std::memset(table_.get(), kUntouchedByte, sizeof *table_);
  std::memset(identity_.get(), kUntouchedByte, sizeof *identity_);

  std::string error;
  module_ = detail::openLibrary(path, &error);
  if (module_ == nullptr) {
    throw LoadError("cannot load module '" + path + "': " + error);
  }
  void *symbol = detail::findSymbol(module_, "ztsock_getentry", &error);
  if (symbol == nullptr) {
    std::string message =
        "module '" + path + "' does not export ztsock_getentry: " + error;
    std::string ignored;
    detail::closeLibrary(module_, &ignored);
    module_ = nullptr;
    throw LoadError(message);
  }
  getEntry_ = reinterpret_cast<ZtGetEntryFn>(symbol);
  makeCurrent(collector_);

  try {
    if (options.callGetEntry) {
      getEntry();
      if (options.registerLogSink) collectLogs();
    }
  } catch (...) {
    release();
    throw;
  }
}

ModuleLoader::~ModuleLoader() { release(); }

ModuleLoader::ModuleLoader(ModuleLoader &&other) noexcept
    : module_(std::exchange(other.module_, nullptr)),
      getEntry_(std::exchange(other.getEntry_, nullptr)),
      firstGetEntryResult_(other.firstGetEntryResult_),
      table_(std::move(other.table_)),
      identity_(std::move(other.identity_)),
      collector_(std::move(other.collector_)),
      path_(std::move(other.path_)),
      unloadError_(std::move(other.unloadError_)) {}

ModuleLoader &ModuleLoader::operator=(ModuleLoader &&other) noexcept {
  if (this != &other) {
    release();
    module_ = std::exchange(other.module_, nullptr);
    getEntry_ = std::exchange(other.getEntry_, nullptr);
    firstGetEntryResult_ = other.firstGetEntryResult_;
    table_ = std::move(other.table_);
    identity_ = std::move(other.identity_);
    collector_ = std::move(other.collector_);
    path_ = std::move(other.path_);
    unloadError_ = std::move(other.unloadError_);
  }
  return *this;
}

void ModuleLoader::release() noexcept {
  // Unload first: the module's unload ends its threads, and until then they
  // may still report into this loader's collector.
  unload();
  if (collector_) retireCollector(collector_);
}

bool ModuleLoader::unload() {
  if (module_ == nullptr) return true;
  void *module = std::exchange(module_, nullptr);
  getEntry_ = nullptr;
  return detail::closeLibrary(module, &unloadError_);
}

std::int32_t ModuleLoader::getEntry() {
  if (module_ == nullptr) throw LoadError("module '" + path_ + "' not loaded");
  const std::int32_t result = getEntry_(table_.get(), identity_.get());
  if (firstGetEntryResult_ == -1) firstGetEntryResult_ = result;
  return result;
}

std::span<const std::uint8_t> ModuleLoader::tableBytes() const {
  return {reinterpret_cast<const std::uint8_t *>(table_.get()), sizeof *table_};
}

std::span<const std::uint8_t> ModuleLoader::identityBytes() const {
  return {reinterpret_cast<const std::uint8_t *>(identity_.get()),
          sizeof *identity_};
}

void *ModuleLoader::slot(std::size_t index) const {
  if (index >= kSlotCount) throw LoadError("no slot " + std::to_string(index));
  void *value;
  std::memcpy(
      &value,
      tableBytes().data() + ZT_ENTRY_FIRST_SLOT_OFFSET + index * sizeof(void *),
      sizeof value);
  return value;
}

void *ModuleLoader::requireSlot(std::size_t index) const {
  if (module_ == nullptr) throw LoadError("module '" + path_ + "' not loaded");
  void *value = slot(index);
  if (value == nullptr) {
    throw LoadError("slot " + std::to_string(index) + " is null");
  }
  return value;
}

std::int32_t ModuleLoader::open(std::int32_t primary, std::int32_t secondary,
                                const char *hostText, const char *controlQuery,
                                const ZtInterfaceInfo *info, void **outSession,
                                std::uintptr_t hostArg1,
                                std::uintptr_t hostArg4) {
  auto fn = reinterpret_cast<ZtOpenFn>(requireSlot(0));
  return fn(hostArg1, primary, secondary, hostArg4, hostText, controlQuery,
            info, outSession);
}

std::int32_t ModuleLoader::close(void *session) {
  return reinterpret_cast<ZtCloseFn>(requireSlot(1))(session);
}

std::int32_t ModuleLoader::write(void *session, std::uint32_t timeout,
                                 const void *data, std::int32_t length,
                                 std::uint32_t *countOut,
                                 std::uintptr_t passThrough) {
  auto fn = reinterpret_cast<ZtWriteFn>(requireSlot(2));
  return fn(session, passThrough, timeout, data, length, countOut);
}

std::int32_t ModuleLoader::read(void *session, std::uint32_t flags,
                                std::uint32_t timeout, std::uint32_t termByte,
                                void *buffer, std::uint32_t size,
                                std::uint32_t *countOut,
                                std::uint32_t *reasonOut) {
  auto fn = reinterpret_cast<ZtReadFn>(requireSlot(3));
  return fn(session, flags, timeout, termByte, buffer, size, countOut,
            reasonOut);
}

std::int32_t ModuleLoader::docmd(void *session, std::uint32_t timeout,
                                 std::uint32_t command, std::int32_t size,
                                 void *data, std::uintptr_t passThrough,
                                 std::uintptr_t spare) {
  auto fn = reinterpret_cast<ZtDocmdFn>(requireSlot(4));
  return fn(session, passThrough, timeout, command, size, spare, data);
}

std::int32_t ModuleLoader::installSrq(void *session, ZtSrqHandler handler,
                                      std::uintptr_t handlerData) {
  auto fn = reinterpret_cast<ZtInstallSrqFn>(requireSlot(9));
  return fn(session, handler, handlerData);
}

ZtLogCallback ModuleLoader::setLogSink(const ZtLogSink *sink) {
  return reinterpret_cast<ZtSetLogSinkFn>(requireSlot(12))(sink);
}

ZtLogCallback ModuleLoader::collectLogs() {
  makeCurrent(collector_);
  const ZtLogSink sink{0, 0, collectLog};
  return setLogSink(&sink);
}

ZtLogCallback ModuleLoader::stopLogs() {
  const ZtLogSink sink{0, 0, nullptr};
  return setLogSink(&sink);
}

ZtLogCallback ModuleLoader::collectingCallback() { return collectLog; }

std::int32_t ModuleLoader::callStub(std::size_t index) {
  return reinterpret_cast<ZtStubFn>(requireSlot(index))();
}

std::int32_t ModuleLoader::callStub(std::size_t index,
                                    const std::uintptr_t (&args)[8]) {
  using EightWordFn = std::int32_t (*)(
      std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
      std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t);
  auto fn = reinterpret_cast<EightWordFn>(requireSlot(index));
  return fn(args[0], args[1], args[2], args[3], args[4], args[5], args[6],
            args[7]);
}

std::vector<std::string> ModuleLoader::logs() const {
  return collector_ ? collector_->snapshot() : std::vector<std::string>{};
}

void ModuleLoader::clearLogs() {
  if (collector_) collector_->clear();
}

bool ModuleLoader::waitForLog(const LogPredicate &predicate,
                              std::chrono::milliseconds timeout) const {
  return collector_ && collector_->waitFor(predicate, timeout);
}

}  // namespace zt::host
