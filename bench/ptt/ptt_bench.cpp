// Cost of the push-to-talk hook path: one down and one up of the bound key
// through the engine (binding match, press counter, hand-over, two enqueues),
// against a bare atomic exchange measured in the same run.
#include "ptt/engine.h"
#include "../lib/summary.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace orvane::ptt;

std::atomic<bool> g_flag{false};

void BM_AtomicExchange(benchmark::State& state) {
    bool v = false;
    for (auto _ : state) {
        v = !g_flag.exchange(!v, std::memory_order_acq_rel);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_AtomicExchange);

// The hook thread's work for one press and release of T. The two events are
// taken off the queue in the loop as the emitter would (its cost is included,
// so the figure is an upper bound) so the queue never fills and drops.
void BM_DownUpPair(benchmark::State& state) {
    static Engine engine;
    engine.open();
    PttEvent ev{};
    for (auto _ : state) {
        engine.on_key_down(0x54);
        engine.on_key_up(0x54);
        engine.queue().try_pop(ev);
        engine.queue().try_pop(ev);
        benchmark::DoNotOptimize(ev);
    }
}
BENCHMARK(BM_DownUpPair);

// The same with the three controls and the second radio's push-to-talk bound
// as well: push-to-talk's row must stay within the goal however many keys the
// engine carries.
Engine& all_bound_engine() {
    static Engine engine;
    static const bool bound = [] {
        engine.open();
        (void)engine.set_control_binding(ControlAction::ChannelUp, Binding{InputKind::Key, 0x21});
        (void)engine.set_control_binding(ControlAction::ChannelDown, Binding{InputKind::Key, 0x22});
        (void)engine.set_control_binding(ControlAction::Emergency, Binding{InputKind::Key, 0x13});
        (void)engine.set_control_binding(ControlAction::RadioBPtt, Binding{InputKind::Key, 0x42});
        return true;
    }();
    (void)bound;
    return engine;
}

void BM_DownUpPairAllBound(benchmark::State& state) {
    Engine& engine = all_bound_engine();
    PttEvent ev{};
    for (auto _ : state) {
        engine.on_key_down(0x54);
        engine.on_key_up(0x54);
        engine.queue().try_pop(ev);
        engine.queue().try_pop(ev);
        benchmark::DoNotOptimize(ev);
    }
}
BENCHMARK(BM_DownUpPairAllBound);

// A control's key (emergency) with everything bound.
void BM_ControlDownUpAllBound(benchmark::State& state) {
    Engine& engine = all_bound_engine();
    PttEvent ev{};
    for (auto _ : state) {
        engine.on_key_down(0x13);
        engine.on_key_up(0x13);
        engine.queue().try_pop(ev);
        engine.queue().try_pop(ev);
        benchmark::DoNotOptimize(ev);
    }
}
BENCHMARK(BM_ControlDownUpAllBound);

// The second radio's push-to-talk, the last binding looked at, with
// everything bound: its key must meet push-to-talk's goal too.
void BM_RadioBDownUpAllBound(benchmark::State& state) {
    Engine& engine = all_bound_engine();
    PttEvent ev{};
    for (auto _ : state) {
        engine.on_key_down(0x42);
        engine.on_key_up(0x42);
        engine.queue().try_pop(ev);
        engine.queue().try_pop(ev);
        benchmark::DoNotOptimize(ev);
    }
}
BENCHMARK(BM_RadioBDownUpAllBound);

// A key that is not bound: what every other key press costs the system.
void BM_UnboundDownUp(benchmark::State& state) {
    static Engine engine;
    engine.open();
    for (auto _ : state) {
        engine.on_key_down(0x41);
        engine.on_key_up(0x41);
    }
}
BENCHMARK(BM_UnboundDownUp);

// Keeps each benchmark's time per iteration for the summary.
class Collect : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Iteration) {
                // CPU time: the machine running the benchmarks is usually shared,
                // and wall time would count other processes' turns.
                ns[r.benchmark_name()] = r.GetAdjustedCPUTime() * (r.time_unit == benchmark::kNanosecond ? 1.0 : 1e3);
            }
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double pair = reporter.ns["BM_DownUpPair"];
    const double exchange = reporter.ns["BM_AtomicExchange"];
    const double unbound = reporter.ns["BM_UnboundDownUp"];
    const double all_bound = reporter.ns["BM_DownUpPairAllBound"];
    const double control = reporter.ns["BM_ControlDownUpAllBound"];
    const double radio_b = reporter.ns["BM_RadioBDownUpAllBound"];
    if (pair > 0 && exchange > 0) {
        std::printf("\n(CPU time per iteration)\npush-to-talk down+up through the engine: %.1f ns per pair (goal < 200 "
                    "ns: %s)\n",
                    pair, pair < 200 ? "met" : "NOT met");
        std::printf("bare atomic exchange: %.1f ns; ratio pair / exchange: %.1fx\n", exchange, pair / exchange);
        std::printf("unbound key down+up: %.1f ns (%.1fx an exchange)\n", unbound, unbound / exchange);
        using orvane::bench::append_summary_row;
        append_summary_row({"push-to-talk down+up of the bound key through the engine (CPU)", pair, "ns",
                            "bare atomic exchange", exchange, "ns", "value<200"});
        if (all_bound > 0) {
            std::printf("push-to-talk down+up with the control keys and radio B's key bound too: %.1f ns (goal < 200 "
                        "ns: %s)\n",
                        all_bound, all_bound < 200 ? "met" : "NOT met");
            append_summary_row({"push-to-talk down+up with every control key bound too (CPU)", all_bound, "ns",
                                "bare atomic exchange", exchange, "ns", "value<200"});
        }
        if (control > 0) {
            std::printf("emergency key down+up with every key bound: %.1f ns\n", control);
            append_summary_row({"a control key down+up with every key bound (CPU)", control, "ns",
                                "bare atomic exchange", exchange, "ns", ""});
        }
        if (radio_b > 0) {
            std::printf("radio B's push-to-talk down+up with every key bound: %.1f ns (goal < 200 ns: %s)\n", radio_b,
                        radio_b < 200 ? "met" : "NOT met");
            append_summary_row({"radio B's push-to-talk down+up with every key bound (CPU)", radio_b, "ns",
                                "bare atomic exchange", exchange, "ns", "value<200"});
        }
        if (unbound > 0)
            append_summary_row({"down+up of a key that is not bound (CPU)", unbound, "ns", "bare atomic exchange",
                                exchange, "ns", ""});
    }
    benchmark::Shutdown();
    return 0;
}
