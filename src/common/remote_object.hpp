// Objects in S3-compatible stores and on HTTP(S) servers read by range: the byte source behind
// remote random_access_files. Every response is checked (206, the exact Content-Range, the byte
// count, the object's ETag), failures that may pass are retried with backoff, and every error
// names the object, the range and the HTTP status or transport error, never a secret.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_io.hpp"

namespace zelkio {

struct remote_settings {
    // s3:// locations: the store's address ("https://host[:port]"; empty: AWS, virtual-hosted
    // addressing), the signing region, and the keys (no access key: requests go unsigned).
    std::string endpoint_url;
    std::string region = "us-east-1";
    std::string access_key;
    std::string secret_key;
    std::string session_token;
    // http(s):// locations: sent as "Authorization: Bearer <token>" when set.
    std::string bearer_token;
    std::string ca_bundle;  // certificate file for TLS; empty: the system's
    unsigned concurrency = 16;
    std::uint64_t chunk_bytes = std::uint64_t{8} << 20;
    unsigned retries = 6;                 // attempts after the first, per range
    double deadline_seconds = 0;          // a load (or a read) ends within this, its request cut off; 0: no limit
    double connect_timeout_seconds = 10;  // per connection attempt
    long low_speed_bytes = 1024;          // a transfer slower than this for low_speed_seconds is dropped
    long low_speed_seconds = 30;
};

// Requests, retried attempts and body bytes of an object since it was opened.
struct remote_statistics {
    std::uint64_t requests = 0;
    std::uint64_t retries = 0;
    std::uint64_t bytes = 0;
};

// Takes one range's body as it arrives, in order. An attempt that fails part way is followed by
// restart() and the range's bytes again from the first.
class range_sink {
public:
    virtual void restart() noexcept = 0;
    virtual void take(const std::uint8_t* bytes, std::size_t length) noexcept = 0;

protected:
    ~range_sink() = default;
};

using remote_clock = std::chrono::steady_clock;

// @return whether `location` names a remote object (s3://, http://, https://).
bool is_remote_location(const std::string& location);

class remote_object {
public:
    // Opens `location` by reading its first byte, which tells the size and ETag (and follows a
    // redirect, dropping credentials when it leaves the host).
    // @throws remote_error naming the location on any failure; std::runtime_error when the transport
    //         library is missing; usage_error for a location or setting that cannot work.
    static std::shared_ptr<remote_object> open(const std::string& location, const remote_settings& settings);
    ~remote_object();
    remote_object(const remote_object&) = delete;
    remote_object& operator=(const remote_object&) = delete;

    // The location without query or user information, as messages name it.
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] const std::string& etag() const { return etag_; }
    [[nodiscard]] const remote_settings& settings() const { return settings_; }

    // Reads up to `length` bytes at `offset` (fewer only past the end of the object) in ranged
    // requests of at most chunk_bytes, one after another on the calling thread.
    // @throws remote_error naming the object and range when a request fails for good.
    read_result read(std::uint64_t offset, void* buffer, std::uint64_t length) const;
    // The same, every request ending by `deadline` (a load's).
    read_result read(std::uint64_t offset, void* buffer, std::uint64_t length, remote_clock::time_point deadline) const;

    // The point in time deadline_seconds from now: reads given it end by then; max() when unlimited.
    [[nodiscard]] remote_clock::time_point deadline_from_now() const;

    // Fetches bytes [first, first + length) of the object, which must lie inside it, with one
    // ranged request (retried while that may help, until `deadline`), handing them to `sink`.
    // @throws remote_error naming the object and range when the request fails for good.
    void fetch(std::uint64_t first, std::uint64_t length, range_sink& sink, remote_clock::time_point deadline) const;

    [[nodiscard]] remote_statistics statistics() const;

    struct connection;
    struct target;

private:
    // How one request went: ok, or why not and whether another attempt may mend it.
    struct attempt_outcome {
        bool ok = false;
        bool retryable = false;
        int error_number = EIO;
        std::string why = {};
    };

    remote_object() = default;
    // GET bytes [first, last] into `sink`, retried while that may help until `deadline`;
    // `opening`: the first request, whose size and version are not known yet (a redirect is an
    // answer then). @return the connection, its response headers still readable. @throws remote_error.
    std::unique_ptr<connection> request(std::uint64_t first, std::uint64_t last, range_sink& sink, bool opening,
                                        remote_clock::time_point deadline) const;
    attempt_outcome perform(connection& c, std::uint64_t first, std::uint64_t last, range_sink& sink, bool opening,
                            remote_clock::time_point deadline) const;
    void follow(const std::string& location);
    std::unique_ptr<connection> take_connection() const;
    void give_back(std::unique_ptr<connection> used) const;

    remote_settings settings_;
    std::unique_ptr<target> target_;
    std::string name_;
    std::uint64_t size_ = 0;
    std::string etag_;
    bool send_if_match_ = false;

    mutable std::mutex idle_mutex_;
    mutable std::vector<std::unique_ptr<connection>> idle_;  // guarded by idle_mutex_

    mutable std::atomic<std::uint64_t> requests_{0};
    mutable std::atomic<std::uint64_t> retries_{0};
    mutable std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace zelkio
