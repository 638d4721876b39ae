// Real traffic through the engine: curl in one network namespace fetches a page from a web
// server in another; the client's kernel sits on a TAP device (the stack side) and the server's
// on a second TAP (the wire side), bridged by the engine on its dispatcher thread. And bulk TCP
// both ways over veth pairs read through packet sockets, where segment trains cross whole from
// their read buffers: every byte arrives as sent. Needs root; every address lives in the
// namespaces the test creates.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "drivers/vxd/host/dispatcher.h"
#include "drivers/vxd/host/offload.h"
#include "drivers/vxd/host/tap.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/host/testing/netns_scope.h"
#include "drivers/vxd/host/veth_ring.h"
#include "drivers/vxd/vxd.h"

namespace nfx::vxd {
namespace {

using testing::Shell;

class LiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (Shell("for t in ip curl python3 ping; do command -v $t >/dev/null || exit 1; done") !=
            0) {
            GTEST_SKIP() << "ip, curl, python3 or ping missing";
        }
        const std::string id = std::to_string(getpid());
        client_ = "vxdc" + id;
        server_ = "vxds" + id;
        ASSERT_EQ(Shell("ip netns add " + client_ + " && ip netns add " + server_), 0);
        made_ = true;
        web_root_ = std::filesystem::temp_directory_path() / ("vxdweb." + id);
        std::filesystem::create_directories(web_root_);
        std::ofstream(web_root_ / "index.html") << "hello through the filter\n";
    }

    void TearDown() override {
        if (web_pid_ > 0) {
            kill(-web_pid_, SIGTERM);
            waitpid(web_pid_, nullptr, 0);
        }
        if (made_) (void)Shell("ip netns del " + client_ + "; ip netns del " + server_);
        if (!web_root_.empty()) std::filesystem::remove_all(web_root_);
    }

    // Gives the namespaces' interfaces `name` the client's and the server's addresses and brings
    // them up; the shell's exit status.
    int Configure(const std::string& name) {
        const std::string c = "ip -n " + client_ + " ";
        const std::string s = "ip -n " + server_ + " ";
        return Shell(c + "link set " + name + " address 02:00:00:00:00:01 && " + c +
                     "addr add 10.79.0.1/24 dev " + name + " && " + c + "link set " + name +
                     " up && " + c + "link set lo up && " + s + "link set " + name +
                     " address 02:00:00:00:00:02 && " + s + "addr add 10.79.0.2/24 dev " + name +
                     " && " + s + "link set " + name + " up && " + s + "link set lo up");
    }

    // Opens a port of type Port named `name` in each namespace (the stack side in the client's, the
    // wire side in the server's) and configures the namespaces' ends.
    template <typename Port>
    void OpenPorts(const std::string& name, std::unique_ptr<Port>& stack,
                   std::unique_ptr<Port>& wire) {
        std::string error;
        stack = Port::Open(client_, name, &error);
        ASSERT_NE(stack, nullptr) << error;
        wire = Port::Open(server_, name, &error);
        ASSERT_NE(wire, nullptr) << error;
        ASSERT_EQ(Configure(name), 0);
    }

