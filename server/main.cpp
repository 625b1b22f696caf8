// quorvin-server: the local signaling server (and optionally a STUN responder), so a host and
// its viewers can meet on one machine. Prints "stun HOST:PORT" (when asked for) and then
// "listening HOST:PORT" on standard output once it accepts connections; logs to stderr.
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>

#include "base/build_info.h"
#include "base/descriptor_limit.h"
#include "server/signaling_hub.h"
#include "server/udp_relay.h"
#include "server/ws_server.h"

#if __has_include("server/stun_responder.h")
#include "server/stun_responder.h"
// Set only when the responder's header is in the source tree. Code that names StunResponder has to
// stand under this macro, or a build without the header breaks.
#define QUORVIN_SERVER_HAS_STUN 1
#endif

namespace {

// Asked for with --help: on standard output, as the usual tools print it.
void usage() {
    std::fprintf(stdout,
                 "usage: quorvin-server [--host ADDR] [--port N] [--cert PEM --key PEM] [--stun-port N]\n"
                 "                      [--state FILE] [--session-ttl-ms N] [--relay-port N]\n"
                 "                      [--relay-announce-port N]\n"
                 "                      [--max-connections-per-source N] [--updates DIR]\n"
                 "                      [--reports DIR --diagnostics-token TOKEN]\n"
                 "  --host          address to listen on (default 127.0.0.1)\n"
                 "  --port          TCP port, 0 for any free one (default 8443)\n"
                 "  --cert, --key   serve wss:// with this certificate chain and key\n"
                 "  --stun-port     also answer STUN binding requests on this UDP port (0, or left out: no STUN)\n"
                 "  --state         keep devices, rooms and sessions in this file across restarts\n"
                 "  --session-ttl-ms how long a session waits for its client to resume (default 300000)\n"
                 "  --relay-port    also relay media over UDP on this port, 0 for any free one (left out: no relay)\n"
                 "  --relay-announce-port the relay port clients are told, where a port forward in front of the\n"
                 "                  relay maps another one (default: the port it listens on)\n"
                 "  --max-connections-per-source N\n"
                 "                  open connections from one address (IPv6: one /64), at least 1 (default 64)\n"
                 "  --updates       answer update checks from DIR/<channel>.json and serve the packages under\n"
                 "                  DIR as /updates/<file> (plain HTTP on the same port)\n"
                 "  --reports       store problem reports posted with the token of --diagnostics-token, one\n"
                 "                  folder each under DIR (bodies above 4 MiB are refused)\n"
                 "  --help, -h      print this help and exit\n"
                 "  --version, -V   print the version and exit\n");
}

// A command line the server cannot take: one line on standard error, and status 2.
int refuse(const std::string& what) {
    // Returns the status so that a caller can write `return refuse(...)` and end the parsing in
    // the same step.
    std::fprintf(stderr, "quorvin-server: %s (try 'quorvin-server --help')\n", what.c_str());
    return 2;
}

// Takes a decimal from 0 to 65535 that fills the text to its end: "80x" stops at the x and is
// refused, as is 65536. `out` is written only on success. The range is what lets callers cast the
// result to uint16_t without loss.
bool parsePort(const char* text, long& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || v < 0 || v > 65535) return false;
    out = v;
    return true;
}

// Every connection holds a descriptor; the usual soft limit (1024) would make the server refuse
// clients long before its per-address bounds matter.
void reportDescriptorLimit() {
    const quorvin::DescriptorLimit lim = quorvin::raiseDescriptorLimit();
    // The error case comes first, since `now` is of interest only when raising did not fail. An
    // unchanged limit is logged as well, so the log shows the bound in force either way.
    if (lim.error != 0) {
        std::fprintf(stderr, "[quorvin-server] cannot raise the open-file limit from %llu: %s\n",
                     static_cast<unsigned long long>(lim.before), std::strerror(lim.error));
    } else if (lim.now == lim.before) {
        std::fprintf(stderr, "[quorvin-server] open-file limit %llu\n", static_cast<unsigned long long>(lim.now));
    } else {
        std::fprintf(stderr, "[quorvin-server] open-file limit raised from %llu to %llu\n",
                     static_cast<unsigned long long>(lim.before), static_cast<unsigned long long>(lim.now));
    }
}

// A whole decimal number of at least `min`.
bool parseAtLeast(const char* text, long long min, long long& out) {
    // The parse must end at the terminator, so "1e3" stops at the e and is refused. `out` keeps
    // its old value on failure.
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (!end || *end != '\0' || v < min) return false;
    out = v;
    return true;
}

