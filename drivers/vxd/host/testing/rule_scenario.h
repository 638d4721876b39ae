#pragma once
// Randomised rule tables, rule changes and frames for comparing the engine's two ways of matching
// rules (the ordered walk and the rule index). A scenario is drawn from a source of choices (a
// seeded generator in the tests, the input bytes in the fuzz target), so the same source replays
// the same scenario; its transcript records everything the matching can change.

#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Each frame is followed by itself and by copies whose destination address or remote port is
    // one off (no choices drawn for them).
    bool neighbours = false;
};

// One line per frame (what reached each side) and per observation (counters; rule tables and log
// rings by their size and digest).
using Transcript = std::vector<std::string>;

// Starts a fresh engine, runs the scenario with the rule index on or off and returns the
// transcript. The engine is gone when it returns.
Transcript RunScenario(std::uint32_t seed, const ScenarioOptions& options, bool indexed);
Transcript RunScenario(std::span<const std::uint8_t> choices, const ScenarioOptions& options,
                       bool indexed);

// Scenarios on one engine that stays up between them (a fresh engine costs far more than a
// scenario): two adapters, the scenario run on adapter 0 walking the rules in order, then again
// on adapter 1 through the index. Each run starts with empty rule tables, rings and connection
// table on its adapter, the other adapter's tables empty, the same wall time and the host clock at
// the same phase of the engine's timers; the rest (counters, meters, the settings) carries over
// from scenario to scenario on both adapters alike. The engine ties its adapters together (an
// added rule restarts every adapter's pacing, schedules are evaluated for all), so the adapters
// take turns rather than share the scenario's steps. Lives on one thread; it sets the platform
// clock for its lifetime, so one exists at a time and RunScenario is not called meanwhile.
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
    using MakeDraw = std::function<std::unique_ptr<Draw>()>;
    std::pair<Transcript, Transcript> Run(const MakeDraw& make_draw,
                                          const ScenarioOptions& options);

    struct State;
    std::unique_ptr<State> state_;
};

// Index of the first line where two transcripts differ (their common size when one is a prefix
// of the other, or SIZE_MAX when they are equal).
std::size_t FirstDifference(const Transcript& a, const Transcript& b);

}  // namespace nfx::vxd::testing
