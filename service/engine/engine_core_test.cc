// The engine's core: result codes, the shared block's layout as an independent decoder reads it,
// the task framework and the engine thread's start and stop, the active user.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/object_names.h"
#include "common/trace_log.h"
#include "platform/base/clock.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/base/thread_priority.h"
#include "platform/kobj/file_mapping.h"
#include "platform/kobj/testing/child_process.h"
#include "platform/registry/registry.h"
#include "service/engine/adapter_table.h"
#include "service/engine/command_channel.h"
#include "service/engine/engine.h"
#include "service/engine/named_objects.h"
#include "service/engine/object_registry.h"
#include "storage/records/adapter_store.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/records/testing/memory_stream_store.h"
#include "storage/records/user_record.h"

namespace nfx::engine {
namespace {

// Gives each test its own state directory, trace file and in-memory record store. The factory, the
// trace log, the stream store and the timeout scale belong to the process, so TearDown puts them
// back for the next test.
class EngineCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetTimeoutScale(0.02);  // 30 s waits take 600 ms
        common::ResetTraceLogForTesting();
        trace_path_ = root_.path() + "/engine.log";
        // IchThread calls InitTraceLog again with the registry's settings. Tests that look for the
        // engine's lines in this file rely on this earlier call staying in force.
        common::InitTraceLog(trace_path_, 0xF, 10'000'000);
        storage::SetStreamStore(&store_);
    }
    void TearDown() override {
        // Detaches the store before the fixture destroys it, as the storage layer holds only a
        // pointer.
        storage::SetStreamStore(nullptr);
        (void)Factory::Instance().Cleanup(true);
        common::ResetTraceLogForTesting();
        platform::SetTimeoutScale(0);
    }
    // Reads the file afresh on each call, so a test sees what was written up to then. A file that
    // cannot be opened gives an empty text.
    [[nodiscard]] std::string Trace() const {
        std::ifstream file(trace_path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Declared first, so the directory exists before the other members and is removed after them.
    platform::ScopedStateRoot root_;
    storage::testing::MemoryStreamStore store_;
    std::string trace_path_;
};

// A minimal handler set: code 56 answers its parameter; everything else succeeds.
class EchoHandlers final : public CommandHandlers {
public:
    ResultCode Dispatch(std::uint32_t code, std::uint32_t parameter) override {
        ++dispatched;
        return code == kCmdApplySchedules ? parameter : 0;
    }
    std::atomic<int> dispatched{0};
};

// Waits until the engine has run its two start-up commands.
bool WaitForStartUpCommands(SharedBlockView block) {
    // Compares with exactly 2, so this helper works only before the test completes a command of
    // its own; with a third one done it would wait in vain.
    return kobj::testing::WaitUntil([&block] { return block.CompletedSequence().load() == 2; },
                                    5000);
}

// Runs the Python decoder over the dump at path and collects its "name=value" lines. A line is
// split at its first '=', so "log_limits=100,101,102" gives the key log_limits and the rest as
// value. Lines without '=' are dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> RunDecoder(const std::string& path) {
    std::map<std::string, std::string> fields;
    FILE* pipe = ::popen(
        ("/usr/bin/python3 " NFX_ENGINE_TESTDATA "/decode_block.py '" + path + "'").c_str(), "r");
    // The empty map makes the caller fail on the first field it looks for.
    if (pipe == nullptr) return fields;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        const std::size_t eq = text.find('=');
        if (eq != std::string::npos) fields[text.substr(0, eq)] = text.substr(eq + 1);
    }
    ::pclose(pipe);
    return fields;
}

