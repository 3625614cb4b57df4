/*
 * ztsock32: the socket interface driver's boundary, for people who write
 * hosts.
 *
 * A host loads the module by path, calls ztsock_getentry() once to have the
 * entry table and its identity record filled, optionally registers a log
 * sink through the table, and from then on reaches the driver only through
 * the table's slots. Every entry uses the plain C calling convention (ZT_CALL
 * spells it on each type, so a host built with another default convention
 * still calls and is called right) and, except for the log-sink entry,
 * returns one of the ZtStatus numbers.
 *
 * Byte layout: on a 32-bit build every record here is byte for byte the
 * layout the driver was first defined with; a 64-bit build widens only what
 * is pointer-sized. The static assertions at the end pin both.
 */
#ifndef ZTSOCK_ZTSOCK_H
#define ZTSOCK_ZTSOCK_H

#include <stddef.h>
#include <stdint.h>

/* The calling convention of the export, every entry and both callbacks:
 * __cdecl on Windows whatever the host's default (a host built with stdcall
 * or fastcall as its default declares its callbacks with ZT_CALL too);
 * nothing elsewhere, where there is only the one convention. */
#if defined(_WIN32)
#define ZT_CALL __cdecl
#else
#define ZT_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- statuses */

/* The status numbers that every entry returns. */
/* clang-format off */
enum ZtStatus {
  ZT_OK = 0,                 /* success */
  ZT_BAD_ADDRESS = 3,        /* network unreachable, host not found, no interface */
  ZT_BAD_SESSION = 4,        /* no tree yet, or a handle that is not a live session */
  ZT_BAD_PARAMETER = 5,      /* an argument out of range */
  ZT_NO_CONNECTION = 6,      /* refused, reset, aborted, not connected */
  ZT_NOT_SUPPORTED = 8,      /* command or operation not supported here */
  ZT_NO_RESOURCES = 9,       /* out of memory, events or threads */
  ZT_TIMEOUT = 15,           /* the call's deadline passed */
  ZT_OVERFLOW = 16,          /* a write too long to send */
  ZT_IO_ERROR = 17,          /* any other socket error */
  ZT_NOT_IMPLEMENTED = 22,   /* device commands 0, 1 and 3 */
  ZT_IN_PROGRESS = 28        /* a blocking socket operation was in progress */
};
/* clang-format on */

/* ------------------------------------------------------------ read reasons */

/* Bits of the word a read stores at reasonOut; 0 after every failure. */
enum ZtReadReason {
  ZT_REASON_SIZE = 0x1,      /* as many bytes delivered as were asked for */
  ZT_REASON_TERM_BYTE = 0x2, /* ended after the caller's termination byte */
  ZT_REASON_TERM_CHAR = 0x4  /* ended at a commander's termination character */
};

/* Read flag: end the read after a byte equal to termByte's low 8 bits. */
#define ZT_READ_FLAG_TERM_BYTE 0x80u

/* -------------------------------------------------------- driver commands */

/* Driver command codes for docmd; "value" is a 32-bit word at data. */
/* clang-format off */
enum ZtCommand {
  ZT_CMD_DEVICE_0 = 0,              /* device: not implemented (22); commander: 8 */
  ZT_CMD_DEVICE_1 = 1,              /* device: not implemented (22); commander: 8 */
  ZT_CMD_DEVICE_3 = 3,              /* device: stores one zero byte, 22; commander: 8 */
  ZT_CMD_INTERFACE_TYPE = 6,        /* value: the interface type, 11 */
  ZT_CMD_SESSION_KIND = 7,          /* value: ZT_SESSION_KIND_DEVICE or _COMMANDER */
  ZT_CMD_ADDRESSES = 8,             /* device: two values, primary then secondary */
  ZT_CMD_LOGICAL_UNIT = 9,          /* value: the interface's logical unit */
  ZT_CMD_DEVICE_10 = 10,            /* not supported (8) */
  ZT_CMD_DEVICE_11 = 11,            /* not supported (8) */
  ZT_CMD_NOOP = 12,                 /* nothing stored, success */
  ZT_CMD_ZERO = 13,                 /* value: 0 */
  ZT_CMD_RESOURCE_14 = 14,          /* commander: asks the resource, which answers 8 */
  ZT_CMD_IDENTIFICATION = 15,       /* two 16-bit values: 14, then 0x0580 */
  ZT_CMD_SET_ATTRIBUTE = 0x40000,   /* commander: two values, attribute and value */
  ZT_CMD_PEER_ADDRESS = 0x60003,    /* value: the peer's IPv4 address, network order */
  ZT_CMD_PEER_HOST_NAME = 0x60004,  /* the peer's host name with its NUL */
  ZT_CMD_SET_KEEPALIVE = 0x70000,   /* byte at data: 0 off, else on */
  ZT_CMD_GET_KEEPALIVE = 0x70001,   /* one byte at data: the current setting */
  ZT_CMD_SET_NODELAY = 0x70002,     /* byte at data: 0 off, else on */
  ZT_CMD_GET_NODELAY = 0x70003      /* one byte at data: the current setting */
};
/* clang-format on */

