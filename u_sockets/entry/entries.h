// The entries the table hands to the host. Plain C calling convention; none
// lets an exception or a signal escape.
#ifndef ZTSOCK_ENTRY_ENTRIES_H
#define ZTSOCK_ENTRY_ENTRIES_H

#include <cstdint>

#include "ztsock/ztsock.h"

extern "C" {

std::int32_t ztsocketsocket_open(std::uintptr_t hostArg1, std::int32_t primary,
                                 std::int32_t secondary,
                                 std::uintptr_t hostArg4, const char *hostText,
                                 const char *controlQuery,
                                 const ZtInterfaceInfo *info,
                                 void **outSession);
std::int32_t ztsocketsocket_close(void *session);
std::int32_t ztsocketsocket_write(void *session, std::uintptr_t passThrough,
                                  std::uint32_t timeout, const void *data,
                                  std::int32_t length, std::uint32_t *countOut);
std::int32_t ztsocketsocket_read(void *session, std::uint32_t flags,
                                 std::uint32_t timeout, std::uint32_t termByte,
                                 void *buffer, std::uint32_t size,
                                 std::uint32_t *countOut,
                                 std::uint32_t *reasonOut);
std::int32_t ztsocketsocket_docmd(void *session, std::uintptr_t passThrough,
                                  std::uint32_t timeout, std::uint32_t command,
                                  std::int32_t size, std::uintptr_t spare,
                                  void *data);
std::int32_t ztsocketGpibInstallSrq(void *session, ZtSrqHandler handler,
                                    std::uintptr_t handlerData);

}  // extern "C"

#endif
