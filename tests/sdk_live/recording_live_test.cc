// Traffic recording and the groups of a daemon with two adapters, on live traffic: the engine's
// daemon serves two adapters, each between its own client namespace and its own web server's
// (a household router's Internet adapter and LAN adapter). The service records a download on
// each as tcpdump sees it where the adapter receives it, with the frames tcpdump sees on the
// client's interface, under a time zone an hour east of UTC; recordings of two adapters in one
// group run at once from the stored policy's reload; a recording outlives a killed service up to
// its last commit; and each adapter is filtered by the rules of its own group. Needs root; every
// address lives in the namespaces the test makes.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/shell/app/recording_logic.h"
#include "console/shell/core/service_link.h"
#include "drivers/vxd/host/daemon.h"
#include "drivers/vxd/host/pcap_io.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/host/testing/netns_scope.h"
#include "platform/base/clock.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/testing/child_process.h"
#include "platform/nfxsdk/device_protocol.h"
#include "platform/registry/registry.h"
#include "platform/window/window.h"
#include "protocol/service/shared_block.h"
#include "service/engine/command_channel.h"
#include "service/engine/named_objects.h"
#include "service/host/runtime/policy_service.h"
#include "service/host/stores/service_log.h"
#include "service/host/stores/service_settings.h"
#include "storage/records/adapter_group.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/storage_file.h"
#include "storage/storage_manager.h"
#include "tests/sdk_live/connection_frames.h"