    void StartWebServer() {
        web_pid_ = fork();
        if (web_pid_ == 0) {
            setpgid(0, 0);
            if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
            const std::string root = web_root_.string();
            execlp("ip", "ip", "netns", "exec", server_.c_str(), "timeout", "60",
                   "/usr/bin/python3", "-m", "http.server", "8080", "--bind", "10.79.0.2",
                   "--directory", root.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    std::string client_, server_;
    bool made_ = false;
    pid_t web_pid_ = -1;
    std::filesystem::path web_root_;
};

TEST_F(LiveTest, CurlFetchesThroughTheEngineAndABlockingRuleResetsIt) {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    Host host;
    AdapterConfig adapter;
    host.AddAdapter(adapter);  // MAC 02:00:00:00:00:01, the client interface's
    ASSERT_TRUE(host.Start());
    std::unique_ptr<TapDevice> stack, wire;
    ASSERT_NO_FATAL_FAILURE(OpenPorts("vxdtap", stack, wire));
    host.on_frame = [&](Side side, std::uint32_t, std::span<const std::uint8_t> frame) {
        (side == Side::kStack ? stack : wire)->Write(frame);
    };
    Dispatcher dispatcher(host);
    dispatcher.AddSource(stack->fd(), [&] {
        for (int i = 0; i < 64; ++i) {  // a burst at most, then the loop turns
            auto frame = stack->Read();
            if (!frame) break;
            host.FromStack(0, *frame);
        }
        host.delivered().clear();
    });
    dispatcher.AddSource(wire->fd(), [&] {
        for (int i = 0; i < 64; ++i) {
            auto frame = wire->Read();
            if (!frame) break;
            host.FromWire(0, *frame);
        }
        host.delivered().clear();
    });
    ASSERT_TRUE(dispatcher.Start());
    StartWebServer();
    const std::string in_client = "ip netns exec " + client_ + " ";
    EXPECT_EQ(Shell(in_client + "ping -c 5 -i 0.2 -w 5 10.79.0.2 >/dev/null"), 0);
    const std::string page =
        testing::CommandOutput(in_client +
                               "curl -s --max-time 10 --retry 20 --retry-connrefused "
                               "--retry-delay 0 --retry-max-time 10 "
                               "http://10.79.0.2:8080/index.html");
    EXPECT_EQ(page, "hello through the filter\n");

    testing::Rule block;
    block.kind = VXD_KIND_BLOCK;
    block.dst_ranges = {{testing::Ip(10, 79, 0, 2), 0}};
    block.ports_b = {{8080, 8080}};
    std::uint32_t added = 1;
    dispatcher.Call([&] {
        const auto record = testing::Record(block);
        added = VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 1, 1);
    });
    ASSERT_EQ(added, VXD_OK);
    const auto start = std::chrono::steady_clock::now();
    const int refused = Shell(in_client +
                              "curl -s -o /dev/null --max-time 10 "
                              "http://10.79.0.2:8080/index.html");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(refused, 7) << "curl: failed to connect (the engine's reset)";
    EXPECT_LT(elapsed, std::chrono::seconds(3)) << "fails fast, not by its time-out";
}

// Segment trains the engine passes unchanged leave from the buffer they were read into, while
// the port reads on into other buffers: 48 MiB each way (an upload to a hashing server, a
// download from the web server) arrive with the sender's hash, most of them in trains sent whole.
TEST_F(LiveTest, BulkTransfersBothWaysArriveIntactThroughTheVethPorts) {
    Host host;
    AdapterConfig adapter;
    host.AddAdapter(adapter);
    ASSERT_TRUE(host.Start());
    std::unique_ptr<VethRingPort> stack, wire;
    ASSERT_NO_FATAL_FAILURE(OpenPorts("vxdv", stack, wire));
    OffloadRelay relay(host, 0, *stack, *wire);
    Dispatcher dispatcher(host);
    relay.Attach(dispatcher);
    ASSERT_TRUE(dispatcher.Start());

    const std::string data = (web_root_ / "data").string();
    ASSERT_EQ(Shell("head -c 50331648 /dev/urandom > " + data), 0);
    const std::string sent = testing::CommandOutput("sha256sum < " + data + " | cut -c1-64");
    ASSERT_EQ(sent.size(), 65u);
    StartWebServer();
    // The upload: a server that answers with the hash of everything it read.
    const std::string hashing_server = "ip netns exec " + server_ +
                                       " timeout 60 /usr/bin/python3 -c '"
                                       "import hashlib, socket\n"
                                       "listener = socket.create_server((\"10.79.0.2\", 9000))\n"
                                       "peer, _ = listener.accept()\n"
                                       "digest = hashlib.sha256()\n"
                                       "while chunk := peer.recv(1 << 20): digest.update(chunk)\n"
                                       "peer.sendall(digest.hexdigest().encode() + b\"\\n\")\n"
                                       "' &";
    ASSERT_EQ(Shell(hashing_server), 0);
    const std::string uploader =
        "ip netns exec " + client_ +
        " timeout 60 /usr/bin/python3 -c '"
        "import socket, sys, time\n"
        "for attempt in range(200):\n"
        "    try: peer = socket.create_connection((\"10.79.0.2\", 9000)); break\n"
        "    except OSError: time.sleep(0.05)\n"
        "peer.sendall(open(sys.argv[1], \"rb\").read())\n"
        "peer.shutdown(socket.SHUT_WR)\n"
        "sys.stdout.write(peer.makefile().readline())\n"
        "' " +
        data;
    EXPECT_EQ(testing::CommandOutput(uploader), sent) << "the upload";
    EXPECT_EQ(testing::CommandOutput("ip netns exec " + client_ +
                                     " curl -s --max-time 30 --retry 20 --retry-connrefused "
                                     "--retry-delay 0 --retry-max-time 10 "
                                     "http://10.79.0.2:8080/data | sha256sum | cut -c1-64"),
              sent)
        << "the download";
    std::uint64_t stack_taken = 0;
    std::uint64_t wire_taken = 0;
    std::size_t longest_upload = 0;
    std::size_t longest_download = 0;
    dispatcher.Call([&] {
        stack_taken = stack->taken();
        wire_taken = wire->taken();
        longest_upload = stack->longest_read();
        longest_download = wire->longest_read();
    });
    // 48 MiB in trains of 64 KiB or more: most of them are sent whole from their read buffers.
    EXPECT_GT(wire_taken, 100u) << "upload trains sent whole";
    EXPECT_GT(stack_taken, 100u) << "download trains sent whole";
    // Where the kernel lets the pairs offer longer IPv4 trains, both streams use them.
    utsname system{};
    unsigned major = 0, minor = 0;
    ASSERT_EQ(uname(&system), 0);
    if (std::sscanf(system.release, "%u.%u", &major, &minor) == 2 &&
        (major > 6 || (major == 6 && minor >= 3))) {
        EXPECT_GT(longest_upload, 65536u + 18);
        EXPECT_GT(longest_download, 65536u + 18);
        EXPECT_LE(longest_upload, VethRingPort::kMaxTrain);
        EXPECT_LE(longest_download, VethRingPort::kMaxTrain);
    }
}

}  // namespace
}  // namespace nfx::vxd
