#pragma once
// Named file mappings: a block of shared memory under an object name, mapped whole (MAP_SHARED)
// into every process that creates or opens it. The bytes live in the object's backing file in the
// run folder (on tmpfs where the run folder is /run), after its header page; a new mapping is
// zero-filled. Names, lifetime, the 183/2/5/6 results and security are those of objects.h and
// security.h.
//
// Using a mapping that somebody else made means trusting its size and its maker: a mapping
// smaller than the caller expects would be read past its end, and one planted under the name by
// another user could feed the caller anything. So an existing mapping is used only when
// - it holds at least the size the caller expects (else 13, invalid data), and
// - its backing file belongs to an owner the caller accepts (else 5): by default root or the
//   caller's own user; a caller that expects another user's mapping names that user.
// A principal that may write a mapping can also shrink its backing file; mappings therefore give
// write access only to principals trusted with the block anyway (security.h: the administrators'
// descriptor lets users read only). A shrink never kills a holder: a view of a file that others
// may write is under the fault guard (objects.h), and reads as zeros once cut short.
//
// A FileMapping is move-only; destroying it unmaps the view and closes the handle.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/base/status.h"
#include "platform/kobj/security.h"

namespace nfx::kobj {

namespace internal {
struct BackingFile;
}

// Owners whose mappings a caller accepts.
struct OwnerCheck {
    bool root = true;           // owner uid 0
    bool self = true;           // owner is the caller's effective user
    std::optional<uid_t> user;  // one more user the caller expects
};

class FileMapping {
public:
    FileMapping();
    ~FileMapping();
    FileMapping(FileMapping&&) noexcept;
    FileMapping& operator=(FileMapping&&) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    // Creates the mapping of size bytes read-write (security null: DefaultObjectSecurity), or
    // opens an existing one with all access after the size and owner checks (owners null: the
    // default OwnerCheck). Returns 0 for a new mapping, 183 for an existing one (its size and
    // bytes unchanged), 87 for size 0; out is written for 0 and 183. An empty name makes an
    // unnamed mapping private to the process (and its children through fork).
    [[nodiscard]] static platform::Status Create(std::string_view name, std::uint64_t size,
                                                 const ObjectSecurity* security, FileMapping& out,
                                                 const OwnerCheck* owners = nullptr);
    // Opens an existing mapping with kMapRead and/or kMapWrite, after the checks above.
    [[nodiscard]] static platform::Status Open(std::string_view name, std::uint32_t access,
                                               std::uint64_t expected_size,
                                               const OwnerCheck& owners, FileMapping& out);

    [[nodiscard]] bool IsValid() const { return view_ != nullptr; }
    // The whole block (size() bytes; at least the size asked for).
    [[nodiscard]] std::span<std::byte> view() const {
        return {static_cast<std::byte*>(view_), size_};
    }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // The user owning the backing file (the creator); the caller's own user when unnamed.
    [[nodiscard]] uid_t owner() const { return owner_; }
    [[nodiscard]] bool writable() const { return writable_; }
    void Close();

private:
    // Checks the owner and size of an opened backing file, maps its bytes and takes it over; on
    // failure closes the file and leaves this mapping as it was.
    [[nodiscard]] platform::Status Adopt(std::unique_ptr<internal::BackingFile> file,
                                         std::uint64_t expected_size, const OwnerCheck& owners,
                                         bool writable);

    std::unique_ptr<internal::BackingFile> file_;
    void* view_ = nullptr;
    std::uint64_t size_ = 0;
    uid_t owner_ = 0;
    bool writable_ = false;
};

// Takes the name away from the live mapping that has it, so that the next Create under the name
// makes a new mapping; processes that hold the old one keep it until they close it. For a creator
// that must not use what it found under its name (too small, or of an owner it does not accept).
// 0; 2 when nothing has the name; 5 when the caller may not remove it (the namespace folder's
// rules: root, or the name's owner in a sticky folder); 123/3 for names the profile refuses.
[[nodiscard]] platform::Status RemoveMappingName(std::string_view name);

}  // namespace nfx::kobj
