// addressbook.json: the saved devices in the user's order. Entries are never rejected on load;
// only values of the wrong JSON type are left empty.
#include "app/address_book.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/identity.h"
#include "app/paths.h"

namespace {

std::string stringMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string AddressBook::settingsDir() { return quorvin::paths::getUserDataDir(); }

std::string AddressBook::filePath() { return settingsDir() + "/addressbook.json"; }

void AddressBook::load() {
    entries.clear();
    std::string text;
    if (!quorvin::paths::readFile(filePath(), text)) return;
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_array()) return;
    for (const nlohmann::json& element : doc) {
        if (!element.is_object()) continue;
        AddressBookEntry entry;
        entry.label = stringMember(element, "label");
        entry.partnerId = stringMember(element, "partnerId");
        entry.unattendedPw = quorvin::decryptCredential(stringMember(element, "unattendedPw"));
        entries.push_back(std::move(entry));
    }
    std::printf("[AddressBook] Loaded %zu entries\n", entries.size());
}

bool AddressBook::save() {
    quorvin::paths::makeDirs(settingsDir(), 0700, /*tighten=*/true);
    nlohmann::json doc = nlohmann::json::array();
    for (const AddressBookEntry& e : entries) {
        doc.push_back({{"label", e.label},
                       {"partnerId", e.partnerId},
                       {"unattendedPw", quorvin::encryptCredential(e.unattendedPw)}});
    }
    std::string out;
    try {
        out = doc.dump(2);  // throws on text that is not valid UTF-8
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    out.push_back('\n');
    return quorvin::paths::writeFileAtomic(filePath(), out, 0600);
}

void AddressBook::updateEntry(int index, const AddressBookEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0 || static_cast<size_t>(index) >= entries.size()) return;
    entries[static_cast<size_t>(index)] = entry;
    save();
}
