// The core's failure kinds as the package's Python exceptions: format_error as
// zelkio.errors.FormatError, checksum_error as ChecksumError, io_error as OSError with its errno,
// usage_error as ValueError. The translator is local to this module, so cpp raises what it always has.
#include <Python.h>

#include <exception>

#include "common/errors.hpp"
#include "module/native/native_bindings.hpp"

namespace zelkio::native {

void def_errors(py::module_& m) {
    const py::module_ errors = py::module_::import("zelkio.errors");
    // Kept for the life of the process: a translation may happen at any time until exit.
    static const py::handle format_error_type = py::object(errors.attr("FormatError")).release();
    static const py::handle checksum_error_type = py::object(errors.attr("ChecksumError")).release();
    py::register_local_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const checksum_error& error) {
            PyErr_SetString(checksum_error_type.ptr(), error.what());
        } catch (const format_error& error) {
            PyErr_SetString(format_error_type.ptr(), error.what());
        } catch (const io_error& error) {
            if (error.error_number() == 0) {
                PyErr_SetString(PyExc_OSError, error.what());
            } else {
                // OSError(errno, message): Python picks the subclass (FileNotFoundError, ...).
                const py::tuple arguments = py::make_tuple(error.error_number(), error.what());
                PyErr_SetObject(PyExc_OSError, arguments.ptr());
            }
        } catch (const usage_error& error) {
            PyErr_SetString(PyExc_ValueError, error.what());
        }
    });
}

}  // namespace zelkio::native
