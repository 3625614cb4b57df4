// Admission of host calls into a session, and the end of a session's life.
// A call is admitted only for a live handle; close refuses new calls, wakes
// those in progress, waits until they have left, and only then takes the
// session apart. Nothing is used after it is freed.
#ifndef ZTSOCK_ENTRY_SESSION_GATE_H
#define ZTSOCK_ENTRY_SESSION_GATE_H

#include "u_sockets/diag/status.h"

namespace zt {

class Session;

// A host call inside a session. When admission fails, session() is null
// and status() tells what to return (the refusal already reported).
class AdmittedCall {
 public:
  // invalidText: the entry's report for a handle that is not live.
  AdmittedCall(void *handle, const char *invalidText);
  ~AdmittedCall();
  AdmittedCall(const AdmittedCall &) = delete;
  AdmittedCall &operator=(const AdmittedCall &) = delete;

  Session *session() const { return session_; }
  StatusCode status() const { return status_; }

 private:
  Session *session_ = nullptr;
  StatusCode status_ = ZT_OK;
};

// Closes the session behind handle: 4 (with the report when a tree exists)
// for a handle that is not live, else 0.
StatusCode closeSession(void *handle);

// Takes apart a session that is listed in its resource but was never handed
// to the host (a failed open) or whose calls have all left (close): closes
// its sockets, unlinks it and hands it to its listener thread to delete, or
// deletes it when that thread never started.
void disposeSession(Session *session);

}  // namespace zt

#endif
