// Pages as web servers commonly send them, read by the engine's content rules on live traffic:
// curl in one network namespace fetches gzip-compressed and chunked pages from a server in
// another (testdata/content/coding_server.py) through the engine on two TAP devices, with
// connection tracking. Needs root; every address lives in the namespaces the test creates.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drivers/vxd/host/dispatcher.h"
#include "drivers/vxd/host/tap.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/host/testing/netns_scope.h"
#include "drivers/vxd/vxd.h"

namespace nfx::vxd {
namespace {

using testing::Shell;

constexpr std::uint32_t kResponseSide = 0x1000, kAnyWords = 0x100000, kHeadWords = 0x200,
                        kRatings = 0x20000;

const char kPage[] =
    "<html><head><title>orchard</title></head><body><p>the forbidden fruit grows here</p>"
    "</body></html>\n";
const char kRatedPage[] =
    "<html><head><meta http-equiv=\"PICS-Label\" content='(PICS-1.1 "
    "\"http://ratings.example/v1.html\" l gen true r (v 3 s 0))'></head>"
    "<body><p>a rated page</p></body></html>\n";
const char kCleanPage[] = "<html><body><p>apples and pears</p></body></html>\n";

class ContentLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (Shell("for t in ip curl python3; do command -v $t >/dev/null || exit 1; done") != 0) {
            GTEST_SKIP() << "ip, curl or python3 missing";
        }
        if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
        const std::string id = std::to_string(getpid());
        client_ = std::make_unique<testing::ScratchNetns>("vxcc" + id);
        server_ = std::make_unique<testing::ScratchNetns>("vxcs" + id);
        ASSERT_TRUE(client_->made() && server_->made());
        root_ = std::filesystem::temp_directory_path() / ("vxdcoding." + id);
        std::filesystem::create_directories(root_);
        std::ofstream(root_ / "page.html") << kPage;
        std::ofstream(root_ / "rated.html") << kRatedPage;
        std::ofstream(root_ / "clean.html") << kCleanPage;
        StartEngine();
        StartServer();
    }

    void TearDown() override {
        dispatcher_.reset();  // stops and joins its thread
        if (server_pid_ > 0) {
            kill(-server_pid_, SIGTERM);
            waitpid(server_pid_, nullptr, 0);
        }
        stack_.reset();
        wire_.reset();
        client_.reset();
        server_.reset();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    void StartEngine() {
        host_.AddAdapter({});  // MAC 02:00:00:00:00:01, the client interface's
        ASSERT_TRUE(host_.Start());
        std::string error;
        stack_ = TapDevice::Open(client_->name(), "vxctap", &error);
        ASSERT_NE(stack_, nullptr) << error;
        wire_ = TapDevice::Open(server_->name(), "vxctap", &error);
        ASSERT_NE(wire_, nullptr) << error;
        const std::string c = "ip -n " + client_->name() + " ";
        const std::string s = "ip -n " + server_->name() + " ";
        ASSERT_EQ(Shell(c + "link set vxctap address 02:00:00:00:00:01 && " + c +
                        "addr add 10.78.0.1/24 dev vxctap && " + c + "link set vxctap up && " + c +
                        "link set lo up && " + s + "link set vxctap address 02:00:00:00:00:02 && " +
                        s + "addr add 10.78.0.2/24 dev vxctap && " + s + "link set vxctap up && " +
                        s + "link set lo up"),
                  0);
        host_.on_frame = [this](Side side, std::uint32_t, std::span<const std::uint8_t> frame) {
            (side == Side::kStack ? stack_ : wire_)->Write(frame);
        };
        dispatcher_ = std::make_unique<Dispatcher>(host_);
        const auto pump = [this](TapDevice* from, bool stack) {
            return [this, from, stack] {
                for (int i = 0; i < 64; ++i) {
                    auto frame = from->Read();
                    if (!frame) break;
                    if (stack) {
                        host_.FromStack(0, *frame);
                    } else {
                        host_.FromWire(0, *frame);
                    }
                }
                host_.delivered().clear();
            };
        };
        dispatcher_->AddSource(stack_->fd(), pump(stack_.get(), true));
        dispatcher_->AddSource(wire_->fd(), pump(wire_.get(), false));
        // Connection tracking, which the content rules read streams through.
        buffer_ = host_.CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2 * 64 * VXD_VIEW_SIZE);
        host_.ClientBuffer(buffer_)[VXD_CONNBUF_CAPACITY] = 64;
        ASSERT_EQ(VxdConn_Attach(0, buffer_, 7, 8), VXD_OK);
        ASSERT_EQ(VxdConn_SetTracking(0, 1, 7, 8), VXD_OK);
        const std::uint32_t local = testing::Ip(10, 78, 0, 1);
        const std::uint32_t mask = 0xFFFFFF00u;
        ASSERT_EQ(VxdAdapter_SetAddresses(0, 1, &local, &mask, 0), VXD_OK);
        ASSERT_TRUE(dispatcher_->Start());
    }

