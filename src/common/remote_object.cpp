#include "common/remote_object.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "common/curl_library.hpp"
#include "common/errors.hpp"
#include "common/sigv4.hpp"
#include "common/text.hpp"

namespace zelkio {
namespace {

constexpr std::uint64_t smallest_chunk = 64 * 1024;
// Error bodies are kept up to this size for the code they name.
constexpr std::size_t error_body_limit = 4096;
constexpr int redirects_followed = 5;
constexpr double first_backoff_seconds = 0.1;
constexpr double longest_backoff_seconds = 5;
// Small enough that the bytes are still in the core's cache when they are copied into place and
// checksummed (512 KiB cost a tenth more time in those two).
constexpr long receive_buffer_bytes = 128 * 1024;
// Transport errors no retry can mend: a malformed or unsupported address, a refused certificate.
constexpr int fatal_transport_errors[] = {1, 3, 4, 35, 51, 53, 58, 59, 60, 77, 80, 83, 90, 91};
constexpr int transport_partial_file = 18;

struct url_parts {
    std::string scheme = {};     // "http" or "https"
    std::string authority = {};  // host[:port], user information removed
    std::string path = {};       // starts with '/'
    std::string query = {};      // without '?'
};

// @return the parts of an absolute http(s) URL; nullopt when it is not one.
std::optional<url_parts> split_url(std::string_view url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    url_parts parts{.scheme = std::string(url.substr(0, colon))};
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(colon + 3);
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return std::nullopt;
    parts.authority = authority;
    rest = rest.substr(authority_end);
    rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
    const std::size_t question = std::min(rest.find('?'), rest.size());
    parts.path = rest.substr(0, question);
    if (parts.path.empty()) parts.path = "/";
    if (question < rest.size()) parts.query = rest.substr(question + 1);
    return parts;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int value = 0;
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

std::vector<sigv4::header> query_pairs(std::string_view query) {
    std::vector<sigv4::header> pairs;
    while (!query.empty()) {
        const std::size_t end = std::min(query.find('&'), query.size());
        const std::string_view item = query.substr(0, end);
        const std::size_t equals = std::min(item.find('='), item.size());
        if (!item.empty()) {
            pairs.emplace_back(percent_decode(item.substr(0, equals)),
                               equals < item.size() ? percent_decode(item.substr(equals + 1)) : "");
        }
        query = end < query.size() ? query.substr(end + 1) : std::string_view{};
    }
    return pairs;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// The <Code> of an S3 error body; empty when there is none.
std::string error_code(const std::string& body) {
    const std::size_t start = body.find("<Code>");
    const std::size_t end = body.find("</Code>");
    if (start == std::string::npos || end == std::string::npos || end < start + 6 || end - start > 70) return {};
    return body.substr(start + 6, end - start - 6);
}

std::string range_text(std::uint64_t first, std::uint64_t last) {
    return concat("bytes=", std::to_string(first), "-", std::to_string(last));
}

// "1.5 s", "120 s".
std::string format_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// Bytes put one after another into one block of memory.
class memory_sink final : public range_sink {
public:
    explicit memory_sink(std::uint8_t* into) : into_(into) {}
    void restart() noexcept override { at_ = 0; }
    void take(const std::uint8_t* bytes, std::size_t length) noexcept override {
        std::memcpy(into_ + at_, bytes, length);
        at_ += length;
    }

private:
    std::uint8_t* into_;
    std::size_t at_ = 0;
};

}  // namespace

// Where requests go and how they are authorised.
struct remote_object::target {
    url_parts url;
    bool sign = false;  // SigV4 with the settings' keys
    bool bearer = false;

    [[nodiscard]] std::string address() const {
        return concat(url.scheme, "://", url.authority, url.path, url.query.empty() ? "" : "?", url.query);
    }
};

// One transport handle (it keeps its connection alive between requests) and the state of the
// response it is receiving.
struct remote_object::connection {
    curl::easy_handle* handle = nullptr;
    char error[curl::error_buffer_size] = {};
    long status = 0;
    std::string content_range, etag, location, error_body;
    range_sink* sink = nullptr;
    std::uint64_t capacity = 0;
    std::uint64_t received = 0;
    bool overflow = false;      // the body ran past the range asked for
    bool whole_object = false;  // a 200 to a ranged request, cut off at its first bytes

    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    connection() = default;
    ~connection() {
        if (handle != nullptr) curl::library().easy_cleanup(handle);
    }

    void start(range_sink& into, std::uint64_t length) {
        status = 0;
        content_range.clear();
        etag.clear();
        location.clear();
        error_body.clear();
        sink = &into;
        sink->restart();
        capacity = length;
        received = 0;
        overflow = whole_object = false;
        error[0] = '\0';
    }

    static std::size_t on_header(char* bytes, std::size_t size, std::size_t count, void* context) {
        auto& self = *static_cast<connection*>(context);
        const std::string_view line(bytes, size * count);
        if (line.starts_with("HTTP/")) {
            // A new response (after an interim 100): its headers replace the last ones.
            const std::size_t space = line.find(' ');
            long status = 0;
            if (space != std::string_view::npos)
                std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
            self.start(*self.sink, self.capacity);
            self.status = status;
            return line.size();
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return line.size();
        const std::string_view name = line.substr(0, colon);
        if (equals_ignoring_case(name, "content-range")) self.content_range = trimmed(line.substr(colon + 1));
        if (equals_ignoring_case(name, "etag")) self.etag = trimmed(line.substr(colon + 1));
        if (equals_ignoring_case(name, "location")) self.location = trimmed(line.substr(colon + 1));
        return line.size();
    }

    static std::size_t on_body(char* bytes, std::size_t size, std::size_t count, void* context) {
        auto& self = *static_cast<connection*>(context);
        const std::size_t length = size * count;
        if (self.status == 206) {
            if (length > self.capacity - self.received) {
                self.overflow = true;
                return 0;  // ends the transfer
            }
            self.sink->take(reinterpret_cast<const std::uint8_t*>(bytes), length);
            self.received += length;
            return length;
        }
        if (self.status == 200) {
            self.whole_object = true;
            return 0;
        }
        self.error_body.append(bytes,
                               std::min(length, error_body_limit - std::min(error_body_limit, self.error_body.size())));
        return length;
    }
};

bool is_remote_location(const std::string& location) {
    return location.starts_with("s3://") || split_url(location).has_value();
}

std::shared_ptr<remote_object> remote_object::open(const std::string& location, const remote_settings& settings) {
    if (settings.concurrency == 0) throw usage_error("remote concurrency must be at least 1");
    if (settings.chunk_bytes < smallest_chunk) throw usage_error("remote chunk_bytes must be at least 65536");
    std::shared_ptr<remote_object> object(new remote_object());
    object->settings_ = settings;
    auto target = std::make_unique<remote_object::target>();
    if (location.starts_with("s3://")) {
        const std::string_view rest = std::string_view(location).substr(5);
        const std::size_t slash = rest.find('/');
        if (slash == 0 || slash == std::string_view::npos || slash + 1 == rest.size()) {
            throw usage_error(concat(location, ": an s3:// location names a bucket and a key (s3://bucket/key)"));
        }
        const std::string bucket(rest.substr(0, slash));
        const std::string key = sigv4::uri_encode(rest.substr(slash + 1), true);
        object->name_ = location;
        if (!settings.endpoint_url.empty()) {
            const std::optional<url_parts> endpoint = split_url(settings.endpoint_url);
            if (!endpoint || !endpoint->query.empty()) {
                throw usage_error(concat("endpoint_url ", settings.endpoint_url, " is not an http(s) address"));
            }
            // An endpoint means path-style addressing: most stores other than AWS serve only that.
            target->url = *endpoint;
            std::string prefix = target->url.path;
            while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
            target->url.path = concat(prefix, "/", bucket, "/", key);
        } else if (bucket.find('.') == std::string::npos) {
            target->url = {"https", concat(bucket, ".s3.", settings.region, ".amazonaws.com"), "/" + key, ""};
        } else {
            // Dotted bucket names do not match the wildcard certificate of virtual hosts.
            target->url = {"https", concat("s3.", settings.region, ".amazonaws.com"), concat("/", bucket, "/", key),
                           ""};
        }
        target->sign = !settings.access_key.empty();
    } else if (std::optional<url_parts> url = split_url(location)) {
        target->url = *url;
        target->bearer = !settings.bearer_token.empty();
        object->name_ = concat(url->scheme, "://", url->authority, url->path);
    } else {
        throw usage_error(concat("not a remote location: ", location));
    }
    object->target_ = std::move(target);
    curl::library();  // a missing library is named before anything else

    // The first byte tells the size and the version. A redirect is followed here, and every
    // request of the load then goes straight to where it led.
    for (int hop = 0;; ++hop) {
        std::uint8_t first = 0;
        memory_sink sink(&first);
        std::unique_ptr<connection> answer = object->request(0, 0, sink, true, object->deadline_from_now());
        if (answer->status / 100 == 3) {
            if (hop == redirects_followed) {
                throw remote_error(object->name_,
                                   concat("more than ", std::to_string(redirects_followed), " redirects"), EIO);
            }
            object->follow(answer->location);
            continue;
        }
        if (answer->status == 416) {
            object->size_ = 0;  // "bytes */0": an empty object has no first byte
        } else {
            const std::string_view range = answer->content_range;
            const std::size_t slash = range.rfind('/');
            std::uint64_t size = 0;
            const char* end = range.data() + range.size();
            if (!range.starts_with("bytes 0-0/") || slash == std::string_view::npos ||
                std::from_chars(range.data() + slash + 1, end, size).ptr != end || size == 0) {
                throw remote_error(object->name_,
                                   concat("GET bytes=0-0: answered with Content-Range '", range,
                                          "', which does not tell the object's size"),
                                   EIO);
            }
            object->size_ = size;
        }
        object->etag_ = answer->etag;
        // A weak tag never matches by If-Match's strong comparison; responses are still compared.
        object->send_if_match_ = !object->etag_.empty() && !object->etag_.starts_with("W/");
        object->give_back(std::move(answer));
        return object;
    }
}

remote_object::~remote_object() = default;

void remote_object::follow(const std::string& location) {
    url_parts next;
    if (location.starts_with("/")) {
        next = target_->url;
        const std::size_t question = std::min(location.find('?'), location.size());
        next.path = location.substr(0, question);
        next.query = question < location.size() ? location.substr(question + 1) : "";
    } else if (std::optional<url_parts> absolute = split_url(location)) {
        next = *absolute;
    } else {
        throw remote_error(name_, "redirected to an address that is not http(s)", EIO);
    }
    // Credentials are for the host they were given for: another host gets none.
    if (next.scheme != target_->url.scheme || next.authority != target_->url.authority) {
        target_->sign = false;
        target_->bearer = false;
    }
    target_->url = std::move(next);
}

read_result remote_object::read(std::uint64_t offset, void* buffer, std::uint64_t length) const {
    return read(offset, buffer, length, deadline_from_now());
}

read_result remote_object::read(std::uint64_t offset, void* buffer, std::uint64_t length,
                                remote_clock::time_point deadline) const {
    if (offset >= size_) return {};
    length = std::min(length, size_ - offset);
    for (std::uint64_t done = 0; done < length;) {
        const std::uint64_t part = std::min(settings_.chunk_bytes, length - done);
        memory_sink sink(static_cast<std::uint8_t*>(buffer) + done);
        give_back(request(offset + done, offset + done + part - 1, sink, false, deadline));
        done += part;
    }
    return {.bytes = length};
}

remote_clock::time_point remote_object::deadline_from_now() const {
    // Beyond 30 years, or none: no limit.
    if (settings_.deadline_seconds <= 0 || settings_.deadline_seconds > 1e9) return remote_clock::time_point::max();
    return remote_clock::now() + std::chrono::duration_cast<remote_clock::duration>(
                                     std::chrono::duration<double>(settings_.deadline_seconds));
}

void remote_object::fetch(std::uint64_t first, std::uint64_t length, range_sink& sink,
                          remote_clock::time_point deadline) const {
    give_back(request(first, first + length - 1, sink, false, deadline));
}

remote_statistics remote_object::statistics() const {
    return {.requests = requests_.load(std::memory_order_relaxed),
            .retries = retries_.load(std::memory_order_relaxed),
            .bytes = bytes_.load(std::memory_order_relaxed)};
}

std::unique_ptr<remote_object::connection> remote_object::take_connection() const {
    {
        std::lock_guard lock(idle_mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<connection> idle = std::move(idle_.back());
            idle_.pop_back();
            return idle;
        }
    }
    const curl::function_table& api = curl::library();
    auto fresh = std::make_unique<connection>();
    fresh->handle = api.easy_init();
    if (fresh->handle == nullptr) throw std::bad_alloc();
    curl::easy_handle* h = fresh->handle;
    api.easy_setopt(h, curl::opt_no_signal, 1L);
    api.easy_setopt(h, curl::opt_no_progress, 1L);
    api.easy_setopt(h, curl::opt_follow_location, 0L);
    api.easy_setopt(h, curl::opt_http_version, curl::http_version_1_1);
    api.easy_setopt(h, curl::opt_tcp_keepalive, 1L);
    api.easy_setopt(h, curl::opt_buffer_size, receive_buffer_bytes);
    api.easy_setopt(h, curl::opt_connect_timeout_ms, static_cast<long>(settings_.connect_timeout_seconds * 1000));
    api.easy_setopt(h, curl::opt_low_speed_limit, settings_.low_speed_bytes);
    api.easy_setopt(h, curl::opt_low_speed_time, settings_.low_speed_seconds);
    api.easy_setopt(h, curl::opt_error_buffer, fresh->error);
    api.easy_setopt(h, curl::opt_header_function, &connection::on_header);
    api.easy_setopt(h, curl::opt_header_data, static_cast<void*>(fresh.get()));
    api.easy_setopt(h, curl::opt_write_function, &connection::on_body);
    api.easy_setopt(h, curl::opt_write_data, static_cast<void*>(fresh.get()));
    if (!settings_.ca_bundle.empty()) api.easy_setopt(h, curl::opt_ca_info, settings_.ca_bundle.c_str());
    return fresh;
}

void remote_object::give_back(std::unique_ptr<connection> used) const {
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() < settings_.concurrency) idle_.push_back(std::move(used));
}

std::unique_ptr<remote_object::connection> remote_object::request(std::uint64_t first, std::uint64_t last,
                                                                  range_sink& sink, bool opening,
                                                                  remote_clock::time_point deadline) const {
    std::unique_ptr<connection> used = take_connection();
    thread_local std::minstd_rand jitter(std::random_device{}());
    for (unsigned attempt = 0;; ++attempt) {
        const attempt_outcome outcome = perform(*used, first, last, sink, opening, deadline);
        if (outcome.ok) return used;
        double wait = std::min(longest_backoff_seconds,
                               first_backoff_seconds * static_cast<double>(1u << std::min(attempt, 16u)));
        wait *= 0.5 + 0.5 * std::uniform_real_distribution<double>(0, 1)(jitter);
        const auto waited = std::chrono::duration_cast<remote_clock::duration>(std::chrono::duration<double>(wait));
        const bool out_of_time = remote_clock::now() > deadline - waited;
        if (!outcome.retryable || attempt >= settings_.retries || out_of_time) {
            std::string tries = attempt == 0 ? "" : concat(std::to_string(attempt + 1), " attempts");
            if (outcome.retryable && attempt < settings_.retries) {
                tries += concat(tries.empty() ? "" : "; ", "the deadline of ",
                                format_seconds(settings_.deadline_seconds), " has passed");
            }
            throw remote_error(name_,
                               concat("GET ", range_text(first, last), ": ", outcome.why,
                                      tries.empty() ? "" : concat(" (", tries, ")")),
                               outcome.error_number);
        }
        retries_.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
}

remote_object::attempt_outcome remote_object::perform(connection& c, std::uint64_t first, std::uint64_t last,
                                                      range_sink& sink, bool opening,
                                                      remote_clock::time_point deadline) const {
    const curl::function_table& api = curl::library();
    // The attempt is cut off at the deadline (0: no limit).
    long timeout_ms = 0;
    if (deadline != remote_clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - remote_clock::now());
        if (left.count() <= 0) {
            return {.error_number = ETIMEDOUT,
                    .why = concat("the deadline of ", format_seconds(settings_.deadline_seconds), " has passed")};
        }
        timeout_ms = static_cast<long>(left.count());
    }
    api.easy_setopt(c.handle, curl::opt_timeout_ms, timeout_ms);
    const target& to = *target_;
    std::vector<sigv4::header> headers{{"range", range_text(first, last)}};
    if (!opening && send_if_match_) headers.emplace_back("if-match", etag_);
    std::vector<sigv4::header> sent = headers;
    if (to.sign) {
        sigv4::request request{.host = to.url.authority, .path = to.url.path, .query = query_pairs(to.url.query)};
        request.headers = headers;
        request.headers.emplace_back("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
        request.payload_hash = "UNSIGNED-PAYLOAD";
        sent = request.headers;
        for (sigv4::header& added :
             sigv4::sign(request, {settings_.access_key, settings_.secret_key, settings_.session_token},
                         settings_.region, "s3", sigv4::amz_date_now())) {
            sent.push_back(std::move(added));
        }
    } else if (to.bearer) {
        sent.emplace_back("authorization", "Bearer " + settings_.bearer_token);
    }
    sent.emplace_back("host", to.url.authority);
    curl::header_list* list = nullptr;
    for (const auto& [name, value] : sent) {
        curl::header_list* longer = api.slist_append(list, concat(name, ": ", value).c_str());
        if (longer == nullptr) {
            api.slist_free_all(list);
            throw std::bad_alloc();
        }
        list = longer;
    }
    const std::string address = to.address();
    api.easy_setopt(c.handle, curl::opt_url, address.c_str());
    api.easy_setopt(c.handle, curl::opt_http_header, list);
    const std::uint64_t length = last - first + 1;
    c.start(sink, length);
    const int code = api.easy_perform(c.handle);
    api.easy_setopt(c.handle, curl::opt_http_header, static_cast<curl::header_list*>(nullptr));
    api.slist_free_all(list);
    requests_.fetch_add(1, std::memory_order_relaxed);
    if (c.status == 206) bytes_.fetch_add(c.received, std::memory_order_relaxed);

    const std::string received =
        concat("received ", std::to_string(c.received), " of ", std::to_string(length), " bytes");
    if (c.whole_object) {
        return {.why = "answered a ranged GET with the whole object (HTTP 200): the server does not serve byte ranges"};
    }
    if (c.overflow) return {.why = concat("HTTP 206 body longer than the ", std::to_string(length), " bytes asked")};
    if (code != curl::ok) {
        if (c.status == 206 && code == transport_partial_file) {
            return {.retryable = true, .why = concat("HTTP 206 body cut short: ", received)};
        }
        const bool fatal = std::find(std::begin(fatal_transport_errors), std::end(fatal_transport_errors), code) !=
                           std::end(fatal_transport_errors);
        std::string why = concat("transport error ", std::to_string(code), ": ", api.easy_strerror(code));
        if (c.error[0] != '\0') why += concat(" (", c.error, ")");
        return {.retryable = !fatal, .why = why};
    }
    if (c.status == 206) {
        const std::string expected =
            opening ? "bytes 0-0/"
                    : concat("bytes ", std::to_string(first), "-", std::to_string(last), "/", std::to_string(size_));
        if (opening ? !c.content_range.starts_with(expected) : c.content_range != expected) {
            return {.why = concat("HTTP 206 with Content-Range '", c.content_range, "' where ", expected,
                                  opening ? "<size>" : "", " was asked for")};
        }
        if (!opening && !etag_.empty() && !c.etag.empty() && c.etag != etag_) {
            return {.error_number = ESTALE,
                    .why = concat("the object changed during the load (ETag ", c.etag, ", opened as ", etag_, ")")};
        }
        if (c.received != length) return {.retryable = true, .why = concat("HTTP 206 body cut short: ", received)};
        return {.ok = true};
    }
    if (opening &&
        ((c.status / 100 == 3 && !c.location.empty()) || (c.status == 416 && c.content_range == "bytes */0"))) {
        return {.ok = true};
    }
    const std::string code_name = error_code(c.error_body);
    std::string why = concat("HTTP ", std::to_string(c.status), code_name.empty() ? "" : " ", code_name);
    switch (c.status) {
        case 403:
            return {.error_number = EACCES, .why = why};
        case 404:
            return {.error_number = ENOENT, .why = why};
        case 412:
            return {.error_number = ESTALE, .why = why + ": the object changed during the load"};
        case 400:
            return {.retryable = code_name == "RequestTimeout", .why = why};
        default:
            return {.retryable = c.status == 429 || c.status >= 500, .why = why};
    }
}

}  // namespace zelkio
