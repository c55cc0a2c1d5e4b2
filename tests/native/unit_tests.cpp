// Unit tests of core routines that have no Python binding of their own: the dtype table, the
// checksum field and chunk tiling rules, the payload and range checks, the OpenSSL error text
// the file layer, request signing and unshuffling a payload run by run. Run by `make test`; each table lists inputs and the whole expected outcome.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/openssl_error.hpp"
#include "common/remote_object.hpp"
#include "common/sigv4.hpp"
#include "common/tensor_shape.hpp"
#include "common/thread_pool.hpp"
#include "container/container_parser.hpp"
#include "container/container_writer.hpp"
#include "payload/checksums.hpp"
#include "payload/codecs.hpp"
#include "payload/dtypes.hpp"
#include "payload/payload_check.hpp"

using namespace zelkio;

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t p2(int bits) { return std::uint64_t{1} << bits; }

// "ok <value>" or "error <message>" of `call`, so a table row states either outcome.
template <class Call>
std::string outcome(Call&& call) {
    try {
        return "ok " + call();
    } catch (const std::runtime_error& error) {
        return std::string("error ") + error.what();
    }
}

// "t<i>", made without string concatenation, which GCC 12 takes for an overlapping copy (-Wrestrict).
std::string tensor_name(std::size_t i) {
    char name[24];
    return {name, static_cast<std::size_t>(std::snprintf(name, sizeof name, "t%zu", i))};
}

}  // namespace

TEST_CASE("CRC-32 of every length, alignment and starting register matches the bit-by-bit definition") {
    // Lengths around each folding width (64-byte lanes, 256-byte strides) and past the prefetch
    // distance, at every alignment within a cache line.
    std::vector<std::uint8_t> bytes(70000);
    std::uint32_t state = 12345;
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>((state = state * 1103515245 + 12345) >> 16);
    const auto bitwise = [](std::uint32_t crc, const std::uint8_t* at, std::size_t length) {
        crc = ~crc;
        for (std::size_t i = 0; i < length; ++i) {
            crc ^= at[i];
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
        }
        return ~crc;
    };
    std::vector<std::size_t> lengths = {0,   1,   15,  16,  63,  64,   255,  256,  511,
                                        512, 513, 575, 767, 768, 1023, 1024, 4097, 65536 + 77};
    for (std::size_t length = 500; length < 3000; length += 37) lengths.push_back(length);
    for (const std::size_t length : lengths) {
        for (const std::size_t offset : {0, 1, 7, 33, 63}) {
            for (const std::uint32_t start : {0u, 0xCBF43926u, 0xFFFFFFFFu}) {
                CAPTURE(length);
                CAPTURE(offset);
                CAPTURE(start);
                CHECK(crc32_update(start, {bytes.data() + offset, length}) ==
                      bitwise(start, bytes.data() + offset, length));
            }
        }
    }
}

TEST_CASE("a shuffled payload put in place run by run gives its elements, however the runs are cut") {
    // Element counts around the vector width and past the size written around the caches, at
    // destinations of every alignment within a cache line; runs cut within and across planes.
    std::uint32_t state = 777;
    for (const std::uint32_t elem_size : {2u, 3u, 4u, 8u}) {
        for (const std::size_t count :
             {std::size_t{1}, std::size_t{31}, std::size_t{33}, std::size_t{1000}, std::size_t{(2u << 20) / 2 + 45}}) {
            std::vector<std::uint8_t> elements(count * elem_size);
            for (std::uint8_t& byte : elements)
                byte = static_cast<std::uint8_t>((state = state * 1103515245 + 12345) >> 16);
            std::vector<std::uint8_t> shuffled(elements.size());
            byte_shuffle_into(elements, elem_size, shuffled.data());
            for (const std::size_t run : {std::size_t{7}, std::size_t{64}, count / 3 + 1, elements.size()}) {
                for (const std::size_t offset : {0, 1, 2, 30, 63}) {
                    CAPTURE(elem_size);
                    CAPTURE(count);
                    CAPTURE(run);
                    CAPTURE(offset);
                    std::vector<std::uint8_t> out(elements.size() + 64, 0xEE);
                    for (std::size_t at = 0; at < shuffled.size(); at += run) {
                        const std::size_t length = std::min(run, shuffled.size() - at);
                        byte_unshuffle_run({shuffled.data() + at, length}, at, elem_size, count, out.data() + offset);
                    }
                    CHECK(std::equal(elements.begin(), elements.end(), out.begin() + offset));
                    CHECK(std::count(out.begin(), out.begin() + offset, 0xEE) == offset);
                    CHECK(std::count(out.begin() + offset + elements.size(), out.end(), 0xEE) == 64 - offset);
                }
            }
        }
    }
}

