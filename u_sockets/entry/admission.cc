#include "u_sockets/entry/admission.h"

#include "platform/test_points.h"
#include "u_sockets/diag/report.h"
#include "u_sockets/entry/module_state.h"
#include "u_sockets/session/session.h"
#include "u_sockets/session/session_end.h"
#include "u_sockets/tree/resource.h"

namespace zt {

AdmittedCall::AdmittedCall(void *handle, const char *invalidText,
                           CallGate::Direction direction,
                           std::uint32_t deadline)
    : direction_(direction) {
  HandleRegistry::Admission why;
  session_ = moduleState().handles.admit(handle, &why);
  if (session_ == nullptr) {
    // No tree, or one being unloaded, answers ZT_BAD_SESSION without a report,
    // as before any open. Reported without any lock held: the host's callback
    // may call back in.
    if (why == HandleRegistry::Admission::kNotLive && treeInService()) {
      reportError("%s", invalidText);
    }
    status_ = ZT_BAD_SESSION;
    return;
  }
  status_ = session_->gate.takeTurn(direction, deadline);
  turnTaken_ = status_ == ZT_OK;
}

AdmittedCall::~AdmittedCall() {
  if (session_ == nullptr) return;
  // Tests hold a call here to see that close and unload wait for it.
  plat::passTestPoint(plat::TestPoint::kCallLeaving);
  if (turnTaken_) session_->gate.endTurn(direction_);
  session_->gate.leave();
}

namespace {

// Counts a close for the unload's drain for its scope.
class CountedEntry {
 public:
  CountedEntry() : status_(beginEntry(true)) {}
  ~CountedEntry() {
    if (status_ != ZT_OK) return;
    // Tests hold a close here to see that unload waits for it.
    plat::passTestPoint(plat::TestPoint::kEntryEnding);
    endEntry();
  }
  CountedEntry(const CountedEntry &) = delete;
  CountedEntry &operator=(const CountedEntry &) = delete;
  StatusCode status() const { return status_; }

 private:
  StatusCode status_;
};

}  // namespace

StatusCode closeSession(void *handle) {
  CountedEntry entry;
  if (entry.status() != ZT_OK) return entry.status();
  Session *s = moduleState().handles.take(handle);
  if (s == nullptr) {
    reportError("ERROR, ztsocketsocket_close, Invalid Session!");
    return ZT_BAD_SESSION;
  }
  // No call can find the session any more; those inside are woken and
  // waited for.
  s->end.moveTo(SessionEnd::Stage::kClosing);
  s->gate.closeAndDrain();
  s->installSrq(nullptr, 0);
  disposeSession(s, moduleState().lock);
  return ZT_OK;
}

}  // namespace zt
