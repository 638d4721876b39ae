#pragma once
// Events, semaphores, mutexes and thread handles (process handles: platform/proc/process.h), and
// waits on one or several of them, across processes, with the semantics the product expects of its
// platform.
//
// Objects
// - Named objects live while any process holds a handle and vanish with the last handle, also
//   when the holders were killed (internal/object_file.h tells how). A name belongs to one type:
//   creating or opening it as another type gives 6 (invalid handle). Creating an existing name
//   opens it (all access) and answers 183; opening a missing name answers 2; a file mode that
//   refuses the access answers 5 (security.h). Names follow the namespaces of names.h.
// - An empty name makes an unnamed object, private to the process (no backing file).
// - Handles are move-only; destroying one closes it. A handle may be used from any thread; the
//   object's own state is shared and atomic.
//
// Waits
// - A wait returns the lowest index whose object is signalled (wait-any), or takes every object
//   at once (wait-all: all signalled at one instant; nothing is taken while any is not). Taking
//   consumes: an auto-reset event is reset, a semaphore counted down, a mutex owned (recursively:
//   its owner thread may take it again, and must release it as often).
// - A mutex whose owner thread ended without releasing it (the process was killed, the thread
//   returned) is given to the next waiter with the abandoned result.
// - Time-outs are in milliseconds and pass through platform::ScaleTimeout; 0 tests without
//   waiting, kInfinite waits without limit. At most 64 objects, as the system allows.
// - Multi-object waits on up to 4 objects sleep in futex_waitv (Linux 5.16+); above that, on the
//   wake-up bus the objects share (internal/futex.h), one word in place of one per object. Where
//   the kernel refuses futex_waitv, or when NFX_KOBJ_NO_WAITV=1 or ForceWaitFallback(true) asks
//   for it, every multi-object wait sleeps on the bus, with the same results. A wait on the bus
//   that includes a mutex owned by another thread, objects of different buses, or a bus that
//   cannot be relied on re-checks its objects every 50 ms, since those changes wake no bus.
// - An object another user may write can also be truncated by that user. Its holders never die
//   of it: the pages they map go under a fault guard (internal/fault_guard.h), and an object cut
//   short under a holder reads as reset (and its mapping as zeros) in that holder from then on.
// - A creator that counts as an administrator takes an existing object only from root or its own
//   user (5 otherwise), and "Global\" names are made only by root and the administrators' group (5
//   for others).
// - Waiting needs the synchronise right of every handle (5 otherwise); set, reset and release need
//   the modify-state right.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/status.h"
#include "platform/kobj/security.h"

namespace nfx::kobj {

namespace internal {
struct ObjectCore;
struct CreateParams;
enum class CoreKind;
}  // namespace internal

enum class WaitStatus { kSignalled, kAbandoned, kTimeout, kFailed };

struct WaitResult {
    WaitStatus status = WaitStatus::kFailed;
    std::size_t index = 0;       // the object concerned (signalled, abandoned)
    platform::Status error = 0;  // kFailed: why
    // The system's wait code: index, 0x80 + index (abandoned), 258 (time-out), 0xFFFFFFFF.
    [[nodiscard]] std::uint32_t Code() const;
};

inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitAbandoned0 = 0x80;
inline constexpr std::uint32_t kWaitTimeoutCode = 258;
inline constexpr std::uint32_t kWaitFailedCode = 0xFFFFFFFF;
inline constexpr std::size_t kMaxWaitObjects = 64;

class Waitable {
public:
    Waitable();
    virtual ~Waitable();
    Waitable(Waitable&&) noexcept;
    Waitable& operator=(Waitable&&) noexcept;
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;

    // True while the handle refers to an object.
    [[nodiscard]] bool IsValid() const { return core_ != nullptr; }
    // Closes the handle (as destruction does).
    void Close();

