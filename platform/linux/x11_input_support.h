// What the X11 input backends share: which XInput2 devices are XTest's, the windows the guard's
// window list must look through (our blank-screen covers), and the keysym of a code point.
// Only platform/linux/ and its tests include this header.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace quorvin::platform::linux_backend {

// One XInput2 slave device.
struct XiSlaveDevice {
    int id = 0;
    std::string name;
    bool pointer = false;   // else a keyboard
    bool xtest = false;     // one of the server's XTest devices
    bool attached = false;  // feeds a master device (floating slaves reach no client)
};

// The opcode of XInputExtension on `display` when it speaks XI 2.2 or later; -1 otherwise.
int xi2Opcode(Display* display);
// Every slave device of the server.
std::vector<XiSlaveDevice> xiSlaveDevices(Display* display);
// The ids of the XTest slave devices.
std::set<int> xtestDeviceIds(Display* display);
// What the input blocker grabs: attached slaves that are not XTest's.
bool isPhysicalInputDevice(const XiSlaveDevice& device);

// Windows that lie over the desktop only to be looked at, never to be clicked: they take no
// input, so the guard looks through them. Thread-safe.
void addPassThroughWindow(uint64_t id);
void removePassThroughWindow(uint64_t id);
bool isPassThroughWindow(uint64_t id);

// The keysym that stands for `codePoint` (Latin-1 keysyms for U+0020..U+007E and
// U+00A0..U+00FF, 0x01000000 + code point above); 0 for code points no keysym names
// (controls, surrogates, beyond U+10FFFF).
uint32_t keysymForCodePoint(char32_t codePoint);

}  // namespace quorvin::platform::linux_backend