TEST_CASE("dtype_logical_nbytes") {
    struct row {
        std::string dtype;
        std::vector<std::uint64_t> shape;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"F32", {}, "ok 4"},
        {"F4", {}, "ok 1"},
        {"BOOL", {}, "ok 1"},
        {"F4", {3}, "ok 2"},
        {"F4", {4}, "ok 2"},
        {"F4", {0}, "ok 0"},
        {"BF16", {3, 5}, "ok 30"},
        {"F8_E8M0", {7}, "ok 7"},
        {"U64", {2, 3}, "ok 48"},
        {"F32", {0, p2(63), 4}, "ok 0"},
        {"F32", {p2(63), 4, 0}, "error ZELK tensor element count overflows"},
        {"I16", {p2(63)}, "error ZELK tensor byte size overflows"},
        {"I16", {p2(63) - 1}, "ok " + std::to_string(u64_max - 1)},
        {"F32", {p2(62)}, "error ZELK tensor byte size overflows"},
        {"F64", {p2(61) - 1}, "ok " + std::to_string(u64_max - 7)},
        {"U8", {u64_max}, "ok " + std::to_string(u64_max)},
        {"F4", {u64_max}, "error ZELK F4 tensor size overflows"},
        {"F4", {u64_max - 1}, "ok " + std::to_string(p2(63) - 1)},
        {"bf16", {1}, "error ZELK tensor uses unknown dtype: bf16"},
        {"F32 ", {1}, "error ZELK tensor uses unknown dtype: F32 "},
        {"", {1}, "error ZELK tensor uses unknown dtype: "},
        // the count is checked before the dtype
        {"NOPE", {p2(40), p2(40)}, "error ZELK tensor element count overflows"},
    };
    for (const row& r : rows) {
        CAPTURE(r.dtype);
        CHECK(outcome([&] { return std::to_string(dtype_logical_nbytes(r.dtype, r.shape)); }) == r.expected);
    }
}

TEST_CASE("validate_checksum_field") {
    const auto field = [](std::vector<std::pair<int, std::uint8_t>> set) {
        checksum_field out{};
        for (const auto& [index, value] : set) out[index] = value;
        return out;
    };
    checksum_field all_ff{};
    all_ff.fill(0xFF);
    struct row {
        std::uint32_t type;
        checksum_field field;
        std::string label;
        std::string expected;
    };
    const std::vector<row> rows = {
        {0, field({}), "payload", "ok "},
        {0, field({{0, 1}}), "payload", "error /m/a.bin: checksum-less payload must use a zero checksum field"},
        {1, field({{0, 0x26}, {1, 0x39}, {2, 0xF4}, {3, 0xCB}}), "payload", "ok "},
        {1, field({}), "payload", "ok "},
        {1, field({{31, 1}}), "payload", "error /m/a.bin: CRC32 payload checksum must use only the first 4 bytes"},
        {1, field({{4, 1}}), "payload", "error /m/a.bin: CRC32 payload checksum must use only the first 4 bytes"},
        {2, all_ff, "payload", "ok "},
        {2, field({}), "payload", "ok "},
        {3, field({}), "payload", "error /m/a.bin: payload uses unknown checksum type"},
        {0xFFFFFFFFu, field({}), "payload", "error /m/a.bin: payload uses unknown checksum type"},
        // the label is inserted as given
        {0, field({{9, 1}}), "chunk 7", "error /m/a.bin: checksum-less chunk 7 must use a zero checksum field"},
    };
    for (const row& r : rows) {
        CAPTURE(r.type);
        CHECK(outcome([&] {
                  validate_checksum_field(r.type, r.field, "/m/a.bin", r.label);
                  return std::string();
              }) == r.expected);
    }
}