namespace nfx {
namespace {

using live::OfConnection;
using vxd::testing::Shell;

template <typename Condition>
bool WaitUntil(Condition condition, std::uint32_t ms = 10000) {
    return kobj::testing::WaitUntil(condition, static_cast<int>(platform::ScaleTimeout(ms)));
}

constexpr std::size_t kDownload = 300 * 1024;
constexpr const char* kServer = "10.81.0.2";
constexpr const char* kOtherSite = "10.81.0.3";  // the same server under its second address
// The adapter's end of each veth pair (its port's packet socket is bound there), beside the
// namespace's "nfxtap".
constexpr const char* kAdapterEnd = "nfxtape";

// One adapter of the daemon: its client and server namespaces and the client's MAC.
struct Side {
    std::string client, server;
    std::uint8_t number = 0;
    std::string Mac(std::uint8_t last) const {
        char text[32];
        std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", number, last);
        return text;
    }
};

// Posts a command as the console does, retrying while the engine is not ready; its result.
std::uint32_t PostCommand(std::uint32_t instance, std::uint32_t parameter, std::uint32_t code,
                          std::uint32_t group = 0) {
    engine::CommandPoster poster(engine::ConsolePosterLimits());
    const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(30000);
    for (;;) {
        const engine::PostOutcome outcome = poster.Post({group, instance, parameter, code});
        if (outcome.status == 0) return outcome.result;
        if (platform::TickCount64() >= deadline) return outcome.status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A stored adapter group as the console's frame holds it.
storage::AdapterGroup StoredGroup(std::uint32_t id) {
    storage::AdapterGroup group;
    if (storage::GetAdapterGroup(id, group) != 0 || group.group_id == 0) {
        group.group_id = group.group_type = id;
    }
    return group;
}

class RecordingLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = vxd::testing::LiveNetnsSkipReason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (Shell("command -v tcpdump >/dev/null && command -v tshark >/dev/null && "
                  "command -v ethtool >/dev/null") != 0) {
            GTEST_SKIP() << "tcpdump, tshark or ethtool missing";
        }
        // The engine's clock and the service's keep local time an hour east of UTC.
        const char* zone = std::getenv("TZ");
        saved_zone_ = zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
        ::setenv("TZ", "CET-1", 1);
        ::tzset();
        const std::string id = std::to_string(getpid());
        sides_[0] = {"rlc0" + id, "rls0" + id, 0};
        sides_[1] = {"rlc1" + id, "rls1" + id, 1};
        for (const Side& side : sides_) {
            ASSERT_EQ(Shell("ip netns add " + side.client + " && ip netns add " + side.server), 0);
            made_.push_back(side.client);
            made_.push_back(side.server);
        }
        folder_ = std::filesystem::temp_directory_path() / ("recordinglive." + id);
        std::filesystem::create_directories(folder_ / "www");
        std::ofstream(folder_ / "www" / "index.html") << "allowed page\n";
        std::string download(kDownload, '\0');
        for (std::size_t i = 0; i < download.size(); ++i) {
            download[i] = static_cast<char>(i * 7 + i / 1000);
        }
        std::ofstream(folder_ / "www" / "big.bin", std::ios::binary) << download;

        std::filesystem::create_directories(platform::CurrentStatePaths().run_dir);
        vxd::DaemonOptions options;
        options.socket_path = nfxsdk::device::SocketPath();
        options.register_adapter = true;
        // Veth pairs: the daemon's packet sockets give each frame the time its kernel received it,
        // as tcpdump's do (a TAP read gives none).
        options.io = vxd::FrameIo::kVethRing;
        for (const Side& side : sides_) {
            vxd::DaemonAdapter adapter;
            char name[8];
            std::snprintf(name, sizeof name, "%04u", side.number);
            adapter.adapter.name = name;
            adapter.adapter.mac[4] = side.number;
            adapter.stack_netns = side.client;
            adapter.wire_netns = side.server;
            adapter.tap_name = "nfxtap";
            options.adapters.push_back(adapter);
        }
        daemon_ = std::make_unique<vxd::EngineDaemon>(options);
        std::string error;
        ASSERT_TRUE(daemon_->Start(&error)) << error;
        for (const Side& side : sides_) {
            const std::string c = "ip -n " + side.client + " ";
            const std::string s = "ip -n " + side.server + " ";
            // Each kernel hands its interface finished wire frames, as to a device that does no
            // work for it: what tcpdump sees there is then what crosses the adapter (with
            // offloads, tcpdump would see a segment train or an open checksum where the engine
            // sees the wire frames).
            for (const std::string& netns : {side.client, side.server}) {
                ASSERT_EQ(Shell("ip netns exec " + netns +
                                " ethtool -K nfxtap tso off gso off gro off tx off >/dev/null"),
                          0);
            }
            ASSERT_EQ(Shell(c + "link set nfxtap address " + side.Mac(1) + " && " + c +
                            "addr add 10.81.0.1/24 dev nfxtap && " + c + "link set nfxtap up && " +
                            c + "link set lo up && " + s + "link set nfxtap address " +
                            side.Mac(2) + " && " + s + "addr add 10.81.0.2/24 dev nfxtap && " + s +
                            "addr add 10.81.0.3/24 dev nfxtap && " + s + "link set nfxtap up && " +
                            s + "link set lo up"),
                      0);
            web_.push_back(std::make_unique<vxd::testing::NetnsWebServer>(
                side.server, (folder_ / "www").string()));
        }
        for (const Side& side : sides_) {
            ASSERT_TRUE(WaitUntil([&] { return Fetch(side, kServer, "index.html", 2) == 0; }))
                << "the web server of adapter " << int{side.number} << " answers";
        }
    }

    void TearDown() override {
        web_.clear();
        daemon_.reset();
        for (const std::string& netns : made_) (void)Shell("ip netns del " + netns);
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
        if (saved_zone_) {
            ::setenv("TZ", saved_zone_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // curl's exit code for a fetch of `file` from the side's client namespace.
    int Fetch(const Side& side, const std::string& address, const std::string& file, int max_time) {
        return Shell("ip netns exec " + side.client + " curl -s -o /dev/null --max-time " +
                     std::to_string(max_time) + " http://" + address + ":8080/" + file);
    }

    // Downloads 300 KB (big.bin of the web server, or the answer of a server on another port)
    // on the side's client with curl; the client port of its connection (0 when the download
    // failed).
    std::uint16_t Download(const Side& side, const std::string& server_port = "8080") {
        const std::string out = vxd::testing::CommandOutput(
            "ip netns exec " + side.client + " curl -s -o /dev/null --max-time 60" +
            " -w '%{local_port} %{size_download}' http://" + kServer + ":" + server_port +
            "/big.bin");
        unsigned port = 0;
        std::size_t size = 0;
        if (std::sscanf(out.c_str(), "%u %zu", &port, &size) != 2 || size != kDownload) return 0;
        return static_cast<std::uint16_t>(port);
    }

    // tcpdump on interface `interface` of namespace `netns` (a side's client or server) for a TCP
    // port, into `dump`; with `received` only the frames the interface receives. Its pid once it
    // listens.
    pid_t StartTcpdump(const std::string& netns, const std::string& dump,
                       const std::string& port = "8080", const std::string& interface = "nfxtap",
                       bool received = false) {
        const std::string log = dump + ".log";
        const pid_t pid = fork();
        if (pid == 0) {
            if (std::freopen(log.c_str(), "w", stderr) == nullptr) _exit(127);
            execlp("ip", "ip", "netns", "exec", netns.c_str(), "tcpdump", "-i", interface.c_str(),
                   "-Q", received ? "in" : "inout", "-U", "-n", "-s", "0", "-w", dump.c_str(),
                   "tcp", "port", port.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid < 0) return -1;
        if (!WaitUntil([&] {
                std::ifstream in(log);
                const std::string text(std::istreambuf_iterator<char>(in), {});
                return text.find("listening on") != std::string::npos;
            })) {
            StopTcpdump(pid);
            return -1;
        }
        return pid;
    }
    // tcpdump on the adapter's own end of the side's interface in `netns` (the client's: the
    // adapter's stack side; the server's: its wire side), for the frames that end receives: they
    // reach the adapter's packet socket in the order tcpdump sees them there, each within
    // microseconds of tcpdump's time, but for frames handed over at once (see AsHandedOver).
    pid_t StartTcpdumpOnAdapter(const std::string& netns, const std::string& dump,
                                const std::string& port = "8080") {
        return StartTcpdump(netns, dump, port, kAdapterEnd, true);
    }
    static void StopTcpdump(pid_t pid) {
        kill(pid, SIGINT);
        waitpid(pid, nullptr, 0);
    }

    // The frames of the connection with client port `port` that tcpdump wrote into `dump`, once
    // its close is among them.
    std::vector<vxd::CapturedFrame> SeenByTcpdump(const std::string& dump, std::uint16_t port) {
        return SeenByTcpdump(dump, port, [](const std::vector<vxd::CapturedFrame>& seen) {
            return live::Closed(live::FramesOf(seen));
        });
    }
    // The frames going one way (out: from the client) of that connection that tcpdump wrote into
    // `dump` on one end of the adapter, once there are at least `count` (as many as went that way
    // on a whole interface).
    std::vector<vxd::CapturedFrame> SeenByTcpdump(const std::string& dump, std::uint16_t port,
                                                  bool out, std::size_t count) {
        return SeenByTcpdump(dump, port, [&](const std::vector<vxd::CapturedFrame>& seen) {
            return std::count_if(seen.begin(), seen.end(), [&](const vxd::CapturedFrame& frame) {
                       return live::FromClient(frame.bytes) == out;
                   }) >= static_cast<std::ptrdiff_t>(count);
        });
    }
    template <typename Done>
    std::vector<vxd::CapturedFrame> SeenByTcpdump(const std::string& dump, std::uint16_t port,
                                                  const Done& done) {
        std::vector<vxd::CapturedFrame> seen;
        (void)WaitUntil([&] {
            std::string error;
            const auto read = vxd::ReadCapture(dump, &error);
            if (!read) return false;
            seen = OfConnectionStamped(*read, port);
            return done(seen);
        });
        return seen;
    }
    static std::vector<vxd::CapturedFrame> OfConnectionStamped(
        const std::vector<vxd::CapturedFrame>& frames, std::uint16_t port) {
        std::vector<vxd::CapturedFrame> kept;
        for (const auto& frame : frames) {
            if (live::ClientPort(frame.bytes) == port) kept.push_back(frame);
        }
        return kept;
    }

    // Stores the policy, as the console does, in a configuration folder of the state root.
    void StorePolicy(const storage::testconfig::TestConfiguration& config) {
        config_ = root_.path() + "/config";
        std::filesystem::create_directories(config_);
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, storage::kProductKey,
                                   reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetString(storage::kHomeValue, config_), 0u);
        storage::ResetStorageFoldersForTesting();
        ASSERT_EQ(storage::testconfig::WriteTestConfiguration(config), 0u);
        storage::StorageManager::Instance().CloseAll();
    }

    // The service's parameters with its stores in home; no user-initialisation or catalog task.
    void WriteParameters() {
        ASSERT_EQ(host::WriteServiceParameters(home()), 0u);
        reg::Key key;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, host::kParametersKey,
                                 reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetDword("TaskMask", host::kTaskUserInit | host::kTaskCatalogMonitor), 0u);
    }
    std::string home() const { return root_.path() + "/home"; }

    // Recording of the Internet group on, as the console's Start stores it.
    static void StoreRecordingStart() {
        storage::AdapterGroup internet = StoredGroup(1), lan = StoredGroup(2);
        console::RecordingForm form;
        form.size_mb = 20;
        ASSERT_EQ(console::ApplyStart(form, internet, &lan), console::StartRefusal::kNone);
        ASSERT_TRUE(internet.Save());
        ASSERT_TRUE(lan.Save());
        storage::StorageManager::Instance().CloseAll();
    }

    // Runs the service in this process while `body` runs, then quits it.
    template <typename Body>
    void WithService(Body body) {
        const char* tmp = std::getenv("TMP");
        const std::optional<std::string> saved_tmp =
            tmp != nullptr ? std::optional<std::string>(tmp) : std::nullopt;
        {
            host::PolicyService service;
            std::thread work([&] { service.RunWorkThreadForTesting(50); });
            const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(20000);
            std::shared_ptr<window::Window> w;
            while (!(w = window::FindWindow(host::PolicyService::WindowTitle())) &&
                   platform::TickCount64() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(w != nullptr) << "the service started";
            body();
            if (w) {
                EXPECT_TRUE(w->Post({window::kWmQuit, 0, 0}));
            }
            w.reset();
            work.join();
        }
        EXPECT_TRUE(engine::Factory::Instance().Cleanup(true));
        if (saved_tmp) {
            ::setenv("TMP", saved_tmp->c_str(), 1);
        } else {
            ::unsetenv("TMP");
        }
    }

    // The recording of adapter `number` (its stream "ml<user>~<number>.log"), copied out of
    // "records.dfl" by olefile (as any reader finds the file on the disk) into `path`; false
    // when it cannot be read.
    bool ExtractRecording(std::uint8_t number, const std::string& path) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "~%02x.log", number);
        const std::string command =
            std::string(NFX_SYSTEM_PYTHON) +
            " -c \"import olefile,sys; f=olefile.OleFileIO(sys.argv[1]); "
            "names=[e[0] for e in f.listdir() if e[0].startswith('ml') and "
            "e[0].endswith(sys.argv[2])]; "
            "open(sys.argv[3],'wb').write(f.openstream(names[0]).read())\" '" +
            home() + "/records.dfl' '" + suffix + "' '" + path + "'";
        return Shell(command) == 0;
    }

    // A policy of two adapters, both present and bound, of the given roles (1 Internet, 2 LAN).
    static storage::testconfig::TestConfiguration TwoAdapters(std::uint32_t second_role) {
        storage::testconfig::TestConfiguration config;
        for (std::uint32_t i = 0; i < 2; ++i) {
            storage::AdapterRecord adapter = storage::ZeroRecord<storage::AdapterRecord>();
            adapter.instance = i;
            storage::SetFixedField(adapter.name, i == 0 ? "Engine adapter" : "Engine adapter 2");
            adapter.role = i == 0 ? 1 : second_role;
            adapter.order = i + 1;
            adapter.present = 1;
            config.adapters.push_back(adapter);
        }
        storage::AdapterGroup& internet = config.adapter_groups[0];
        internet.group_id = 1;
        internet.group_type = 1;
        internet.group_name = "Internet Group";
        internet.group_users = {storage::kDefaultUserId};
        storage::AdapterGroup& lan = config.adapter_groups[1];
        lan.group_id = 2;
        lan.group_type = 2;
        lan.group_name = "LAN Group";
        storage::UserRecord user;
        user.id = storage::kDefaultUserId;
        user.name = "Default User";
        user.kind = 1;
        config.users = {user};
        return config;
    }

    platform::ScopedStateRoot root_;
    std::optional<std::string> saved_zone_;
    Side sides_[2];
    std::vector<std::string> made_;
    std::vector<std::unique_ptr<vxd::testing::NetnsWebServer>> web_;
    std::filesystem::path folder_;
    std::string config_;
    std::unique_ptr<vxd::EngineDaemon> daemon_;
};

// How far a recorded frame's time may be from tcpdump's for the same frame where the frame reached
// the adapter.
constexpr std::int64_t kWithinUs = 5'000;

using Frames = std::vector<const vxd::CapturedFrame*>;

// The frames going one way (out: from the client), in order.
Frames OneWay(const std::vector<vxd::CapturedFrame>& frames, bool out) {
    Frames way;
    for (const auto& frame : frames) {
        if (live::FromClient(frame.bytes) == out) way.push_back(&frame);
    }
    return way;
}

// A frame as a failure message shows it: its IP identification, TCP sequence and acknowledgement
// numbers, flags, payload length and time.
std::string Describe(const vxd::CapturedFrame& frame) {
    const auto tcp = live::TcpHeader(frame.bytes);
    char text[160];
    if (tcp.empty()) {
        std::snprintf(text, sizeof text, "%zu bytes, not TCP", frame.bytes.size());
        return text;
    }
    const auto u16 = [](const std::uint8_t* at) { return std::uint32_t{at[0]} << 8 | at[1]; };
    const auto u32 = [&](const std::uint8_t* at) { return u16(at) << 16 | u16(at + 2); };
    const std::uint32_t ip_length = u16(&frame.bytes[14 + 2]);
    const std::uint32_t headers = (frame.bytes[14] & 0x0Fu) * 4u + (tcp[12] >> 4) * 4u;
    std::snprintf(text, sizeof text, "id %04x seq %u ack %u flags %02x data %u at %lld.%06d",
                  u16(&frame.bytes[14 + 4]), u32(&tcp[4]), u32(&tcp[8]), tcp[13],
                  ip_length > headers ? ip_length - headers : 0,
                  static_cast<long long>(frame.seconds), frame.microseconds);
    return text;
}

// A frame's time in microseconds.
std::int64_t Us(const vxd::CapturedFrame& frame) {
    return frame.seconds * 1'000'000 + frame.microseconds;
}

// For each of `ours`, the place in `theirs` of the frame with the same bytes (the first not taken
// before); with `every`, each of theirs is one of ours. nullopt, and a failure, otherwise.
std::optional<std::vector<std::size_t>> PlacesAmong(const std::string& what, const Frames& ours,
                                                    const Frames& theirs, bool every) {
    std::vector<bool> taken(theirs.size());
    std::vector<std::size_t> place(ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        std::size_t at = 0;
        while (at < theirs.size() && (taken[at] || theirs[at]->bytes != ours[i]->bytes)) ++at;
        if (at == theirs.size()) {
            ADD_FAILURE() << what << ": recorded frame " << i << " (" << Describe(*ours[i])
                          << ") is not among tcpdump's " << theirs.size();
            return std::nullopt;
        }
        taken[at] = true;
        place[i] = at;
    }
    if (ours.empty() || (every && ours.size() != theirs.size())) {
        ADD_FAILURE() << what << ": " << ours.size() << " frames recorded, " << theirs.size()
                      << " seen by tcpdump";
        return std::nullopt;
    }
    return place;
}

// How the frames that one end of a veth pair receives reach its packet sockets: the processor that
// took a frame in hands it to each socket in turn (tcpdump's first, the newest socket), and each
// socket stamps the frame as it takes it. So a frame's hand-over lasts from its earlier time,
// tcpdump's or the recording's, to its later one, and the frames taken in on one processor are
// handed over one after another. The client's kernel sends a stream's acknowledgements from two
// processors (the one its program reads on, and the one the adapter's sender thread writes the
// download on), so two hand-overs can run at once, and one may be held up between its two sockets
// (an interrupt, a processor the virtual machine's host took away) while the other processor hands
// over several frames: tcpdump's socket then takes them in one order and the adapter's in another.
// The order is defined between frames whose hand-overs did not overlap: the one whose hand-over
// ended before the other's began reached every socket first.
//
// For each of `ours`, the frame of `theirs` with the same bytes (the first not taken before), in
// the order of `ours`; with `every`, each of theirs is one of ours. Two of ours that tcpdump took
// in the other order must have been handed over at once: the later time of the one tcpdump took
// first is not before the earlier time of the other. nullopt, and a failure that shows the frames,
// otherwise. Frames handed over at once in the other order are printed under `what`.
std::optional<Frames> AsHandedOver(const std::string& what, const Frames& ours,
                                   const Frames& theirs, bool every) {
    const auto places = PlacesAmong(what, ours, theirs, every);
    if (!places) return std::nullopt;
    const std::vector<std::size_t>& place = *places;
    Frames matched;
    for (const std::size_t at : place) matched.push_back(theirs[at]);
    const auto began = [&](std::size_t i) { return std::min(Us(*ours[i]), Us(*matched[i])); };
    const auto ended = [&](std::size_t i) { return std::max(Us(*ours[i]), Us(*matched[i])); };
    const auto both = [&](std::size_t i) {
        std::ostringstream text;
        text << "recorded " << i << " " << Describe(*ours[i]) << ", tcpdump's " << place[i]
             << " at " << Us(*matched[i]);
        return text.str();
    };
    std::ostringstream at_once;
    std::size_t crossed = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        for (std::size_t j = i + 1; j < ours.size(); ++j) {
            if (place[j] > place[i]) continue;  // tcpdump took them in the recording's order
            if (ended(j) < began(i)) {
                ADD_FAILURE() << what << ": two frames recorded in the other order than tcpdump"
                              << " took them, the first handed over before the second:\n  "
                              << both(i) << "\n  " << both(j);
                return std::nullopt;
            }
            if (++crossed <= 12) at_once << "\n  " << both(i) << "\n    " << both(j);
        }
    }
    if (crossed > 0) {
        std::printf("%s: %zu pairs of frames handed over at once, in the other order:%s\n",
                    what.c_str(), crossed, at_once.str().c_str());
    }
    return matched;
}

// For each of `ours`, the frame of `theirs` with the same bytes (the first not taken before): the
// same frames, byte for byte, in an order that may differ. nullopt, and a failure, when one of ours
// is not among theirs or one of theirs is left over. The frames that stand elsewhere in `theirs`
// are printed under `what`.
std::optional<Frames> SameFrames(const std::string& what, const Frames& ours,
                                 const Frames& theirs) {
    const auto places = PlacesAmong(what, ours, theirs, true);
    if (!places) return std::nullopt;
    Frames matched;
    std::ostringstream elsewhere;
    std::size_t moved = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const std::size_t at = (*places)[i];
        matched.push_back(theirs[at]);
        if (at != i) {
            ++moved;
            char time[48];
            std::snprintf(time, sizeof time, "%lld.%06d",
                          static_cast<long long>(theirs[at]->seconds), theirs[at]->microseconds);
            elsewhere << "\n  recorded " << i << ", tcpdump's " << at << ": " << Describe(*ours[i])
                      << " (tcpdump's at " << time << ")";
        }
    }
    if (moved > 0) {
        std::printf("%s: %zu frames in another order%s\n", what.c_str(), moved,
                    elsewhere.str().c_str());
    }
    return matched;
}

// Each recorded frame's time against tcpdump's for the same frame (`theirs`, in the order of
// `ours`; recorded minus tcpdump's, in microseconds), printed under `what`; the largest distance.
std::int64_t Distances(const std::string& what, const Frames& ours, const Frames& theirs) {
    std::vector<std::int64_t> apart;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
        apart.push_back((ours[i]->seconds - theirs[i]->seconds) * 1'000'000 +
                        (std::int64_t{ours[i]->microseconds} - theirs[i]->microseconds));
    }
    if (apart.empty()) return 0;
    std::vector<std::int64_t> size(apart.size());
    std::transform(apart.begin(), apart.end(), size.begin(),
                   [](std::int64_t d) { return d < 0 ? -d : d; });
    std::sort(size.begin(), size.end());
    const auto [earliest, latest] = std::minmax_element(apart.begin(), apart.end());
    std::printf(
        "%s, microseconds apart: median %lld, 95th %lld, worst %lld (recorded minus tcpdump from "
        "%lld to %lld; %zu frames)\n",
        what.c_str(), static_cast<long long>(size[size.size() / 2]),
        static_cast<long long>(size[size.size() * 95 / 100]), static_cast<long long>(size.back()),
        static_cast<long long>(*earliest), static_cast<long long>(*latest), size.size());
    return size.back();
}

