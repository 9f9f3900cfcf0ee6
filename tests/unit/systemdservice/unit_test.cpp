/*
 * Checks that the generated systemd unit text matches one expected string byte for byte, including
 * the leading empty line and the trailing blank after network.target.
 */
#include <gtest/gtest.h>

#include "systemdservice/unit.hpp"

namespace tolvi {
namespace {

TEST(ServiceUnit, RunsTheInstalledProgramInKMode) {
    // The comparison is exact, so any change to the unit template, even in white space, has to be
    // made here too.
    EXPECT_EQ(ServiceFileContent_tolvi(),
              "\n"
              "[Unit]\n"
              "Description=tolvi service\n"
              "After=syslog.target network.target \n"
              "Before=shutdown.target reboot.target halt.target\n"
              "\n"
              "[Service]\n"
              "User=root\n"
              "Group=root\n"
              "ExecStart=/usr/local/bin/tolvi -k\n"
              "Restart=always\n"
              "RestartSec=3\n"
              "TimeoutStartSec=10\n"
              "TimeoutStopSec=10\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

}  // namespace
}  // namespace tolvi
