// What the program could not keep in its data folder, for the user to hear of once per process:
// a damaged or unreadable settings file or store, an identity that cannot be saved, a folder
// that takes no writes. The store that meets the problem raises the notice; the main window
// takes it and shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quorvin {

// Bits of a notice set.
enum StorageNotice : uint32_t {
    kSettingsRestoredFromBackup = 1u << 0,  // settings.json was damaged; the backup was loaded
    kSettingsReset = 1u << 1,               // damaged with no usable backup: the defaults
    kIdentityNotSaved = 1u << 2,            // the identity lives in memory only for this run
    kDataFolderUnwritable = 1u << 3,        // settings and history cannot be saved
    // settings.json is there and cannot be read: it is left alone and nothing is saved over it;
    // the last settings of this run (at start the backup) are in use, or without any the defaults.
    kSettingsUnreadable = 1u << 4,
    kSettingsUnreadableReset = 1u << 5,
    // addressbook.json or connections.json is there and cannot be read: it is left alone and
    // nothing is saved over it while this run goes on with what the store holds.
    kAddressBookUnreadable = 1u << 6,
    kHistoryUnreadable = 1u << 7,
    // The store's file no longer parsed: it was kept aside as "<file>.damaged-<UTC time>" and the
    // store started empty.
    kAddressBookDamaged = 1u << 8,
    kHistoryDamaged = 1u << 9,
};

// Thread-safe. Records the notice; true only the first time this process raises that kind. The
// listener (if any) is called, outside the lock, after a kind is raised for the first time.
bool raiseStorageNotice(StorageNotice kind);
// The kinds raised and not taken yet; each kind is handed out once per process.
uint32_t takeStorageNotices();
// One listener (the main window); it is called on the raising thread, so it should only post.
void setStorageNoticeListener(std::function<void()> listener);
// Tests: forget every notice raised and taken, and the listener.
void resetStorageNoticesForTesting();

// Tries to create and remove a file in the data folder (creating the folder first). A folder
// that takes no file raises kDataFolderUnwritable. Returns whether the folder is writable.
bool checkDataFolderWritable();

}  // namespace quorvin