/* ZT_CMD_SESSION_KIND's answers. */
#define ZT_SESSION_KIND_DEVICE 2
#define ZT_SESSION_KIND_COMMANDER 3

/* ZT_CMD_SET_ATTRIBUTE: the attribute that holds the termination character. */
#define ZT_ATTR_TERM_CHAR 10u
/* Value bit that enables the termination character (taken from bits 16..23). */
#define ZT_TERM_CHAR_ENABLE 0x100u
/* Value that disables the termination character. */
#define ZT_TERM_CHAR_DISABLE 0x200u

/* Primary address of a commander session (the secondary is the port). */
#define ZT_PRIMARY_COMMANDER (-2)
/* Primary address of an interface session, which this driver refuses. */
#define ZT_PRIMARY_INTERFACE (-1)

/* The interface type the driver reports: identity record and command 6. */
#define ZT_INTERFACE_TYPE 11

/* ------------------------------------------------------------------ records */

/* The host's description of the interface a session is opened on. */
typedef struct ZtInterfaceInfo {
  int32_t logical_unit;  /* identity; the answer of command 9 */
  char synname[32];      /* identity, compared over 32 bytes */
  char cardname[32];     /* identity, compared over 32 bytes */
  uint32_t reserved68;   /* not read */
  uint32_t intftype;     /* identity */
  uint32_t location;     /* identity */
  uint32_t busaddr;      /* identity */
  const char *hwarg[16]; /* texts; the first two, over 20 bytes, are identity */
  uint8_t tail[48];      /* not read; copied with the record */
} ZtInterfaceInfo;

/* The log callback: receives one finished, NUL-terminated report. */
typedef void(ZT_CALL *ZtLogCallback)(const char *text);

/* What the host registers through the log-sink slot. */
typedef struct ZtLogSink {
  uintptr_t word1;        /* stored, never read */
  uintptr_t word2;        /* stored, never read */
  ZtLogCallback callback; /* null: reports are not delivered */
} ZtLogSink;

/* The host's SRQ handler; data is the word given with it to installSrq. */
typedef void(ZT_CALL *ZtSrqHandler)(uintptr_t data);

typedef int32_t(ZT_CALL *ZtOpenFn)(uintptr_t hostArg1, int32_t primary,
                                   int32_t secondary, uintptr_t hostArg4,
                                   const char *hostText,
                                   const char *controlQuery,
                                   const ZtInterfaceInfo *info,
                                   void **outSession);
typedef int32_t(ZT_CALL *ZtCloseFn)(void *session);
typedef int32_t(ZT_CALL *ZtWriteFn)(void *session, uintptr_t passThrough,
                                    uint32_t timeout, const void *data,
                                    int32_t length, uint32_t *countOut);
typedef int32_t(ZT_CALL *ZtReadFn)(void *session, uint32_t flags,
                                   uint32_t timeout, uint32_t termByte,
                                   void *buffer, uint32_t size,
                                   uint32_t *countOut, uint32_t *reasonOut);
typedef int32_t(ZT_CALL *ZtDocmdFn)(void *session, uintptr_t passThrough,
                                    uint32_t timeout, uint32_t command,
                                    int32_t size, uintptr_t spare, void *data);
typedef int32_t(ZT_CALL *ZtInstallSrqFn)(void *session, ZtSrqHandler handler,
                                         uintptr_t handlerData);
