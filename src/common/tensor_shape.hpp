// A tensor's dimensions, outermost first, held in the object itself up to a small rank.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace zelkio {

// Ranks up to inline_rank need no allocation of their own: a directory of many small tensors
// would otherwise allocate once a record. Higher ranks live on the heap.
class tensor_shape {
public:
    static constexpr std::size_t inline_rank = 4;

    tensor_shape() = default;
    tensor_shape(std::span<const std::uint64_t> dims) { assign(dims); }
    tensor_shape(const std::vector<std::uint64_t>& dims) { assign(dims); }
    tensor_shape(std::initializer_list<std::uint64_t> dims) { assign({dims.begin(), dims.size()}); }
    tensor_shape(const tensor_shape& other) { assign(other); }
    tensor_shape(tensor_shape&& other) noexcept { take(other); }
    tensor_shape& operator=(const tensor_shape& other) {
        if (this != &other) assign(other);
        return *this;
    }
    tensor_shape& operator=(tensor_shape&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~tensor_shape() { release(); }

    // New dimensions are 0; the kept ones keep their values.
    void resize(std::size_t rank) {
        // Growing past inline_rank allocates a zero-filled array and copies the kept values: rank
        // 3 to 6 keeps three values and adds three zeros. A heap shape that grows again
        // reallocates.
        if (rank > inline_rank && rank > rank_) {
            std::uint64_t* grown = new std::uint64_t[rank]();
            std::copy_n(data(), rank_, grown);
            release();
            heap_ = grown;
        } else if (rank <= inline_rank && rank_ > inline_rank) {
            std::uint64_t* held = heap_;
            std::copy_n(held, rank, inline_);
            delete[] held;
        } else if (rank > rank_) {
            std::fill(data() + rank_, data() + rank, 0);
        }
        rank_ = rank;
    }
    void push_back(std::uint64_t dim) {
        // resize has already raised rank_, so the new dimension lands at rank_ - 1.
        resize(rank_ + 1);
        data()[rank_ - 1] = dim;
    }

    std::size_t size() const { return rank_; }
    bool empty() const { return rank_ == 0; }
    std::uint64_t* data() { return rank_ > inline_rank ? heap_ : inline_; }
    const std::uint64_t* data() const { return rank_ > inline_rank ? heap_ : inline_; }
    std::uint64_t& operator[](std::size_t i) { return data()[i]; }
    std::uint64_t operator[](std::size_t i) const { return data()[i]; }
    std::uint64_t back() const { return data()[rank_ - 1]; }
    const std::uint64_t* begin() const { return data(); }
    const std::uint64_t* end() const { return data() + rank_; }
    auto rbegin() const { return std::reverse_iterator(end()); }
    auto rend() const { return std::reverse_iterator(begin()); }
    operator std::span<const std::uint64_t>() const { return {data(), rank_}; }
    // ranges::equal also compares lengths, so shapes of different rank are unequal.
    friend bool operator==(const tensor_shape& a, const tensor_shape& b) { return std::ranges::equal(a, b); }

private:
    void assign(std::span<const std::uint64_t> dims) {
        resize(dims.size());
        std::copy(dims.begin(), dims.end(), data());
    }
    void take(tensor_shape& other) {
        // other's rank drops to 0, so its destructor does not free the heap array now owned here;
        // callers make this object empty first.
        rank_ = std::exchange(other.rank_, 0);
        if (rank_ > inline_rank) {
            heap_ = other.heap_;
        } else {
            std::copy_n(other.inline_, rank_, inline_);
        }
    }
    void release() {
        // Zeroing rank_ makes a second release free nothing.
        if (rank_ > inline_rank) delete[] heap_;
        rank_ = 0;
    }

    // rank_ alone decides which union member is live: inline_ up to inline_rank, heap_ above it.
    std::size_t rank_ = 0;
    union {
        std::uint64_t inline_[inline_rank]{};  // zeroed: a fresh shape holds no indeterminate bytes
        std::uint64_t* heap_;
    };
};

}  // namespace zelkio
