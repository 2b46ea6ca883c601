// A thread that is about to wait on something slow (a durable commit) says so, so that the thread's
// owner can hand its other work to another thread at once instead of noticing the wait later. Lower
// layers call `WillBlock()`; the layer that runs threads installs the hook on its own threads.
#pragma once

namespace tarnwick {

using BlockingHook = void (*)();

// The calling thread's hook; null (nothing to do) on threads that installed none.
inline thread_local BlockingHook t_blockingHook = nullptr;

// Cheap when no hook is installed: one thread-local load.
inline void WillBlock() {
  if (BlockingHook hook = t_blockingHook) hook();
}

}  // namespace tarnwick
