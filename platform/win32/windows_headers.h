// The Windows headers in the order Windows Sockets needs (winsock2.h before
// windows.h), for the implementation files of this folder only.
#ifndef ZTSOCK_PLATFORM_WIN32_WINDOWS_HEADERS_H
#define ZTSOCK_PLATFORM_WIN32_WINDOWS_HEADERS_H

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#endif
