// Writes a configuration store of many user records for the nfxcfgdump benchmark: every record
// stream and the integrity table that guards them, in one commit.
//
//   cfgdump_fixture <store path> <number of user records>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "storage/integrity.h"
#include "storage/records/user_record.h"
#include "storage/storage_file.h"

namespace {

using nfx::storage::Digest;
using nfx::storage::StorageFile;
using nfx::storage::StorageStream;

void PutU32(std::string& out, std::uint32_t value) {
    char bytes[4];
    std::memcpy(bytes, &value, 4);  // little-endian, as the table is stored
    out.append(bytes, 4);
}

bool WriteStream(StorageFile& file, const std::string& name, const void* data, std::size_t size,
                 Digest* digest) {
    std::unique_ptr<StorageStream> stream;
    std::uint32_t written = 0;
    if (file.CreateStream(name, nfx::storage::kModeCreateReplace, &stream) != 0 ||
        stream->Write(data, static_cast<std::uint32_t>(size), &written) != 0) {
        return false;
    }
    return digest == nullptr || nfx::storage::ComputeStreamHmac(stream.get(), digest);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <store path> <number of user records>\n", argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[2]);
    StorageFile file;
    if (file.Open(argv[1], /*read_only=*/false) != 0) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    std::map<std::string, Digest> digests;  // in name order, as the table keeps them
    for (int i = 0; i < count; ++i) {
        nfx::storage::UserRecord record;
        record.id = 1001 + static_cast<std::uint32_t>(i);
        record.name = "user" + std::to_string(i);
        record.kind = 1;
        record.blocked_sites = {"games.example", "chat.example"};
        record.allowed_sites = {"school.example"};
        const auto bytes = nfx::storage::SerializeUserRecordStream(record);
        const std::string name = nfx::storage::UserRecordStreamName(record.id);
        if (!WriteStream(file, name, bytes.data(), bytes.size(), &digests[name])) return 1;
    }
    std::string table;
    PutU32(table, nfx::storage::kIntegrityVersion);
    PutU32(table, static_cast<std::uint32_t>(digests.size()));
    for (const auto& [name, digest] : digests) {
        PutU32(table, static_cast<std::uint32_t>(name.size()));
        table += name;
        PutU32(table, nfx::storage::kIntegrityKind);
        PutU32(table, 16);
        table.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    if (!WriteStream(file, std::string(nfx::storage::kIntegrityStreamName), table.data(),
                     table.size(), nullptr) ||
        file.Commit() != 0) {
        return 1;
    }
    return file.Close() == 0 ? 0 : 1;
}
