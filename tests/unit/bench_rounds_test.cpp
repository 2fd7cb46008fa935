// The benchmarks' stopping rule: the median's confidence interval from the rounds' order statistics.
#include "bench_util.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <numeric>
#include <vector>

namespace {

std::vector<double> ranks(std::size_t n) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), 0.0);
    return v;
}

TEST(BenchRounds, MedianIntervalFollowsTheBinomialTables) {
    struct Case {
        std::size_t rounds;
        double lo, hi;
    };
    // 5 rounds are too few for 95 %; 100 is the textbook case (the 40th and 61st of 100); the larger ones
    // lie at n/2 -+ 1.96 sqrt(n)/2, past the point (1,075) where 0.5^n is no longer a double.
    for (const Case& c : {Case{5, 0, 4}, Case{100, 39, 60}, Case{1074, 504, 569}, Case{1075, 504, 570},
                          Case{2000, 955, 1044}, Case{5000, 2430, 2569}}) {
        std::vector<double> v = ranks(c.rounds);
        std::reverse(v.begin(), v.end()); // the rounds' order does not matter
        const auto [lo, hi] = vorna::bench::median_interval(v);
        EXPECT_EQ(lo, c.lo) << c.rounds << " rounds";
        EXPECT_EQ(hi, c.hi) << c.rounds << " rounds";
    }
}

TEST(BenchRounds, ManyWidelySpreadRoundsAreNotPreciseEnough) {
    // 2,000 rounds spread evenly over 0-1999: the interval spans ~9 % of the median.
    EXPECT_FALSE(vorna::bench::precise_enough(ranks(2000), 0.05));
    EXPECT_TRUE(vorna::bench::precise_enough(ranks(2000), 0.10));
}

} // namespace