    // Waits on this object alone.
    [[nodiscard]] WaitResult Wait(std::uint32_t timeout_ms);
    // True when the object was taken (signalled or abandoned); false on time-out or failure.
    [[nodiscard]] bool WaitFor(std::uint32_t timeout_ms);

protected:
    explicit Waitable(std::shared_ptr<internal::ObjectCore> core);
    // Opens (params null) or creates the named object of kind into out; results as Event::Create
    // and Event::Open, out written for 0 and 183.
    [[nodiscard]] static platform::Status AttachNamed(std::string_view name,
                                                      internal::CoreKind kind,
                                                      const internal::CreateParams* params,
                                                      std::uint32_t access, Waitable& out);
    // Makes out a handle of a new unnamed object that is set for good once descriptor becomes
    // readable (a process's pidfd, readable when the process ends). A watcher thread of this
    // process, started on first use and stopped at exit, turns the readiness into a wake-up. The
    // object takes descriptor over and closes it; the handle has the synchronise right only.
    // Throws std::bad_alloc when out of memory (descriptor is closed then).
    static void AttachReadiness(int descriptor, Waitable& out);
    // True once the descriptor of an AttachReadiness object has become readable; true for an
    // invalid handle.
    [[nodiscard]] bool ReadinessSeen() const;

    std::shared_ptr<internal::ObjectCore> core_;

    friend WaitResult WaitForMultiple(std::span<Waitable* const> objects, bool wait_all,
                                      std::uint32_t timeout_ms);
};

// Waits on several objects (see above). An invalid or null handle, no objects, more than 64, or a
// wait-all naming one object twice fails with 87 (6 for an invalid handle).
[[nodiscard]] WaitResult WaitForMultiple(std::span<Waitable* const> objects, bool wait_all,
                                         std::uint32_t timeout_ms);
[[nodiscard]] WaitResult WaitForMultiple(std::initializer_list<Waitable*> objects, bool wait_all,
                                         std::uint32_t timeout_ms);

// Forces (or stops forcing) the multi-object wait fallback in this process.
void ForceWaitFallback(bool forced);
// True when multi-object waits of this process use futex_waitv.
[[nodiscard]] bool WaitvInUse();

class Event : public Waitable {
public:
    Event() = default;
    // Creates the event (security null: DefaultObjectSecurity). Returns 0 for a new event, 183 for
    // an existing one (its state unchanged), else an error; out is written for 0 and 183.
    [[nodiscard]] static platform::Status Create(std::string_view name, bool manual_reset,
                                                 bool initially_set, const ObjectSecurity* security,
                                                 Event& out);
    // Opens an existing event with the given rights (Access bits).
    [[nodiscard]] static platform::Status Open(std::string_view name, std::uint32_t access,
                                               Event& out);
    // 0, or 5 without the modify-state right, 6 for an invalid handle.
    [[nodiscard]] platform::Status Set();
    [[nodiscard]] platform::Status Reset();
    [[nodiscard]] bool IsManualReset() const;
};

class Semaphore : public Waitable {
public:
    Semaphore() = default;
    // maximum 1..0x7FFFFFFF and initial 0..maximum, else 87. Results as Event::Create.
    [[nodiscard]] static platform::Status Create(std::string_view name, std::uint32_t initial,
                                                 std::uint32_t maximum,
                                                 const ObjectSecurity* security, Semaphore& out);
    [[nodiscard]] static platform::Status Open(std::string_view name, std::uint32_t access,
                                               Semaphore& out);
    // Adds count; 298 (too many posts) when the count would pass the maximum, which leaves it
    // unchanged; 87 for a count of 0. previous, when given, receives the count before.
    [[nodiscard]] platform::Status Release(std::uint32_t count = 1,
                                           std::uint32_t* previous = nullptr);
};

class Mutex : public Waitable {
public:
    Mutex() = default;
    // initially_owned: the calling thread owns a new mutex (not an existing one). Results as
    // Event::Create.
    [[nodiscard]] static platform::Status Create(std::string_view name, bool initially_owned,
                                                 const ObjectSecurity* security, Mutex& out);
    [[nodiscard]] static platform::Status Open(std::string_view name, std::uint32_t access,
                                               Mutex& out);
    // Releases one level of ownership; 288 (not owner) when the calling thread does not own it.
    [[nodiscard]] platform::Status Release();
};

// A thread of this process, waitable until its body returns. Destroying the handle joins a thread
// that has ended and lets a running one go on by itself.
class Thread : public Waitable {
public:
    Thread() = default;
    ~Thread() override;
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&&) noexcept;
    // Starts body on a new thread; 8 when no thread can be started.
    [[nodiscard]] static platform::Status Start(std::function<std::uint32_t()> body, Thread& out);
    // The body's result once it has returned (0xFFFFFFFF when it threw); false while running.
    [[nodiscard]] bool ExitCode(std::uint32_t& out) const;

private:
    void LetGo();  // joins an ended thread, detaches a running one
    std::thread thread_;
};

}  // namespace nfx::kobj
