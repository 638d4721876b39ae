// Helper program of the object tests: does one thing with named objects in a process of its own,
// reports on standard output, and ends with an exit code the test checks.
//
//   kobj_test_child [--uid N] COMMAND ARGS...
//     --uid N                      drop to user and group N first (needs root)
//     wait NAME TIMEOUT            open an event/semaphore/mutex (any type tried) and wait:
//                                  exit 0 signalled, 3 timeout, 4 abandoned
//     wait-any TIMEOUT NAME...     wait for any of several events: exit 10 + index, 3 timeout
//     set NAME                     open an event and set it
//     release NAME                 open a semaphore and release it once: exit = status
// The commands that end with a status also print it.
//     hold-mutex NAME              create the mutex, take it, print "ready", sleep until killed
//     hold-event NAME              create a manual-reset event, print "ready", sleep
//     hold-mapping NAME SIZE BYTE  create a mapping filled with BYTE, print "ready", sleep
//     open-event NAME ACCESS       exit = status of opening (ACCESS: bits of Access)
//     set-event NAME ACCESS        open with ACCESS, set: exit = status of the first failure
//     open-mapping NAME SIZE RW    exit = status of opening with read (RW 0) or read-write (1)
//     chmod-object NAME            try to make the event's backing file mode 0777: exit 0 when
//                                  allowed, 5 when refused
// A "ready" line is printed once the object is in place; any other failure exits with 100.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/state_root.h"
#include "platform/kobj/file_mapping.h"
#include "platform/kobj/names.h"
#include "platform/kobj/objects.h"

namespace {

using namespace nfx::kobj;
using nfx::platform::Status;

// Prints the status and ends with it (99 for codes that do not fit an exit code).
int ExitFor(Status status) {
    std::printf("%u\n", status);
    return status < 100 ? static_cast<int>(status) : 99;
}

void Ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

[[noreturn]] void SleepForever() {
    for (;;) ::pause();
}

int WaitCode(const WaitResult& result) {
    switch (result.status) {
        case WaitStatus::kSignalled:
            return 0;
        case WaitStatus::kTimeout:
            return 3;
        case WaitStatus::kAbandoned:
            return 4;
        case WaitStatus::kFailed:
            break;
    }
    return 100;
}

std::uint32_t Number(const char* text) {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
}

int Run(const std::vector<std::string>& args) {
    const std::string& command = args[0];
    const std::string name = args.size() > 1 ? args[1] : "";
    if (command == "wait" && args.size() == 3) {
        const std::uint32_t timeout = Number(args[2].c_str());
        Event event;
        Semaphore semaphore;
        Mutex mutex;
        if (Event::Open(name, kSynchronize, event) == 0) return WaitCode(event.Wait(timeout));
        if (Semaphore::Open(name, kSynchronize, semaphore) == 0) {
            return WaitCode(semaphore.Wait(timeout));
        }
        if (Mutex::Open(name, kSynchronize, mutex) == 0) return WaitCode(mutex.Wait(timeout));
        return 100;
    }
    if (command == "wait-any" && args.size() >= 3) {
        std::vector<Event> events(args.size() - 2);
        std::vector<Waitable*> objects;
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (Event::Open(args[i], kSynchronize, events[i - 2]) != 0) return 100;
            objects.push_back(&events[i - 2]);
        }
        const WaitResult result = WaitForMultiple(objects, false, Number(args[1].c_str()));
        if (result.status == WaitStatus::kSignalled) return 10 + static_cast<int>(result.index);
        return WaitCode(result);
    }
    if (command == "set" && args.size() == 2) {
        Event event;
        const Status status = Event::Open(name, kModifyState, event);
        return ExitFor(status != 0 ? status : event.Set());
    }
    if (command == "release" && args.size() == 2) {
        Semaphore semaphore;
        const Status status = Semaphore::Open(name, kModifyState, semaphore);
        return ExitFor(status != 0 ? status : semaphore.Release(1));
    }
    if (command == "hold-mutex" && args.size() == 2) {
        Mutex mutex;
        const Status status = Mutex::Create(name, false, nullptr, mutex);
        if ((status != 0 && status != 183) || !mutex.WaitFor(5000)) return 100;
        Ready();
        SleepForever();
    }
    if (command == "hold-event" && args.size() == 2) {
        Event event;
        if (Event::Create(name, true, false, nullptr, event) != 0) return 100;
        Ready();
        SleepForever();
    }
    if (command == "hold-mapping" && args.size() == 4) {
        FileMapping mapping;
        const ObjectSecurity security = AdminObjectSecurity();
        if (FileMapping::Create(name, Number(args[2].c_str()), &security, mapping) != 0) {
            return 100;
        }
        for (std::byte& b : mapping.view()) b = static_cast<std::byte>(Number(args[3].c_str()));
        Ready();
        SleepForever();
    }
    if (command == "open-event" && args.size() == 3) {
        Event event;
        return ExitFor(Event::Open(name, Number(args[2].c_str()), event));
    }
    if (command == "set-event" && args.size() == 3) {
        Event event;
        const Status status = Event::Open(name, Number(args[2].c_str()), event);
        return ExitFor(status != 0 ? status : event.Set());
    }
    if (command == "open-mapping" && args.size() == 4) {
        FileMapping mapping;
        const std::uint32_t access = Number(args[3].c_str()) != 0 ? kMapRead | kMapWrite : kMapRead;
        OwnerCheck owners;
        return ExitFor(FileMapping::Open(name, access, Number(args[2].c_str()), owners, mapping));
    }
    if (command == "chmod-object" && args.size() == 2) {
        ObjectPath path;
        if (ResolveObjectName(name, path) != 0) return 100;
        const std::string file = nfx::platform::CurrentStatePaths().run_dir + "/kobj/" +
                                 path.name_space + "/" + path.leaf;
        return ::chmod(file.c_str(), 0777) == 0 ? 0 : 5;
    }
    return 100;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--uid") {
        const auto id = static_cast<uid_t>(std::strtoul(args[1].c_str(), nullptr, 10));
        if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return 101;
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return 100;
    return Run(args);
}
