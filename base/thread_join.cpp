/*
 * Leaves `t` not joinable on return, so destroying it won't call std::terminate.
 */
#include "base/thread_join.h"

#include "base/logger.h"

void JoinThreadSafely(std::thread& t, const char* name) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
        Logger::log(LogLevel::Basic, "App", "JoinThreadSafely: %s is stopping itself; detaching", name ? name : "thread");
        // The thread still runs after this, so whatever it uses must outlive it.
        t.detach();
        return;
    }
    t.join();
}