    void StartServer() {
        server_pid_ = fork();
        if (server_pid_ == 0) {
            setpgid(0, 0);
            if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
            const std::string root = root_.string();
            const std::string script = std::string(VXD_TESTDATA) + "/content/coding_server.py";
            execlp("ip", "ip", "netns", "exec", server_->name().c_str(), "timeout", "120",
                   "/usr/bin/python3", script.c_str(), root.c_str(), "10.78.0.2", "8080",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready when it answers (through the engine, which has no rule yet).
        ASSERT_EQ(Fetch("clean.html",
                        "--retry 30 --retry-connrefused --retry-delay 0 "
                        "--retry-max-time 15"),
                  kCleanPage);
    }

    void AddRule(std::uint8_t kind, std::uint32_t flags, const std::string& phrase) {
        testing::Rule rule;
        rule.table = 0;
        rule.kind = kind;
        rule.flags_a = kResponseSide | kAnyWords | flags;
        rule.keywords = testing::Phrases({phrase});
        std::uint32_t added = 1;
        dispatcher_->Call([&] {
            const auto record = testing::Record(rule);
            added = VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 1, 1);
        });
        ASSERT_EQ(added, VXD_OK);
    }

    // What curl received of the page (empty when the engine refused it), decoded when curl was
    // told to.
    std::string Fetch(const std::string& path, const std::string& options = "") {
        return testing::CommandOutput("ip netns exec " + client_->name() +
                                      " curl -s --max-time 10 " + options +
                                      " 'http://10.78.0.2:8080/" + path + "' 2>/dev/null");
    }

    Host host_;
    std::unique_ptr<testing::ScratchNetns> client_, server_;
    std::unique_ptr<TapDevice> stack_, wire_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::uint32_t buffer_ = 0;
    pid_t server_pid_ = -1;
    std::filesystem::path root_;
};

TEST_F(ContentLiveTest, CompressedAndChunkedPagesAreReadForABlockedPhrase) {
    const struct {
        const char* path;
        const char* options;
    } fetches[] = {
        {"page.html", "--compressed"},   // curl asks for gzip
        {"page.html?gzip", ""},          // a gzip page, whatever was asked (curl keeps it so)
        {"page.html?chunk=20", ""},      // "the forbid|den fruit": across a chunk boundary
        {"page.html?gzip&chunk=7", ""},  // compressed data in chunks
        {"page.html?chunk=9", "--compressed"},
    };
    // Without a rule every way of sending arrives whole.
    EXPECT_EQ(Fetch("page.html", "--compressed"), kPage);
    EXPECT_EQ(Fetch("page.html?chunk=20", "--compressed"), kPage);
    std::vector<std::string> whole;
    for (const auto& f : fetches) whole.push_back(Fetch(f.path, f.options));
    AddRule(VXD_KIND_BLOCK, 0, "forbidden fruit");
    for (std::size_t i = 0; i < std::size(fetches); ++i) {
        SCOPED_TRACE(std::string(fetches[i].path) + " " + fetches[i].options);
        const std::string received = Fetch(fetches[i].path, fetches[i].options);
        EXPECT_NE(received, whole[i]) << "the page was refused";
        // The verdict is per segment: the segment that completes the phrase is refused, while
        // those before it went on. Compressed in small chunks, they may carry "forbidden" alone.
        EXPECT_EQ(received.find("forbidden fruit"), std::string::npos);
    }
    // A page without the phrase still passes, compressed and chunked.
    EXPECT_EQ(Fetch("clean.html?chunk=5", "--compressed"), kCleanPage);
}

TEST_F(ContentLiveTest, APicsLabelInACompressedPageIsRead) {
    EXPECT_EQ(Fetch("rated.html", "--compressed"), kRatedPage);
    AddRule(VXD_KIND_BLOCK, kHeadWords | kRatings, "v 2");
    EXPECT_EQ(Fetch("rated.html", "--compressed"), "");
    EXPECT_EQ(Fetch("clean.html", "--compressed"), kCleanPage);
}

}  // namespace
}  // namespace nfx::vxd
