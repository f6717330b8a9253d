#include "learn_alignment.hpp"

#include "kmeans.hpp"
#include "pairmend/model/subsample.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace pairmend::model::internal {

namespace {

// Population clusters and curve estimation.
constexpr std::size_t kPopulations = 60;
constexpr int kCurveRounds = 10;
constexpr std::size_t kQuantileSteps = 200;
// The smooth field.
constexpr std::size_t kFieldCentres = 100;
constexpr int kFieldRounds = 5;
constexpr std::size_t kMinCentreEvents = 5;
// An offset of d with noise variance s2 is shrunk to d * d^2 / (d^2 + kShrink * s2).
constexpr double kShrink = 2.0;
// The field is kept when its first round's chi-square exceeds its degrees of freedom by this many
// standard deviations.
constexpr double kFieldGate = 3.0;
// At least this many events per cluster, so that small batches get fewer clusters.
constexpr std::size_t kEventsPerCluster = 25;
// k-means runs on at most this many reference events, evenly spread.
constexpr std::size_t kClusterSample = 20000;
constexpr std::uint64_t kPopulationSeed = 0x243f6a8885a308d3ULL;
constexpr std::uint64_t kFieldSeed = 0x13198a2e03707344ULL;

std::size_t cluster_count(std::size_t wanted, std::size_t nreference) {
    return std::max<std::size_t>(1, std::min(wanted, nreference / kEventsPerCluster));
}

std::vector<double> centres_of(int ndim, std::size_t nreference, const double* reference, std::size_t k,
                               std::uint64_t seed, int num_threads) {
    const std::size_t width = static_cast<std::size_t>(ndim);
    const std::vector<std::size_t> rows = even_positions(nreference, kClusterSample);
    std::vector<double> sample(rows.size() * width);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::copy_n(reference + rows[r] * width, width, sample.data() + r * width);
    }
    return kmeans(ndim, rows.size(), sample.data(), k, seed, num_threads);
}

std::vector<double> counts_of(const std::vector<std::size_t>& labels, std::size_t k) {
    std::vector<double> counts(k, 0.0);
    for (const std::size_t label : labels) {
        counts[label] += 1.0;
    }
    return counts;
}

// Quantiles at i / kQuantileSteps of a channel's values weighted per event: an event of weight w
// sits at the middle of its share of the cumulative weight, with linear interpolation between.
// `sorted` is the channel from sorted_channels: the events of positive weight keep their places in
// it, so the channel is sorted once for every round of curves, and its values are read in order.
std::vector<double> weighted_quantiles(int ndim, std::size_t n, const double* events, std::size_t channel,
                                       const std::vector<double>& weights, const SortedChannel& sorted) {
    const std::size_t width = static_cast<std::size_t>(ndim);
    // No population in common (every weight 0) can only come of degenerate clusters: every event
    // then counts once, as in a plain quantile map.
    const bool unweighted = std::none_of(weights.begin(), weights.begin() + static_cast<std::ptrdiff_t>(n),
                                         [](double w) { return w > 0; });
    const auto weight_of = [&](std::size_t i) { return unweighted ? 1.0 : weights[i]; };
    // The (value, weight) of every event that counts, in increasing value.
    std::vector<std::pair<double, double>> counted;
    counted.reserve(n);
    if (!sorted.order.empty()) {
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t i = sorted.order[r];
            if (unweighted || weights[i] > 0) {
                counted.emplace_back(sorted.values[r], weight_of(i));
            }
        }
    } else {
        std::vector<std::size_t> order;
        order.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (unweighted || weights[i] > 0) {
                order.push_back(i);
            }
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return events[a * width + channel] < events[b * width + channel];
        });
        for (const std::size_t i : order) {
            counted.emplace_back(events[i * width + channel], weight_of(i));
        }
    }
    std::vector<double> positions(counted.size());
    double total = 0;
    for (std::size_t r = 0; r < counted.size(); ++r) {
        positions[r] = total + 0.5 * counted[r].second;
        total += counted[r].second;
    }
    std::vector<double> quantiles(kQuantileSteps + 1);
    std::size_t r = 0;
    for (std::size_t q = 0; q <= kQuantileSteps; ++q) {
        const double target = total * static_cast<double>(q) / static_cast<double>(kQuantileSteps);
        while (r < counted.size() && positions[r] < target) {
            ++r;
        }
        if (r == 0) {
            quantiles[q] = counted.front().first;
        } else if (r == counted.size()) {
            quantiles[q] = counted.back().first;
        } else {
            const double low = counted[r - 1].first;
            const double high = counted[r].first;
            const double share = (target - positions[r - 1]) / (positions[r] - positions[r - 1]);
            quantiles[q] = low + share * (high - low);
        }
    }
    return quantiles;
}

