// In-memory speed of the payload kernels beside memcpy of the same bytes, in one process.
// Usage: payload_kernels <MiB>. Prints "<kernel> <GB/s>" lines; bench_payload.py turns them
// into ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "payload/checksums.hpp"
#include "payload/codecs.hpp"

namespace {

// Best of a few runs: the least disturbed by the other users of the machine.
template <class Work>
double best_gbps(std::size_t bytes, Work&& work) {
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, static_cast<double>(bytes) / took.count() / 1e9);
    }
    return best;
}

volatile std::uint32_t sink;

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
    std::vector<std::uint8_t> source(size), target(size);
    std::mt19937_64 random(1);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(source.data() + i, &word, 8);
    }
    std::memset(target.data(), 0, size);

    std::printf("memcpy %.2f\n", best_gbps(size, [&] { std::memcpy(target.data(), source.data(), size); }));
    std::printf("crc32_of %.2f\n", best_gbps(size, [&] { sink = zelkio::crc32_of(source); }));
    std::printf("sha256_of %.2f\n", best_gbps(size, [&] { sink = zelkio::sha256_of(source)[0]; }));
    for (std::uint32_t elem_size : {2u, 4u, 8u, 3u, 16u, 17u}) {
        const double gbps = best_gbps(size, [&] { sink = zelkio::byte_unshuffle(source, elem_size).data()[0]; });
        std::printf("byte_unshuffle_%u %.2f\n", elem_size, gbps);
    }
}