// Fills a live block with known values, posts one command, dumps the raw bytes and compares what
// the script reads from them. Offsets changed on the C++ side alone would go unnoticed by C++ code
// that both writes and reads through them, but not here.
TEST_F(EngineCoreTest, BlockWrittenByTheServiceReadsRightInAnIndependentDecoder) {
    EchoHandlers handlers;
    EngineThread engine;
    EngineOptions options;
    options.handlers = &handlers;
    ASSERT_EQ(engine.Start(std::move(options)), 0u);
    SharedBlockView block = Factory::Instance().GetSharedBlock();
    ASSERT_TRUE(block.valid());
    // The start-up commands must be finished first, or they would compete with the command posted
    // below for the one command record, and the sequence numbers would not be settled.
    ASSERT_TRUE(WaitForStartUpCommands(block));
    // What the adapter table upkeep and the log-limit handler store.
    storage::SharedAdapterEntry entry{};
    entry.instance = 7;
    entry.provisioned = 1;
    std::snprintf(entry.name, sizeof entry.name, "%s", "eth-lan");
    block.SetAdapterEntry(0, entry);
    block.SetU32(block::kAdapterCount, 1);
    block.SetGroupWord(7, 2);
    block.SetGroupWord(300, 1);  // past the table: ignored
    // Three separate series of 32-bit words, so a table read at a neighbour's offset or in another
    // order gives visibly different numbers.
    for (std::uint32_t i = 0; i < 3; ++i) {
        block.SetU32(block::kLogLimits + 4 * i, 100 + i);
        block.SetU32(block::kLanBuffers + 4 * i, 200 + i);
        block.SetU32(block::kInternetBuffers + 4 * i, 300 + i);
    }
    CommandPoster poster(ConsolePosterLimits());
    // Group 1, instance 7, parameter 0x4321. The handler echoes the parameter, so the result 17185
    // cannot be mistaken for the plain 0 of other commands.
    const PostOutcome outcome = poster.Post({1, 7, 0x4321, kCmdApplySchedules});
    ASSERT_EQ(outcome.status, 0u);
    EXPECT_EQ(outcome.result, 0x4321u);

    const std::string dump = root_.path() + "/block.bin";
    {
        // The inner scope closes the file, which flushes it before the decoder opens it.
        std::ofstream file(dump, std::ios::binary);
        // Copied while the engine still runs, so the dump shows a live service with its last
        // command completed.
        file.write(reinterpret_cast<const char*>(block.bytes().data()),
                   static_cast<std::streamsize>(block.bytes().size()));
    }
    const auto fields = RunDecoder(dump);
    (void)engine.Stop();
    // The engine runs inside the test process, which is why both process ids are the test's own.
    const std::map<std::string, std::string> expected = {
        {"service_pid", std::to_string(::getpid())},
        {"service_instance_pid", std::to_string(::getpid())},
        {"command_group", "1"},
        {"command_instance", "7"},
        {"command_parameter", std::to_string(0x4321)},
        {"command_check", std::to_string(CommandCheckWord())},
        {"command_code", "56"},
        {"command_state", "1"},
        {"command_result", std::to_string(0x4321)},
        {"semaphore_holder", "0"},
        {"adapter_capacity", "255"},
        {"adapter_count", "1"},
        {"adapter0_instance", "7"},
        {"adapter0_name", "eth-lan"},
        {"group_word7", "2"},
        {"activity_capacity", "512"},
        {"connection_capacity", "512"},
        {"trust_capacity", "50"},
        {"log_limits", "100,101,102"},
        {"lan_buffers", "200,201,202"},
        {"internet_buffers", "300,301,302"},
        {"trust_end", "687098"},
    };
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(name);
        // Checked with ASSERT because at() below would throw on a field the decoder did not print.
        ASSERT_TRUE(fields.contains(name));
        EXPECT_EQ(fields.at(name), value);
    }
    // The start-up commands ran before ours: 0, then 57, then 56.
    EXPECT_EQ(fields.at("post_sequence"), "3");
    EXPECT_EQ(fields.at("completed_sequence"), "3");
}

// A task that records its life and, when told, ignores its stop event.
struct TaskProbe {
    // Tasks constructed minus tasks destroyed. It reaches 0 when the task objects are gone, which
    // is later than the return of their Run.
    std::atomic<int> alive{0};
    // Lets hanging tasks end. A test that hangs one must set this and wait for alive to reach 0
    // before the probe leaves scope, as the task's thread still uses it.
    std::atomic<bool> release_hung{false};
};

