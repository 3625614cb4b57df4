// Admission of host calls into a session, and the end of a session's life
// as the entries see it. A call is admitted only for a live handle (the
// handle registry) and only while the session's gate is open; close takes
// the handle out of the registry, has the gate wake and drain the calls in
// progress, and only then takes the session apart. Nothing is used after it
// is freed. What a call passes through is written in
// u_sockets/session/call_gate.h, the session's own end in session_end.h.
#ifndef ZTSOCK_ENTRY_ADMISSION_H
#define ZTSOCK_ENTRY_ADMISSION_H

#include <cstdint>

#include "u_sockets/diag/status.h"
#include "u_sockets/session/call_gate.h"

namespace zt {

class Session;

// A host call inside a session, holding its turn in one direction for its
// lifetime. When admission or the turn fails, session() is null and
// status() tells what to return (a refused handle already reported).
class AdmittedCall {
 public:
  // invalidText: the entry's report for a handle that is not live. A read
  // or a write waits for its turn within deadline.
  AdmittedCall(void *handle, const char *invalidText,
               CallGate::Direction direction = CallGate::Direction::kNone,
               std::uint32_t deadline = 0);
  ~AdmittedCall();
  AdmittedCall(const AdmittedCall &) = delete;
  AdmittedCall &operator=(const AdmittedCall &) = delete;

  // The session, once the call is admitted and has its turn.
  Session *session() const { return turnTaken_ ? session_ : nullptr; }
  // Admitted, whether or not the turn came (a failed turn is the call's own
  // result, with its counts to set).
  bool admitted() const { return session_ != nullptr; }
  StatusCode status() const { return status_; }

 private:
  Session *session_ = nullptr;  // admitted (left in the destructor)
  CallGate::Direction direction_;
  bool turnTaken_ = false;
  StatusCode status_ = ZT_OK;
};

// Closes the session behind handle: ZT_BAD_SESSION (with the report when a
// tree exists) for a handle that is not live, else ZT_OK.
StatusCode closeSession(void *handle);

}  // namespace zt

#endif