// The batch moved by its curves alone, as apply_alignment moves it: each channel is mapped along
// its increasing order, so that the knots are walked once instead of searched for every value.
void apply_curves(const Alignment& curves, int ndim, std::size_t n, const double* batch,
                  const std::vector<SortedChannel>& sorted, double* moved, int num_threads) {
    const bool all_sorted =
        std::none_of(sorted.begin(), sorted.end(), [](const SortedChannel& c) { return c.order.empty(); });
    if (!all_sorted || curves.curves.size() != sorted.size()) {
        apply_alignment(curves, ndim, n, batch, moved, num_threads);
        return;
    }
    const std::size_t width = static_cast<std::size_t>(ndim);
    // Channel by channel into a block of its own, then back into rows.
    std::vector<double> mapped(n * width);
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(num_threads, 1))
    for (int c = 0; c < ndim; ++c) {
        const auto channel = static_cast<std::size_t>(c);
        const SortedChannel& column = sorted[channel];
        std::vector<double> ascending(n);
        map_ascending(curves.curves[channel], n, column.values.data(), ascending.data());
        double* out = mapped.data() + channel * n;
        for (std::size_t r = 0; r < n; ++r) {
            out[column.order[r]] = ascending[r];
        }
    }
    const auto count = static_cast<std::ptrdiff_t>(n);
#pragma omp parallel for schedule(static) num_threads(std::max(num_threads, 1))
    for (std::ptrdiff_t e = 0; e < count; ++e) {
        const auto i = static_cast<std::size_t>(e);
        for (std::size_t d = 0; d < width; ++d) {
            moved[i * width + d] = mapped[d * n + i];
        }
    }
}

// A curve through (from[q], to[q]); knots with equal `from` merge into one at their mean `to`.
ChannelCurve curve_through(const std::vector<double>& from, const std::vector<double>& to) {
    ChannelCurve curve;
    std::size_t q = 0;
    while (q < from.size()) {
        std::size_t end = q;
        double sum = 0;
        while (end < from.size() && from[end] == from[q]) {
            sum += to[end];
            ++end;
        }
        curve.from.push_back(from[q]);
        curve.to.push_back(sum / static_cast<double>(end - q));
        q = end;
    }
    // The merged means keep `to` non-decreasing, as both quantile lists are.
    return curve;
}

// One round of curves: both sides weighted to the smaller of their population shares.
std::vector<ChannelCurve> curves_for(int ndim, std::size_t n, const double* batch,
                                     const std::vector<std::size_t>& batch_labels, std::size_t nreference,
                                     const double* reference,
                                     const std::vector<std::size_t>& reference_labels, std::size_t k,
                                     const std::vector<SortedChannel>& batch_orders,
                                     const std::vector<SortedChannel>& reference_orders, int num_threads) {
    const std::vector<double> batch_counts = counts_of(batch_labels, k);
    const std::vector<double> reference_counts = counts_of(reference_labels, k);
    std::vector<double> batch_scale(k, 0.0);
    std::vector<double> reference_scale(k, 0.0);
    for (std::size_t c = 0; c < k; ++c) {
        const double batch_share = batch_counts[c] / static_cast<double>(n);
        const double reference_share = reference_counts[c] / static_cast<double>(nreference);
        const double common = std::min(batch_share, reference_share);
        if (batch_counts[c] > 0) {
            batch_scale[c] = common / batch_share;
        }
        if (reference_counts[c] > 0) {
            reference_scale[c] = common / reference_share;
        }
    }
    std::vector<double> batch_weights(n);
    for (std::size_t i = 0; i < n; ++i) {
        batch_weights[i] = batch_scale[batch_labels[i]];
    }
    std::vector<double> reference_weights(nreference);
    for (std::size_t i = 0; i < nreference; ++i) {
        reference_weights[i] = reference_scale[reference_labels[i]];
    }
    // Channels in parallel, each by one thread into its own curve.
    std::vector<ChannelCurve> curves(static_cast<std::size_t>(ndim));
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(num_threads, 1))
    for (int c = 0; c < ndim; ++c) {
        const auto channel = static_cast<std::size_t>(c);
        curves[channel] =
            curve_through(weighted_quantiles(ndim, n, batch, channel, batch_weights, batch_orders[channel]),
                          weighted_quantiles(ndim, nreference, reference, channel, reference_weights,
                                             reference_orders[channel]));
    }
    return curves;
}

