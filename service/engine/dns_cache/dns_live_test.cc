// Answers of a real DNS server reach the drivers: dnsmasq serves A and CNAME records in a private
// network namespace, dig asks it, the parsed answers go into the DNS cache, and the cache hands
// the records of filtered names to the driver library (recording back end) in its batches.
// Needs root (a namespace of its own), dnsmasq and dig; skipped with the reason otherwise.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/base/clock.h"
#include "platform/nfxsdk/recording_backend.h"
#include "service/engine/dns_cache/dns_manager.h"
#include "service/host/adapters/driver_events.h"

// Runs the server and its client on a worker thread inside a separate network namespace, while the
// main thread waits and then checks the driver calls. The worker turns dig's text into records and
// adds them to the DNS cache. After the join, the main thread asks the cache to send the records
// of one rule name at a time and compares the recorded driver calls with the expected batches. The
// cache and the failure text are shared without a lock, which works only because the main thread
// leaves them alone until the join.
extern char** environ;

namespace nfx::engine {
namespace {

bool Installed(const char* program) {
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A command that cannot be started gives an empty string, just like one that prints nothing, and
// the exit status is dropped, so callers can judge only by the text.
std::string Output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        (void)::pclose(pipe);
    }
    return out;
}

// dig's answer section ("name. TTL IN A address" / "name. TTL IN CNAME target.") as one A-record
// per owner name, in the order the owners appear.
std::vector<NfxDnsARecord> ParseAnswers(const std::string& answers) {
    std::vector<NfxDnsARecord> records;
    std::map<std::string, std::size_t> index;
    std::istringstream lines(answers);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string owner, ttl, cls, type, data;
        // Lines with fewer than five fields, or whose third field is not IN, are skipped, which
        // also drops blank lines and dig's own messages.
        if (!(fields >> owner >> ttl >> cls >> type >> data) || cls != "IN") continue;
        if (owner.ends_with('.')) owner.pop_back();
        if (data.ends_with('.')) data.pop_back();
        // The size is taken before the push below, so it is the position the new record will get.
        // Positions stay valid when the vector grows, where pointers would not.
        auto [it, fresh] = index.emplace(owner, records.size());
        if (fresh) {
            records.push_back(NfxDnsARecord{});
            // strncpy adds no terminator to a name of 63 or more characters, so the end of the
            // string relies on the record having started out value-initialised.
            std::strncpy(records.back().host_name, owner.c_str(), 63);
        }
        NfxDnsARecord& record = records[it->second];
        in_addr address{};
        // Once the record is full, further A lines match neither branch and are dropped.
        if (type == "A" && ::inet_pton(AF_INET, data.c_str(), &address) == 1 &&
            record.address_count < NFX_AR_MAX_ADDRESSES) {
            record.addresses[record.address_count++] = address.s_addr;  // network byte order
        } else if (type == "CNAME") {
            std::strncpy(record.second_name, data.c_str(), 63);
        }
    }
    return records;
}

