// How the module marks its one export. On ELF every other symbol is hidden
// and a version script keeps the table to this one; on Windows the module
// definition file (u_sockets/entry/ztsock32.def) names the export, undecorated
// and with the plain C calling convention, so nothing needs marking here.
#ifndef ZTSOCK_PLATFORM_EXPORT_H
#define ZTSOCK_PLATFORM_EXPORT_H

#if defined(_WIN32)
#define ZT_EXPORT
#else
#define ZT_EXPORT __attribute__((visibility("default")))
#endif

#endif