TEST_CASE("validate_chunk_ranges") {
    constexpr std::uint32_t shuffled = payload_flags::BYTE_SHUFFLED;
    struct row {
        std::uint64_t logical_nbytes;
        std::uint32_t shuffle;
        std::vector<std::array<std::uint64_t, 3>> chunks;  // logical offset, size, flags
        std::string expected;                              // the message after "tensor w", or "" to pass
    };
    const std::vector<row> rows = {
        {8, 0, {{0, 4, 0}, {4, 4, 0}}, ""},
        {12, 0, {{0, 4, 0}, {4, 4, 0}}, "chunks do not cover logical tensor bytes"},
        {8, 0, {{4, 4, 0}, {0, 4, 0}}, "has non-contiguous chunk logical ranges"},
        {8, 0, {{0, 4, 0}, {5, 3, 0}}, "has non-contiguous chunk logical ranges"},
        {8, 0, {{0, 4, 0}, {2, 6, 0}}, "has non-contiguous chunk logical ranges"},
        {8, 0, {{1, 7, 0}}, "has non-contiguous chunk logical ranges"},
        {8, 0, {{0, 0, 0}, {0, 8, 0}}, "has zero-sized chunk"},
        {0, 0, {}, ""},
        {1, 0, {}, "chunks do not cover logical tensor bytes"},
        {u64_max, 0, {{0, u64_max, 0}, {u64_max, 1, 0}}, "chunk logical range overflows"},
        {6, 4, {{0, 6, shuffled}}, "chunk has incompatible shuffle size"},
        {6, 0, {{0, 6, shuffled}}, "chunk has incompatible shuffle size"},
        {6, 4, {{0, 6, 0}}, ""},
        {8, 4, {{0, 4, shuffled | 1}, {4, 4, shuffled}}, ""},
        // order of checks: the offset before the size before the shuffle size
        {8, 0, {{3, 0, shuffled}}, "has non-contiguous chunk logical ranges"},
        {8, 0, {{0, 0, shuffled}}, "has zero-sized chunk"},
    };
    for (const row& r : rows) {
        std::vector<chunk_descriptor> chunks;
        for (const auto& [offset, size, flags] : r.chunks) {
            chunk_descriptor chunk;
            chunk.logical_offset = offset;
            chunk.logical_nbytes = size;
            chunk.flags = static_cast<std::uint32_t>(flags);
            chunks.push_back(chunk);
        }
        CAPTURE(r.expected);
        CHECK(outcome([&] {
                  validate_chunk_ranges(chunks, r.logical_nbytes, r.shuffle, "/m/a.bin", "w");
                  return std::string();
              }) == (r.expected.empty() ? "ok " : "error /m/a.bin: tensor w " + r.expected));
    }
}

TEST_CASE("check_payload reports every problem of a description") {
    using enum payload_problem;
    const auto payload = [](std::uint32_t flags, std::uint32_t codec, std::uint32_t shuffle, std::uint64_t logical,
                            std::uint64_t offset = 0, std::uint64_t stored = 0) {
        payload_descriptor p;
        p.flags = flags;
        p.codec = codec;
        p.shuffle_elem_size = shuffle;
        p.logical_nbytes = logical;
        p.payload_offset = offset;
        p.stored_nbytes = stored;
        return p;
    };
    struct row {
        payload_descriptor payload;
        std::vector<payload_problem> expected;
    };
    const std::vector<row> rows = {
        {payload(0, 0, 0, 8), {}},
        {payload(1, 1, 0, 8), {}},
        {payload(3, 1, 4, 8), {}},
        {payload(4, 0, 0, 8), {unknown_flags}},
        {payload(1, 2, 0, 8), {unknown_codec}},
        {payload(0, 2, 0, 8), {unknown_codec, codec_without_compression}},
        {payload(1, 0, 0, 8), {compressed_without_codec}},
        {payload(0, 1, 0, 8), {codec_without_compression}},
        {payload(2, 0, 0, 8), {zero_shuffle_size}},
        {payload(2, 0, 3, 8), {shuffle_size_indivisible}},
        {payload(0, 0, 3, 8), {}},  // the shuffle size matters only when shuffled
        {payload(0, 0, 0, 8, u64_max, 1), {range_overflows}},
        {payload(0, 0, 0, 8, u64_max, 0), {}},
        {payload(7, 1, 0, 8, 2, u64_max), {unknown_flags, zero_shuffle_size, range_overflows}},
    };
    const std::vector<payload_problem> all = {unknown_flags,
                                              unknown_codec,
                                              compressed_without_codec,
                                              codec_without_compression,
                                              zero_shuffle_size,
                                              shuffle_size_indivisible,
                                              range_overflows};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        CAPTURE(i);
        const payload_problems problems = check_payload(rows[i].payload);
        CHECK(problems.none() == rows[i].expected.empty());
        for (payload_problem problem : all) {
            const bool expected =
                std::find(rows[i].expected.begin(), rows[i].expected.end(), problem) != rows[i].expected.end();
            CHECK(problems.has(problem) == expected);
        }
    }
}

