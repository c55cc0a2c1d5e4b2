#include "io/device_buffer.hpp"

#include <cstdio>
#include <stdexcept>

#include "common/checked.hpp"
#include "common/diagnostics.hpp"

namespace zelkio {

gds_device_buffer::gds_device_buffer(std::uint64_t address, std::uint64_t length, bool use_gpu)
    : base_(address), length_(length), table_(use_gpu ? &gpu_runtime_functions : &host_runtime_functions) {}

std::int32_t gds_device_buffer::cufile_register(std::uint64_t offset, std::uint64_t length) const {
    const std::int64_t start = steady_now_ns();
    void* address = to_pointer(base_ + offset);
    auto buf_register = table_->cuFileBufRegister;
    if (buf_register == nullptr) return -1;
    if (int rc = buf_register(address, length, 0); rc != 0) {
        print_line(stderr, "gds_device_buffer.cufile_register: cuFileBufRegister returned an error = %d\n", rc);
        return -1;
    }
    ZELKIO_DEBUG("[DEBUG] gds_device_buffer.cufile_register: addr=%p, offset=%llu, length=%llu, register=%lld us\n",
                 address, static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                 static_cast<long long>(elapsed_us(start)));
    return 0;
}

std::int32_t gds_device_buffer::cufile_deregister(std::uint64_t offset) const {
    const std::int64_t start = steady_now_ns();
    void* address = to_pointer(base_ + offset);
    auto buf_deregister = table_->cuFileBufDeregister;
    if (buf_deregister == nullptr) return -1;
    if (int rc = buf_deregister(address); rc != 0) {
        print_line(stderr, "gds_device_buffer.cufile_deregister: cuFileBufDeregister (%p) returned an error=%d\n",
                   address, rc);
        return -1;
    }
    ZELKIO_DEBUG("[DEBUG] gds_device_buffer.cufile_deregister: addr=%p, offset=%llu, elapsed=%lld us\n", address,
                 static_cast<unsigned long long>(offset), static_cast<long long>(elapsed_us(start)));
    return 0;
}

std::int32_t gds_device_buffer::memmove(std::uint64_t dst_off, std::uint64_t src_off, const gds_device_buffer& tmp,
                                        std::uint64_t length) const {
    using ull = unsigned long long;
    if (length_ < dst_off) {
        print_line(
            stderr,
            "gds_device_buffer.memmove: length is smaller than request dst_off, tmp.length=%llu, _dst_off=%llu\n",
            static_cast<ull>(tmp.length_), static_cast<ull>(dst_off));
        return -1;
    }
    if (length_ < src_off) {
        print_line(
            stderr,
            "gds_device_buffer.memmove: length is smaller than request src_off, tmp.length=%llu, _src_off=%llu\n",
            static_cast<ull>(tmp.length_), static_cast<ull>(src_off));
        return -1;
    }
    if (tmp.length_ < length) {
        print_line(stderr,
                   "gds_device_buffer.memmove: tmp is smaller than request length, tmp.length=%llu, length=%llu\n",
                   static_cast<ull>(tmp.length_), static_cast<ull>(length));
        return -1;
    }
    // The start checks above let a range begin inside the region and run past its end.
    std::uint64_t dst_end = 0, src_end = 0;
    if (!checked_add(dst_off, length, dst_end) || !checked_add(src_off, length, src_end) || dst_end > length_ ||
        src_end > length_) {
        print_line(stderr,
                   "gds_device_buffer.memmove: request runs past the end of the buffer, length=%llu, dst_off=%llu, "
                   "src_off=%llu, request length=%llu\n",
                   static_cast<ull>(length_), static_cast<ull>(dst_off), static_cast<ull>(src_off),
                   static_cast<ull>(length));
        return -1;
    }
    if (length == 0) return 0;

    const std::int64_t start = steady_now_ns();
    void* dst = to_pointer(base_ + dst_off);
    void* src = to_pointer(base_ + src_off);
    void* staging = to_pointer(tmp.base_);
    auto copy = table_->cudaMemcpy;
    // An empty copy entry fails the step like a runtime error would.
    int err = copy ? copy(staging, src, length, memcpy_default) : -1;
    if (err != 0) {
        print_line(stdout, "gds_device_buffer.memmove: cudaMemcpy[0](tmp=%p, src=%p, length=%llu) failed, err=%d\n",
                   staging, src, static_cast<ull>(length), err);
        return -1;
    }
    err = copy(dst, staging, length, memcpy_default);
    if (err != 0) {
        print_line(stdout, "gds_device_buffer.memmove: cudaMemcpy[1](dst=%p, tmp=%p, length=%llu) failed, err=%d\n",
                   dst, staging, static_cast<ull>(length), err);
        return -1;
    }
    ZELKIO_DEBUG("[DEBUG] gds_device_buffer.memmove: dst=%p, src=%p, tmp=%p, length=%llu, elapsed=%lld us\n", dst, src,
                 staging, static_cast<ull>(length), static_cast<long long>(elapsed_us(start)));
    return 0;
}

std::string gds_device_buffer::out_of_bound_message(std::uint64_t offset, std::uint64_t length) const {
    char text[256];
    std::snprintf(text, sizeof text, "out of bound access: 0x%p, length=%llu, request offset=%llu, request length=%llu",
                  to_pointer(base_), static_cast<unsigned long long>(length_), static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(length));
    return text;
}

std::uint64_t gds_device_buffer::checked_address(std::uint64_t offset, std::uint64_t length) const {
    // The end is computed with overflow checking: a wrapped sum would pass a plain comparison.
    std::uint64_t end = 0;
    if (!checked_add(offset, length, end) || end > length_)
        throw std::out_of_range(out_of_bound_message(offset, length));
    return base_ + offset;
}

}  // namespace zelkio
