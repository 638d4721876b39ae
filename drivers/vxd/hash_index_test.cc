/*
 * Checks the open-addressing index through its own calls: keys must be found in the slots they
 * were given, and each chain's mark must sit on its last occupied slot. The fixture owns one index
 * at a time, and its wrappers turn an integer key and a hash pair into the calls. One test follows
 * a hand-worked chain and counts probes, since a misplaced mark may show only as a longer search;
 * another compares random changes with a map. Creation limits, failed allocations and a full index
 * are covered as well.
 */
#include "drivers/vxd/internal/hash_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "drivers/vxd/host/testing/engine_fixture.h"

namespace nfx::vxd::testing {
namespace {

using Key = std::uint32_t;

// Holds raw hashes as the index takes them; the random test also uses it for a reduced start slot
// and step.
struct Pair {
    std::uint32_t first, second;
};

class HashIndexTest : public EngineTest {
protected:
    void TearDown() override { VxdHashIndex_Destroy(index_); }

    // May be called repeatedly in one test: the previous index is destroyed first, and the null
    // before the first call is accepted.
    void Create(std::uint32_t capacity) {
        VxdHashIndex_Destroy(index_);
        index_ = VxdHashIndex_Create(capacity, sizeof(Key));
        ASSERT_NE(index_, nullptr);
    }
    // The reported slot is 0 when the key is not found, so it means something only together with
    // the result.
    std::uint32_t Find(Key key, Pair pair, std::uint32_t* slot = nullptr) {
        std::uint32_t found = 0;
        const auto result = VxdHashIndex_Find(index_, Bytes(key), pair.first, pair.second, &found);
        if (slot != nullptr) *slot = found;
        return result;
    }
    std::uint32_t Add(Key key, Pair pair, std::uint32_t* slot = nullptr) {
        std::uint32_t placed = 0;
        const auto result = VxdHashIndex_Add(index_, Bytes(key), pair.first, pair.second, &placed);
        if (slot != nullptr) *slot = placed;
        return result;
    }
    bool Remove(Key key, Pair pair) {
        return VxdHashIndex_Remove(index_, Bytes(key), pair.first, pair.second) == 1;
    }
    // Probes one find makes.
    std::uint64_t FindProbes(Key key, Pair pair, std::uint32_t* result) {
        const auto before = VxdHashIndex_FindProbes(index_);
        *result = Find(key, pair);
        return VxdHashIndex_FindProbes(index_) - before;
    }
    // Copies into the fixture's one buffer, so a returned pointer holds its key only until the
    // next call.
    const std::uint8_t* Bytes(const Key& key) {
        std::memcpy(bytes_, &key, sizeof key);
        return bytes_;
    }