TEST_CASE("check_payload_ranges") {
    struct row {
        std::vector<byte_range> ranges;
        std::uint64_t room;
        range_problem expected;
    };
    const std::vector<row> rows = {
        {{}, 0, range_problem::none},
        {{{10, 20}, {0, 10}}, 20, range_problem::none},
        {{{0, 10}, {5, 6}}, 100, range_problem::overlap},
        {{{0, 10}, {10, 21}}, 20, range_problem::beyond_end},
        {{{0, 30}, {5, 6}}, 20, range_problem::beyond_end},  // walked in order: the first range ends beyond
        {{{5, 6}, {0, 30}}, 100, range_problem::overlap},    // sorted first: [0, 30) then [5, 6)
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        CAPTURE(i);
        std::vector<byte_range> ranges = rows[i].ranges;
        CHECK(check_payload_ranges(ranges, rows[i].room) == rows[i].expected);
    }
}

TEST_CASE("a directory longer than the parser reserves up front keeps every record and finds a late duplicate") {
    // Past 2^20 records the parse outgrows what it reserved from the claimed count: its records
    // move and its name set grows while it reads.
    constexpr std::size_t count = (std::size_t{1} << 20) + 3;
    const auto container = [&](std::size_t last_name) {
        std::string image = begin_header_image(count, metadata_dict{});
        tensor_write_entry entry;
        entry.logical_dtype = "U8";
        entry.shape = {1};
        for (std::size_t i = 0; i < count; ++i) {
            entry.name = tensor_name(i + 1 == count ? last_name : i);
            entry.payload.payload_offset = i;
            append_tensor_record(image, entry);
        }
        image.resize(image.size() / 4096 * 4096 + 4096 + count, '\x07');  // aligned data section, a byte a tensor
        return image;
    };

    const std::string distinct = container(count - 1);
    const container_info info = parse_container_memory(distinct.data(), distinct.size(), "many.zelk");
    REQUIRE(info.tensors.size() == count);
    for (const std::size_t i : {std::size_t{0}, std::size_t{1} << 20, count - 1}) {
        CAPTURE(i);
        CHECK(info.tensors[i].name == tensor_name(i));
        CHECK(info.tensors[i].index == i);
        CHECK(info.tensors[i].payload.payload_offset == i);
    }

    const std::string repeated = container(7);
    CHECK(outcome([&] {
              return std::to_string(
                  parse_container_memory(repeated.data(), repeated.size(), "many.zelk").tensors.size());
          }) == "error many.zelk: duplicate tensor name: t7");
}

TEST_CASE("a tensor shape keeps its dimensions across copies, moves and resizes over its inline rank") {
    const std::vector<std::uint64_t> dims{1, 2, 3, 4, 5, 6, 7};
    for (const std::size_t rank : {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{7}}) {
        CAPTURE(rank);
        const std::span<const std::uint64_t> want(dims.data(), rank);
        zelkio::tensor_shape shape(want);
        zelkio::tensor_shape copy(shape);
        zelkio::tensor_shape moved(std::move(shape));
        CHECK(std::ranges::equal(copy, want));
        CHECK(std::ranges::equal(moved, want));
        CHECK(shape.empty());
        copy = moved;
        shape = std::move(copy);
        CHECK(std::ranges::equal(shape, want));

        shape.resize(rank + 2);  // the kept dimensions stay, the new ones are 0
        CHECK(std::ranges::equal(std::span(shape.begin(), rank), want));
        CHECK(shape[rank] == 0);
        CHECK(shape[rank + 1] == 0);
        shape.resize(2);
        shape.push_back(9);
        CHECK(std::ranges::equal(shape, std::vector<std::uint64_t>{rank > 0 ? 1u : 0u, rank > 1 ? 2u : 0u, 9u}));
    }
}

