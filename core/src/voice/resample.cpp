#include "voice/resample.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>

// The kernels are computed in double precision and stored as floats; the
// sums are single precision in increasing input order. The file is compiled
// without fused multiply-adds, so a conversion gives the same samples on
// every machine.

namespace quorval::voice {

namespace {

// A double-to-count conversion that truncates and saturates: NaN and
// negative values give 0, values past the range the largest count.
std::size_t resample_count_of(double value)
{
    if (!(value > 0.0))
        return 0;
    if (value >= 18446744073709551616.0) // 2^64
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

// Blackman-windowed sinc with cut-off `cutoff` (cycles per input sample),
// reaching zero at `halfWidth`, sampled at `perSample` entries per input
// sample; `length` entries.
std::vector<float> resample_kernel_table(double cutoff, double halfWidth, double perSample, std::size_t length)
{
    std::vector<float> table(length, 0.0f);
    double const h = 2.0 * cutoff;
    for (std::size_t j = 0; j < length; ++j) {
        double const x = static_cast<double>(j) / perSample;
        if (x >= halfWidth)
            continue; // beyond the window: 0
        double const xh = x * h;
        double const sinc = xh == 0.0 ? 1.0 : std::sin(std::numbers::pi * x * h) / (std::numbers::pi * x * h);
        double const window = 0.42 + 0.5 * std::cos(std::numbers::pi * x / halfWidth)
            + 0.08 * std::cos(2.0 * std::numbers::pi * x / halfWidth);
        table[j] = static_cast<float>(h * sinc * window);
    }
    return table;
}

// The kernel at a distance of `scaled` table steps (distance × entries per
// sample, at least 0), interpolated linearly between neighbouring entries;
// 0 past the table. The distance never exceeds the half width by more than a
// sample, so the truncation to int64 is in range and equals the floor.
// Input indices as doubles, through the signed type (see below); indices
// stay far below 2^53, so the value is exact.
inline double resample_index(std::size_t k)
{
    return static_cast<double>(static_cast<std::int64_t>(k));
}

inline float resample_kernel_at(float const* table, std::size_t length, double scaled)
{
    auto const whole = static_cast<std::int64_t>(scaled);
    auto const j = static_cast<std::size_t>(whole);
    if (j + 1 >= length)
        return 0.0f;
    // Through the signed type: a signed conversion is one instruction, an
    // unsigned one a branchy sequence, and the value is the same.
    auto const fraction = static_cast<float>(scaled - static_cast<double>(whole));
    return table[j] + (table[j + 1] - table[j]) * fraction;
}

constexpr double kStreamTableSteps = 128.0; // entries per input sample, streaming
constexpr double kBlockTableSteps = 256.0;  // entries per input sample, one block

// One output to compute: its taps start at input `lo`; `centre` is where it
// sits, in input samples.
struct ResampleJob {
    double centre = 0;
    std::size_t lo = 0;
    std::size_t taps = 0;
    float const* weights = nullptr;
};

struct ResampleKernel {
    float const* table = nullptr;
    std::size_t length = 0;
    double steps = 0; // table entries per input sample
};

// The weights of one output, tap by tap, exactly as the sum would compute
// them in place.
void resample_fill_weights(ResampleKernel const& kernel, ResampleJob const& job, float* weights)
{
    for (std::size_t t = 0; t < job.taps; ++t) {
        double const d = std::abs(job.centre - resample_index(job.lo + t));
        weights[t] = resample_kernel_at(kernel.table, kernel.length, d * kernel.steps);
    }
}

constexpr std::size_t kResampleCacheEntries = 64;
constexpr std::size_t kResampleCacheSlots = 128; // a power of two, twice the entries
constexpr std::size_t kResampleCacheProbes = 8;
constexpr std::size_t kResampleCacheMaxTaps = 2048;
constexpr std::size_t kResampleWindow = 64; // outputs planned together

// Whether `centre - k` is exact for every tap k up to `hi`: the difference is
// a multiple of the centre's last place, and fits in its precision as long
// as it is no larger than the centre. Then the distances, and so the weights,
// depend only on the centre's fractional part and the taps' offsets from its
// whole part.
bool resample_distances_exact(double centre, std::size_t hi)
{
    if (centre == 0.0)
        return true;
    return centre < 4503599627370496.0 /* 2^52 */ && resample_index(hi) <= 2.0 * centre;
}

// Finds or makes the cached weights of `job`; null when they are not to be
// kept (distances not exact, too many taps, or the cache full).
float const* resample_cached_weights(resample_detail::WeightCache& cache, ResampleKernel const& kernel,
    ResampleJob const& job)
{
    if (!cache.lookups || job.taps == 0 || job.taps > kResampleCacheMaxTaps || !resample_distances_exact(job.centre, job.lo + job.taps - 1))
        return nullptr;
    double const whole = std::floor(job.centre);
    auto const fraction = std::bit_cast<std::uint64_t>(job.centre - whole);
    auto const offset = static_cast<std::int64_t>(job.lo) - static_cast<std::int64_t>(whole);
    if (cache.slots.empty())
        cache.slots.resize(kResampleCacheSlots);
    std::uint64_t hash = fraction * 0x9E3779B97F4A7C15ull;
    hash ^= (static_cast<std::uint64_t>(offset) + (static_cast<std::uint64_t>(job.taps) << 32)) * 0xC2B2AE3D27D4EB4Full;
    hash ^= hash >> 29;
    for (std::size_t probe = 0; probe < kResampleCacheProbes; ++probe) {
        auto& slot = cache.slots[(hash + probe) & (kResampleCacheSlots - 1)];
        if (slot.vector == 0) {
            if (cache.vectors.size() >= kResampleCacheEntries)
                break;
            std::vector<float> weights(job.taps);
            resample_fill_weights(kernel, job, weights.data());
            cache.vectors.push_back(std::move(weights));
            slot = { fraction, offset, job.taps, cache.vectors.size() };
            return cache.vectors.back().data();
        }
        if (slot.fraction == fraction && slot.offset == offset && slot.taps == job.taps) {
            ++cache.hits;
            return cache.vectors[slot.vector - 1].data();
        }
    }
    // Centres that keep drifting (a step that is not a whole fraction) never
    // meet again: once the cache is full and mostly missed, stop looking.
    if (++cache.misses >= 4096 && cache.hits < cache.misses)
        cache.lookups = false;
    return nullptr;
}

// Gives the jobs their shared weights where exact; the others keep none and
// compute theirs while summing.
void resample_resolve_weights(resample_detail::WeightCache& cache, ResampleKernel const& kernel,
    std::span<ResampleJob> jobs)
{
    for (auto& job : jobs)
        job.weights = resample_cached_weights(cache, kernel, job);
}

// One output with its weights computed tap by tap as it sums.
float resample_sum_in_place(float const* x, ResampleKernel const& kernel, ResampleJob const& job)
{
    float y = 0.0f;
    for (std::size_t t = 0; t < job.taps; ++t) {
        std::size_t const k = job.lo + t;
        double const d = std::abs(job.centre - resample_index(k));
        y += x[k] * resample_kernel_at(kernel.table, kernel.length, d * kernel.steps);
    }
    return y;
}

// Eight outputs side by side in vector lanes; each lane adds its own
// products in the same order as a lone output would.
using ResampleLanes = float __attribute__((vector_size(16)));
constexpr std::size_t kResampleLanes = 8;

// The input split by a whole step `stride`: plane r holds x[r], x[r + stride],
// ..., so that the inputs of outputs `stride` apart lie side by side.
struct ResamplePlanes {
    float const* data = nullptr;
    std::size_t stride = 0;
    std::size_t perPlane = 0;
};

ResamplePlanes resample_make_planes(std::vector<float>& storage, float const* x, std::size_t n, std::size_t stride)
{
    ResamplePlanes planes { nullptr, stride, (n + stride - 1) / stride };
    storage.resize(planes.perPlane * stride);
    for (std::size_t r = 0; r < stride; ++r) {
        float* plane = storage.data() + r * planes.perPlane;
        std::size_t j = 0;
        for (std::size_t a = r; a < n; a += stride)
            plane[j++] = x[a];
        for (; j < planes.perPlane; ++j)
            plane[j] = 0.0f;
    }
    planes.data = storage.data();
    return planes;
}

// Eight jobs with the same weights whose first taps are `stride` apart.
void resample_sum_lanes(float const* x, ResamplePlanes const& planes, ResampleJob const& first, std::size_t stride,
    float* sums)
{
    ResampleLanes low = { 0.0f, 0.0f, 0.0f, 0.0f };
    ResampleLanes high = low;
    float const* w = first.weights;
    if (stride == 1) {
        float const* src = x + first.lo;
        for (std::size_t t = 0; t < first.taps; ++t) {
            ResampleLanes a, b;
            std::memcpy(&a, src + t, sizeof a);
            std::memcpy(&b, src + t + 4, sizeof b);
            low += a * w[t];
            high += b * w[t];
        }
    } else {
        std::size_t r = first.lo % stride;
        std::size_t q = first.lo / stride;
        for (std::size_t t = 0; t < first.taps; ++t) {
            float const* src = planes.data + r * planes.perPlane + q;
            ResampleLanes a, b;
            std::memcpy(&a, src, sizeof a);
            std::memcpy(&b, src + 4, sizeof b);
            low += a * w[t];
            high += b * w[t];
            if (++r == stride) {
                r = 0;
                ++q;
            }
        }
    }
    std::memcpy(sums, &low, sizeof low);
    std::memcpy(sums + 4, &high, sizeof high);
}

// Up to four jobs with unrelated weights interleaved, so that their sums do not wait on
// each other; each still adds in increasing input order.
void resample_sum_group(float const* x, ResampleJob const* const* group, std::size_t count, float* const* outs)
{
    float sums[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
    std::size_t common = group[0]->taps;
    for (std::size_t g = 1; g < count; ++g)
        common = std::min(common, group[g]->taps);
    if (count == 4) {
        float const* x0 = x + group[0]->lo;
        float const* x1 = x + group[1]->lo;
        float const* x2 = x + group[2]->lo;
        float const* x3 = x + group[3]->lo;
        float const* w0 = group[0]->weights;
        float const* w1 = group[1]->weights;
        float const* w2 = group[2]->weights;
        float const* w3 = group[3]->weights;
        for (std::size_t t = 0; t < common; ++t) {
            sums[0] += x0[t] * w0[t];
            sums[1] += x1[t] * w1[t];
            sums[2] += x2[t] * w2[t];
            sums[3] += x3[t] * w3[t];
        }
    } else {
        common = 0;
    }
    for (std::size_t g = 0; g < count; ++g) {
        float const* xs = x + group[g]->lo;
        float const* w = group[g]->weights;
        for (std::size_t t = common; t < group[g]->taps; ++t)
            sums[g] += xs[t] * w[t];
        *outs[g] = sums[g];
    }
}

// Sums the jobs into `out` (one sample per job). Jobs `period` apart that
// share their weights and whose taps move by a whole step go eight at a time
// through the lanes; the rest in interleaved groups.
void resample_sum_jobs(float const* x, std::size_t n, ResampleKernel const& kernel, std::span<ResampleJob const> jobs,
    float* out, std::vector<float>& planeStorage, ResamplePlanes& planes)
{
    bool done[kResampleWindow] = {};
    ResampleJob const* group[4];
    float* outs[4];
    std::size_t grouped = 0;
    std::size_t const count = jobs.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (done[i])
            continue;
        ResampleJob const& first = jobs[i];
        if (first.weights == nullptr) {
            out[i] = resample_sum_in_place(x, kernel, first);
            continue;
        }
        bool laned = false;
        for (std::size_t period = 1; period <= 4 && !laned && first.taps > 0; ++period) {
            if (i + (kResampleLanes - 1) * period >= count)
                break;
            ResampleJob const& next = jobs[i + period];
            if (next.weights != first.weights || next.taps != first.taps || next.lo <= first.lo)
                continue;
            std::size_t const stride = next.lo - first.lo;
            if (stride > 8)
                continue;
            bool fits = true;
            for (std::size_t m = 1; m < kResampleLanes && fits; ++m) {
                ResampleJob const& job = jobs[i + m * period];
                fits = !done[i + m * period] && job.weights == first.weights && job.taps == first.taps
                    && job.lo == first.lo + m * stride;
            }
            if (!fits)
                continue;
            if (stride > 1 && planes.stride != stride)
                planes = resample_make_planes(planeStorage, x, n, stride);
            float sums[kResampleLanes];
            resample_sum_lanes(x, planes, first, stride, sums);
            for (std::size_t m = 0; m < kResampleLanes; ++m) {
                out[i + m * period] = sums[m];
                done[i + m * period] = true;
            }
            laned = true;
        }
        if (laned)
            continue;
        group[grouped] = &first;
        outs[grouped] = out + i;
        if (++grouped == 4) {
            resample_sum_group(x, group, grouped, outs);
            grouped = 0;
        }
    }
    if (grouped > 0)
        resample_sum_group(x, group, grouped, outs);
}

} // namespace

Resampler::Resampler(std::uint32_t inputRate, std::uint32_t outputRate)
{
    double const in = std::max<std::uint32_t>(inputRate, 1);
    double const out = std::max<std::uint32_t>(outputRate, 1);
    double const cutoff = std::min(out / in, 1.0) * 0.5 * 0.95;
    // Eight zero crossings of the sinc on each side of the centre.
    m_halfWidth = 8.0 / (2.0 * cutoff);
    std::size_t const length = resample_count_of(std::ceil(m_halfWidth * kStreamTableSteps)) + 2;
    m_table = resample_kernel_table(cutoff, m_halfWidth, kStreamTableSteps, length);
    // The history starts with silence as long as the kernel's reach, and the
    // first output sits at its end, so output 0 lines up with input 0.
    std::size_t const lead = resample_count_of(std::ceil(m_halfWidth));
    m_history.assign(lead, 0.0f);
    m_position = static_cast<double>(lead);
    m_step = in / out;
    m_passThrough = in == out;
}

void Resampler::process(std::span<float const> block, std::vector<float>& output)
{
    if (m_passThrough) {
        output.insert(output.end(), block.begin(), block.end());
        return;
    }
    m_history.insert(m_history.end(), block.begin(), block.end());
    std::size_t const n = m_history.size();
    auto const count = static_cast<double>(n);
    float const* history = m_history.data();
    ResampleKernel const kernel { m_table.data(), m_table.size(), kStreamTableSteps };
    ResamplePlanes planes;
    ResampleJob jobs[kResampleWindow];
    double position = m_position;
    for (;;) {
        std::size_t planned = 0;
        while (planned < kResampleWindow && std::floor(position + m_halfWidth) < count) {
            std::size_t const lo = resample_count_of(std::ceil(position - m_halfWidth));
            std::size_t const hi = resample_count_of(std::floor(position + m_halfWidth));
            jobs[planned++] = { position, lo, hi >= lo ? hi - lo + 1 : 0, nullptr };
            position += m_step;
        }
        if (planned == 0)
            break;
        resample_resolve_weights(m_cache, kernel, std::span(jobs, planned));
        std::size_t const at = output.size();
        output.resize(at + planned);
        resample_sum_jobs(history, n, kernel, std::span<ResampleJob const>(jobs, planned), output.data() + at,
            m_cache.planes, planes);
    }
    // Input left of the next output's reach is no longer needed.
    std::size_t const consumed = std::min(n, resample_count_of(std::ceil(position - m_halfWidth)));
    if (consumed > 0) {
        m_history.erase(m_history.begin(), m_history.begin() + static_cast<std::ptrdiff_t>(consumed));
        position -= static_cast<double>(consumed);
    }
    m_position = position;
}

namespace {

struct SincPlan {
    double ratio = 1;
    double cutoff = 0;
    double halfWidth = 0;
    std::size_t tableLength = 0;
};

SincPlan sinc_plan(std::uint32_t sourceRate, std::uint32_t targetRate)
{
    SincPlan plan;
    plan.ratio = static_cast<double>(targetRate) / static_cast<double>(sourceRate);
    plan.cutoff = std::min(plan.ratio, 1.0) * 0.5 * 0.95;
    // Sixteen zero crossings on each side of the centre.
    plan.halfWidth = 16.0 / (2.0 * plan.cutoff);
    std::size_t const steps = resample_count_of(std::ceil(plan.halfWidth * kBlockTableSteps));
    plan.tableLength = steps > std::numeric_limits<std::size_t>::max() - 2 ? steps : steps + 2;
    return plan;
}

} // namespace

std::size_t resample_sinc_table_length(std::uint32_t sourceRate, std::uint32_t targetRate)
{
    if (sourceRate == 0 || targetRate == 0 || sourceRate == targetRate)
        return 0;
    return sinc_plan(sourceRate, targetRate).tableLength;
}

std::vector<float> resample_sinc(std::span<float const> input, std::uint32_t sourceRate, std::uint32_t targetRate)
{
    if (input.empty())
        return {};
    if (sourceRate == 0 || targetRate == 0 || sourceRate == targetRate)
        return std::vector<float>(input.begin(), input.end());
    SincPlan const plan = sinc_plan(sourceRate, targetRate);
    std::vector<float> const table = resample_kernel_table(plan.cutoff, plan.halfWidth, kBlockTableSteps,
        plan.tableLength);
    std::size_t const n = input.size();
    // Halves round away from zero.
    std::vector<float> output(resample_count_of(std::round(static_cast<double>(n) * plan.ratio)), 0.0f);
    float const* samples = input.data();
    ResampleKernel const kernel { table.data(), table.size(), kBlockTableSteps };
    resample_detail::WeightCache cache;
    ResamplePlanes planes;
    ResampleJob jobs[kResampleWindow];
    for (std::size_t start = 0; start < output.size(); start += kResampleWindow) {
        std::size_t const planned = std::min(kResampleWindow, output.size() - start);
        for (std::size_t j = 0; j < planned; ++j) {
            double const centre = static_cast<double>(start + j) / plan.ratio;
            std::size_t const first = resample_count_of(std::ceil(centre - plan.halfWidth));
            std::size_t const last = std::min(n - 1, resample_count_of(std::floor(centre + plan.halfWidth)));
            // No taps when first > last: no input within reach, the output is 0.
            jobs[j] = { centre, first, last >= first ? last - first + 1 : 0, nullptr };
        }
        resample_resolve_weights(cache, kernel, std::span(jobs, planned));
        resample_sum_jobs(samples, n, kernel, std::span<ResampleJob const>(jobs, planned), output.data() + start,
            cache.planes, planes);
    }
    return output;
}

} // namespace quorval::voice
