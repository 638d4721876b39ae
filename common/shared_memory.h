#pragma once
// SharedMemoryView: the one class through which the programs create or open a named block of
// shared memory and map it whole, read-write. The block is a file mapping of platform/kobj
// (file_mapping.h): it lives while any process holds it, and a block that already existed keeps
// its size and bytes.
//
// Before a block that somebody else made is used, its size and its owner are checked: Open takes
// the size the caller will use, and a smaller block, or one whose backing file belongs to an owner
// the caller does not accept (by default: root or the caller's own user), is refused. Create does
// the same for a block it finds under the name. So a block planted under the name by another user,
// or one too small, is never read past its end.
//
// No lock: the block's contents follow the locking rules of the block's own users. One object is
// used by one thread at a time.

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "common/security.h"
#include "platform/base/status.h"
#include "platform/kobj/file_mapping.h"

namespace nfx::common {

// Thrown by SharedMemoryView::Create, carrying the system error code.
class SystemErrorException : public std::runtime_error {
public:
    explicit SystemErrorException(platform::Status code);
    [[nodiscard]] platform::Status code() const { return code_; }

private:
    platform::Status code_;
};

class SharedMemoryView {
public:
    SharedMemoryView() = default;
    virtual ~SharedMemoryView();
    SharedMemoryView(const SharedMemoryView&) = delete;
    SharedMemoryView& operator=(const SharedMemoryView&) = delete;

    // Creates the block of size bytes read-write (attributes: see ObjectSecurityFor), or opens the
    // existing one; then created_new() tells which. On failure stores the code in last_error() and
    // throws SystemErrorException: the system's code, 13 for an existing block smaller than size,
    // 5 for one of an owner not accepted. A view held before is released first.
    void Create(std::uint64_t size, std::string_view name, const SecurityAttributes* attributes,
                const kobj::OwnerCheck& owners = {});
    // Opens the existing block with all access and maps it whole, when it holds at least
    // expected_size bytes and its owner is accepted. Never throws: on failure view() is null and
    // last_error() holds 2 (no such block), 5 (no right, or an owner not accepted), 13 (smaller
    // than expected_size) or another code; after success last_error() is 0.
    void Open(std::string_view name, std::uint64_t expected_size,
              const kobj::OwnerCheck& owners = {});

    // The mapped block, or null.
    [[nodiscard]] void* view() const { return view_; }
    [[nodiscard]] std::uint64_t size() const { return mapping_.size(); }
    [[nodiscard]] bool created_new() const { return created_new_; }
    [[nodiscard]] platform::Status last_error() const { return last_error_; }

private:
    void* view_ = nullptr;
    kobj::FileMapping mapping_;
    bool created_new_ = false;
    platform::Status last_error_ = 0;
};

}  // namespace nfx::common
