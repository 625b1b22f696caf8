// The user's saved devices (addressbook.json in the data folder), each with an optional
// unattended-access password that is kept plain in memory and protected in the file.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/store_file.h"

struct AddressBookEntry {
    std::string label;
    std::string partnerId;
    std::string unattendedPw;  // plain text in memory; empty when none
};

// `mutex` guards `entries`. updateEntry takes it for the whole change including the save; the
// main window adds (at the end) and removes entries itself while holding it, then calls save().
class AddressBook {
public:
    // `reader` reads the book's file (null: the real file); tests fail a read with it.
    explicit AddressBook(quorvin::StoreFileReader reader = {});

    std::vector<AddressBookEntry> entries;
    mutable std::mutex mutex;

    // Replaces the entries by the file's. A file that is there and cannot be read (no permission,
    // a disk error, a folder in its place) is left as it is and the entries stay as they were;
    // no save of this book writes over it until a load reads it. A file that does not parse (or
    // is not a list) is kept as "addressbook.json.damaged-<UTC time>" and the book starts empty.
    // Either is logged once and raises the user's notice.
    void load();
    // False when nothing was written (the previous file then stays as it was), which includes a
    // password that cannot be protected and a file this book may not write over (above); a file
    // damaged since it was read is kept aside first. While the key file is unusable, an empty
    // password keeps the protected value the file holds for the same partner code.
    bool save();
    static std::string filePath();
    static std::string settingsDir();

    // Whether the book's file could not be read (above): a change made now would not be kept.
    // Called with `mutex` held, or on the thread that owns the book.
    bool fileUnreadable() const { return file_.unreadable(); }
    // Whether the last load could not read the file: the book then takes no change at all.
    bool fileUnreadableSinceLoad() const { return file_.heldByLoad(); }
    // A book whose load could not read its file loads again (the user may have mended it);
    // returns whether the file can be written now. Takes `mutex`.
    bool readAgainIfUnreadable();

    void updateEntry(int index, const AddressBookEntry& entry);

private:
    quorvin::StoreFile file_;
};
