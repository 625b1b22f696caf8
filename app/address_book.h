// The user's saved devices (addressbook.json in the data folder), each with an optional
// unattended-access password that is kept plain in memory and protected in the file.
#pragma once

#include <mutex>
#include <string>
#include <vector>

struct AddressBookEntry {
    std::string label;
    std::string partnerId;
    std::string unattendedPw;  // plain text in memory; empty when none
};

// `mutex` guards `entries`. updateEntry takes it for the whole change including the save; the
// main window adds (at the end) and removes entries itself while holding it, then calls save().
class AddressBook {
public:
    std::vector<AddressBookEntry> entries;
    mutable std::mutex mutex;

    void load();
    // False when nothing was written (the previous file then stays as it was), which includes a
    // password that cannot be protected. While the key file is unusable, an empty password keeps
    // the protected value the file holds for the same partner code.
    bool save();
    static std::string filePath();
    static std::string settingsDir();

    void updateEntry(int index, const AddressBookEntry& entry);
};
