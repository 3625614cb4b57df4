#include "u_sockets/session/call_gate.h"

#include <cassert>
#include <chrono>

#include "u_sockets/session/call_deadline.h"

namespace zt {

CallGate::CallGate(SessionSockets &sockets) : sockets_(sockets) {}

CallGate::~CallGate() {
  {
    Hold hold(lock_);
    closeDeferredLocked();
  }
  if (plat::isLiveEvent(wake_)) plat::closeEvent(wake_);
}

void CallGate::createWakeEvent() {
  if (wake_ == plat::kEventNotCreated) wake_ = plat::createEvent();
}

bool CallGate::waitOnce(Hold &hold, std::uint32_t deadline) {
  if (deadline == 0) {
    changed_.wait(hold.held);
    return true;
  }
  const std::int32_t left = timeLeft(deadline);
  if (left <= 0) return false;
  changed_.wait_for(hold.held, std::chrono::milliseconds(left));
  return true;
}

bool CallGate::enter() {
  if (state_.load() != State::kOpen) return false;
  calls_.fetch_add(1);
  return true;
}

StatusCode CallGate::takeTurn(Direction d, std::uint32_t deadline) {
  if (d == Direction::kNone) return ZT_OK;
  std::atomic<bool> &busy = d == Direction::kRead ? readBusy_ : writeBusy_;
  if (!busy.exchange(true)) return ZT_OK;
  Hold hold(lock_);
  waiters_.fetch_add(1);
  StatusCode status = ZT_OK;
  while (busy.exchange(true)) {
    if (woken_) {
      status = ZT_NO_CONNECTION;
      break;
    }
    // Checked before every wait, so that a deadline passed while waiting
    // (or already at the start) gives ZT_TIMEOUT however the wait ended.
    if (deadlinePassed(deadline) || !waitOnce(hold, deadline)) {
      status = ZT_TIMEOUT;
      break;
    }
  }
  waiters_.fetch_sub(1);
  return status;
}

void CallGate::endTurn(Direction d) {
  if (d == Direction::kNone) return;
  (d == Direction::kRead ? readBusy_ : writeBusy_).store(false);
  if (waiters_.load() > 0) {
    Hold hold(lock_);
    changed_.notify_all();
  }
}

void CallGate::leave() {
  Hold hold(lock_);
  if (calls_.fetch_sub(1) > 1) return;
  closeDeferredLocked();
  if (state_.load() != State::kOpen && waiters_.load() > 0) {
    changed_.notify_all();
  }
}

void CallGate::closeAndDrain() {
  Hold hold(lock_);
  leaveOpen(State::kClosing);
  if (calls_.load() == 0) return;
  wakeLocked();
  waiters_.fetch_add(1);
  while (calls_.load() > 0) changed_.wait(hold.held);
  waiters_.fetch_sub(1);
}

void CallGate::beginUnload() {
  Hold hold(lock_);
  leaveOpen(State::kUnloading);
  if (calls_.load() > 0) wakeLocked();
}

bool CallGate::drainUntil(std::uint32_t deadline) {
  Hold hold(lock_);
  waiters_.fetch_add(1);
  while (calls_.load() > 0 && !deadlinePassed(deadline) &&
         waitOnce(hold, deadline)) {
  }
  waiters_.fetch_sub(1);
  return calls_.load() == 0;
}

void CallGate::leaveOpen(State next) {
  const State from = state_.load();
  // Close and unload each find the session through its listed handle, which
  // only one of them can take: a gate leaves the open state once.
  assert(from == State::kOpen && "a call gate left the open state twice");
  if (from == State::kOpen) state_.store(next);
}

bool CallGate::wakeRequested() {
  Hold hold(lock_);
  return woken_;
}

void CallGate::wakeLocked() {
  woken_ = true;
  if (plat::isLiveEvent(wake_)) plat::setEvent(wake_);
  const plat::Socket s = sockets_.data();
  if (s != plat::kNoSocket) plat::sockShutdown(s);
  if (waiters_.load() > 0) changed_.notify_all();
}

void CallGate::dropDataSocket() {
  Hold hold(lock_);
  const plat::Socket s = sockets_.takeData();
  if (s == plat::kNoSocket) return;
  if (calls_.load() > 1) {
    plat::sockShutdown(s);
    try {
      deferredCloses_.push_back(s);
    } catch (...) {
      plat::sockClose(s);  // without memory, releasing now is the lesser harm
    }
  } else {
    plat::sockClose(s);
  }
}

void CallGate::adoptDataSocket(plat::Socket s) {
  Hold hold(lock_);
  sockets_.handData(s);
  if (woken_) plat::sockShutdown(s);
}

int CallGate::callsInProgress() { return calls_.load(); }

void CallGate::closeDeferredLocked() {
  for (plat::Socket s : deferredCloses_) plat::sockClose(s);
  deferredCloses_.clear();
}

}  // namespace zt
