// quivern-newsd: the test news server as a program, for the demo and for scripts. Runs until
// SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "newsserver/news_server.h"

using quivern::newsserver::NewsFaults;
using quivern::newsserver::NewsServer;
using quivern::newsserver::NewsServerOptions;

namespace {

const char kUsage[] =
    "Usage: quivern-newsd [options]\n"
    "  --listen ADDR            loopback address to listen on (default 127.0.0.1)\n"
    "  --port N                 plain NNTP port (default 0: any free port)\n"
    "  --no-plain               no plain listener\n"
    "  --tls-port N             TLS listener port (needs --cert and --key; 0: any free port)\n"
    "  --cert FILE --key FILE   PEM certificate (chain) and private key for TLS\n"
    "  --port-file FILE         write the bound ports as \"plain=N\" / \"tls=N\" lines\n"
    "  --articles DIR           serve the articles of DIR (see the index format in news_server.h)\n"
    "  --user U --password P    require AUTHINFO USER/PASS with these\n"
    "  --max-connections N      simultaneous connection limit (0: none)\n"
    "  --over-limit-status S    greeting for connections over the limit (default 502; 0: just close)\n"
    "  --greeting-status S      200 or 201\n"
    "Faults:\n"
    "  --refuse                 accept and close every connection at once\n"
    "  --close-after-bytes N    close a connection after sending N bytes\n"
    "  --close-on-queued        close a connection when a command comes while another waits\n"
    "  --out-of-order           answer a command waiting behind another before that one\n"
    "  --stall-greeting SECS    wait before the greeting\n"
    "  --stall-article SECS     wait in the middle of every article\n"
    "  --status-for-id ID=S     answer status S for that <message-id> (repeatable)\n"
    "  --status-for-command C=S answer status S for command C, e.g. \"MODE READER=480\" (repeatable)\n"
    "  --no-status-greeting     greet without a status code\n"
    "  --unterminated keep|close  send articles without the terminator, then idle or close\n"
    "  --endless article|greeting  send an article's lines, or the greeting's text, for ever\n"
    "  --drip BYTES:MS          send at most BYTES every MS milliseconds\n"
    "  --print-commands         print the command lines received when the server stops\n";

// Splits at the last '=', so a key may itself contain '=' and spaces: "MODE READER=480" gives key
// "MODE READER" and status 480. It rejects an empty key ("=430"), an empty or non-numeric status
// ("x=" parses as 0), and statuses outside 100..599. A key given twice keeps the later status.
bool ParseStatusPair(const std::string& text, std::map<std::string, int>* into) {
    const auto equals = text.rfind('=');
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    char* end = nullptr;
    const long status = std::strtol(text.c_str() + equals + 1, &end, 10);
    if (*end != '\0' || status < 100 || status > 599) {
        return false;
    }
    (*into)[text.substr(0, equals)] = static_cast<int>(status);
    return true;
}

// The whole text must be a number: strtoll leaves end on the first unparsed character, so "12x"
// fails. Empty text is rejected explicitly, because strtoll on "" stops at the terminator and
// would look like success. The value is written even on failure.
bool ParseNumber(const std::string& text, long long* value) {
    char* end = nullptr;
    *value = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0';
}

// Accepts any non-negative decimal, such as "0.25" or "2". A negative value, trailing text or an
// empty string makes it return false.
bool ParseSeconds(const std::string& text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && *value >= 0;
}

// Writes a line only for the listeners that are enabled. It must run after Start, so that a
// requested port 0 has already become the bound port number.
bool WritePortFile(const std::string& path, const NewsServer& server, const NewsServerOptions& options) {
    // Written whole and renamed, so a script polling for the file never reads half of it.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (options.plain) {
            out << "plain=" << server.Port() << "\n";
        }
        if (options.tls) {
            out << "tls=" << server.TlsPort() << "\n";
        }
        // A failed open or write leaves the stream false. The temporary file is then left in place
        // and the target path stays untouched.
        if (!out) {
            return false;
        }
    }
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing. On POSIX the rename
    // replaces an existing port file in one step.
    std::filesystem::rename(temporary, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    NewsServerOptions options;
    NewsFaults faults;
    std::string portFile;
    std::string articles;
    bool printCommands = false;
    bool tlsPortGiven = false;

    // Options are handled in order, and a later repeat of a single-valued option overwrites the
    // earlier one. The value lambda advances i past the argument it consumes, so the loop never
    // sees a value as an option.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                std::cerr << "quivern-newsd: " << arg << " needs a value\n";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        // These are reset for each argument. Each branch stores its parsed number into options or
        // faults before ok is tested. That is harmless, because a false ok ends the program with
        // status 2 before the options are used.
        std::string text;
        long long number = 0;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--listen") {
            ok = value(&options.listenAddress);
        } else if (arg == "--port") {
            // 65535 is the highest TCP port. 0 leaves the choice of a free port to the system.
            ok = value(&text) && ParseNumber(text, &number) && number >= 0 && number <= 65535;
            options.plainPort = static_cast<int>(number);
        } else if (arg == "--no-plain") {
            options.plain = false;
        } else if (arg == "--tls-port") {
            ok = value(&text) && ParseNumber(text, &number) && number >= 0 && number <= 65535;
            options.tlsPort = static_cast<int>(number);
            tlsPortGiven = true;
        } else if (arg == "--cert") {
            ok = value(&options.certFile);
        } else if (arg == "--key") {
            ok = value(&options.keyFile);
        } else if (arg == "--port-file") {
            ok = value(&portFile);
        } else if (arg == "--articles") {
            ok = value(&articles);
        } else if (arg == "--user") {
            ok = value(&options.user);
        } else if (arg == "--password") {
            ok = value(&options.password);
        } else if (arg == "--max-connections") {
            ok = value(&text) && ParseNumber(text, &number) && number >= 0;
            options.maxConnections = static_cast<int>(number);
        } else if (arg == "--over-limit-status") {
            // 0 is allowed here and means that connections over the limit are closed without a
            // greeting. Any other value must be a three-digit status.
            ok = value(&text) && ParseNumber(text, &number) &&
                 (number == 0 || (number >= 100 && number <= 599));
            options.overLimitStatus = static_cast<int>(number);
        } else if (arg == "--greeting-status") {
            ok = value(&text) && ParseNumber(text, &number) && number >= 100 && number <= 599;
            options.greetingStatus = static_cast<int>(number);
        } else if (arg == "--refuse") {
            faults.refuseConnections = true;
        } else if (arg == "--close-after-bytes") {
            ok = value(&text) && ParseNumber(text, &number) && number >= 0;
            faults.closeAfterBytes = number;
        } else if (arg == "--close-on-queued") {
            faults.closeOnQueuedCommand = true;
        } else if (arg == "--out-of-order") {
            faults.answerQueuedOutOfOrder = true;
        } else if (arg == "--stall-greeting") {
            ok = value(&text) && ParseSeconds(text, &faults.stallBeforeGreetingSeconds);
        } else if (arg == "--stall-article") {
            ok = value(&text) && ParseSeconds(text, &faults.stallMidArticleSeconds);
        } else if (arg == "--status-for-id") {
            ok = value(&text) && ParseStatusPair(text, &faults.statusForMessageId);
        } else if (arg == "--status-for-command") {
            ok = value(&text) && ParseStatusPair(text, &faults.statusForCommand);
        } else if (arg == "--no-status-greeting") {
            faults.greetingWithoutStatus = true;
        } else if (arg == "--unterminated") {
            // If the text is neither word, ok is false and the program exits. The fallback to
            // Close in the ternary below therefore only takes effect for "close".
            ok = value(&text) && (text == "keep" || text == "close");
            faults.unterminatedArticle =
                text == "keep" ? NewsFaults::Unterminated::KeepOpen : NewsFaults::Unterminated::Close;
        } else if (arg == "--endless") {
            // As with --unterminated, a bad word exits before the chosen flag matters. Giving the
            // option twice with both words sets both flags.
            ok = value(&text) && (text == "article" || text == "greeting");
            (text == "article" ? faults.endlessArticle : faults.endlessGreeting) = true;
        } else if (arg == "--drip") {
            ok = value(&text);
            const auto colon = text.find(':');
            long long bytes = 0, ms = 0;
            // Splits at the first colon, and both parts must be positive: "512:100" sends at most
            // 512 bytes every 100 ms. "0:100" or "512" alone is rejected.
            ok = ok && colon != std::string::npos && ParseNumber(text.substr(0, colon), &bytes) &&
                 ParseNumber(text.substr(colon + 1), &ms) && bytes > 0 && ms > 0;
            faults.dripBytes = static_cast<std::size_t>(bytes);
            faults.dripIntervalMs = static_cast<int>(ms);
        } else if (arg == "--print-commands") {
            printCommands = true;
        } else {
            std::cerr << "quivern-newsd: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
        if (!ok) {
            std::cerr << "quivern-newsd: bad value for " << arg << "\n";
            return 2;
        }
    }
    // TLS is switched on by --tls-port or --cert. A --key given alone does not enable it, but once
    // TLS is on, both files are required.
    options.tls = tlsPortGiven || !options.certFile.empty();
    if (options.tls && (options.certFile.empty() || options.keyFile.empty())) {
        std::cerr << "quivern-newsd: TLS needs --cert and --key\n";
        return 2;
    }

    // Block the stop signals before any thread starts, so every thread inherits the mask and
    // sigwait below is the only place they arrive.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Faults are set before Start, so even the first accepted connection sees them.
    NewsServer server(options);
    server.SetFaults(faults);
    std::string error;
    // The folder is loaded before Start, so no client can connect while articles are still being
    // added. A count of -1 carries its reason in error.
    if (!articles.empty()) {
        const int count = server.LoadFolder(articles, &error);
        if (count < 0) {
            std::cerr << "quivern-newsd: " << error << "\n";
            return 1;
        }
        std::cerr << "quivern-newsd: " << count << " articles from " << articles << "\n";
    }
    if (!server.Start(&error)) {
        std::cerr << "quivern-newsd: " << error << "\n";
        return 1;
    }
    if (options.plain) {
        std::cerr << "quivern-newsd: plain NNTP on " << options.listenAddress << ":" << server.Port() << "\n";
    }
    if (options.tls) {
        std::cerr << "quivern-newsd: TLS NNTP on " << options.listenAddress << ":" << server.TlsPort()
                  << "\n";
    }
    // A failure to write the port file stops the running server before exiting. This closes its
    // listeners and joins its threads rather than leaving that to the destructor.
    if (!portFile.empty() && !WritePortFile(portFile, server, options)) {
        std::cerr << "quivern-newsd: cannot write " << portFile << "\n";
        server.Stop();
        return 1;
    }

    int received = 0;
    // The main thread blocks here until SIGINT or SIGTERM arrives. This works because both signals
    // were blocked in every thread above. Which of the two it was does not change the shutdown.
    sigwait(&stopSignals, &received);
    // Stop runs before Connections is read, so every connection has ended and the printed command
    // lists are final.
    server.Stop();
    if (printCommands) {
        for (const auto& record : server.Connections()) {
            for (const auto& command : record.commands) {
                // One line per command: the connection id, a space, then the command line exactly
                // as received. Connections appear in record order.
                std::cout << record.id << " " << command << "\n";
            }
        }
    }
    return 0;
}
