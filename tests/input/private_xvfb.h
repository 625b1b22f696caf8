// A private Xvfb for the X11 input tests: they move the pointer, change the keymap and grab
// devices, which must neither disturb nor be disturbed by other test programs on a shared
// server. The server dies with the test process (parent-death signal) and is stopped by its
// pid otherwise.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorvin::test {

class PrivateXvfb {
public:
    PrivateXvfb();
    ~PrivateXvfb();
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    // One server for the whole test program, started on first use.
    static PrivateXvfb& shared();

    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }  // ":N"
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string error_;
};

}  // namespace quorvin::test
