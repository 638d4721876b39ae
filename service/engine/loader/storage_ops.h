#pragma once
// The service's own storage toolbox over the configuration storage library: three compound-file
// operations of its report stores (rename, empty, fill from a flat file), lookup shortcuts on
// "ichgroup.dfl" for the policy loader, and the host name of a URL.
//
// None of these logs; each returns its status for the caller to report. Results are 32-bit
// HRESULT-style statuses (0 success).
//
// Threads: any thread; each call works on objects of its own (the compound files through the
// calling thread's instance or a private one).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/group_tables.h"
#include "storage/records/service_table.h"
#include "storage/records/url_category.h"
#include "storage/storage_file.h"

namespace nfx::engine {

using storage::Status;

// Longest URL text taken, and the room for a host name (with its NUL).
inline constexpr std::size_t kMaxUrlLength = 2084;
inline constexpr std::size_t kMaxUrlHostBuffer = 128;

// Renames an element of an open compound file and commits the file. The rename's failure (the
// old name missing, the new name taken: both elements stay as they were), else the commit's
// status.
[[nodiscard]] Status RenameStream(storage::StorageFile& file, std::string_view old_name,
                                  std::string_view new_name);

// Empties an existing stream of the compound file at path and commits. kStgEFileNotFound when
// the file or the stream does not exist (nothing is created); the open's status otherwise.
[[nodiscard]] Status TruncateStream(const std::string& path, std::string_view stream_name);

// Fills a stream of the compound file at path with the flat file's bytes. The flat file is opened
// first, read-only and locked against other lockers (a failure gives the system error as an
// HRESULT, and the compound file is not touched). An existing stream is kept and E_FAIL returned
// unless replace is set; a replaced stream changes only when the whole copy is committed, so a
// failed copy leaves the old content. 0 after a complete copy; else the failing step's status.
[[nodiscard]] Status ImportFileToStream(const std::string& path, std::string_view stream_name,
                                        const std::string& file_path, bool replace);

// Lookups on "ichgroup.dfl"; each loads its table and drops it within the call. `out` is left as
// it was when nothing has the name. 0. (Services: storage::FindServiceByName.)
Status FindNetworkGroupByName(std::string_view name, storage::NetworkGroup& out);
// Appends every application group name in table order. True.
bool ListAppGroupNames(std::vector<std::string>& names);

// The host part of a URL text. False (and `host` unchanged) for a text longer than kMaxUrlLength,
// one without a host, or a host that does not fit kMaxUrlHostBuffer with its NUL. A text without
// "://" is read with "http://" in front (cut so that the whole stays within kMaxUrlLength). The
// host is the authority after any "user:password@", without its ":port"; an IPv6 literal comes
// without its brackets. Case is kept.
[[nodiscard]] bool UrlHostName(std::string_view url, std::string& host);

}  // namespace nfx::engine
