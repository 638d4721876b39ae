#pragma once
// Randomised rule tables, rule changes and frames for comparing the engine's two ways of matching
// rules (the ordered walk and the rule index). A scenario is drawn from a source of choices (a
// seeded generator in the tests, the input bytes in the fuzz target), so the same source replays
// the same scenario; its transcript records everything the matching can change.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nfx::vxd::testing {

// Choices of a scenario.
class Draw {
public:
    virtual ~Draw() = default;
    // A value in [0, bound) (0 when bound is 0).
    virtual std::uint32_t Below(std::uint32_t bound) = 0;
    bool Chance(std::uint32_t percent) { return Below(100) < percent; }
};

class SeededDraw : public Draw {
public:
    explicit SeededDraw(std::uint32_t seed) : rng_(seed) {}
    std::uint32_t Below(std::uint32_t bound) override {
        return bound == 0 ? 0 : static_cast<std::uint32_t>(rng_() % bound);
    }

private:
    std::mt19937 rng_;
};

// Reads the choices from bytes; once they run out, a generator seeded by the bytes goes on (a
// large table takes most of an input's bytes, and its frames would otherwise all be alike).
class BytesDraw : public Draw {
public:
    explicit BytesDraw(std::span<const std::uint8_t> bytes);
    std::uint32_t Below(std::uint32_t bound) override;

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    SeededDraw rest_;
};

struct ScenarioOptions {
    std::uint32_t rules = 16;   // rules imported into each table at the start
    std::uint32_t steps = 200;  // frames and rule changes after the import
    bool tracking = false;      // connection tracking with an attached buffer
    std::uint32_t max_filters = 4096;
};

// One line per frame (what reached each side) and per observation (counters, tables, rings).
using Transcript = std::vector<std::string>;

// Starts a fresh engine, runs the scenario with the rule index on or off and returns the
// transcript. The engine is gone when it returns.
Transcript RunScenario(std::uint32_t seed, const ScenarioOptions& options, bool indexed);
Transcript RunScenario(std::span<const std::uint8_t> choices, const ScenarioOptions& options,
                       bool indexed);

// Scenarios on one engine that stays up between them (a fresh engine costs far more than a
// scenario): two adapters driven in lockstep, every frame and rule change going to both, adapter 0
// walking the rules in order and adapter 1 going through the index. Each scenario starts with
// empty rule tables and rings; the rest (connections, counters, meters, pending timers, the clock)
// carries over to the next scenario, the same on both adapters, so the transcripts stay
// comparable, but a scenario that differs may need the ones before it to differ again. Frames
// released by timers (Advance) go through the index on both. Lives on one thread; it sets the
// platform clock for its lifetime, so one exists at a time and RunScenario is not called
// meanwhile.
class PairedScenarios {
public:
    // Starts the engine with room for max_filters per direction.
    explicit PairedScenarios(std::uint32_t max_filters);
    ~PairedScenarios();
    PairedScenarios(const PairedScenarios&) = delete;
    PairedScenarios& operator=(const PairedScenarios&) = delete;

    // False when the engine did not start (Run then returns two empty transcripts).
    bool started() const;
    // The transcripts of the walking and of the indexed adapter. options.max_filters is the
    // constructor's.
    std::pair<Transcript, Transcript> Run(std::uint32_t seed, const ScenarioOptions& options);
    std::pair<Transcript, Transcript> Run(std::span<const std::uint8_t> choices,
                                          const ScenarioOptions& options);

private:
    std::pair<Transcript, Transcript> Run(Draw& draw, const ScenarioOptions& options);

    struct State;
    std::unique_ptr<State> state_;
};

// Index of the first line where two transcripts differ (their common size when one is a prefix
// of the other, or SIZE_MAX when they are equal).
std::size_t FirstDifference(const Transcript& a, const Transcript& b);

}  // namespace nfx::vxd::testing