    VxdHashIndex* index_ = nullptr;
    std::uint8_t bytes_[sizeof(Key)] = {};
};

TEST_F(HashIndexTest, CapacityOutsideTheSettingsRangeIsRefused) {
    EXPECT_EQ(VxdHashIndex_Create(1, 4), nullptr);
    EXPECT_EQ(VxdHashIndex_Create(VXD_INDEX_MAX_CAPACITY + 1, 4), nullptr);
    VxdHashIndex* largest = VxdHashIndex_Create(VXD_INDEX_MAX_CAPACITY, 4);
    EXPECT_NE(largest, nullptr);
    VxdHashIndex_Destroy(largest);
    EXPECT_EQ(VxdHashIndex_Create(16, 0), nullptr);
    const auto before = host_.OutstandingAllocations();
    // The second round could leak: the block already exists when the mutex fails, and the
    // unchanged count shows that it was freed.
    for (std::uint32_t skip : {0u, 1u}) {  // the memory, then the mutex
        host_.FailAllocations(skip, 1);
        EXPECT_EQ(VxdHashIndex_Create(16, 4), nullptr);
        EXPECT_EQ(host_.OutstandingAllocations(), before);
    }
}

// Capacity 16, one chain of the pair (3, 5), whose probe sequence is
// 3, 8, 13, 2, 7, 12, 1, 6, 11, 0, 5, 10, 15, 4, 9, 14. Every slot has been used once, so only
// the chain's mark can end a search for an absent key before all 16 slots are probed.
TEST_F(HashIndexTest, SearchesStopAtTheChainsMarkThroughAddsAndDeletes) {
    Create(16);
    const Pair chain{3, 5};
    // With step 1 and a different first hash each, every key lands on its first probe, so the
    // index's reach is still 1 when the chain is built.
    for (Key k = 100; k < 116; ++k) ASSERT_EQ(Add(k, {k - 100, 1}), VXD_INDEX_FOUND);
    for (Key k = 100; k < 116; ++k) {
        if (k != 108) {
            ASSERT_TRUE(Remove(k, {k - 100, 1}));
        }
    }
    // Slot 8 keeps a key of another pair on the chain's way.
    std::uint32_t slot = 0;
    ASSERT_EQ(Add(1, chain, &slot), VXD_INDEX_FOUND);
    EXPECT_EQ(slot, 3u);
    // The probes go to 3 (taken), 8 (key 108) and 13 (free), which raises the reach to 3 and moves
    // the mark from slot 3 to 13. The next key needs a fourth probe.
    ASSERT_EQ(Add(2, chain, &slot), VXD_INDEX_FOUND);
    EXPECT_EQ(slot, 13u);
    ASSERT_EQ(Add(3, chain, &slot), VXD_INDEX_FOUND);
    EXPECT_EQ(slot, 2u);
    EXPECT_EQ(VxdHashIndex_Flags(index_, 3), VXD_INDEX_USED | VXD_INDEX_OCCUPIED);
    EXPECT_EQ(VxdHashIndex_Flags(index_, 13), VXD_INDEX_USED | VXD_INDEX_OCCUPIED);
    EXPECT_EQ(VxdHashIndex_Flags(index_, 2), VXD_INDEX_USED | VXD_INDEX_OCCUPIED | VXD_INDEX_LAST);

    struct Step {
        const char* name;
        std::function<void()> change;
        Key absent;
        std::uint32_t result;
        std::uint64_t probes;  // of a find for the absent key
    };
    // The steps build on one another, so their order matters. The last count comes from the reach:
    // with no mark left, the search goes through slots 3, 8, 13 and 2 and stops after the four
    // probes that key 3 once needed.
    const Step steps[] = {
        {"the mark on the third key ends the search", [] {}, 9, VXD_INDEX_ABSENT, 4},
        {"deleting the marked key moves the mark back", [&] { ASSERT_TRUE(Remove(3, chain)); }, 3,
         VXD_INDEX_ABSENT, 3},
        {"deleting the first key leaves the chain's end", [&] { ASSERT_TRUE(Remove(1, chain)); }, 9,
         VXD_INDEX_ABSENT, 3},
        {"an add into the freed first slot leaves the mark behind it",
         [&] {
             std::uint32_t placed = 0;
             ASSERT_EQ(Add(4, chain, &placed), VXD_INDEX_FOUND);
             EXPECT_EQ(placed, 3u);
             EXPECT_FALSE(VxdHashIndex_Flags(index_, 3) & VXD_INDEX_LAST);
         },
         9, VXD_INDEX_ABSENT, 3},
        {"deleting the last key skips the other pair's slot going back",
         [&] { ASSERT_TRUE(Remove(2, chain)); }, 9, VXD_INDEX_ABSENT, 1},
        {"an empty chain is searched as far as the furthest add went",
         [&] { ASSERT_TRUE(Remove(4, chain)); }, 9, VXD_INDEX_ABSENT, 4},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        std::uint32_t result = 0;
        EXPECT_EQ(FindProbes(s.absent, chain, &result), s.probes);
        EXPECT_EQ(result, s.result);
    }
    EXPECT_FALSE(Remove(4, chain)) << "already gone";
    // Key 108 lies on the chain's path but belongs to another pair, so none of the changes may
    // have touched it.
    EXPECT_EQ(Find(108, {8, 1}), VXD_INDEX_FOUND);
}

TEST_F(HashIndexTest, AFullIndexRefusesAnAddAndStaysAsItWas) {
    Create(5);
    // Each key sits on its first probe, so the reach is 1; the refused add below goes over all
    // five slots yet must not raise it.
    for (Key k = 0; k < 5; ++k) ASSERT_EQ(Add(k, {k, 1}), VXD_INDEX_FOUND);
    EXPECT_EQ(Add(99, {0, 2}), VXD_INDEX_FULL);
    std::uint32_t result = 0;
    EXPECT_EQ(FindProbes(99, {0, 2}, &result), 1u)
        << "no add went past its first probe, so neither does a search";
    EXPECT_EQ(result, VXD_INDEX_ABSENT);
    for (Key k = 0; k < 5; ++k) EXPECT_EQ(Find(k, {k, 1}), VXD_INDEX_FOUND);
}

// Random adds and deletes against a map, with few hash pairs so that chains interleave. After
// every change each key is found where it was put, absent keys are not found, and each pair's
// mark is on the last occupied slot of its probe sequence and nowhere else.
TEST_F(HashIndexTest, RandomChangesKeepEveryChainMarkedAtItsEnd) {
    for (std::uint32_t capacity : {2u, 7u, 12u, 61u}) {
        SCOPED_TRACE(capacity);
        Create(capacity);
        // Seeded with the capacity, so a failure repeats on the next run.
        std::mt19937 random(capacity);
        // Gives six raw pairs: first hashes 0, 5 and 10, each with second hashes 2 and 3.
        const auto pair_of = [&](Key k) { return Pair{k % 3 * 5, k / 3 % 2 + 2}; };
        // The chain a key belongs to: its start slot and probe step.
        const auto chain_of = [&](Key k) {
            // Different raw pairs can fall into one chain, so the reduced values are compared: at
            // capacity 12 the second hashes 2 and 3 both become step 5, which leaves three chains
            // instead of six.
            const Pair p = pair_of(k);
            return Pair{p.first % capacity, VxdHashIndex_Step(index_, p.second)};
        };
        std::map<Key, std::uint32_t> model;  // key -> slot
        for (int round = 0; round < 3000; ++round) {
            // There are six more keys than slots, so the index can fill up and refuse an add.
            const Key key = random() % (capacity + 6);
            if (model.count(key) != 0) {
                ASSERT_TRUE(Remove(key, pair_of(key)));
                model.erase(key);
            } else {
                std::uint32_t slot = 0;
                const auto result = Add(key, pair_of(key), &slot);
                // An add may fail only when the index is full, because a step coprime to the
                // capacity reaches any free slot.
                ASSERT_EQ(result, model.size() < capacity ? VXD_INDEX_FOUND : VXD_INDEX_FULL);
                if (result == VXD_INDEX_FOUND) model[key] = slot;
            }
            for (Key k = 0; k < capacity + 6; ++k) {
                std::uint32_t slot = 0;
                const auto result = Find(k, pair_of(k), &slot);
                if (model.count(k) != 0) {
                    ASSERT_EQ(result, VXD_INDEX_FOUND) << "key " << k << " round " << round;
                    ASSERT_EQ(slot, model[k]);
                } else {
                    // An absent key may give VXD_INDEX_ABSENT or, after probing every slot,
                    // VXD_INDEX_NO_PLACE, so only a find is ruled out.
                    ASSERT_NE(result, VXD_INDEX_FOUND) << "key " << k << " round " << round;
                }
            }
            std::map<std::uint32_t, Key> at;  // slot -> key
            for (const auto& [k, slot] : model) at[slot] = k;
            for (std::uint32_t slot = 0; slot < capacity; ++slot) {
                const auto flags = VxdHashIndex_Flags(index_, slot);
                ASSERT_EQ((flags & VXD_INDEX_OCCUPIED) != 0, at.count(slot) != 0);
                if (!(flags & VXD_INDEX_OCCUPIED)) {
                    // A removal has to clear the mark along with the occupied flag.
                    ASSERT_FALSE(flags & VXD_INDEX_LAST);
                    continue;
                }
                // Walk the slot's probe sequence on from it: the mark belongs here when no later
                // slot holds a key of the same pair.
                const Pair pair = chain_of(at[slot]);
                std::uint32_t position = pair.first;
                while (position != slot) position = (position + pair.second) % capacity;
                bool last = true;
                for (std::uint32_t i = 1; i < capacity; ++i) {
                    position = (position + pair.second) % capacity;
                    // Back at the start the sequence repeats: slots from here on come before the
                    // one under test, and a key of the same chain there does not stop it from
                    // being the last.
                    if (position == pair.first) break;
                    if (at.count(position) != 0) {
                        const Pair other = chain_of(at[position]);
                        if (other.first == pair.first && other.second == pair.second) last = false;
                    }
                }
                ASSERT_EQ((flags & VXD_INDEX_LAST) != 0, last) << "slot " << slot;
            }
        }
    }
}

}  // namespace
}  // namespace nfx::vxd::testing
