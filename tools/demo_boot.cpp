// Runs one whole boot of the agent inside the test sandbox, with this program
// playing the hypervisor host, and shows what the agent did.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/logfile.hpp"
#include "support/pty.hpp"
#include "support/sandbox.hpp"
#include "support/worked_example.hpp"

namespace {

using namespace std::chrono_literals;
using tolvi::testing::Sandbox;
using namespace tolvi::testing::example;

// Reads the whole file in binary mode so the message reaches the port byte for byte; returns false
// only when the file cannot be opened.
bool ReadHostFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Splits on '\n'; a final line without a line end is still kept, and a trailing line end adds no
// empty line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void Heading(const std::string& title) {
    std::cout << "\n== " << title << " ==\n";
}

void ShowFile(const Sandbox& box, const std::string& inside) {
    Heading(inside);
    if (!box.exists(inside)) {
        std::cout << "(missing)\n";
        return;
    }
    std::string text = box.read(inside);
    std::cout << text;
    // The note flags files whose last line lacks a line end, which printing the text alone would
    // hide.
    if (!text.empty() && text.back() != '\n') {
        std::cout << "\n(no line end after the last line)\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string source = TOLVI_SOURCE_DIR;
    // The optional first argument names the message file; without it, the example under the source
    // tree is used.
    std::string messagePath = argc > 1 ? argv[1] : source + "/examples/boot-setup.json";
    std::string message;
    if (!ReadHostFile(messagePath, message)) {
        std::cerr << "cannot read " << messagePath << "\n";
        return 2;
    }
    // Kept so the diff below can compare the agent's edits with the starting content.
    const std::string properties = PropertiesBefore();
    if (!Sandbox::Unavailable().empty()) {
        std::cerr << "the sandbox cannot run here: " << Sandbox::Unavailable() << "\n";
        return 2;
    }

    Sandbox box;
    tolvi::testing::Pty host;
    box.write(kProperties, properties);
    box.write("/etc/hosts", HostsBefore());
    // The pseudo-terminal's slave is bound at the agent's port path, and the message is written on
    // the master before the agent starts, so it is already waiting when the agent first reads.
    box.bind(host.slavePath(), kPort, tolvi::testing::BindMode::Device);
    host.write(message);

    std::cout << "Host: the boot-setup message from " << messagePath << " waits on the port.\n";
    std::cout << "Running: tolvi -k (in a sandbox; outside programs are recording fakes)\n";
    auto started = std::chrono::steady_clock::now();
    auto agent = box.start({"-k"});
    // The boot counts as finished once the call log shows the management service being started or
    // the agent has exited, whichever comes first; Eventually gives this up to 30 s.
    auto finished = [&] {
        for (const auto& line : tolvi::testing::CallLines(box.calls())) {
            if (line == "systemctl start orvane.service") {
                return true;
            }
        }
        return !agent->running();
    };
    tolvi::testing::Eventually(finished, 30s);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    // Whatever the agent wrote to the port; only its first seven characters are printed.
    std::string request = host.read(200ms);
    bool running = agent->running();
    std::cout << "The agent asked the host: \"" << request.substr(0, 7) << "\"\n";
    std::cout << (running ? "The agent is idle after " : "The agent ended after ")
              << static_cast<int>(seconds.count()) << " s (5 s of it the pause between the "
              << "broker and the management service)";
    if (!running) {
        // Prints -1 when wait yields no status within one second.
        std::cout << ", status " << agent->wait(1s).value_or(-1);
    }
    std::cout << ".\n";

    for (const std::string& name : box.list(kScripts)) {
        ShowFile(box, kScripts + name);
    }
    ShowFile(box, "/etc/resolv.conf");

    Heading("properties lines that changed (- before, + after)");
    std::vector<std::string> before = Lines(properties);
    std::vector<std::string> after = Lines(box.read(kProperties));
    // The diff compares sets of lines, so moved lines and changes in how often a line repeats are
    // not shown; for example, before {"a=1","b=2"} and after {"a=1","b=3"} print "- b=2" then "+
    // b=3".
    std::set<std::string> beforeSet(before.begin(), before.end());
    std::set<std::string> afterSet(after.begin(), after.end());
    for (const auto& line : before) {
        if (afterSet.count(line) == 0) {
            std::cout << "- " << line << "\n";
        }
    }
    for (const auto& line : after) {
        if (beforeSet.count(line) == 0) {
            std::cout << "+ " << line << "\n";
        }
    }
    ShowFile(box, "/etc/hosts");

    Heading("outside programs called, in order (ms after the first)");
    auto calls = box.calls();
    for (const auto& call : calls) {
        // Times are relative to the first recorded call; when no calls were made the loop body
        // never runs, so front is not read on an empty list.
        std::cout << "+" << (call.timeMs - calls.front().timeMs) << "\t" << call.line() << "\n";
    }

    Heading("/var/log/k/k.log (level and message of each line)");
    for (const auto& entry : tolvi::testing::ParseLog(box.read("/var/log/k/k.log"))) {
        std::string msg = entry.msg;
        std::replace(msg.begin(), msg.end(), '\n', ' ');
        // Messages over 160 characters are cut to 157 plus "...", so each shown line stays at most
        // 160 characters after its newlines became spaces.
        if (msg.size() > 160) {
            msg = msg.substr(0, 157) + "...";
        }
        std::cout << entry.level << "\t" << msg << "\n";
    }
    if (!agent->err().empty()) {
        Heading("standard error");
        std::cout << agent->err();
    }
    // Exit status 0 means the agent was still running, and idle, at the end; 1 means it had
    // exited.
    return running ? 0 : 1;
}
