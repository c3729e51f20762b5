// Process-wide signal notification into queues, or to handlers. A signal
// handler only writes the signal number to a pipe; one dispatcher thread
// hands it to every queue registered for it without waiting (a full queue
// drops it for that watcher) and runs every handler registered for it. A
// registered signal loses its default effect; others keep theirs.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

#include "helper/error.h"
#include "helper/queue.h"

namespace platform {

using SignalQueue = helper::Queue<int>;

/// Registers queue for each of signals (duplicates count once). Thread-safe;
/// registrations last until the process ends. The queue is shared with the
/// dispatcher, hence the shared_ptr. Fails only on the first registration,
/// when the dispatcher's pipe or thread cannot be had; nothing is registered
/// then and the signals keep their default effect.
helper::Error NotifySignals(const std::shared_ptr<SignalQueue>& queue,
                            std::initializer_list<int> signals);

/// As NotifySignals, but handler runs on the dispatcher thread itself, with
/// the signal's number: for a watcher that would otherwise need a thread of
/// its own only to wait. It must not block (no other signal is dispatched
/// while it runs), though it may end the process.
helper::Error HandleSignals(std::function<void(int)> handler, std::initializer_list<int> signals);

}  // namespace platform
