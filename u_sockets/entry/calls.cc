// The per-call entries: close, write, read, docmd and installSrq. Each
// builds the call's deadline on the stack, admits the call for a live
// handle (a read or a write also waits for its turn in its direction) and
// hands the call to the session. No exception leaves an entry.
#include "platform/clock.h"
#include "u_sockets/entry/admission.h"
#include "u_sockets/entry/entries.h"
#include "u_sockets/entry/entry_guard.h"
#include "u_sockets/session/call_deadline.h"
#include "u_sockets/session/session.h"

using zt::AdmittedCall;
using zt::CallContext;
using zt::CallGate;
using zt::StatusCode;

extern "C" {

std::int32_t ztsocketsocket_close(void *session) {
  return zt::guardEntry("ztsocketsocket_close",
                        [&] { return zt::closeSession(session); });
}

std::int32_t ztsocketsocket_write(void *session, std::uintptr_t passThrough,
                                  std::uint32_t timeout, const void *data,
                                  std::int32_t length,
                                  std::uint32_t *countOut) {
  return zt::guardEntry("ztsocketsocket_write", [&] {
    CallContext context(zt::deadlineFor(timeout, plat::tickCount()));
    AdmittedCall call(session, "ERROR, ztsocketsocket_write, Invalid session!",
                      CallGate::Direction::kWrite, context.deadline);
    if (call.session() == nullptr) {
      // A write that did not get its turn sent nothing.
      if (call.admitted()) *countOut = 0;
      return call.status();
    }
    return call.session()->write(passThrough, &context, data, length, countOut);
  });
}

std::int32_t ztsocketsocket_read(void *session, std::uint32_t flags,
                                 std::uint32_t timeout, std::uint32_t termByte,
                                 void *buffer, std::uint32_t size,
                                 std::uint32_t *countOut,
                                 std::uint32_t *reasonOut) {
  return zt::guardEntry("ztsocketsocket_read", [&] {
    CallContext context(zt::deadlineFor(timeout, plat::tickCount()));
    AdmittedCall call(session, "ERROR, ztsocketsocket_read, Invalid session!",
                      CallGate::Direction::kRead, context.deadline);
    if (call.session() == nullptr) {
      // A read that did not get its turn delivered nothing.
      if (call.admitted()) *countOut = *reasonOut = 0;
      return call.status();
    }
    return call.session()->read(flags, &context, termByte, buffer, size,
                                countOut, reasonOut);
  });
}

std::int32_t ztsocketsocket_docmd(void *session, std::uintptr_t passThrough,
                                  std::uint32_t timeout, std::uint32_t command,
                                  std::int32_t size, std::uintptr_t spare,
                                  void *data) {
  return zt::guardEntry("ztsocketsocket_docmd", [&] {
    CallContext context(zt::deadlineFor(timeout, plat::tickCount()));
    AdmittedCall call(session, "ERROR, ztsocketsocket_docmd, Invalid session!");
    if (call.session() == nullptr) return call.status();
    return call.session()->docmd(passThrough, &context, command, size, spare,
                                 data);
  });
}

std::int32_t ztsocketGpibInstallSrq(void *session, ZtSrqHandler handler,
                                    std::uintptr_t handlerData) {
  return zt::guardEntry("ztsocketGpibInstallSrq", [&] {
    AdmittedCall call(session,
                      "ERROR, ztsocketGpibInstallSrq, Invalid session!");
    if (call.session() == nullptr) return call.status();
    return call.session()->installSrq(handler, handlerData);
  });
}

}  // extern "C"
