// Joining a worker thread from whichever thread tears it down.
#pragma once

#include <thread>

// Joins `t`, or detaches it with a log line when called on that very thread (a self-join would
// deadlock). Does nothing for a thread that is not joinable. `name` labels the log line.
void JoinThreadSafely(std::thread& t, const char* name);