/* Returns the callback just registered. */
typedef ZtLogCallback(ZT_CALL *ZtSetLogSinkFn)(const ZtLogSink *sink);
/* Reads no argument and answers ZT_NOT_SUPPORTED, whatever it is passed. */
typedef int32_t(ZT_CALL *ZtStubFn)(void);

/* The host's entry table. The driver writes the 14 slots and no other byte. */
typedef struct ZtDriverEntryTable {
  uint8_t hostArea[200];     /* the host's own; never touched */
  ZtOpenFn open;             /* slot 0 */
  ZtCloseFn close;           /* slot 1 */
  ZtWriteFn write;           /* slot 2 */
  ZtReadFn read;             /* slot 3 */
  ZtDocmdFn docmd;           /* slot 4 */
  void *unused5;             /* slot 5: null */
  void *unused6;             /* slot 6: null */
  ZtStubFn stub7;            /* slot 7 */
  ZtStubFn stub8;            /* slot 8 */
  ZtInstallSrqFn installSrq; /* slot 9 */
  ZtStubFn stub10;           /* slot 10 */
  ZtStubFn stub11;           /* slot 11 */
  ZtSetLogSinkFn setLogSink; /* slot 12 */
  ZtStubFn stub13;           /* slot 13 */
  uint8_t hostTrailer[64];   /* the host's own; never touched */
} ZtDriverEntryTable;

#define ZT_ENTRY_SLOTS 14
#define ZT_ENTRY_FIRST_SLOT_OFFSET 200

/* The host's identity record. The driver writes two fields and nothing else. */
typedef struct ZtDriverIdentity {
  uint8_t hostArea[36];    /* the host's own */
  char driverName[36];     /* receives "ztsocket32" and its NUL (11 bytes) */
  int32_t interfaceType;   /* receives 11 */
  uint8_t hostTrailer[52]; /* the host's own */
} ZtDriverIdentity;

#define ZT_DRIVER_NAME "ztsocket32"

/* The module's only export. Fills the slots and the identity; cannot fail.
 * Returns 11, the length of the driver name with its NUL. */
typedef int32_t(ZT_CALL *ZtGetEntryFn)(ZtDriverEntryTable *table,
                                       ZtDriverIdentity *identity);
int32_t ZT_CALL ztsock_getentry(ZtDriverEntryTable *table,
                                ZtDriverIdentity *identity);

#ifdef __cplusplus
} /* extern "C" */
#define ZT_STATIC_ASSERT static_assert
#else
#define ZT_STATIC_ASSERT _Static_assert
#endif

/* Layout pins, written so that a 32-bit build is the original layout. */
ZT_STATIC_ASSERT(offsetof(ZtDriverEntryTable, open) == 200, "slot 0 at 200");
ZT_STATIC_ASSERT(offsetof(ZtDriverEntryTable, stub13) ==
                     200 + 13 * sizeof(void *),
                 "slot k at 200 + k * pointer size");
ZT_STATIC_ASSERT(offsetof(ZtDriverEntryTable, hostTrailer) ==
                     200 + ZT_ENTRY_SLOTS * sizeof(void *),
                 "nothing between the slots and the host's trailer");
ZT_STATIC_ASSERT(offsetof(ZtDriverIdentity, driverName) == 36, "name at 36");
ZT_STATIC_ASSERT(offsetof(ZtDriverIdentity, interfaceType) == 72,
                 "interface type at 72");
ZT_STATIC_ASSERT(sizeof(ZtLogSink) == 3 * sizeof(void *), "three words");
ZT_STATIC_ASSERT(offsetof(ZtInterfaceInfo, intftype) == 72, "intftype at 72");
ZT_STATIC_ASSERT(offsetof(ZtInterfaceInfo, busaddr) == 80, "busaddr at 80");
ZT_STATIC_ASSERT(sizeof(void *) != 4 || offsetof(ZtInterfaceInfo, hwarg) == 84,
                 "32-bit: hwarg at 84");
ZT_STATIC_ASSERT(sizeof(void *) != 4 || sizeof(ZtInterfaceInfo) == 196,
                 "32-bit: 196 bytes");
ZT_STATIC_ASSERT(offsetof(ZtInterfaceInfo, tail) ==
                     offsetof(ZtInterfaceInfo, hwarg) + 16 * sizeof(void *),
                 "tail right after the 16 pointers");

#undef ZT_STATIC_ASSERT

#endif /* ZTSOCK_ZTSOCK_H */
