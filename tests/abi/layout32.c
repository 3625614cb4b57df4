/* Built with -m32: the boundary records must be byte for byte the original
 * 32-bit layout, where every pointer and word is 4 bytes. */
#include "ztsock/ztsock.h"

_Static_assert(sizeof(void *) == 4, "a 32-bit build");
_Static_assert(sizeof(ZtInterfaceInfo) == 196, "interface record: 196 bytes");
_Static_assert(offsetof(ZtInterfaceInfo, hwarg) == 84, "hwarg at 84");
_Static_assert(offsetof(ZtInterfaceInfo, tail) == 148, "tail at 148");
_Static_assert(offsetof(ZtDriverEntryTable, open) == 200, "open at 200");
_Static_assert(offsetof(ZtDriverEntryTable, close) == 204, "close at 204");
_Static_assert(offsetof(ZtDriverEntryTable, installSrq) == 236,
               "installSrq at 236");
_Static_assert(offsetof(ZtDriverEntryTable, setLogSink) == 248,
               "log sink at 248");
_Static_assert(offsetof(ZtDriverEntryTable, stub13) == 252, "last at 252");
_Static_assert(offsetof(ZtDriverEntryTable, hostTrailer) == 256,
               "nothing written from 256 on");
_Static_assert(sizeof(ZtLogSink) == 12, "log sink: three 32-bit words");
_Static_assert(offsetof(ZtLogSink, callback) == 8, "callback in word 3");

int main(void) { return 0; }
