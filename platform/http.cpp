// The installed HTTP and address-opening backends; see http.h.
#include "platform/http.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

// Keeps one process-wide slot for each of the two backend kinds. Each is a function-local static
// built on first use, so even a call made during another file's static initialisation finds the
// headless backend already in place.
BackendSlot<HttpClient>& httpSlot() {
    static BackendSlot<HttpClient> s(headless::makeHttpClient());
    return s;
}

BackendSlot<UrlOpener>& openerSlot() {
    static BackendSlot<UrlOpener> s(headless::makeUrlOpener());
    return s;
}

}  // namespace

std::shared_ptr<HttpClient> httpClient() { return httpSlot().get(); }
void installHttpClient(std::shared_ptr<HttpClient> backend) { httpSlot().install(std::move(backend)); }
std::shared_ptr<UrlOpener> urlOpener() { return openerSlot().get(); }
void installUrlOpener(std::shared_ptr<UrlOpener> backend) { openerSlot().install(std::move(backend)); }

}  // namespace quorvin::platform