TEST_CASE("openssl_error_text takes the first queued error") {
    ERR_clear_error();
    CHECK(openssl_error_text() == "unknown OpenSSL error");
    const unsigned char garbage[] = {0x30, 0x03, 0x01};
    const unsigned char* cursor = garbage;
    X509_free(d2i_X509(nullptr, &cursor, sizeof garbage));
    const std::string text = openssl_error_text();
    // formatted by OpenSSL: "error:<code>:<library>::<reason>"
    CHECK(text.rfind("error:", 0) == 0);
    CHECK(text.find("asn1") != std::string::npos);
    ERR_clear_error();
}

TEST_CASE("random_access_file reads at offsets and tells an early end from a failure") {
    char name[] = "/tmp/zelkio-unit-XXXXXX";
    const int fd = ::mkstemp(name);
    REQUIRE(fd >= 0);
    ::unlink(name);
    const std::string content = "0123456789";
    REQUIRE(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
    const random_access_file file = random_access_file::borrow(fd);
    char buffer[16] = {};

    SUBCASE("whole range") {
        const read_result result = file.read_at(2, buffer, 5);
        CHECK(result.bytes == 5);
        CHECK(std::string(buffer, 5) == "23456");
    }
    SUBCASE("the file ends first: no error number, a format error") {
        const read_result result = file.read_at(7, buffer, 8);
        CHECK(result.bytes == 3);
        CHECK(result.error_number == 0);
        CHECK_THROWS_AS(throw_read_failure("p: short", result), format_error);
    }
    SUBCASE("an offset that wraps fails instead of reading the start") {
        const read_result result = file.read_at(u64_max - 1, buffer, 4);
        CHECK(result.bytes == 0);
        CHECK(result.error_number == EINVAL);
        CHECK_THROWS_AS(throw_read_failure("p: bad", result), io_error);
    }
    SUBCASE("size and mapping") {
        CHECK(file.regular_size() == std::optional<std::uint64_t>(10));
        const file_mapping inside = file.map(3, 4);
        REQUIRE(inside.data() != nullptr);
        CHECK(std::string(reinterpret_cast<const char*>(inside.data()), 4) == "3456");
        CHECK(file.map(8, 3).data() == nullptr);  // reaches past the end
    }
    ::close(fd);
    const read_result closed = random_access_file::borrow(fd).read_at(0, buffer, 1);
    CHECK(closed.error_number == EBADF);
}

TEST_CASE("the thread pool starts every task at once and hands back its failure") {
    thread_pool& pool = thread_pool::shared();
    SUBCASE("a task may wait for one started after it, as threads of their own could") {
        std::promise<int> second_ran;
        std::future<int> heard = second_ran.get_future();
        pool_task first = pool.start([&] { CHECK(heard.get() == 7); });
        pool_task second = pool.start([&] { second_ran.set_value(7); });
        second.wait();
        first.wait();
    }
    SUBCASE("what a task throws comes back from wait") {
        pool_task failing = pool.start([] { throw format_error("p: broken"); });
        CHECK_THROWS_WITH_AS(failing.wait(), "p: broken", format_error);
    }
    SUBCASE("an empty handle has nothing to wait for") {
        pool_task none;
        CHECK(none.wait_for(std::chrono::milliseconds(0)));
        none.wait();
        CHECK_FALSE(pool.withdraw(none));
    }
    SUBCASE("a task taken back never runs; one a thread took up runs to its end") {
        for (int round = 0; round < 500; ++round) {
            std::atomic<bool> ran{false};
            pool_task task = pool.start([&] {
                std::this_thread::yield();
                ran = true;
            });
            if (pool.withdraw(task)) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                CHECK_FALSE(ran);
            } else {
                task.wait();
                CHECK(ran);
            }
        }
    }
}

