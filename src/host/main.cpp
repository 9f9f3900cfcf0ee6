// tolvi-host: the host's side of the agent's boot-setup exchange. "check"
// shows what the agent would make of a message; "serve" answers the agent's
// requests with it over the unix socket of QEMU's chardev for the port.

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "host/preview.hpp"
#include "host/serve.hpp"
#include "utils/fault.hpp"
#include "utils/fileio.hpp"

namespace tolvi::host {

namespace {

// The status for a message the agent would refuse; serve also gives it when the socket cannot be
// made.
constexpr int kRefused = 1;
// The status for a bad command line or a message that cannot be read.
constexpr int kUsage = 2;

constexpr const char* kHelp =
    "Usage: tolvi-host check FILE\n"
    "  or:  tolvi-host serve --message FILE (--connect SOCKET | --listen SOCKET) [--once]\n"
    "The host's side of the agent's boot-setup exchange on the virtio serial port\n"
    "orvane-ha-agent.vport. FILE - reads standard input.\n"
    "\n"
    "check FILE         decode the message with the agent's own decoder and value\n"
    "                   checks and print what the agent would write: every interface\n"
    "                   file and the resolver file byte for byte, the properties\n"
    "                   lines, the hosts line, the management and public addresses.\n"
    "                   Touches no file. Exit status 1, with the agent's reason, when\n"
    "                   the agent would refuse the message.\n"
    "serve              answer every request of the agent with the message, at every\n"
    "                   boot of the guest, staying connected; one line per event,\n"
    "                   with the time, on standard error. Refuses to start (status 1)\n"
    "                   when check refuses the message. SIGTERM ends it (status 0).\n"
    "  -m, --message=FILE   the boot-setup message to send\n"
    "  -c, --connect=SOCKET connect to the socket of QEMU's chardev (server=on); while\n"
    "                       it is missing or refuses, try again every second\n"
    "  -l, --listen=SOCKET  make the socket and let QEMU connect (server=off)\n"
    "      --once           end after the first answer\n"
    "\n"
    "  -h, --help       display this help and exit\n"
    "      --version    output version information and exit\n"
    "\n"
    "Exit status: 0 on success, 1 when the message is refused or the socket cannot be\n"
    "made, 2 on a usage or read error.\n";

// Say returns nothing, so whether the text got out never changes an exit status.
void Say(int fd, const std::string& text) {
    WriteAll(fd, text);
}

// Prefixes the program name, adds the help hint, and returns kUsage, so callers can write return
// UsageError(...).
int UsageError(const std::string& text) {
    Say(STDERR_FILENO, "tolvi-host: " + text + "\nTry 'tolvi-host --help' for more information.\n");
    return kUsage;
}

// The message from FILE, or from standard input for "-".
bool ReadMessage(const std::string& file, std::string& message) {
    // err stays empty unless reading fails; both branches share the one report below.
    Error err;
    if (file == "-") {
        // Standard input is gathered in 64 KiB chunks whatever its size; the size limit is left to
        // PreviewMessage.
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) {
                message.append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                // End of input. An empty standard input gives an empty message, which check
                // previews and serve later rejects.
                break;
            } else if (errno != EINTR) {
                err = SysError("read", "standard input", errno);
                break;
            }
        }
    } else {
        err = ReadFile(file, message);
    }
    if (err) {
        Say(STDERR_FILENO, "tolvi-host: " + err.text() + "\n");
        return false;
    }
    return true;
}

// Names the source in messages: "-" reads as "standard input", and a path is shown as given.
std::string Named(const std::string& file) {
    return file == "-" ? "standard input" : file;
}

// Reads and checks the message; prints the refusal when there is one.
bool Accepted(const std::string& file, std::string& message, Preview& preview, int& status) {
    // ReadMessage has already reported the failure; it counts as a read error, status 2.
    if (!ReadMessage(file, message)) {
        status = kUsage;
        return false;
    }
    // The decision is made by the agent's own code, so check and serve refuse exactly the same
    // messages.
    preview = PreviewMessage(message);
    if (preview.refusal) {
        Say(STDERR_FILENO, "tolvi-host: the agent would refuse " + Named(file) + ": " +
                               preview.refusal.text() + "\n");
        status = kRefused;
        return false;
    }
    return true;
}