// One connection as tcpdump saw it on an adapter's two interfaces (the client's, the adapter's
// stack side, and the server's, its wire side) and on the adapter's own end of each, where the
// adapter's packet sockets read (only the frames that end receives: outbound on the stack side,
// inbound on the wire side).
struct SeenBy {
    std::vector<vxd::CapturedFrame> client, server, stack_end, wire_end;
};

// The recorded frames of one connection against tcpdump's. Each way the recording holds the frames
// in the order the adapter received them, byte for byte, with the time its kernel received each
// (both UTC, to the microsecond): tcpdump's on the adapter's end of the pair the frame came in by,
// frame for frame in the same order (but for frames handed over at once: see AsHandedOver), each
// time within kWithinUs. A window of segments that the server's kernel sends back to back may
// come to the engine as a burst longer than the capture ring, and the daemon holds the burst's
// frames while the ring has no room, so the service loses none. On the client's and the server's
// interfaces tcpdump sees the same frames, byte for byte, at about the same times (an outbound
// frame's time is tcpdump's on the client's interface, an inbound frame's tcpdump's on the
// server's, each within kWithinUs), but their order may differ from the adapter's: the sending
// kernel hands a frame to tcpdump as it sends it, and to the other end of the pair through a queue
// of the processor it sends on, so two frames sent close together on two processors (two
// acknowledgements of the download) may reach the adapter the other way round when one processor is
// busy. Frames out of their order there are printed. An inbound frame reaches the client's
// interface later by the daemon's forwarding (a burst's frames queue behind each other in the
// engine, longer on a busy machine): that distance is printed, not bounded.
void ExpectRecordedAsTcpdumpSaw(const std::vector<vxd::CapturedFrame>& recorded, const SeenBy& seen,
                                std::uint32_t reported_lost) {
    EXPECT_EQ(reported_lost, 0u) << "captured frames the service reported lost";
    if (std::ifstream load("/proc/loadavg"); load) {
        std::string one, five;
        load >> one >> five;
        std::printf("load average %s %s\n", one.c_str(), five.c_str());
    }
    const Frames out = OneWay(recorded, true), in = OneWay(recorded, false);
    EXPECT_GE(out.size(), 4u) << "the handshake, the request and the close";
    EXPECT_GE(in.size(), 4u) << "the handshake, the answer and the close";
    const auto at_adapter = [&](const std::string& what, const Frames& ours,
                                const std::vector<vxd::CapturedFrame>& end, bool way) {
        if (const auto theirs = AsHandedOver(what, ours, OneWay(end, way), true)) {
            EXPECT_LT(Distances(what, ours, *theirs), kWithinUs) << what;
        }
    };
    at_adapter("outbound frames recorded against tcpdump on the adapter's stack end", out,
               seen.stack_end, true);
    at_adapter("inbound frames recorded against tcpdump on the adapter's wire end", in,
               seen.wire_end, false);

    const std::string client_out = "outbound frames recorded against tcpdump on the client's side";
    if (const auto theirs = SameFrames(client_out, out, OneWay(seen.client, true))) {
        EXPECT_LT(Distances(client_out, out, *theirs), kWithinUs) << client_out;
    }
    const std::string server_in = "inbound frames recorded against tcpdump on the server's side";
    if (const auto theirs = SameFrames(server_in, in, OneWay(seen.server, false))) {
        EXPECT_LT(Distances(server_in, in, *theirs), kWithinUs) << server_in;
    }
    const std::string client_in =
        "inbound frames recorded against tcpdump on the client's side (forwarding)";
    if (const auto theirs = SameFrames(client_in, in, OneWay(seen.client, false))) {
        (void)Distances(client_in, in, *theirs);
    }
    EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(), [](const vxd::CapturedFrame& f) {
        return f.microseconds % 1000 != 0;
    })) << "the time stamps have microseconds";
}

