// One ZELK file as its readers and amenders see it: opened, parsed once under its lock, the end
// of its amendments found, its header digest checked. Everything the Python package reads,
// amends or repairs goes through here, so they all agree on which amendment is in effect.
//
// The amendments after the data section are walked forward, each block measured by its own
// encoded pairs and followed by its trailer, so that finding the last whole one never depends on
// what their metadata values hold. What follows the last whole amendment is one of:
//   - nothing;
//   - a torn amendment: a prefix of the bytes an append writes (or zeros), which a crash or a
//     full disk leaves; the file reads as it stood before that append;
//   - a damaged amendment: a block of its whole length whose checksum fails, or a trailer with
//     a field that does not match its block; the file is refused, naming the generation, since
//     reading the one before would silently roll its metadata back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "container/container_parser.hpp"
#include "container/header_digest.hpp"
#include "container/layout.hpp"
#include "format/metadata.hpp"

namespace zelkio {

// An amendment after the data section is damaged (not torn): reading on would roll back.
class damaged_amendment_error : public format_error {
public:
    using format_error::format_error;
};

// A file ends in a torn amendment where the caller asked for a whole file.
class torn_amendment_error : public format_error {
public:
    using format_error::format_error;
};

// What follows the data section of a ZELK file.
struct amendment_tail {
    enum class kind {
        whole,    // the file ends with its data section or its last whole amendment
        torn,     // then a prefix of an amendment (or zeros)
        foreign,  // then bytes that are no amendment, after a data section never amended
        damaged,  // an amendment of its whole length that fails its checks
    };
    kind state = kind::whole;
    std::uint64_t size = 0;                  // the file's size
    std::uint64_t data_end = 0;              // where the base container ends
    std::uint64_t committed_end = 0;         // the end of the last whole amendment, or data_end
    std::uint64_t committed_generation = 0;  // its generation; 0 when there is none
    std::string damage;                      // damaged: what is wrong, naming the generation

    [[nodiscard]] std::uint64_t extra_bytes() const { return size - committed_end; }
    // A sentence saying what the bytes after committed_end are; empty when whole.
    [[nodiscard]] std::string description() const;
};

// What the header digest check found.
enum class header_digest_state { absent, matches };

// Whether an open checks the recorded header digest itself, or leaves it to its caller, who
// calls check_header_digest (from any thread, while it reads the parse) before trusting it.
enum class digest_check { at_open, by_caller };

class zelk_file {
public:
    // Opens `path` read-only and reads it under its shared lock (so no amendment is half written
    // meanwhile): one parse, reading past a torn amendment. Then checks that every empty payload
    // lies in the data section and (unless `digest` leaves it to the caller) that a recorded
    // header digest matches the file's bytes.
    // Messages name the file `name`, or `path` when `name` is empty: a file the caller made of
    // bytes in memory is reached by a path that means nothing to its user.
    // @throws io_error when the file cannot be opened, read or locked; format_error for a file
    //         that is not a valid container, damaged_amendment_error for a damaged amendment,
    //         and the parser's host errors (invalid_utf8_error, metadata_conversion_error).
    static zelk_file open(const std::string& path, digest_check digest = digest_check::at_open,
                          const std::string& name = {});

    // The same over an object in a store or on a web server (no lock: its ETag pins its version).
    static zelk_file open_remote(std::shared_ptr<const remote_object> object,
                                 digest_check digest = digest_check::at_open);

    // The same over a file the caller opened and holds locked; the digest is not checked.
    static zelk_file read(random_access_file file, std::string path);

    // The file's name in messages: its path, or the name it was opened under.
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] const random_access_file& file() const { return file_; }
    [[nodiscard]] const container_info& info() const { return info_; }
    [[nodiscard]] container_info& info() { return info_; }
    [[nodiscard]] const amendment_tail& tail() const { return tail_; }
    [[nodiscard]] header_digest_state header_digest() const { return header_digest_; }

    // The pairs of the amendment in effect whose values the saved metadata lacks or holds with
    // another type or value, in the order of the merged metadata; empty when never amended.
    [[nodiscard]] metadata_dict amendment() const;
    // The metadata as saved, before any amendment.
    [[nodiscard]] metadata_dict saved_metadata() const;

    // The SHA-256 of the file's bytes [0, data start) as lower-case hex: what a save records
    // under header_digest_key.
    [[nodiscard]] std::string header_sha256() const;

    // Checks the recorded header digest against the file's bytes (read with positional reads).
    // It reads the metadata and the file and sets header_digest(): it may run on another thread
    // while this one reads anything else of the parse. The open of a local file whose amendment
    // records the digest (as every save's does) has taken it while the parse read the header:
    // this then only waits for that digest.
    // @throws format_error "<path>: ZELK header digest mismatch: ..." when it differs.
    void check_header_digest();

private:
    zelk_file(random_access_file file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
    // With `digest_alongside`, a header digest the amendment records is taken while the parse
    // reads the header (local files only: a remote one would be read twice over the network).
    void read_whole(bool digest_alongside);
    // Checks that every empty payload lies in the data section, then that every payload's stored
    // bytes can decode to its logical size (format_error naming the first tensor that fails).
    void require_readable_payloads() const;
    // What the decode of a payload of these fields would end in, after its subject, when its
    // stored bytes (at `offset` in the data section) cannot reach its logical size; else nullptr.
    [[nodiscard]] const char* undecodable(std::uint32_t flags, std::uint32_t codec, std::uint64_t offset,
                                          std::uint64_t stored, std::uint64_t logical) const;

    random_access_file file_;
    std::string path_;
    container_info info_;
    amendment_tail tail_;
    header_digest_state header_digest_ = header_digest_state::absent;
    // Declared after file_, so that it stops reading before the file closes.
    std::unique_ptr<header_digest_task> digest_task_;
};

// Where the base container ends: the last stored byte of its data section (its start when it
// holds none).
[[nodiscard]] std::uint64_t data_end(const container_info& info);

// Finds the last whole amendment of the `size`-byte file after its base container, which ends at
// `base_end`, walking forward through the amendments' own lengths.
[[nodiscard]] amendment_tail find_amendment_tail(const random_access_file& file, const std::string& path,
                                                 std::uint64_t base_end, std::uint64_t size);

// An amendment: `set` over the amendment in effect (or over none with `replace`), without the
// keys of `drop`; the keys `carried` keep their values in effect whatever `replace` and `drop`
// say.
struct amend_request {
    metadata_dict set;
    std::vector<std::string> drop;
    bool replace = false;
    std::vector<std::string> carried;
};

// Amends the ZELK file at `path` under its exclusive lock, with one parse: a torn amendment at
// its end is cut off first, a damaged one refuses the call. @return the new generation.
// @throws damaged_amendment_error, format_error "<path>: <key> is saved in the file itself ..."
//         or "<path>: <key> is not in the file's metadata" for a key of `drop` no amendment
//         sets, the appender's and parser's errors.
std::uint64_t amend_zelk_file(const std::string& path, const amend_request& request);

struct repair_result {
    std::uint64_t size = 0;  // before
    std::uint64_t kept = 0;  // after; equal to size when nothing was cut
    amendment_tail tail;     // what was found
};

// Cuts a torn amendment (or bytes that are no amendment) off the ZELK file at `path` under its
// exclusive lock. A damaged amendment is cut only with `force`, back to the last whole one.
// @throws damaged_amendment_error without `force`; the parser's errors for a damaged base.
repair_result repair_zelk_file(const std::string& path, bool force);

}  // namespace zelkio
