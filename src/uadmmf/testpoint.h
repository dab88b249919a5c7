// Points inside windows that are otherwise nanoseconds wide, where
// white-box tests stop, kill or fail a process. Only the engine's test
// build (TOLVANE_TEST_HOOKS) has them; in the library they compile to nothing.
#pragma once

#include <atomic>

namespace tolvane::testpoint {

enum class Point {
    HeadStored,    // writer: Head stored, the record count not yet
    CopyDone,      // reader: records copied, the writer's count not yet read again
    BarrierFails,  // reader announcing a sleep: true makes its system-wide barrier fail
    SleepUncapped, // reader about to sleep without a limit: true lifts the cap, so a lost wake-up hangs
    SpinSkipped,   // reader about to spin before it sleeps: true makes it sleep at once
    OwnerRewrite,  // a slot's owner entry odd, its words not yet stored
    MarkFails,     // a claimer about to take its slot's mark: true makes it fail (no marks)
};

#ifdef TOLVANE_TEST_HOOKS
// Set by a test; returns true to make a step that can fail fail.
extern std::atomic<bool (*)(Point)> hook;
inline bool Hit(Point p) {
    bool (*h)(Point) = hook.load(std::memory_order_acquire);
    return h != nullptr && h(p);
}
#else
constexpr bool Hit(Point) { return false; }
#endif

}  // namespace tolvane::testpoint