// The comparison itself, on a made-up connection (no root needed): a recording of the frames as
// the adapter received them passes, also when tcpdump on the client's or the server's interface
// saw two of them the other way round, or when a frame handed over late is recorded behind frames
// tcpdump took during its hand-over; a recording that lost, added, reordered or altered a frame,
// or stamped one too far off, fails.
TEST(RecordingComparisonTest, FailsWhatTheRecordingGetsWrongAndOnlyThat) {
    // Six frames each way, interleaved (outbound at even places), 100 microseconds apart.
    std::vector<vxd::CapturedFrame> received;
    for (std::uint32_t i = 0; i < 12; ++i) {
        vxd::testing::Packet packet;
        packet.outbound = i % 2 == 0;
        packet.seq = 1000 + i;
        packet.tcp_flags = 0x10;
        received.push_back(
            {1'797'000'000, static_cast<std::int32_t>(100 * i + 7), vxd::testing::Build(packet)});
    }
    using Change = void (*)(std::vector<vxd::CapturedFrame> & recorded, SeenBy & seen);
    struct Case {
        const char* name;
        Change change;
        bool fails;
    };
    const Case cases[] = {
        {"the frames as the adapter received them", [](auto&, SeenBy&) {}, false},
        {"two outbound frames the other way round on the client's interface",
         [](auto&, SeenBy& seen) { std::swap(seen.client[2], seen.client[4]); }, false},
        {"two inbound frames the other way round on the server's interface",
         [](auto&, SeenBy& seen) { std::swap(seen.server[3], seen.server[5]); }, false},
        {"two outbound frames recorded the other way round",
         [](auto& recorded, SeenBy&) { std::swap(recorded[2], recorded[4]); }, true},
        {"an outbound frame handed to the recording late, behind two that tcpdump took meanwhile",
         [](auto& recorded, SeenBy&) {
             recorded[2].microseconds = 620;  // tcpdump's at 207, the next two at 407 and 607
             std::rotate(recorded.begin() + 2, recorded.begin() + 3, recorded.begin() + 7);
         },
         false},
        {"an outbound frame recorded behind one that tcpdump took after its hand-over",
         [](auto& recorded, SeenBy&) {
             recorded[2].microseconds = 300;  // tcpdump's at 207, the next at 407
             std::rotate(recorded.begin() + 2, recorded.begin() + 3, recorded.begin() + 5);
         },
         true},
        {"two inbound frames recorded the other way round",
         [](auto& recorded, SeenBy&) { std::swap(recorded[3], recorded[5]); }, true},
        {"an outbound frame lost",
         [](auto& recorded, SeenBy&) { recorded.erase(recorded.begin() + 4); }, true},
        {"an inbound frame lost",
         [](auto& recorded, SeenBy&) { recorded.erase(recorded.begin() + 5); }, true},
        {"a frame recorded twice",
         [](auto& recorded, SeenBy&) { recorded.insert(recorded.begin() + 6, recorded[6]); }, true},
        {"a byte of a frame altered", [](auto& recorded, SeenBy&) { recorded[6].bytes[40] ^= 1; },
         true},
        {"a frame stamped 6 ms late",
         [](auto& recorded, SeenBy&) { recorded[7].microseconds += 6000; }, true},
    };
    for (const Case& c : cases) {
        std::vector<vxd::CapturedFrame> recorded = received;
        SeenBy seen{received, received, received, received};
        c.change(recorded, seen);
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            ExpectRecordedAsTcpdumpSaw(recorded, seen, 0);
        }
        EXPECT_EQ(results.size() > 0, c.fails) << c.name;
    }
}

// Two adapters of the Internet group, whose stored recording is on: the system configuration
// (the reload the service's start-up makes) opens both recordings and returns; a 300 KB download
// on each, both at once, is recorded frame for frame as tcpdump sees it on that adapter's client,
// with nothing reported lost and UTC time stamps within a few milliseconds of tcpdump's where each
// frame reached the adapter, although local time is an hour ahead.
TEST_F(RecordingLiveTest, TwoAdaptersOfOneGroupRecordTheirDownloadsAsTcpdumpSeesThem) {
    host::ResetServiceLogForTesting();
    WriteParameters();
    StorePolicy(TwoAdapters(1));
    StoreRecordingStart();
    WithService([&] {
        ASSERT_EQ(PostCommand(0, 0, engine::kCmdProvisionAdapter), 0u);
        ASSERT_EQ(PostCommand(1, 0, engine::kCmdProvisionAdapter), 0u);
        ASSERT_EQ(PostCommand(engine::kAllInstances, storage::kDefaultUserId,
                              engine::kCmdSystemConfiguration),
                  0u)
            << "the reload with the stored recording finished";
        // Soon after its start the service loads its active user's rules again by itself
        // (command 12), which files the recording's rules anew: frames of that moment are not
        // recorded. The downloads come after it.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // tcpdump on each adapter's client interface and on its server's, and on the adapter's
        // own end of each.
        struct Place {
            const char* name;
            bool server, adapter_end;
        };
        constexpr Place kPlaces[] = {{"client", false, false},
                                     {"server", true, false},
                                     {"stackend", false, true},
                                     {"wireend", true, true}};
        std::string dumps[2][4];
        pid_t tcpdumps[2][4];
        for (int i = 0; i < 2; ++i) {
            for (int p = 0; p < 4; ++p) {
                dumps[i][p] =
                    (folder_ / ("tcpdump" + std::to_string(i) + kPlaces[p].name + ".pcap"))
                        .string();
                const std::string& netns = kPlaces[p].server ? sides_[i].server : sides_[i].client;
                tcpdumps[i][p] = kPlaces[p].adapter_end ? StartTcpdumpOnAdapter(netns, dumps[i][p])
                                                        : StartTcpdump(netns, dumps[i][p]);
                ASSERT_GT(tcpdumps[i][p], 0) << "tcpdump started on " << kPlaces[p].name;
            }
        }
        // Both downloads at once.
        std::uint16_t ports[2] = {};
        std::thread second([&] { ports[1] = Download(sides_[1]); });
        ports[0] = Download(sides_[0]);
        second.join();
        SeenBy seen[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_NE(ports[i], 0) << "the download on adapter " << i;
            // Each interface's capture once the connection closed there and it holds every frame
            // the other one sent: the daemon forwards a frame milliseconds later on a busy machine
            // (the server's last acknowledgement reaches the client after its close is seen).
            const auto closed_with = [](bool out, std::size_t count) {
                return [out, count](const std::vector<vxd::CapturedFrame>& frames) {
                    return live::Closed(live::FramesOf(frames)) &&
                           OneWay(frames, out).size() >= count;
                };
            };
            seen[i].server = SeenByTcpdump(dumps[i][1], ports[i]);
            seen[i].client = SeenByTcpdump(
                dumps[i][0], ports[i], closed_with(false, OneWay(seen[i].server, false).size()));
            seen[i].server = SeenByTcpdump(dumps[i][1], ports[i],
                                           closed_with(true, OneWay(seen[i].client, true).size()));
            seen[i].stack_end =
                SeenByTcpdump(dumps[i][2], ports[i], true, OneWay(seen[i].client, true).size());
            seen[i].wire_end =
                SeenByTcpdump(dumps[i][3], ports[i], false, OneWay(seen[i].server, false).size());
            for (const pid_t tcpdump : tcpdumps[i]) StopTcpdump(tcpdump);
            for (const auto* whole : {&seen[i].client, &seen[i].server}) {
                ASSERT_TRUE(live::Closed(live::FramesOf(*whole)))
                    << whole->size() << " frames seen by tcpdump on adapter " << i
                    << (whole == &seen[i].server ? "'s server" : "'s client");
            }
            EXPECT_GT(seen[i].client.size(), 200u) << "a 300 KB download";
        }
        // Recording off, as the console's Stop stores it and posts it: both recordings close.
        storage::AdapterGroup internet = StoredGroup(1), lan = StoredGroup(2);
        console::ApplyStop(20, internet, &lan);
        ASSERT_TRUE(internet.Save());
        ASSERT_TRUE(lan.Save());
        ASSERT_EQ(PostCommand(engine::kAllInstances, 0, engine::kCmdStopRecording), 0u);
        // The captures the service reported lost when the recordings closed, on either adapter.
        std::uint32_t reported_lost = 0;
        {
            std::istringstream log(
                vxd::testing::CommandOutput("gsf cat '" + home() +
                                            "/trace.dfl' nfxdbg.log | grep -a -o "
                                            "'[0-9]* captured frames could not be recorded'"));
            std::uint32_t count = 0;
            std::string rest;
            while (log >> count && std::getline(log, rest)) reported_lost += count;
        }
        // How often the daemon held a frame for the capture ring's reader.
        std::uint64_t holds = 0, expired = 0;
        daemon_->dispatcher().Call([&] {
            holds = daemon_->host().capture_holds();
            expired = daemon_->host().capture_holds_expired();
        });
        std::printf("frames held for the capture rings' reader: %llu (%llu ran out)\n",
                    static_cast<unsigned long long>(holds),
                    static_cast<unsigned long long>(expired));
        for (std::uint8_t i = 0; i < 2; ++i) {
            SCOPED_TRACE("adapter " + std::to_string(i));
            const std::string copy =
                (folder_ / ("recording" + std::to_string(i) + ".pcap")).string();
            ASSERT_TRUE(ExtractRecording(i, copy));
            EXPECT_EQ(Shell("tshark -r '" + copy + "' > /dev/null 2>&1"), 0) << "tshark reads it";
            std::string error;
            const auto recording = vxd::ReadCapture(copy, &error);
            ASSERT_TRUE(recording.has_value()) << error;
            ExpectRecordedAsTcpdumpSaw(OfConnectionStamped(*recording, ports[i]), seen[i],
                                       reported_lost);
        }
    });
}

// The service as its own process, killed with SIGKILL in the middle of a slow download that it
// records: "records.dfl" stays whole (olefile and tshark read it), and the recording holds the
// download's frames as tcpdump saw them up to its last commit, at most a few seconds before the
// kill.
TEST_F(RecordingLiveTest, AKilledServiceLeavesItsRecordingUpToItsLastCommit) {
    kobj::testing::ChildProcess install(NFX_SVC, {"-i", home()});
    ASSERT_EQ(install.Wait(static_cast<int>(platform::ScaleTimeout(30000))), 0);
    WriteParameters();
    StorePolicy(TwoAdapters(1));
    StoreRecordingStart();
    kobj::testing::ChildProcess start(NFX_SC, {"start", "nfxsvc"});
    ASSERT_EQ(start.Wait(static_cast<int>(platform::ScaleTimeout(60000))), 0);
    console::SharedBlockFrame block;
    pid_t pid = 0;
    ASSERT_TRUE(WaitUntil([&] {
        if (!block.Map()) return false;
        pid = static_cast<pid_t>(block.view().U32(engine::block::kServicePid));
        return pid > 0 && block.view().AdapterCount() == 2;
    }));
    // However the test ends, the service does not outlive it.
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> end_service(
        &pid, [](const pid_t* p) { (void)kill(*p, SIGKILL); });
    // (The service may be running its own start-up reload meanwhile: the answers are not this
    // test's concern, the recording is.)
    (void)PostCommand(0, 0, engine::kCmdProvisionAdapter);
    (void)PostCommand(1, 0, engine::kCmdProvisionAdapter);
    (void)PostCommand(engine::kAllInstances, storage::kDefaultUserId,
                      engine::kCmdSystemConfiguration);
    // The stored recording is open once its header reached the disk (a commit, or two seconds).
    ASSERT_TRUE(WaitUntil([&] {
        return ExtractRecording(0, (folder_ / "header.pcap").string()) &&
               std::filesystem::file_size(folder_ / "header.pcap") >= 24;
    })) << "the recording opened";
    // A server that sends its 300 KB answer in 10 KB pieces, three a second: ten seconds on the
    // wire (a client's slow reading would not do: the answer would wait in its socket buffer).
    const std::string slow_server =
        "import socket, time\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('0.0.0.0', 8081))\n"
        "s.listen(4)\n"
        "print('listening', flush=True)\n"
        "c = s.accept()[0]\n"
        "c.recv(4096)\n"
        "c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: 307200\\r\\n\\r\\n')\n"
        "for i in range(30):\n"
        "    c.sendall(bytes([i]) * 10240)\n"
        "    time.sleep(0.33)\n"
        "c.close()\n";
    kobj::testing::ChildProcess server(
        "/bin/sh",
        {"-c", "exec ip netns exec " + sides_[0].server + " python3 -c \"" + slow_server + "\""});
    const auto up = server.ReadLine(static_cast<int>(platform::ScaleTimeout(20000)));
    ASSERT_TRUE(up && *up == "listening") << up.value_or("(nothing)");
    // tcpdump on the client's interface, and on the adapter's end of the client's and of the
    // server's, where the adapter receives the outbound and the inbound frames.
    const std::string dump = (folder_ / "tcpdump.pcap").string();
    const std::string stack_dump = (folder_ / "tcpdumpstackend.pcap").string();
    const std::string wire_dump = (folder_ / "tcpdumpwireend.pcap").string();
    const pid_t tcpdump = StartTcpdump(sides_[0].client, dump, "8081");
    ASSERT_GT(tcpdump, 0) << "tcpdump started";
    const pid_t stack_tcpdump = StartTcpdumpOnAdapter(sides_[0].client, stack_dump, "8081");
    ASSERT_GT(stack_tcpdump, 0) << "tcpdump started on the adapter's stack end";
    const pid_t wire_tcpdump = StartTcpdumpOnAdapter(sides_[0].server, wire_dump, "8081");
    ASSERT_GT(wire_tcpdump, 0) << "tcpdump started on the adapter's wire end";
    // Killed after five seconds of the ten.
    std::uint16_t port = 0;
    std::thread download([&] { port = Download(sides_[0], "8081"); });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    timespec killed{};
    ::clock_gettime(CLOCK_REALTIME, &killed);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    download.join();
    ASSERT_NE(port, 0) << "the download went on without the service";
    const std::vector<vxd::CapturedFrame> seen = SeenByTcpdump(dump, port);
    const std::vector<vxd::CapturedFrame> at_adapter[2] = {
        SeenByTcpdump(wire_dump, port, false, OneWay(seen, false).size()),
        SeenByTcpdump(stack_dump, port, true, OneWay(seen, true).size())};
    for (const pid_t each : {tcpdump, stack_tcpdump, wire_tcpdump}) StopTcpdump(each);
    ASSERT_TRUE(live::Closed(live::FramesOf(seen)));

    const std::string copy = (folder_ / "recording.pcap").string();
    ASSERT_TRUE(ExtractRecording(0, copy)) << "olefile reads the killed service's store";
    EXPECT_EQ(Shell("tshark -r '" + copy + "' > /dev/null 2>&1"), 0) << "tshark reads it";
    std::string error;
    const auto recording = vxd::ReadCapture(copy, &error);
    ASSERT_TRUE(recording.has_value()) << error;
    const std::vector<vxd::CapturedFrame> recorded = OfConnectionStamped(*recording, port);
    ASSERT_FALSE(recorded.empty()) << "frames committed before the kill";
    // Each way, every recorded frame is one tcpdump saw on the adapter's end where the frame came
    // in, in that tcpdump's order (the client's interface may see two frames the other way round:
    // see ExpectRecordedAsTcpdumpSaw). (The service's own reload soon after its start may close
    // and open the recording again: frames of that moment are not recorded.)
    for (const bool out : {false, true}) {
        const Frames ours = OneWay(recorded, out);
        EXPECT_TRUE(AsHandedOver(out ? "outbound frames recorded before the kill"
                                     : "inbound frames recorded before the kill",
                                 ours, OneWay(at_adapter[out], out), false));
        EXPECT_GT(ours.size(), 3u) << (out ? "outbound" : "inbound");
    }
    EXPECT_LT(recorded.size(), seen.size()) << "nothing is recorded after the kill";
    // The last commit came at most its interval (2 s) and a second of slack before the kill.
    const vxd::CapturedFrame& last = recorded.back();
    const std::int64_t last_us = last.seconds * 1'000'000 + last.microseconds;
    const std::int64_t killed_us = std::int64_t{killed.tv_sec} * 1'000'000 + killed.tv_nsec / 1000;
    EXPECT_GT(last_us, killed_us - 3'000'000) << "the recording reaches to its last commit";
    EXPECT_LE(last_us, killed_us);
}

// A daemon with an Internet adapter and a LAN adapter: each is filtered by its own group. The
// Internet group's user may not reach one site; the LAN group blocks everything (its global
// filtering), which the Internet adapter never does.
TEST_F(RecordingLiveTest, InternetAndLanAdaptersAreFilteredEachByItsOwnGroup) {
    host::ResetServiceLogForTesting();
    WriteParameters();
    storage::testconfig::TestConfiguration config = TwoAdapters(2);
    config.users[0].blocked_sites = {kOtherSite};
    config.adapter_groups[1].global_filtering = 1;
    StorePolicy(config);
    WithService([&] {
        ASSERT_EQ(PostCommand(0, 0, engine::kCmdProvisionAdapter), 0u);
        ASSERT_EQ(PostCommand(1, 0, engine::kCmdProvisionAdapter), 0u);
        ASSERT_EQ(PostCommand(engine::kAllInstances, storage::kDefaultUserId,
                              engine::kCmdSystemConfiguration),
                  0u);
        // Each refusal is awaited: the service loads its users' rules again soon after it starts.
        EXPECT_TRUE(WaitUntil([&] { return Fetch(sides_[0], kOtherSite, "index.html", 2) != 0; }))
            << "the Internet group's user may not reach " << kOtherSite;
        EXPECT_TRUE(WaitUntil([&] { return Fetch(sides_[1], kServer, "index.html", 2) != 0; }))
            << "the LAN group blocks everything on the LAN adapter";
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Fetch(sides_[0], kServer, "index.html", 5), 0) << "the Internet adapter";
            EXPECT_NE(Fetch(sides_[0], kOtherSite, "index.html", 2), 0) << "the Internet adapter";
            EXPECT_NE(Fetch(sides_[1], kServer, "index.html", 2), 0) << "the LAN adapter";
            EXPECT_NE(Fetch(sides_[1], kOtherSite, "index.html", 2), 0) << "the LAN adapter";
        }
    });
}

