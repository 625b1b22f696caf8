// addressbook.json: the saved devices in the user's order. Entries are never rejected on load;
// only values of the wrong JSON type are left empty. The file holds the user's protected
// passwords: one that cannot be read is never written over, one that does not parse is kept
// aside before the book starts empty.
#include "app/address_book.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>

#include <nlohmann/json.hpp>

#include "app/identity.h"
#include "app/storage_notices.h"
#include "base/logger.h"
#include "base/paths.h"

namespace {

std::string stringMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A book the loader can use: a JSON array. Anything else is a damaged file.
bool usableBook(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false).is_array();
}

// The protected passwords a file's text holds, per partner code in file order.
std::map<std::string, std::deque<std::string>> storedPasswords(const std::string& text) {
    std::map<std::string, std::deque<std::string>> out;
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_array()) return out;
    for (const nlohmann::json& element : doc) {
        if (!element.is_object()) continue;
        std::string stored = stringMember(element, "unattendedPw");
        if (quorvin::isProtectedCredential(stored)) out[stringMember(element, "partnerId")].push_back(std::move(stored));
    }
    return out;
}

}  // namespace

AddressBook::AddressBook(quorvin::StoreFileReader reader)
    : file_({"Address book",
             [](const std::string& line) {
                 std::printf("[AddressBook] %s\n", line.c_str());
                 Logger::log(LogLevel::Basic, "App", "%s", line.c_str());
             },
             usableBook, quorvin::kAddressBookUnreadable, quorvin::kAddressBookDamaged, std::move(reader)}) {}

std::string AddressBook::settingsDir() { return quorvin::paths::getUserDataDir(); }

std::string AddressBook::filePath() { return settingsDir() + "/addressbook.json"; }

void AddressBook::load() {
    // One look at the key, before the file is read, for all its values: when the key is missing,
    // every protected value was written under a lost key, not only the first one met.
    quorvin::CredentialReader credentials;
    std::string text;
    const quorvin::StoreFile::Read read = file_.load(filePath(), text);
    if (read == quorvin::StoreFile::Read::Unreadable) return;  // the book keeps what it has
    entries.clear();
    if (read != quorvin::StoreFile::Read::Loaded) return;
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    for (const nlohmann::json& element : doc) {
        if (!element.is_object()) continue;
        AddressBookEntry entry;
        entry.label = stringMember(element, "label");
        entry.partnerId = stringMember(element, "partnerId");
        entry.unattendedPw = credentials.decrypt(stringMember(element, "unattendedPw"));
        entries.push_back(std::move(entry));
    }
    std::printf("[AddressBook] Loaded %zu entries\n", entries.size());
}

bool AddressBook::save() {
    quorvin::paths::makeDirs(settingsDir(), 0700, /*tighten=*/true);
    const bool anyPassword = std::any_of(entries.begin(), entries.end(),
                                         [](const AddressBookEntry& e) { return !e.unattendedPw.empty(); });
    const quorvin::CredentialWriter credentials(anyPassword);
    if (!credentials.ok()) {
        std::fprintf(stderr, "[AddressBook] Not saved: a password cannot be protected\n");
        return false;
    }
    // The file as it is now: one this book may not write over stays as it is.
    std::string current;
    if (!file_.mayWrite(filePath(), current)) return false;
    // While the key is unusable the empty values are the ones it cannot read: each keeps what
    // the file holds for its device, in order, wherever the entry has moved since.
    std::map<std::string, std::deque<std::string>> kept;
    if (credentials.keepsStoredValues()) kept = storedPasswords(current);
    nlohmann::json doc = nlohmann::json::array();
    for (const AddressBookEntry& e : entries) {
        std::string stored = credentials.encrypt(e.unattendedPw);
        if (e.unattendedPw.empty()) {
            auto it = kept.find(e.partnerId);
            if (it != kept.end() && !it->second.empty()) {
                stored = std::move(it->second.front());
                it->second.pop_front();
            }
        }
        doc.push_back({{"label", e.label}, {"partnerId", e.partnerId}, {"unattendedPw", stored}});
    }
    std::string out;
    try {
        out = doc.dump(2);  // throws on text that is not valid UTF-8
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    out.push_back('\n');
    if (quorvin::paths::writeFileAtomic(filePath(), out, 0600)) return true;
    quorvin::raiseStorageNotice(quorvin::kDataFolderUnwritable);
    return false;
}

bool AddressBook::readAgainIfUnreadable() {
    std::lock_guard<std::mutex> lock(mutex);
    if (file_.heldByLoad()) load();
    return !file_.heldByLoad();
}

void AddressBook::updateEntry(int index, const AddressBookEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0 || static_cast<size_t>(index) >= entries.size()) return;
    entries[static_cast<size_t>(index)] = entry;
    save();
}