// Per centre, the mean and the variance (per channel) of the events assigned to it.
struct CentreMoments {
    std::vector<double> counts;
    std::vector<double> means;
    std::vector<double> variances;
};

CentreMoments moments_of(int ndim, std::size_t n, const double* events,
                         const std::vector<std::size_t>& labels, std::size_t k) {
    const std::size_t width = static_cast<std::size_t>(ndim);
    CentreMoments moments{counts_of(labels, k), std::vector<double>(k * width, 0.0),
                          std::vector<double>(k * width, 0.0)};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t d = 0; d < width; ++d) {
            moments.means[labels[i] * width + d] += events[i * width + d];
        }
    }
    for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t d = 0; d < width && moments.counts[c] > 0; ++d) {
            moments.means[c * width + d] /= moments.counts[c];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t d = 0; d < width; ++d) {
            const double gap = events[i * width + d] - moments.means[labels[i] * width + d];
            moments.variances[labels[i] * width + d] += gap * gap;
        }
    }
    for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t d = 0; d < width && moments.counts[c] > 0; ++d) {
            moments.variances[c * width + d] /= moments.counts[c];
        }
    }
    return moments;
}

// The Gaussian's width: the median distance from a centre to its nearest other centre.
double field_bandwidth(int ndim, const std::vector<double>& centres) {
    const std::size_t width = static_cast<std::size_t>(ndim);
    const std::size_t k = centres.size() / width;
    if (k < 2) {
        return 1.0;
    }
    std::vector<double> nearest(k, INFINITY);
    for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t b = 0; b < k; ++b) {
            if (a == b) {
                continue;
            }
            double sum = 0;
            for (std::size_t d = 0; d < width; ++d) {
                const double gap = centres[a * width + d] - centres[b * width + d];
                sum += gap * gap;
            }
            nearest[a] = std::min(nearest[a], std::sqrt(sum));
        }
    }
    std::sort(nearest.begin(), nearest.end());
    const double median = k % 2 == 1 ? nearest[k / 2] : 0.5 * (nearest[k / 2 - 1] + nearest[k / 2]);
    return median > 0 ? median : 1.0;
}

} // namespace

std::vector<SortedChannel> sorted_channels(int ndim, std::size_t n, const double* events, int num_threads) {
    const std::size_t width = static_cast<std::size_t>(ndim);
    std::vector<SortedChannel> sorted(width);
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(num_threads, 1))
    for (int c = 0; c < ndim; ++c) {
        const auto channel = static_cast<std::size_t>(c);
        bool ordered = true;
        for (std::size_t i = 0; i < n && ordered; ++i) {
            ordered = !std::isnan(events[i * width + channel]);
        }
        if (ordered) {
            // Sorting (value, event) pairs side by side reads each value once instead of at every
            // comparison; the pairs' order breaks ties by event, which gives the stable order.
            std::vector<std::pair<double, std::size_t>> keyed(n);
            for (std::size_t i = 0; i < n; ++i) {
                keyed[i] = {events[i * width + channel], i};
            }
            std::sort(keyed.begin(), keyed.end());
            SortedChannel& out = sorted[channel];
            out.order.resize(n);
            out.values.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                out.values[i] = keyed[i].first;
                out.order[i] = keyed[i].second;
            }
        }
    }
    return sorted;
}

void add_sorted_rows(std::vector<SortedChannel>& sorted, std::size_t nsorted, int ndim, std::size_t n,
                     const double* events, int num_threads) {
    const std::vector<SortedChannel> added = sorted_channels(ndim, n, events, num_threads);
    sorted.resize(added.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(num_threads, 1))
    for (int c = 0; c < ndim; ++c) {
        const auto channel = static_cast<std::size_t>(c);
        SortedChannel& into = sorted[channel];
        const SortedChannel& more = added[channel];
        if ((nsorted > 0 && into.order.empty()) || (n > 0 && more.order.empty())) {
            // A value that is not a number on either side: the channel has no order.
            into = SortedChannel();
            continue;
        }
        // The new events come after the sorted ones, so on equal values the sorted ones stay
        // first, as the (value, event) order has them.
        SortedChannel merged;
        merged.order.resize(nsorted + n);
        merged.values.resize(nsorted + n);
        std::size_t a = 0;
        std::size_t b = 0;
        for (std::size_t r = 0; r < nsorted + n; ++r) {
            const bool from_sorted = b == n || (a < nsorted && !(more.values[b] < into.values[a]));
            if (from_sorted) {
                merged.values[r] = into.values[a];
                merged.order[r] = into.order[a];
                ++a;
            } else {
                merged.values[r] = more.values[b];
                merged.order[r] = more.order[b] + nsorted;
                ++b;
            }
        }
        into = std::move(merged);
    }
}

