// The SHA-256 of a local file's header, taken on a pooled thread while the parse reads the header,
// so that it ends about when the parse does instead of starting then. Until the parse says where
// the header ends, the thread hashes only bytes its reader's cursor has passed (the header ends at
// or after the cursor); then the rest. It reads the file itself (page-cached bytes, read again),
// so the parse's window is never shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/file_io.hpp"
#include "common/thread_pool.hpp"
#include "format/bounded_reader.hpp"
#include "payload/checksums.hpp"

namespace zelkio {

class header_digest_task final : public read_progress {
public:
    // Starts the thread on `file` (kept as a view: the file must outlive this object), whose
    // messages name `path`.
    // @throws std::system_error when no thread is idle and none can be started.
    header_digest_task(const random_access_file& file, std::string path);
    // Stops the thread if it still runs, and waits until it no longer reads the file.
    ~header_digest_task();
    header_digest_task(const header_digest_task&) = delete;
    header_digest_task& operator=(const header_digest_task&) = delete;

    void passed(std::uint64_t position) override;
    // The header is the file's first `length` bytes.
    void finish(std::uint64_t length);
    // Waits for the digest of the bytes finish() gave.
    // @throws "<path>: failed to read ZELK tensor payload" as sha256_of_file_range, when the file
    //         cannot deliver them.
    [[nodiscard]] sha256_digest digest();

    struct state;

private:
    std::shared_ptr<state> state_;
    pool_task task_;
};

}  // namespace zelkio
