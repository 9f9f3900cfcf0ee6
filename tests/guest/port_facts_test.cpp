// What the real virtio serial port does, as the agent meets it: Debian's
// kernel driver on one side, QEMU's unix-socket chardev (server=on, wait=off)
// on the other. A changed kernel or QEMU shows up here first.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "guest_fixture.hpp"

namespace tolvi::guest {
namespace {

using PortFacts = GuestTest;

// The probe's "read COUNT MS" lines: the counts.
std::vector<long> ReadCounts(const std::string& probeOutput) {
    std::vector<long> counts;
    for (const auto& line : Lines(probeOutput)) {
        if (line.rfind("read ", 0) == 0) {
            counts.push_back(std::stol(line.substr(5)));
        }
    }
    return counts;
}

// The time of the probe's first "read COUNT MS" line, in milliseconds.
long FirstReadMs(const std::string& probeOutput) {
    for (const auto& line : Lines(probeOutput)) {
        if (line.rfind("read ", 0) == 0) {
            return std::stol(line.substr(line.rfind(' ') + 1));
        }
    }
    return -1;
}

TEST_F(PortFacts, ModulesLoadInDependencyOrder) {
    EXPECT_EQ(vm().Get("/run/modules.loaded"),
              "virtio_ring\nvirtio\nvirtio_pci_modern_dev\nvirtio_pci_legacy_dev\nvirtio_pci\n"
              "virtio_console\n");
}

TEST_F(PortFacts, OpenSucceedsAndReadGivesEndOfInputAtOnceWithNoHost) {
    std::string out = RunProbe("open read:20480");

    EXPECT_EQ(ReadCounts(out), std::vector<long>{0}) << out;
    EXPECT_EQ(Lines(out).front(), "open ok");
    EXPECT_LT(FirstReadMs(out), 1000) << out;
}

TEST_F(PortFacts, SecondOpenFailsWithEbusy) {
    std::string out = RunProbe("open open2");

    EXPECT_EQ(out, "open ok\nopen2 EBUSY\n");
}

TEST_F(PortFacts, WriteBlocksWithNoHostAndCompletesWhenOneConnects) {
    StartProbe("open write:request");
    WaitProbe("writing");
    vm().Check("sleep 1");
    EXPECT_EQ(ProbeOutput(), "open ok\nwriting\n");

    host().Connect();

    EXPECT_TRUE(host().ReceiveUntil("request", seconds(10)));
    std::string out = FinishProbe();
    EXPECT_EQ(Lines(out).at(2).substr(0, 8), "wrote 7 ") << out;
    EXPECT_EQ(host().Take(), "request");
}

TEST_F(PortFacts, WriteBlocksAgainOnceTheHostHasDisconnected) {
    host().Connect();
    vm().WaitHostConnected(true);
    host().Disconnect();
    vm().WaitHostConnected(false);

    StartProbe("open write:request");
    WaitProbe("writing");
    vm().Check("sleep 1");

    EXPECT_EQ(ProbeOutput(), "open ok\nwriting\n");
}

TEST_F(PortFacts, ReadBlocksWhileTheHostIsSilentAndEndsWhenItDisconnects) {
    host().Connect();
    vm().WaitHostConnected(true);
    StartProbe("open read:20480");
    WaitProbe("reading");
    vm().Check("sleep 1");
    EXPECT_EQ(ProbeOutput(), "open ok\nreading\n");

    host().Disconnect();

    std::string out = FinishProbe();
    EXPECT_EQ(ReadCounts(out), std::vector<long>{0}) << out;
}

TEST_F(PortFacts, OneReadReturnsAtMostOneDriverBuffer) {
    host().Connect();
    vm().WaitHostConnected(true);
    StartProbe("open poll:10000 sleep:1000 read:20480 read:20480 read:20480 read:20480 read:20480");
    WaitProbe("open ok");

    host().Send(std::string(20480, 'x'));

    std::string out = FinishProbe();
    EXPECT_EQ(ReadCounts(out), (std::vector<long>{4096, 4096, 4096, 4096, 4096})) << out;
}

// So a host must stay connected until the agent has read its reply. The
// loss is a race between QEMU's reading of the socket and the hang-up: about
// four tries in ten lose the tail on an idle machine, the others deliver it
// all, so up to twelve tries are made and one loss shows the fact.
TEST_F(PortFacts, AHostThatDisconnectsRightAfterSendingLosesTheTail) {
    constexpr int kTries = 12;
    long total = 20480;
    std::string out;
    for (int attempt = 1; attempt <= kTries && total >= 20480; ++attempt) {
        host().Connect();
        vm().WaitHostConnected(true);
        StartProbe(
            "open poll:10000 sleep:1000 read:20480 read:20480 read:20480 read:20480 read:20480");
        WaitProbe("open ok");

        host().Send(std::string(20480, 'x'));
        host().Disconnect();

        out = FinishProbe();
        total = 0;
        for (long n : ReadCounts(out)) {
            total += n;
        }
        std::printf(
            "a host that disconnected right after sending 20480 bytes delivered %ld (try %d)\n",
            total, attempt);
    }
    EXPECT_LT(total, 20480) << out;
}

TEST_F(PortFacts, BytesSentWhileThePortIsClosedArriveOnTheNextOpen) {
    host().Connect();
    vm().WaitHostConnected(true);
    host().Send("early");
    vm().Check("sleep 1");

    std::string out = RunProbe("open read:20480");

    EXPECT_EQ(out,
              "open ok\nreading\nread 5 " + std::to_string(FirstReadMs(out)) + "\ndata early\n");
}

TEST_F(PortFacts, BytesUnreadAtCloseAreDiscarded) {
    host().Connect();
    vm().WaitHostConnected(true);
    long discardedBefore = PortCounter("bytes_discarded");
    StartProbe("open poll:10000 close");
    WaitProbe("open ok");

    host().Send("lost");

    EXPECT_EQ(FinishProbe(), "open ok\npoll in\nclosed\n");
    EXPECT_EQ(PortCounter("bytes_discarded") - discardedBefore, 4);
    EXPECT_EQ(RunProbe("open poll:1000"), "open ok\npoll none\n");
}

}  // namespace
}  // namespace tolvi::guest