// Counts itself in the probe while it exists. Without hang it behaves like the base task and ends
// on its stop event.
class ProbeTask final : public ServiceTask {
public:
    ProbeTask(StopEvent stop, TaskProbe& probe, bool hang)
        : ServiceTask(std::move(stop)), probe_(probe), hang_(hang) {
        ++probe_.alive;
    }
    ~ProbeTask() override { --probe_.alive; }
    std::uint32_t Run() override {
        if (!hang_) return ServiceTask::Run();
        // The stop event is not looked at here; the flag is polled every 5 ms.
        while (!probe_.release_hung.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    }

private:
    TaskProbe& probe_;
    bool hang_;
};

// Builds the five tasks under the engine's own names and in its start order. The task whose name
// equals hung ignores its stop event.
std::vector<TaskDefinition> ProbeTasks(TaskProbe& probe, std::string_view hung = "") {
    std::vector<TaskDefinition> definitions;
    for (const char* name : {"AppHandler", "ConfigSrv", "TimerSrv", "AppWaitSrv", "TrustSrv"}) {
        // Worked out now and copied into the lambda, because hung is only a view and its text may
        // be gone when the factory runs.
        const bool hang = hung == name;
        definitions.push_back({name, [&probe, hang](StopEvent stop) {
                                   return std::make_unique<ProbeTask>(std::move(stop), probe, hang);
                               }});
    }
    return definitions;
}

TEST_F(EngineCoreTest, TasksStartInOrderAndStopTogether) {
    TaskProbe probe;
    std::vector<std::string> started;
    // Notes each thread asked for and passes the call on to the real start, so the vector's size
    // is the number of threads started.
    TaskManager tasks([&started](std::function<std::uint32_t()> body, kobj::Thread& out) {
        started.push_back("thread");
        return kobj::Thread::Start(std::move(body), out);
    });
    ASSERT_TRUE(tasks.StartTasks(ProbeTasks(probe)));
    EXPECT_EQ(tasks.Names(), (std::vector<std::string>{"AppHandler", "ConfigSrv", "TimerSrv",
                                                       "AppWaitSrv", "TrustSrv"}));
    EXPECT_EQ(started.size(), 5u);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(tasks.StopTasks());
    // All five stop at once: far less than one 3-second round of the base body.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_EQ(probe.alive.load(), 0);
    // StopTasks also empties the manager's list, so the names describe running tasks only.
    EXPECT_TRUE(tasks.Names().empty());
}

// The third start answers 8, so TimerSrv is missing from the names while the fourth and fifth task
// are there. StartTasks goes on after a failure and reports it through its result.
TEST_F(EngineCoreTest, ThreadThatDoesNotStartFailsStartButTheRestStart) {
    TaskProbe probe;
    int calls = 0;
    TaskManager tasks([&calls](std::function<std::uint32_t()> body, kobj::Thread& out) {
        if (++calls == 3) return platform::Status{8};  // TimerSrv
        return kobj::Thread::Start(std::move(body), out);
    });
    EXPECT_FALSE(tasks.StartTasks(ProbeTasks(probe)));
    EXPECT_EQ(tasks.Names(),
              (std::vector<std::string>{"AppHandler", "ConfigSrv", "AppWaitSrv", "TrustSrv"}));
    // The task that never got a thread does not count against the stop; the four others ended in
    // time.
    EXPECT_TRUE(tasks.StopTasks());
}

TEST_F(EngineCoreTest, HungTaskIsLoggedAndTheStopWaitIsBounded) {
    TaskProbe probe;
    {
        // Destroyed at the end of the inner scope while the hung task's thread still runs, so that
        // thread must not depend on the manager.
        TaskManager tasks;
        ASSERT_TRUE(tasks.StartTasks(ProbeTasks(probe, "TimerSrv")));
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(tasks.StopTasks());
        // Under the fixture's scale a 30 s wait lasts 600 ms, so 10 s leaves ample room for a slow
        // machine and still catches a wait without limit.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    }
    // The number in brackets counts from zero: TimerSrv is the third task.
    EXPECT_NE(Trace().find("Service: Could not close task [2], [TimerSrv]"), std::string::npos);
    EXPECT_EQ(probe.alive.load(), 1);  // left running, its stop event still valid
    probe.release_hung.store(true);
    // The probe lives on this stack, so the test may not return before the released task is
    // destroyed.
    EXPECT_TRUE(kobj::testing::WaitUntil([&probe] { return probe.alive.load() == 0; }, 5000));
}

TEST_F(EngineCoreTest, EngineStartsPostsTheStartUpCommandsAndStops) {
    EchoHandlers handlers;
    EngineThread engine;
    EngineOptions options;
    options.handlers = &handlers;
    ASSERT_EQ(engine.Start(std::move(options)), 0u);
    SharedBlockView block = Factory::Instance().GetSharedBlock();
    ASSERT_TRUE(block.valid());
    EXPECT_TRUE(WaitForStartUpCommands(block));
    // The block keeps the last command posted. Finding the log limits here after two completions
    // shows that they came second.
    EXPECT_EQ(block.ReadCommand().code, kCmdReadLogLimits);
    EXPECT_NE(engine.thread_id(), 0u);
    EXPECT_EQ(engine.Stop(), 0u);
    EXPECT_TRUE(engine.tasks_stopped());
    // Read only after Stop, because "VAZ: Closed" is written at the very end of the engine thread.
    const std::string trace = Trace();
    EXPECT_NE(trace.find("Configurator: Successfully initialized"), std::string::npos);
    EXPECT_NE(trace.find("Configurator: Ended"), std::string::npos);
    EXPECT_NE(trace.find("VAZ: Closed"), std::string::npos);
}

// Notes the nice value and the thread of every command it runs.
class PriorityProbe final : public CommandHandlers {
public:
    ResultCode Dispatch(std::uint32_t, std::uint32_t) override {
        // The kernel's thread id, which getpriority needs later; a std::thread::id would not do.
        thread.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        nice_while_running.store(platform::CurrentThreadNiceValue());
        return 0;
    }
    std::atomic<pid_t> thread{0};
    // 99 lies outside the nice range of -20 to 19, so a handler that never ran cannot pass for a
    // match.
    std::atomic<int> nice_while_running{99};
};

TEST_F(EngineCoreTest, CommandsRunAtHighestPriorityAndTheTaskComesBackAfter) {
    // Whether this process may raise a thread (root, or an RLIMIT_NICE allowance).
    bool permitted = false;
    // Tried on a short-lived thread, so the test thread's own nice value, read next, is not
    // touched.
    std::thread([&permitted] {
        const platform::ScopedThreadPriority probe(platform::kThreadPriorityHighest);
        // The second half covers a thread that already runs at -10 or better and so has nothing to
        // raise.
        permitted = probe.raised() || platform::CurrentThreadNiceValue() <= -10;
    }).join();
    // On Linux a new thread inherits the nice value of its creator, so this is also the value the
    // engine's tasks start with.
    const int own = platform::CurrentThreadNiceValue();

    PriorityProbe handlers;
    EngineThread engine;
    EngineOptions options;
    options.handlers = &handlers;
    ASSERT_EQ(engine.Start(std::move(options)), 0u);
    SharedBlockView block = Factory::Instance().GetSharedBlock();
    ASSERT_TRUE(WaitForStartUpCommands(block));
    // A command that reaches its handler without an adapter.
    EXPECT_EQ(PostConfig(1, 0, 0, kCmdExportTrustedApps), kResultSuccess);
    ASSERT_NE(handlers.thread.load(), 0);
    // A lower nice value means a higher priority, hence the min: from 0 the command is expected at
    // -10, while from -15 it stays at -15. Without permission it runs at the inherited value.
    EXPECT_EQ(handlers.nice_while_running.load(), permitted ? std::min(own, -10) : own);
    // Between commands the task is back at the priority it was started with.
    errno = 0;
    // On Linux PRIO_PROCESS with a thread id asks for that one thread. A return of -1 can be a
    // real nice value, so errno, cleared just before, tells whether the call failed.
    const int after = ::getpriority(PRIO_PROCESS, static_cast<id_t>(handlers.thread.load()));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(after, own);
    EXPECT_EQ(engine.Stop(), 0u);
}

// Probe tasks never open the configurator's ready event, so the engine thread stays in the polling
// part of WaitForReadiness until the stop event ends it.
TEST_F(EngineCoreTest, StopDuringStartUpPostsNothing) {
    TaskProbe probe;  // no configuration task: readiness never comes
    EngineThread engine;
    EngineOptions options;
    options.tasks = ProbeTasks(probe);
    ASSERT_EQ(engine.Start(std::move(options)), 0u);
    // The stop event exists before the thread runs: a stop at once is never lost.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.Stop(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(probe.alive.load(), 0);
    SharedBlockView block = Factory::Instance().GetSharedBlock();
    ASSERT_TRUE(block.valid());
    // The sequence grows with each post, so 0 shows that neither start-up command was written.
    EXPECT_EQ(block.PostSequence().load(), 0u);
}

TEST_F(EngineCoreTest, StartFailureLeavesNoTaskRunning) {
    TaskProbe probe;
    EngineThread engine;
    EngineOptions options;
    options.tasks = ProbeTasks(probe);
    int calls = 0;
    options.starter = [&calls](std::function<std::uint32_t()> body, kobj::Thread& out) {
        // The fourth thread, AppWaitSrv, is refused. This lambda runs on the engine thread, inside
        // StartTasks.
        if (++calls == 4) return platform::Status{8};
        return kobj::Thread::Start(std::move(body), out);
    };
    // Start answers only for the engine thread itself, so it succeeds here. The refused task shows
    // in the exit code that Stop returns.
    ASSERT_EQ(engine.Start(std::move(options)), 0u);
    EXPECT_EQ(engine.Stop(), 1u);
    // Covers the refused task as well: its object must be destroyed although it never ran.
    EXPECT_EQ(probe.alive.load(), 0);
    EXPECT_NE(Trace().find("VAZ: Unable to start the server"), std::string::npos);
}

TEST_F(EngineCoreTest, HungTaskAtEngineStopIsReportedAndTheFactoryStays) {
    TaskProbe probe;
    EngineThread engine;
    EngineOptions options;
    options.tasks = ProbeTasks(probe, "AppWaitSrv");
    ASSERT_EQ(engine.Start(std::move(options)), 0u);
    // A hung task does not change the exit code; it is told by tasks_stopped() and the
    // process-wide flag.
    EXPECT_EQ(engine.Stop(), 0u);
    EXPECT_FALSE(engine.tasks_stopped());
    // Nothing clears this flag, so it stays true for the tests that follow in the same process and
    // none of them can expect false.
    EXPECT_TRUE(TasksLeftRunning());
    // Given false, Cleanup refuses and keeps the shared block, which the hung thread could still
    // be using.
    EXPECT_FALSE(Factory::Instance().Cleanup(engine.tasks_stopped()));
    EXPECT_TRUE(Factory::Instance().HasSharedBlock());
    EXPECT_NE(Trace().find("[AppWaitSrv]"), std::string::npos);
    probe.release_hung.store(true);
    // TearDown calls Cleanup(true), which claims that all tasks have ended, so this wait has to
    // come first.
    EXPECT_TRUE(kobj::testing::WaitUntil([&probe] { return probe.alive.load() == 0; }, 5000));
}

TEST_F(EngineCoreTest, BlockOfTheWrongSizeFoundUnderTheNameIsReplaced) {
    const std::string name = common::GlobalObjectName(kServiceSharedBlockName);
    // One size too small and one 4096 bytes too large, so neither a "large enough" check nor a
    // "not too large" check alone would pass.
    for (const std::uint64_t size :
         {std::uint64_t{1000}, std::uint64_t{kServiceSharedBlockSize + 4096}}) {
        SCOPED_TRACE(size);
        kobj::FileMapping planted;
        ASSERT_EQ(kobj::FileMapping::Create(name, size, nullptr, planted), 0u);
        const SharedBlockView block = Factory::Instance().GetSharedBlock();
        ASSERT_TRUE(block.valid());
        // The capacity and the process id show a block that was created and filled in anew; the
        // planted mapping holds neither.
        EXPECT_EQ(block.U32(block::kAdapterCapacityField), 255u);
        EXPECT_EQ(block.U32(block::kServicePid), static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(planted.size(), size);  // the holder keeps what it had
        // Drops the new block, so the next round plants its mapping while the factory has none.
        ASSERT_TRUE(Factory::Instance().Cleanup(true));
    }
    // The system's text of the reason stays inside its record: one line, ended after "]".
    const std::string trace = Trace();
    const std::size_t at =
        trace.find("Factory: Discarding the shared memory found under its name [");
    ASSERT_NE(at, std::string::npos);
    // Takes the text up to the first "\r\n" after the message. A line break inside the system's
    // text would cut the record short and fail the check for ".]" below.
    const std::size_t end = trace.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string record = trace.substr(at, end - at);
    EXPECT_TRUE(record.ends_with(".]")) << record;
    // A lone '\n' does not end the search above, so it is checked separately.
    EXPECT_EQ(record.find('\n'), std::string::npos) << record;
}

// Sees, when the unbind command runs, whether the shared table still lists the adapter.
class UnbindWatcher final : public CommandHandlers {
public:
    ResultCode Dispatch(std::uint32_t, std::uint32_t) override { return 0; }
    // Called on the configuration task's thread. It searches the live shared table for the
    // instance, so the answer depends on whether the entry is removed before or after the command.
    std::optional<FilterRuleSet> CurrentFilters(std::uint32_t instance) override {
        const SharedBlockView block = Factory::Instance().GetSharedBlock();
        for (std::uint32_t i = 0; i < block.AdapterCount(); ++i) {
            if (block.AdapterEntry(i).instance == instance) listed_at_unbind = true;
        }
        return std::nullopt;
    }
    // Atomic because the configuration task writes it and the test thread reads it.
    std::atomic<bool> listed_at_unbind{false};
};

TEST_F(EngineCoreTest, AdaptersComeAndGoThroughTheTableAndTheCommands) {
    // Instances 3, 4 and 5, of which the first two are provisioned.
    std::vector<storage::SharedAdapterEntry> host_list(3);
    for (std::uint8_t i = 0; i < 3; ++i) {
        host_list[i].instance = static_cast<std::uint8_t>(3 + i);
        host_list[i].provisioned = i < 2 ? 1 : 0;
    }
    std::vector<bool> firewall;
    // The hooks supply the adapter list, the group of an instance and the firewall switch.
    // Instance 3 is in group 1, instance 4 in group 2, and 5 has no group.
    SetEngineHost({[&host_list](std::vector<storage::SharedAdapterEntry>& out) {
                       out = host_list;
                       return true;
                   },
                   [](std::uint32_t instance) -> std::optional<std::uint32_t> {
                       if (instance == 3) return 1;
                       if (instance == 4) return 2;
                       return std::nullopt;
                   },
                   [&firewall](bool on) { firewall.push_back(on); }});
    UnbindWatcher handlers;
    EngineThread engine;
    EngineOptions options;
    options.handlers = &handlers;
    ASSERT_EQ(engine.Start(std::move(options)), 0u);
    const SharedBlockView block = Factory::Instance().GetSharedBlock();
    ASSERT_TRUE(WaitForStartUpCommands(block));
    EXPECT_EQ(block.AdapterCount(), 3u);
    EXPECT_EQ(block.GroupWord(3), 1u);
    EXPECT_EQ(block.GroupWord(4), 2u);
    EXPECT_EQ(RefreshSharedAdapterTable(), 2u);
    ASSERT_FALSE(firewall.empty());
    EXPECT_TRUE(firewall.back());  // an Internet adapter

    kobj::Event changed;
    ASSERT_EQ(kobj::Event::Open(common::GlobalObjectName(kConfigChangedEventName),
                                kobj::kSynchronize | kobj::kModifyState, changed),
              0u);
    EXPECT_EQ(ICHBindAdapter(5), 0u);
    EXPECT_TRUE(changed.WaitFor(0));
    // Cleared by hand, so the check after the unbind sees a new signal and not the one from the
    // bind.
    ASSERT_TRUE(changed.Reset() == 0);
    // The two start-up commands and the bind make 3.
    EXPECT_EQ(block.CompletedSequence().load(), 3u);
    EXPECT_EQ(block.ReadCommand().code, kCmdBindAdapter);

    EXPECT_EQ(ICHUnbindAdapter(3), 0u);
    EXPECT_TRUE(handlers.listed_at_unbind.load());  // the command ran before the table lost it
    EXPECT_EQ(block.AdapterCount(), 2u);
    EXPECT_EQ(block.GroupWord(3), 0u);
    EXPECT_TRUE(changed.WaitFor(0));
    UpdateFirewallState();
    EXPECT_FALSE(firewall.back());  // no group word of 1 is left

    // One call sets two things, checked below: the shared active-user word and the registry's user
    // for instance 4.
    SetActiveUser(4, 1002);
    EXPECT_EQ(GetActiveUserWord(), 1002u);
    EXPECT_EQ(Factory::Instance().GetObjectRegistry().GetInstanceUser(4), 1002u);
    (void)engine.Stop();
    // Comes after Stop, when no task can call the hooks, and before the locals they refer to leave
    // scope.
    SetEngineHost({});
}

TEST_F(EngineCoreTest, ModeByteIsKeptAroundTheModeCommands) {
    // Stored before Start, so it is in place when the start-up configuration command runs.
    ASSERT_EQ(
        storage::testconfig::WriteTestConfiguration(storage::testconfig::BuildTestConfiguration()),
        0u);
    EchoHandlers handlers;
    EngineThread engine;
    EngineOptions options;
    options.handlers = &handlers;
    ASSERT_EQ(engine.Start(std::move(options)), 0u);
    const SharedBlockView block = Factory::Instance().GetSharedBlock();
    ASSERT_TRUE(WaitForStartUpCommands(block));
    CommandPoster poster(ConsolePosterLimits());
    struct Case {
        ModeKeeper keeper;
        std::uint32_t code;
        std::uint8_t mode;
    };
    // The cases share one block and run in this order. From the second on, each expected mode
    // differs from the one before it, so a command that leaves the byte alone is noticed.
    const Case cases[] = {
        {ModeKeeper::kConsole, kCmdDisableAdapter, kModeAllowAll},
        {ModeKeeper::kConsole, kCmdEnableAdapter, kModeEnforce},
        {ModeKeeper::kConsole, kCmdSuspendFiltering, kModeBlockAll},
        {ModeKeeper::kConsole, kCmdResumeFiltering, kModeEnforce},
        {ModeKeeper::kNotifier, kCmdDisableAdapter, kModeAllowAll},
        {ModeKeeper::kNotifier, kCmdEnableAdapter, kModeEnforce},
        {ModeKeeper::kNotifier, kCmdSuspendFiltering, kModeBlockAll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        (void)PostModeCommand(poster, c.keeper, c.code);
        EXPECT_EQ(block.U8(block::kServiceMode), c.mode);
        EXPECT_EQ(block.ReadCommand().code, c.code);
    }
    (void)engine.Stop();
}

// Takes away one thing a post needs at a time: first the named objects, then the configuration
// task, then the poster's freedom to wait. Each case must give an error and leave the post
// sequence at 0.
TEST_F(EngineCoreTest, PostThatPostsNothingNeverAnswersSuccess) {
    // No service objects at all.
    EXPECT_EQ(PostConfig(0, kAllInstances, 0, kCmdApplySchedules), kResultConfigEvent);
    IchNamedObjects objects;
    ASSERT_EQ(objects.Init(), 0u);
    // The objects exist, but no configuration task runs.
    EXPECT_EQ(PostConfig(0, kAllInstances, 0, kCmdApplySchedules), kResultInvalidState);
    // A configuration task that is busy, and the poster's quit event set while it waits.
    ConfiguratorReady::Instance().Open();
    kobj::Event quit;
    // Created already set, so the post gives up while it waits for the configuration task instead
    // of sitting out its time limit.
    ASSERT_EQ(kobj::Event::Create("", true, true, nullptr, quit), 0u);
    EXPECT_EQ(PostConfig(0, kAllInstances, 0, kCmdApplySchedules, &quit), kResultInvalidState);
    ConfiguratorReady::Instance().Close();
    const SharedBlockView block = Factory::Instance().GetSharedBlock();
    EXPECT_EQ(block.PostSequence().load(), 0u);
    EXPECT_EQ(block.SemaphoreHolder().load(), 0u);  // released by the poster that took it
}

TEST_F(EngineCoreTest, TraceSettingsTakeTheirDefaultsAndTheMinimumSize) {
    // The fixture's new state directory has no product key yet, so these are the defaults of the
    // struct.
    EXPECT_EQ(ReadTraceSettings().size, 10'485'760u);
    EXPECT_EQ(ReadTraceSettings().level, 1u);
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, common::kProductKey,
                               reg::Access::kReadWrite, key),
              0u);
    // 4096 is below the minimum and comes back as 1,048,576; the level has no such limit and comes
    // back as stored.
    ASSERT_EQ(key.SetDword("Trace Size", 4096), 0u);
    ASSERT_EQ(key.SetDword("Trace Level", 7), 0u);
    EXPECT_EQ(ReadTraceSettings().size, 1'048'576u);
    EXPECT_EQ(ReadTraceSettings().level, 7u);
}

TEST_F(EngineCoreTest, ActiveUserIsTheInternetGroupMemberOfTheLoggedOnName) {
    for (const auto& [id, name] : std::vector<std::pair<std::uint32_t, std::string>>{
             {1001, "alice"}, {1002, "Bob"}, {1003, "OFFICE\\carol"}}) {
        storage::UserRecord record;
        record.id = id;
        record.name = name;
        record.kind = 1;
        ASSERT_EQ(record.Save(), 0u);
    }
    ObjectRegistry& registry = Factory::Instance().GetObjectRegistry();
    registry.SetGroupMembers(1, {1001, 1002, 1003});
    // User 1004 has no stored record, so a search that strayed into group 2 would try to read one
    // that is not there.
    registry.SetGroupMembers(2, {1004});
    // 1000 is the default user. "other\carol" gets it because the stored name carries the domain
    // OFFICE, and neither "other\carol" nor "carol" equals it.
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"", 1000},
        {"nobody", 1000},
        {"ALICE", 1001},
        {"WORKGROUP\\bob", 1002},
        {"office\\CAROL", 1003},  // the whole name in another case
        {"other\\carol", 1000},
        {"a\\b\\alice", 1001},  // behind the last backslash
    };
    for (const auto& [logged_on, expected] : cases) {
        SCOPED_TRACE(logged_on);
        EXPECT_EQ(GetActiveUserId(logged_on), expected);
    }
    // The cache keeps the stored spelling "Bob", not the "bob" that was searched for.
    EXPECT_EQ(registry.GetCachedUserName(1002), std::optional<std::string>("Bob"));
}

}  // namespace
}  // namespace nfx::engine