TEST(DnsLive, AnswersOfARealServerGoToTheDriversInBatches) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    if (!Installed("dnsmasq") || !Installed("dig")) {
        GTEST_SKIP() << "needs dnsmasq and dig (tools/packages/vxd.txt)";
    }
    // mkdtemp replaces the X's in place, so this must be a writable array, and the path is copied
    // only after the call.
    char folder_template[] = "/tmp/nfx_dns_live_XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    {
        std::ofstream hosts(folder + "/hosts");
        hosts << "10.1.0.1 www.example.test\n10.1.0.2 multi.example.test\n"
                 "10.1.0.3 multi.example.test\n";
        for (int i = 0; i < 128; ++i)
            hosts << "10.2." << i / 100 << "." << i % 100 + 1 << " big.example.test\n";
    }

    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed(backend);
    NfxAgentBlock agent{};
    ASSERT_EQ(registerUserAgent(&agent, NFX_DEVICE_NAME), 0u);
    DnsManager dns(DnsSettings{"", "", 12, 0});
    const host::AdapterLog log = [](auto, auto, auto, const std::string&) {};

    // Carries errors out of the thread, where a fatal assertion would return only from the lambda
    // and not end the test.
    std::string failure;
    std::thread inside([&] {
        // Only the calling thread moves to the new namespace. The processes it starts inherit it,
        // so dnsmasq and dig must both be launched from this thread.
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = "unshare failed";
            return;
        }
        if (std::system("ip link set lo up") != 0) {
            failure = "cannot bring up lo";
            return;
        }
        const std::string hosts_option = "--addn-hosts=" + folder + "/hosts";
        // Staying in the foreground keeps the spawned pid that of the server, which the kill and
        // wait below need. Without resolv and the system hosts file, answers come only from the
        // test's hosts file and the cname option.
        const char* argv[] = {"dnsmasq",
                              "--keep-in-foreground",
                              "--no-resolv",
                              "--no-hosts",
                              "--user=root",
                              "--listen-address=127.0.0.1",
                              "--bind-interfaces",
                              "--port=5353",
                              "--pid-file=",
                              "--cname=alias.example.test,www.example.test",
                              hosts_option.c_str(),
                              nullptr};
        pid_t server = 0;
        if (::posix_spawnp(&server, "dnsmasq", nullptr, nullptr, const_cast<char**>(argv),
                           environ) != 0) {
            failure = "cannot start dnsmasq";
            return;
        }
        const auto dig = [](const std::string& name) {
            // The output is limited to the answer section, the form ParseAnswers reads. TCP leaves
            // room for the 128 addresses, whose records take over 2048 bytes.
            return Output("dig @127.0.0.1 -p 5353 +tcp +tries=1 +time=1 +noall +answer " + name +
                          " A 2>/dev/null");
        };
        // dnsmasq answers once it listens.
        const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(10000);
        while (dig("www.example.test").empty() && platform::TickCount64() < deadline) {
        }
        for (const char* name : {"alias.example.test", "multi.example.test", "big.example.test"}) {
            const std::vector<NfxDnsARecord> records = ParseAnswers(dig(name));
            // A missing answer does not stop the loop, so the final message names each host that
            // failed.
            if (records.empty()) failure += std::string("no answer for ") + name + "; ";
            dns.AddRecords(records);
        }
        ::kill(server, SIGTERM);
        (void)::waitpid(server, nullptr, 0);
    });
    // By now the worker has either returned early or waited for dnsmasq to exit, so the hosts file
    // is no longer needed.
    inside.join();
    std::filesystem::remove_all(folder);
    ASSERT_EQ(failure, "");

    const DnsManager::SendRecord send = [&](const NfxDnsARecord& record) {
        return host::LoadFilteredRecord(agent, record, log);
    };
    struct Case {
        const char* rule_name;
        std::vector<std::string> batches;
    };
    const Case cases[] = {
        // The alias and the name it stands for, one batch each.
        {"alias.example.test",
         {"setURLARecords names=1 addresses=0", "setURLARecords names=1 addresses=1"}},
        {"multi.example.test", {"setURLARecords names=1 addresses=2"}},
        // 128 addresses fit no batch whole: the first 127 go, and the walk ends.
        {"big.example.test", {"setURLARecords names=1 addresses=127"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule_name);
        // Clearing first keeps the registration and the previous case out of this transcript.
        backend.ClearCalls();
        EXPECT_EQ(dns.UpdateFilteredARecords({c.rule_name}, send),
                  std::vector<std::string>{c.rule_name});
        EXPECT_EQ(backend.Transcript({"registerUserAgent"}), c.batches);
    }
    // The batch carries the server's addresses as they came off the wire.
    backend.ClearCalls();
    (void)dns.UpdateFilteredARecords({"multi.example.test"}, send);
    const auto calls = backend.Calls();
    ASSERT_EQ(calls.size(), 1u);
    NfxFilteredARBuffer batch;
    // The size must match before the copy, or memcpy could read past the recorded bytes.
    ASSERT_EQ(calls[0].bytes.size(), sizeof batch);
    std::memcpy(&batch, calls[0].bytes.data(), sizeof batch);
    EXPECT_STREQ(batch.host_names[0], "multi.example.test");
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < 2; ++i) {
        NfxARAddressEntry entry;
        std::memcpy(&entry, &batch.entries[i], sizeof entry);
        char text[INET_ADDRSTRLEN];
        // The entry is already in network byte order, as inet_ntop expects, so nothing is swapped.
        in_addr a{entry.address};
        addresses.emplace_back(::inet_ntop(AF_INET, &a, text, sizeof text));
    }
    // The order of A records in an answer is not fixed, so both addresses are sorted before
    // comparing.
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.1.0.2", "10.1.0.3"}));
    std::string name;
    EXPECT_TRUE(dns.Lookup(::inet_addr("10.1.0.1"), name));
    EXPECT_EQ(name, "www.example.test");
}

}  // namespace
}  // namespace nfx::engine