Alignment learn_alignment(int ndim, std::size_t n, const double* batch, const double* matched,
                          std::size_t nreference, const double* reference, int num_threads, double* aligned,
                          const std::vector<SortedChannel>* reference_sorted) {
    const std::size_t width = static_cast<std::size_t>(ndim);
    Alignment alignment;
    std::vector<double> moved(n * width);

    // Curves, with populations taken from the matched events first and the curved ones after.
    const std::vector<double> populations = centres_of(
        ndim, nreference, reference, cluster_count(kPopulations, nreference), kPopulationSeed, num_threads);
    const std::size_t npopulations = populations.size() / width;
    const std::vector<std::size_t> reference_populations =
        nearest_centres(ndim, nreference, reference, populations, num_threads);
    const std::vector<SortedChannel> batch_orders = sorted_channels(ndim, n, batch, num_threads);
    std::vector<SortedChannel> own_reference_orders;
    if (reference_sorted == nullptr) {
        own_reference_orders = sorted_channels(ndim, nreference, reference, num_threads);
    }
    const std::vector<SortedChannel>& reference_orders =
        reference_sorted != nullptr ? *reference_sorted : own_reference_orders;
    const double* placed = matched;
    for (int round = 0; round < kCurveRounds; ++round) {
        const std::vector<std::size_t> batch_populations =
            nearest_centres(ndim, n, placed, populations, num_threads);
        alignment.curves =
            curves_for(ndim, n, batch, batch_populations, nreference, reference, reference_populations,
                       npopulations, batch_orders, reference_orders, num_threads);
        apply_curves(alignment, ndim, n, batch, batch_orders, moved.data(), num_threads);
        placed = moved.data();
    }

    // The smooth field.
    const std::vector<double> centres = centres_of(
        ndim, nreference, reference, cluster_count(kFieldCentres, nreference), kFieldSeed, num_threads);
    const std::size_t ncentres = centres.size() / width;
    const double bandwidth = field_bandwidth(ndim, centres);
    const std::vector<std::size_t> reference_labels =
        nearest_centres(ndim, nreference, reference, centres, num_threads);
    const CentreMoments reference_moments =
        moments_of(ndim, nreference, reference, reference_labels, ncentres);
    for (int round = 0; round < kFieldRounds; ++round) {
        const std::vector<std::size_t> labels = nearest_centres(ndim, n, moved.data(), centres, num_threads);
        const CentreMoments batch_moments = moments_of(ndim, n, moved.data(), labels, ncentres);
        FieldStep step;
        step.centres = centres;
        step.offsets.assign(ncentres * width, 0.0);
        step.weights.assign(ncentres, 0.0);
        step.bandwidth = bandwidth;
        double chi_square = 0;
        double freedom = 0;
        for (std::size_t c = 0; c < ncentres; ++c) {
            const double in_batch = batch_moments.counts[c];
            const double in_reference = reference_moments.counts[c];
            if (in_batch < kMinCentreEvents || in_reference < kMinCentreEvents) {
                continue;
            }
            step.weights[c] = in_batch;
            for (std::size_t d = 0; d < width; ++d) {
                const std::size_t at = c * width + d;
                const double offset = reference_moments.means[at] - batch_moments.means[at];
                const double noise =
                    reference_moments.variances[at] / in_reference + batch_moments.variances[at] / in_batch;
                if (noise > 0) {
                    chi_square += offset * offset / noise;
                    freedom += 1;
                }
                const double squared = offset * offset;
                step.offsets[at] = squared > 0 ? offset * squared / (squared + kShrink * noise) : 0.0;
            }
        }
        if (round == 0 && !(chi_square > freedom + kFieldGate * std::sqrt(2.0 * freedom))) {
            break; // no local batch effect beyond the noise: the curves alone
        }
        Alignment one_step;
        one_step.field.push_back(step);
        apply_alignment(one_step, ndim, n, moved.data(), moved.data(), num_threads);
        alignment.field.push_back(std::move(step));
    }
    // The last round's curves, then every step in turn from where the one before left the events:
    // what the whole alignment does to each event (a field step moves each event by itself).
    if (aligned != nullptr) {
        std::copy(moved.begin(), moved.end(), aligned);
    }
    return alignment;
}

} // namespace pairmend::model::internal
