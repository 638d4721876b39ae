// A scripted stand-in for the taskbar notifier's side of the trust prompt and for the console's
// live connection view, run as a separate process by the tests.
//
//   nfx_appcontrol_notifier_stub notifier DECISION...
//       Creates the alert share, its mutexes and events, claims the share, prints "ready", then
//       answers every request (newest first) with the next decision (the last one repeats),
//       printing "request <pid> <connection id> <name> <reason>" before each answer.
//   nfx_appcontrol_notifier_stub notifier-silent
//       The same notifier that takes each request, prints its line and never answers (a person
//       who has not decided yet).
//   nfx_appcontrol_notifier_stub steal-attach
//       Not a notifier: another user's program that waits on the service's attach event again
//       and again in 16 threads, taking the wake-ups meant for the service; prints "stealing"
//       once its threads wait.
//   nfx_appcontrol_notifier_stub rows
//       Sets the console's request event, waits for the ready event and prints the connection
//       rows of the service's shared block: "row <pid> <connection id> <path> <remote port>",
//       then "rows <count>".
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/object_names.h"
#include "common/shared_memory.h"
#include "platform/kobj/objects.h"
#include "protocol/appcontrol/app_messages.h"
#include "protocol/service/shared_block.h"
#include "service/appcontrol/trust_srv.h"
#include "service/engine/named_objects.h"

namespace {

using namespace nfx;
using nfx::appcontrol::kQueueCapacity;

std::uint32_t LoadU32(const std::byte* base, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

void StoreU32(std::byte* base, std::size_t offset, std::uint32_t value) {
    std::memcpy(base + offset, &value, sizeof value);
}

int Notifier(const std::vector<std::uint32_t>& decisions, bool answers) {
    using namespace nfx::appcontrol;
    common::SharedMemoryView share;
    try {
        share.Create(kAlertShareSize, common::GlobalObjectName(kAlertShareName), nullptr);
    } catch (const std::exception& e) {
        std::printf("error share %s\n", e.what());
        return 2;
    }
    kobj::Mutex request_mutex, response_mutex;
    kobj::Event request_event, response_event;
    if (kobj::Mutex::Create(common::GlobalObjectName(kRequestMutexName), false, nullptr,
                            request_mutex) > 183 ||
        kobj::Mutex::Create(common::GlobalObjectName(kResponseMutexName), false, nullptr,
                            response_mutex) > 183 ||
        kobj::Event::Create(common::GlobalObjectName(kRequestEventName), false, false, nullptr,
                            request_event) > 183 ||
        kobj::Event::Create(common::GlobalObjectName(kResponseEventName), false, false, nullptr,
                            response_event) > 183) {
        std::printf("error objects\n");
        return 2;
    }
    auto* base = static_cast<std::byte*>(share.view());
    StoreU32(base, kShareOwnerPid, static_cast<std::uint32_t>(getpid()));
    base[kSharePromptsEnabled] = std::byte{1};
    kobj::Event attach;
    if (kobj::Event::Open(common::GlobalObjectName(kTrayAttachEventName), kobj::kModifyState,
                          attach) == 0) {
        (void)attach.Set();
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::size_t next = 0;
    while (true) {
        if (!request_event.WaitFor(platform::kInfinite)) continue;
        while (true) {
            if (!request_mutex.WaitFor(5000)) break;
            const std::uint32_t count = LoadU32(base, kShareRequestCount);
            if (count == 0 || count > kQueueCapacity) {
                (void)request_mutex.Release();
                break;
            }
            TrustRequest request;
            std::memcpy(&request, base + kShareRequests + (count - 1) * sizeof request,
                        sizeof request);
            StoreU32(base, kShareRequestCount, count - 1);
            (void)request_mutex.Release();
            request.name[sizeof request.name - 1] = '\0';
            request.host[sizeof request.host - 1] = '\0';
            std::printf("request %u %u %s %u\n", request.pid, request.connectionId, request.name,
                        request.reason);
            std::fflush(stdout);
            if (!answers) continue;
            TrustResponse response;
            std::memset(&response, 0, sizeof response);
            response.pid = request.pid;
            response.connectionId = request.connectionId;
            std::memcpy(response.host, request.host, sizeof response.host);
            response.reason = request.reason;
            response.decision = decisions[std::min(next, decisions.size() - 1)];
            ++next;
            if (!response_mutex.WaitFor(5000)) continue;
            const std::uint32_t responses = LoadU32(base, kShareResponseCount);
            if (responses < kQueueCapacity) {
                std::memcpy(base + kShareResponses + responses * sizeof response, &response,
                            sizeof response);
                StoreU32(base, kShareResponseCount, responses + 1);
            }
            (void)response_mutex.Release();
            (void)response_event.Set();
        }
    }
}

int StealAttach() {
    kobj::Event attach;
    if (kobj::Event::Open(common::GlobalObjectName(appcontrol::kTrayAttachEventName),
                          kobj::kSynchronize | kobj::kModifyState, attach) != 0) {
        std::printf("error open\n");
        return 2;
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&attach] {
            while (true) (void)attach.WaitFor(platform::kInfinite);
        });
    }
    ::usleep(200000);
    std::printf("stealing\n");
    std::fflush(stdout);
    for (std::thread& thread : threads) thread.join();
    return 0;
}

int Rows() {
    constexpr std::uint32_t kRights = kobj::kSynchronize | kobj::kModifyState;
    kobj::Event request, ready;
    if (kobj::Event::Open(common::GlobalObjectName(engine::kAppViewRequestEventName), kRights,
                          request) != 0 ||
        kobj::Event::Open(common::GlobalObjectName(engine::kAppViewReadyEventName), kRights,
                          ready) != 0) {
        std::printf("error events\n");
        return 2;
    }
    common::SharedMemoryView block;
    block.Open(common::GlobalObjectName(engine::kServiceSharedBlockName),
               engine::kServiceSharedBlockSize);
    if (!block.view()) {
        std::printf("error block %u\n", block.last_error());
        return 2;
    }
    (void)request.Set();
    std::printf("asked\n");
    std::fflush(stdout);
    if (!ready.WaitFor(60000)) {
        std::printf("error no rows\n");
        return 3;
    }
    const auto* base = static_cast<const std::byte*>(block.view());
    std::uint32_t count = LoadU32(base, engine::block::kConnectionCount);
    if (count > engine::kConnectionCapacity) count = engine::kConnectionCapacity;
    for (std::uint32_t i = 0; i < count; ++i) {
        ConnectionRow row;
        std::memcpy(&row, base + engine::block::kConnections + i * sizeof row, sizeof row);
        row.path[sizeof row.path - 1] = '\0';
        std::printf("row %u %u %s %u\n", row.pid, row.connectionId, row.path, row.remotePort);
    }
    std::printf("rows %u\n", count);
    (void)ready.Reset();
    (void)request.Reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "steal-attach") == 0) return StealAttach();
    if (argc == 2 && std::strcmp(argv[1], "notifier-silent") == 0) return Notifier({0}, false);
    if (argc >= 3 && std::strcmp(argv[1], "notifier") == 0) {
        std::vector<std::uint32_t> decisions;
        for (int i = 2; i < argc; ++i) {
            decisions.push_back(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 0)));
        }
        return Notifier(decisions, true);
    }
    if (argc == 2 && std::strcmp(argv[1], "rows") == 0) return Rows();
    std::fprintf(stderr, "usage: %s notifier DECISION... | rows\n", argv[0]);
    return 1;
}
