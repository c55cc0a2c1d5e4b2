// The kinds of failure of the core. Each is a std::runtime_error whose what() is the whole
// message, so code that needs no distinction catches that; the bindings tell the kinds apart.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace zelkio {

// A file is not a valid container, or it is damaged: a rule of the format is broken, a codec
// cannot undo its bytes, or the file ends before bytes its records name.
class format_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stored bytes do not match their checksum.
class checksum_error : public format_error {
public:
    using format_error::format_error;
};

// A file could not be opened, read, written, locked or synced. error_number() is the errno
// the system reported, 0 when it gave none (a write that wrote nothing).
class io_error : public std::runtime_error {
public:
    io_error(const std::string& message, int error_number) : std::runtime_error(message), error_number_(error_number) {}
    // A failure to open `filename`: the message is the system's reason, the file named beside it.
    io_error(const std::string& reason, int error_number, std::string filename)
        : std::runtime_error(reason), error_number_(error_number), filename_(std::move(filename)) {}
    [[nodiscard]] int error_number() const { return error_number_; }
    [[nodiscard]] const std::string& filename() const { return filename_; }

private:
    int error_number_;
    std::string filename_;
};

// A request for a remote object failed for good: what() is "<location>: <detail>", the location
// without query or credentials, the detail naming the range and the HTTP status or transport error.
class remote_error : public io_error {
public:
    remote_error(std::string location, std::string detail, int error_number)
        : io_error(location + ": " + detail, error_number),
          location_(std::move(location)),
          detail_(std::move(detail)) {}
    [[nodiscard]] const std::string& location() const { return location_; }
    [[nodiscard]] const std::string& detail() const { return detail_; }

private:
    std::string location_;
    std::string detail_;
};

// A caller's argument is outside what the operation accepts.
class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs `call` and reports any format_error it throws as a usage_error with the same message:
// for writers, whose arguments the format's own rules check.
template <class Call>
decltype(auto) as_usage_errors(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (const format_error& error) {
        throw usage_error(error.what());
    }
}

}  // namespace zelkio