// Filled by parseArguments and read by main. The ports are long so that -1 can mean "option not
// given". For the relay this differs from 0, which asks for any free port.
struct ServerArgs {
    quorvin::server::WsServerOptions options;
    quorvin::server::HubOptions hub;
    quorvin::server::HttpEndpointOptions endpoints;
    long stunPort = -1;
    long relayPort = -1;
    long relayAnnouncePort = 0;  // 0: the port the relay listens on
};

// The command line into `args`; returns -1 to go on serving, else the exit status.
int parseArguments(int argc, char** argv, ServerArgs& args) {
    // Set before the loop, so that --port replaces it. An option given twice keeps its last value,
    // because each one simply assigns.
    args.options.port = 8443;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options that take a value; the value itself is checked where it is used.
        static const char* const kWithValue[] = {"--host",       "--port",           "--cert",
                                                 "--key",        "--stun-port",      "--relay-port",       "--relay-announce-port",
                                                 "--state",      "--session-ttl-ms", "--max-connections-per-source",
                                                 "--reports",    "--diagnostics-token", "--updates"};
        // This list and the chain of branches below must agree. An option that calls value() but
        // is missing here would skip the check on the next line and, as the last argument, read
        // the null pointer at argv[argc].
        const bool takesValue = std::any_of(std::begin(kWithValue), std::end(kWithValue),
                                            [&](const char* name) { return arg == name; });
        if (takesValue && i + 1 >= argc) return refuse(arg + " needs a value");
        // Moves `i` onto the value, so the loop's own ++i then goes on to the next option. Call it
        // once per option: a second call would swallow the argument after the value.
        auto value = [&]() -> const char* { return argv[++i]; };
        const auto bad = [&](const char* text) { return refuse("invalid value '" + std::string(text) + "' for " + arg); };
        long port = 0;
        long long n = 0;
        if (arg == "--host") {
            args.options.host = value();
        } else if (arg == "--port") {
            // The text is kept in `v` so that the error can quote it without calling value()
            // again.
            if (const char* v = value(); !parsePort(v, port)) return bad(v);
            args.options.port = static_cast<uint16_t>(port);
        } else if (arg == "--cert") {
            args.options.certFile = value();
        } else if (arg == "--key") {
            args.options.keyFile = value();
        } else if (arg == "--stun-port") {
            if (const char* v = value(); !parsePort(v, port)) return bad(v);
            args.stunPort = port;
        } else if (arg == "--relay-port") {
            if (const char* v = value(); !parsePort(v, port)) return bad(v);
            args.relayPort = port;
        } else if (arg == "--relay-announce-port") {
            // 0 is refused here because relayAnnouncePort uses 0 for "announce the port the relay
            // listens on".
            if (const char* v = value(); !parsePort(v, port) || port == 0) return bad(v);
            args.relayAnnouncePort = port;
        } else if (arg == "--state") {
            args.hub.statePath = value();
        } else if (arg == "--session-ttl-ms") {
            // The minimum of 0 allows a session no waiting time at all; only negative values are
            // refused.
            if (const char* v = value(); !parseAtLeast(v, 0, n)) return bad(v);
            args.hub.sessionTtlMs = n;
        } else if (arg == "--max-connections-per-source") {
            // At least 1, because a bound of 0 would leave no room for a single connection from an
            // address.
            if (const char* v = value(); !parseAtLeast(v, 1, n)) return bad(v);
            args.options.maxConnectionsPerSource = static_cast<size_t>(n);
        } else if (arg == "--reports") {
            args.endpoints.reportsDir = value();
        } else if (arg == "--diagnostics-token") {
            args.endpoints.diagnosticsToken = value();
        } else if (arg == "--updates") {
            args.endpoints.updatesDir = value();
        } else if (arg == "--help" || arg == "-h") {
            // Ends the parsing at once with status 0: arguments before this one have been checked,
            // later ones are not looked at.
            usage();
            return 0;
        } else if (arg == "--version" || arg == "-V") {
            std::printf("quorvin-server %s (build %d)\n", quorvin::build::kVersion, quorvin::build::kNumber);
            return 0;
        } else {
            std::string shown;
            // The argument is cut to 80 bytes, and bytes below 0x20, such as line breaks, become
            // '?', so the message stays on one line. The cast matters where char is signed: UTF-8
            // bytes from 0x80 up would be negative and turn into '?' too.
            for (const char c : arg.substr(0, 80)) shown.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
            // "-x" is called an unknown option, while a lone "-" or a plain word is an unexpected
            // argument.
            return refuse((arg.size() > 1 && arg[0] == '-' ? "unknown option '" : "unexpected argument '") + shown + "'");
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    ServerArgs args;
    // 0 after help or version and 2 after a refusal both end the program here, before a socket is
    // opened; -1 goes on.
    if (const int status = parseArguments(argc, argv, args); status >= 0) return status;
    quorvin::server::WsServerOptions& options = args.options;
    quorvin::server::HubOptions& hub = args.hub;
    const long stunPort = args.stunPort;
    const long relayPort = args.relayPort;

    // Done before the responder, the relay and the server open their sockets, so the raised limit
    // applies from the first one.
    reportDescriptorLimit();

#ifdef QUORVIN_SERVER_HAS_STUN
    // Declared outside the `if`, so that it lives until main returns and not just to the end of
    // the block that starts it.
    quorvin::server::StunResponder stun;
    // --stun-port 0 asks for no STUN, like leaving the option out.
    if (stunPort > 0) {
        // A responder that was asked for but cannot start ends the program with status 1, rather
        // than leaving a server that lacks it.
        if (!stun.start(options.host, static_cast<uint16_t>(stunPort))) {
            std::fprintf(stderr, "quorvin-server: cannot start STUN on %s:%ld\n", options.host.c_str(), stunPort);
            return 1;
        }
        std::printf("stun %s:%u\n", options.host.c_str(), static_cast<unsigned>(stun.port()));
    }
#else
    // Here the option only draws a warning, and the server still starts.
    if (stunPort > 0) std::fprintf(stderr, "quorvin-server: built without STUN; --stun-port ignored\n");
#endif

    // Declared before the server and therefore destroyed after it, which matters because the hub
    // options carry a pointer to this relay's core.
    quorvin::server::UdpRelay relay;
    // -1 means no relay; 0 still enters, and the port actually taken is read back from
    // relay.port().
    if (relayPort >= 0) {
        if (!relay.start(options.host, static_cast<uint16_t>(relayPort))) {
            std::fprintf(stderr, "quorvin-server: cannot start the relay on %s:%ld\n", options.host.c_str(), relayPort);
            return 1;
        }
        // Set only after a successful start, and before the server is constructed from `hub`.
        hub.relay = &relay.core();
        hub.relayAddress = options.host;
        // With --relay-port 5000 and --relay-announce-port 6000, clients are told 6000 while the
        // line printed below says 5000, the port really listened on.
        hub.relayPort = args.relayAnnouncePort > 0 ? static_cast<uint16_t>(args.relayAnnouncePort) : relay.port();
        std::printf("relay %s:%u\n", options.host.c_str(), static_cast<unsigned>(relay.port()));
    }

    // Holds the endpoints through a shared_ptr, so every copy of this function object uses the
    // same instance. The options are copied from args.endpoints at this point; later changes to
    // them have no effect here.
    options.http = [http = std::make_shared<quorvin::server::HttpEndpoints>(args.endpoints)](
                       const quorvin::server::HttpRequestInfo& request) { return http->handle(request); };
    // 4u << 20 is 4194304 bytes, the 4 MiB that the help text names.
    options.maxHttpBodyBytes = quorvin::server::HttpEndpoints::kMaxBodyBytes;
    // `options` and `hub` must be complete by this line, with the HTTP handler, the body limit and
    // the relay fields filled in.
    quorvin::server::WsServer server(options, hub);
    std::string error;
    if (!server.start(error)) {
        std::fprintf(stderr, "quorvin-server: cannot listen on %s:%u: %s\n", options.host.c_str(),
                     static_cast<unsigned>(options.port), error.c_str());
        return 1;
    }
    // Prints server.port() and not options.port, because with --port 0 the number is known only
    // after the start.
    std::printf("listening %s:%u\n", options.host.c_str(), static_cast<unsigned>(server.port()));
    // Standard output into a pipe is buffered in blocks. Without the flush, a program waiting for
    // the "listening" line, or for the stun and relay lines before it, could see nothing while the
    // server runs.
    std::fflush(stdout);
    std::fprintf(stderr, "[quorvin-server] serving %s://%s:%u\n", server.secure() ? "wss" : "ws", options.host.c_str(),
                 static_cast<unsigned>(server.port()));
    // The server, relay and responder are locals of main, so they stay alive throughout this call
    // and are destroyed only when main returns.
    server.run();
    std::fprintf(stderr, "[quorvin-server] stopped\n");
    return 0;
}