// The same daemon with the LAN group's own member in force. The
// Internet group's user may not reach one site from the client of the Internet adapter. The LAN
// adapter's computers sit on its wire side and fetch from a web server on its stack side (the
// router's own host): the LAN group's computer group (its own member, by address) may not reach
// one of that server's addresses, which the LAN's other computers (the Default Computer) and the
// Internet adapter's client may; and the Internet user's blocked site stays open on the LAN.
// The group's policy has no activity reports: the driver still tracks its connections, which its
// site rules read.
TEST_F(RecordingLiveTest, TheLanGroupsComputerGroupIsFilteredOnTheLanAdapter) {
    constexpr const char* kLanServer = "10.81.0.1";   // the LAN adapter's stack side
    constexpr const char* kLanBlocked = "10.81.0.6";  // the same server, the LAN group's block
    constexpr const char* kGroupComputer = "10.81.0.2";
    constexpr const char* kOtherComputer = "10.81.0.3";
    const Side& lan_side = sides_[1];
    ASSERT_EQ(Shell("ip -n " + lan_side.client + " addr add " + std::string(kLanBlocked) +
                    "/24 dev nfxtap"),
              0);
    vxd::testing::NetnsWebServer lan_web(lan_side.client, (folder_ / "www").string());
    // A fetch by a LAN computer (its address on the LAN adapter's wire side).
    const auto from_lan = [&](const std::string& computer, const std::string& address,
                              int max_time) {
        return Shell("ip netns exec " + lan_side.server + " curl -s -o /dev/null --interface " +
                     computer + " --max-time " + std::to_string(max_time) + " http://" + address +
                     ":8080/index.html");
    };
    ASSERT_TRUE(WaitUntil([&] { return from_lan(kGroupComputer, kLanServer, 2) == 0; }))
        << "the LAN's web server answers";

    host::ResetServiceLogForTesting();
    WriteParameters();
    storage::testconfig::TestConfiguration config = TwoAdapters(2);
    config.users[0].blocked_sites = {kOtherSite};
    storage::AdapterGroup& lan = config.adapter_groups[1];
    lan.group_users = {storage::kDefaultComputerId, 5001};
    lan.default_user = storage::kDefaultComputerId;
    storage::UserRecord computer;
    computer.id = storage::kDefaultComputerId;
    computer.name = "Default Computer";
    computer.kind = 4;
    storage::UserRecord blocking;
    blocking.id = 5001;
    blocking.name = "Kids Computers";
    blocking.kind = 2;
    const std::uint32_t group_computer = 10u << 24 | 81u << 16 | 2u;
    blocking.address_entries = {{group_computer, group_computer, 0, 0}};
    blocking.blocked_sites = {kLanBlocked};
    config.users.push_back(computer);
    config.users.push_back(blocking);
    StorePolicy(config);
    WithService([&] {
        ASSERT_EQ(PostCommand(0, 0, engine::kCmdProvisionAdapter), 0u);
        ASSERT_EQ(PostCommand(1, 0, engine::kCmdProvisionAdapter), 0u);
        ASSERT_EQ(PostCommand(engine::kAllInstances, storage::kDefaultUserId,
                              engine::kCmdSystemConfiguration),
                  0u);
        // Each refusal is awaited: the service loads its users' rules again soon after it starts.
        EXPECT_TRUE(WaitUntil([&] { return Fetch(sides_[0], kOtherSite, "index.html", 2) != 0; }))
            << "the Internet group's user may not reach " << kOtherSite;
        EXPECT_TRUE(WaitUntil([&] { return from_lan(kGroupComputer, kLanBlocked, 2) != 0; }))
            << "the LAN group's computer group may not reach " << kLanBlocked;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Fetch(sides_[0], kServer, "index.html", 5), 0) << "the Internet adapter";
            EXPECT_NE(Fetch(sides_[0], kOtherSite, "index.html", 2), 0) << "the Internet adapter";
            EXPECT_EQ(from_lan(kGroupComputer, kLanServer, 5), 0) << "the LAN adapter";
            EXPECT_NE(from_lan(kGroupComputer, kLanBlocked, 2), 0) << "the LAN adapter";
            EXPECT_EQ(from_lan(kOtherComputer, kLanBlocked, 5), 0)
                << "the LAN adapter, another computer";
            EXPECT_EQ(Fetch(sides_[1], kOtherSite, "index.html", 5), 0)
                << "the LAN adapter's own host reaches the Internet user's blocked site";
        }
    });
}

}  // namespace
}  // namespace nfx
