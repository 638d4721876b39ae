// ResolveComputer over a veth pair between two network namespaces of the test's own (as root).
#include "console/shell/core/resolve_computer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nfx::console {
namespace {

std::string RunCommand(const std::string& command) {
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(ResolveComputer, NamesThatDoNotResolveOrHaveNoLinkAddress) {
    EXPECT_FALSE(ResolveComputer("no-such-host.invalid").has_value());
    EXPECT_FALSE(ResolveComputer("127.0.0.1").has_value());
}

TEST(ResolveComputer, PeerMacOverAVethPair) {
    if (::geteuid() != 0 || std::system("ip netns add nfxrc_a 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    const std::string pid = std::to_string(::getpid());
    const std::string setup =
        "ip netns add nfxrc_b && "
        "ip link add nfxrc0 netns nfxrc_a type veth peer name nfxrc1 netns nfxrc_b && "
        "ip -n nfxrc_a addr add 10.231.0.1/24 dev nfxrc0 && ip -n nfxrc_a link set nfxrc0 up && "
        "ip -n nfxrc_b addr add 10.231.0.2/24 dev nfxrc1 && ip -n nfxrc_b link set nfxrc1 up";
    const int rc = std::system(setup.c_str());
    std::string expected;
    std::string found;
    if (rc == 0) {
        expected = RunCommand("ip -n nfxrc_b -br link show nfxrc1 | awk '{print $3}'");
        found =
            RunCommand(std::string("ip netns exec nfxrc_a ") + NFX_SHELL_RESOLVE + " 10.231.0.2");
    }
    std::system("ip netns del nfxrc_a 2>/dev/null; ip netns del nfxrc_b 2>/dev/null");
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(found, expected);
    EXPECT_EQ(found.size(), 17u);
}

}  // namespace
}  // namespace nfx::console