// The examples AWS publishes for Signature Version 4: the signature test suite's vanilla GETs
// (secret ...+bPxRfiCYEXAMPLEKEY) and the S3 developer guide's GET Object with a range and its
// bucket listing (secret .../bPxRfiCYEXAMPLEKEY).
TEST_CASE("request signatures match the published examples") {
    const sigv4::credentials suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    const sigv4::credentials guide{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
    const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    struct example {
        const char* name;
        sigv4::credentials keys;
        sigv4::request request;
        const char* service;
        const char* date;
        const char* signature;
    };
    const example examples[] = {
        {"get-vanilla",
         suite,
         {.host = "example.amazonaws.com", .path = "/", .payload_hash = empty_hash},
         "service",
         "20150830T123600Z",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-query-order-key-case",
         suite,
         {.host = "example.amazonaws.com",
          .path = "/",
          .query = {{"Param2", "value2"}, {"Param1", "value1"}},
          .payload_hash = empty_hash},
         "service",
         "20150830T123600Z",
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"s3 GET object with range",
         guide,
         {.host = "examplebucket.s3.amazonaws.com",
          .path = "/test.txt",
          .headers = {{"range", "bytes=0-9"}, {"x-amz-content-sha256", empty_hash}},
          .payload_hash = empty_hash},
         "s3",
         "20130524T000000Z",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"s3 list objects",
         guide,
         {.host = "examplebucket.s3.amazonaws.com",
          .path = "/",
          .query = {{"max-keys", "2"}, {"prefix", "J"}},
          .headers = {{"x-amz-content-sha256", empty_hash}},
          .payload_hash = empty_hash},
         "s3",
         "20130524T000000Z",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const example& e : examples) {
        CAPTURE(e.name);
        const std::vector<sigv4::header> added = sigv4::sign(e.request, e.keys, "us-east-1", e.service, e.date);
        REQUIRE(added.back().first == "authorization");
        const std::string& authorization = added.back().second;
        CHECK(authorization.substr(authorization.rfind('=') + 1) == e.signature);
        CHECK(authorization.starts_with("AWS4-HMAC-SHA256 Credential=" + e.keys.access_key + "/" +
                                        std::string(e.date).substr(0, 8) + "/us-east-1/" + e.service +
                                        "/aws4_request"));
    }
}

TEST_CASE("a session token is sent and signed; keys are percent-encoded, slashes kept") {
    const sigv4::request request{.host = "h", .path = "/", .payload_hash = "UNSIGNED-PAYLOAD"};
    const auto added = sigv4::sign(request, {"AK", "SK", "TOKEN"}, "r", "s3", "20240101T000000Z");
    REQUIRE(added.size() == 3);
    CHECK(added[1] == sigv4::header{"x-amz-security-token", "TOKEN"});
    CHECK(added[2].second.find("SignedHeaders=host;x-amz-date;x-amz-security-token,") != std::string::npos);
    CHECK(sigv4::uri_encode("dir/a b+c~_.-%é", true) == "dir/a%20b%2Bc~_.-%25%C3%A9");
    CHECK(sigv4::uri_encode("a/b", false) == "a%2Fb");
}

TEST_CASE("remote locations: which are, and what cannot be opened") {
    CHECK(is_remote_location("s3://bucket/key"));
    CHECK(is_remote_location("https://host/path?query"));
    CHECK(is_remote_location("HTTP://host/"));
    CHECK_FALSE(is_remote_location("model.zelk"));
    CHECK_FALSE(is_remote_location("ftp://host/file"));
    CHECK_FALSE(is_remote_location("http:///nohost"));
    const remote_settings defaults;
    CHECK_THROWS_WITH_AS(remote_object::open("s3://bucket", defaults),
                         "s3://bucket: an s3:// location names a bucket and a key (s3://bucket/key)", usage_error);
    CHECK_THROWS_WITH_AS(remote_object::open("s3://bucket/", defaults),
                         "s3://bucket/: an s3:// location names a bucket and a key (s3://bucket/key)", usage_error);
    remote_settings no_concurrency;
    no_concurrency.concurrency = 0;
    CHECK_THROWS_AS(remote_object::open("s3://b/k", no_concurrency), usage_error);
}
