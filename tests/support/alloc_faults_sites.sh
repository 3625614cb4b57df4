#!/usr/bin/env bash
# The driver's allocations that can throw, checked at link level: every
# object of the core library that refers to a throwing operator new, to
# std::string's out-of-line members or to the exception allocator must be
# one of the vetted objects below, whose sites each have a planned answer
# to a failure. A new allocation elsewhere fails this test until it is
# made non-throwing (new (std::nothrow) with a check) or vetted here with
# its answer. Usage: alloc_faults_sites.sh NM OBJECT...
set -euo pipefail
nm="$1"
shift

# object (path below u_sockets/) and why each of its throwing sites is safe
declare -A vetted=(
  [entry/handle_registry.cc]="the handle set's insert, in try/catch: open fails with 9 and its report"
  [entry/open.cc]="OpenFailure, open's own exit (the C++ runtime's emergency pool backs it)"
  [session/call_gate.cc]="the deferred closes' push_back, in try/catch: the socket is closed at once"
  [session/listener_registry.cc]="the join list's reserve at thread start, in try/catch: no thread, with its report"
  [tree/hw_interface.cc]="the interface map's emplace, in try/catch: 9"
  [tree/intf_resource.cc]="the address map's emplace, in try/catch: 9 and its report"
  [tree/resource.cc]="the session index's insert, in try/catch: reserved at newSession, no index on failure"
)
# Throwing operator new and new[] (size_t is m on 64-bit, j on 32-bit),
# plain and aligned; std::string's members that allocate; the allocation of
# a thrown exception.
pattern='^(_Zn[wa][mj](St11align_val_t)?|_ZNSt7__cxx1112basic_string.*|__cxa_allocate_exception)$'

status=0
checked=0
for object in "$@"; do
  rel="${object##*/zt_core_obj.dir/}"
  rel="${rel%.o}"
  rel="${rel%.obj}"
  refs=$("$nm" -u "$object" | awk '{print $NF}' | grep -E "$pattern" || true)
  checked=$((checked + 1))
  [ -n "$refs" ] || continue
  if [ -z "${vetted[$rel]+set}" ]; then
    echo "unvetted allocation in $rel:" $refs >&2
    status=1
  fi
done
if [ "$checked" -eq 0 ]; then
  echo "no objects given" >&2
  exit 2
fi
exit $status
