#include "dstorage/stream_reader.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "common/checked.hpp"
#include "common/diagnostics.hpp"
#include "dstorage/hresult.hpp"
#include "runtime/runtime_table.hpp"

namespace zelkio::dstorage {

bool dstorage_file_handle::open(const std::string& path) {
    close();
    if (path.empty() || !state_.initialized()) return false;
    file_ = state_.platform().open_file(path);
    return file_ != nullptr;
}

dstorage_stream_reader::dstorage_stream_reader(dstorage_state& state) {
    dstorage_platform& platform = state.platform();
    if (!state.initialized()) {
        print_line(stderr, "dstorage_stream_reader: GlobalDStorageState not initialized (dev=%p, factory=%p)\n",
                   platform.device(), platform.factory());
        return;
    }
    queue_ = platform.create_queue();
}

std::int64_t dstorage_stream_reader::read_to_cuda(const dstorage_file_handle& fh, std::uint64_t dst,
                                                  std::uint64_t file_offset, std::uint64_t total_bytes) {
    if (!is_ready()) return not_ready;
    const std::shared_ptr<stream_file>& file = fh.file();
    if (!file) {
        last_hresult_ = e_handle;
        return storage_failure;
    }
    std::uint64_t end = 0;
    if (total_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        !checked_add(file_offset, total_bytes, end) || !checked_add(dst, total_bytes, end)) {
        last_hresult_ = e_invalidarg;
        return storage_failure;
    }

    // The chunk submitted in the previous round, waited for and copied out in this one; a size
    // of 0 means none is pending.
    struct pending_chunk {
        std::uint64_t dst_offset = 0;
        int slot = 0;
        std::uint32_t size = 0;
        std::uint64_t fence_value = 0;
    };
    pending_chunk pending;
    std::uint64_t remaining = total_bytes;
    std::uint64_t offset = file_offset;
    std::uint64_t copied = 0;
    int slot = 0;
    for (;;) {
        std::uint32_t chunk = 0;
        if (remaining > 0) {
            chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, staging_buffer_bytes));
            queue_->enqueue_read(file, offset, chunk, slot);
            queue_->enqueue_signal(++fence_value_);
            queue_->submit();
            offset += chunk;
            remaining -= chunk;
        } else if (pending.size == 0) {
            return static_cast<std::int64_t>(total_bytes);
        }
        if (pending.size > 0) {
            queue_->wait_for(pending.fence_value);
            if (const std::optional<std::int32_t> failure = queue_->take_failure()) {
                last_hresult_ = *failure;
                return storage_failure;
            }
            const int rc = queue_->copy_out(pending.slot, to_pointer(dst + pending.dst_offset), pending.size);
            if (rc != 0) {
                print_line(stderr, "dstorage_stream_reader: cudaMemcpy failed err=%d\n", rc);
                return copy_failure;
            }
        }
        pending = {copied, slot, chunk, fence_value_};
        copied += chunk;
        slot ^= 1;
    }
}

}  // namespace zelkio::dstorage
