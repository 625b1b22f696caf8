// What the X11 input backends share; see x11_input_support.h.
#include "platform/linux/x11_input_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <mutex>

namespace quorvin::platform::linux_backend {

int xi2Opcode(Display* display) {
    int opcode = 0, event = 0, error = 0;
    if (!display || !XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return -1;
    // Both values go in as the version this client speaks and come back as the one the server will
    // use with it, so they are checked again after the call: a reply of 2.1 gives -1.
    int major = 2, minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success) return -1;
    if (major < 2 || (major == 2 && minor < 2)) return -1;
    return opcode;
}

namespace {

// The server marks its XTest devices with this property; the name is the fallback for servers
// that do not.
bool hasXTestProperty(Display* display, int deviceId) {
    // True means the atom is only looked up, not created; if nobody has interned the name, no
    // device can carry the property.
    const Atom prop = XInternAtom(display, "XTEST Device", True);
    if (prop == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc =
        XIGetProperty(display, deviceId, prop, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data);
    // A missing property still returns Success, with type None, so the return code alone does not
    // prove it is there. The value itself is not read.
    const bool present = rc == Success && type != None && items > 0;
    if (data) XFree(data);
    return present;
}

}  // namespace

std::vector<XiSlaveDevice> xiSlaveDevices(Display* display) {
    std::vector<XiSlaveDevice> out;
    if (!display) return out;
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
    if (!info) return out;
    for (int i = 0; i < count; ++i) {
        const XIDeviceInfo& d = info[i];
        if (d.use != XISlavePointer && d.use != XISlaveKeyboard && d.use != XIFloatingSlave) continue;
        XiSlaveDevice s;
        s.id = d.deviceid;
        s.name = d.name ? d.name : "";
        s.pointer = d.use == XISlavePointer;
        s.attached = d.use != XIFloatingSlave;
        // The name is searched only when the property is not found, and the property check asks
        // the server once or twice per device.
        s.xtest = hasXTestProperty(display, d.deviceid) || s.name.find("XTEST") != std::string::npos;
        out.push_back(std::move(s));
    }
    // The names were copied into strings above, so the result outlives this array.
    XIFreeDeviceInfo(info);
    return out;
}

// The ids are a snapshot; the input monitor calls this again on each XI_HierarchyChanged event.
std::set<int> xtestDeviceIds(Display* display) {
    std::set<int> ids;
    for (const XiSlaveDevice& d : xiSlaveDevices(display)) {
        if (d.xtest) ids.insert(d.id);
    }
    return ids;
}

namespace {
std::mutex g_passThroughMutex;
std::set<uint64_t> g_passThrough;
}  // namespace

// A set keeps no count: an id added twice is gone after one removal.
void addPassThroughWindow(uint64_t id) {
    std::lock_guard<std::mutex> lock(g_passThroughMutex);
    g_passThrough.insert(id);
}

void removePassThroughWindow(uint64_t id) {
    std::lock_guard<std::mutex> lock(g_passThroughMutex);
    g_passThrough.erase(id);
}

bool isPassThroughWindow(uint64_t id) {
    std::lock_guard<std::mutex> lock(g_passThroughMutex);
    return g_passThrough.count(id) != 0;
}

uint32_t keysymForCodePoint(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<uint32_t>(cp);
    // Relies on the line above having returned the printable Latin-1 ranges, so 0x7F ends here
    // while 0xE9 has already gone out unchanged.
    if (cp < 0x100) return 0;                    // C0 and C1 controls, DEL
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;  // surrogates are no characters
    if (cp > 0x10FFFF) return 0;
    // For example, U+20AC becomes 0x010020AC.
    return 0x01000000u + static_cast<uint32_t>(cp);
}

}  // namespace quorvin::platform::linux_backend