// One option of serve that takes a value: "--name VALUE", "--name=VALUE",
// "-n VALUE" or "-nVALUE". True when args[i] is that option; value is set
// and i moved past it, or missing is set when no value follows.
bool ValueOption(const std::vector<std::string>& args, size_t& i, std::string_view longName,
                 char shortName, std::string& value, bool& missing) {
    const std::string& a = args[i];
    const std::string dashed = "--" + std::string(longName);
    // The separate forms take the next argument. When the option is last, missing is set but true
    // is still returned, so the caller names the option rather than reporting it as unknown.
    if (a == dashed || (a.size() == 2 && a[0] == '-' && a[1] == shortName)) {
        if (i + 1 >= args.size()) {
            missing = true;
            return true;
        }
        // For example, with {"-m", "msg.bin"} and i = 0, value becomes "msg.bin" and i becomes 1;
        // the caller's ++i then steps past it.
        value = args[++i];
        return true;
    }
    if (a.starts_with(dashed + "=")) {
        // "--message=msg.bin" gives "msg.bin". "--message=" gives an empty value, which
        // ServeCommand then treats as if the option were absent.
        value = a.substr(dashed.size() + 1);
        return true;
    }
    if (a.size() > 2 && a[0] == '-' && a[1] == shortName) {
        // The attached short form: "-mmsg.bin" gives "msg.bin".
        value = a.substr(2);
        return true;
    }
    return false;
}

int Check(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    bool optionsEnd = false;
    // After "--" every argument is a file name, so a file beginning with '-' can be named. A lone
    // "-" is never an option, because options need more than one character.
    for (const std::string& a : args) {
        if (!optionsEnd && a == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && a.size() > 1 && a[0] == '-') {
            return UsageError("check: unrecognized option '" + a + "'");
        } else {
            files.push_back(a);
        }
    }
    // Exactly one file: none, or two or more, is a usage error.
    if (files.size() != 1) {
        return UsageError(files.empty() ? "check: missing FILE" : "check: only one FILE");
    }
    std::string message;
    Preview preview;
    int status = 0;
    if (!Accepted(files[0], message, preview, status)) {
        return status;
    }
    // Only an accepted message gets a report, on standard output; Accepted has already written any
    // refusal to standard error.
    Say(STDOUT_FILENO, FormatPreview(preview));
    return 0;
}

int ServeCommand(const std::vector<std::string>& args) {
    std::string file;
    std::string connect;
    std::string listen;
    ServeOptions options;
    // Options come in any order, and a repeated option keeps its last value. --once has no short
    // form.
    for (size_t i = 0; i < args.size(); ++i) {
        bool missing = false;
        if (args[i] == "--once") {
            options.once = true;
        } else if (ValueOption(args, i, "message", 'm', file, missing) ||
                   ValueOption(args, i, "connect", 'c', connect, missing) ||
                   ValueOption(args, i, "listen", 'l', listen, missing)) {
            if (missing) {
                return UsageError("serve: option '" + args[i] + "' requires an argument");
            }
        } else if (args[i].starts_with("-") && args[i] != "-") {
            return UsageError("serve: unrecognized option '" + args[i] + "'");
        } else {
            return UsageError("serve: unexpected argument '" + args[i] + "'");
        }
    }
    if (file.empty()) {
        return UsageError("serve: --message FILE is required");
    }
    // True when both are empty or both are given, so exactly one socket mode is required.
    if (connect.empty() == listen.empty()) {
        return UsageError("serve: give exactly one of --connect SOCKET and --listen SOCKET");
    }
    Preview preview;
    int status = 0;
    // The message is read and checked before any socket is touched, so a refused message never
    // opens or replaces a socket.
    if (!Accepted(file, options.message, preview, status)) {
        return status;
    }
    // Checked after the agent's checks: an accepted message that is empty is still refused, since
    // the answer would have no bytes.
    if (options.message.empty()) {
        return UsageError("serve: the message is empty");
    }
    // Whichever path was given becomes the socket path, and listen records which mode it was.
    options.socketPath = connect.empty() ? listen : connect;
    options.listen = !listen.empty();
    return Serve(options);
}

}  // namespace

int Main(int argc, char** argv) {
    // Skips argv[0] when there is one; with argc 0 nothing is skipped and the empty list gives the
    // usage error.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) {
        return UsageError("missing command (check or serve)");
    }
    // The command is copied out before erase removes it from args.
    const std::string command = args.front();
    args.erase(args.begin());
    // A help option before "--" wins over everything after the command, bad options and unknown
    // commands included: "tolvi-host serve --bogus -h" prints the help and exits 0.
    for (const std::string& a : args) {
        if (a == "--") {
            break;
        }
        if (a == "--help" || a == "-h") {
            Say(STDOUT_FILENO, kHelp);
            return 0;
        }
    }
    // Help or version given as the command itself.
    if (command == "--help" || command == "-h") {
        Say(STDOUT_FILENO, kHelp);
        return 0;
    }
    if (command == "--version") {
        Say(STDOUT_FILENO, std::string("tolvi-host ") + TOLVI_VERSION + "\n");
        return 0;
    }
    if (command == "check") {
        return Check(args);
    }
    if (command == "serve") {
        return ServeCommand(args);
    }
    return UsageError("unknown command '" + command + "'");
}

}  // namespace tolvi::host

int main(int argc, char** argv) {
    tolvi::Terminate(tolvi::host::Main(argc, argv), STDERR_FILENO, "");
}
