// The core's failure kinds as the package's Python exceptions: format_error as
// zelkio.errors.FormatError, checksum_error as ChecksumError, io_error as OSError with its errno
// (and a remote_error's location as its filename),
// usage_error as ValueError. The translator is local to this module, so cpp raises what it always has.
#include <Python.h>

#include <exception>

#include "common/errors.hpp"
#include "container/zelk_file.hpp"
#include "module/native/native_bindings.hpp"

namespace zelkio::native {

void def_errors(py::module_& m) {
    const py::module_ errors = py::module_::import("zelkio.errors");
    // Kept for the life of the process: a translation may happen at any time until exit.
    static const py::handle format_error_type = py::object(errors.attr("FormatError")).release();
    static const py::handle checksum_error_type = py::object(errors.attr("ChecksumError")).release();
    static const py::handle damaged_type = py::object(errors.attr("DamagedAmendmentError")).release();
    static const py::handle torn_type = py::object(errors.attr("TornAmendmentError")).release();
    py::register_local_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const damaged_amendment_error& error) {
            PyErr_SetString(damaged_type.ptr(), error.what());
        } catch (const torn_amendment_error& error) {
            PyErr_SetString(torn_type.ptr(), error.what());
        } catch (const checksum_error& error) {
            PyErr_SetString(checksum_error_type.ptr(), error.what());
        } catch (const format_error& error) {
            PyErr_SetString(format_error_type.ptr(), error.what());
        } catch (const remote_error& error) {
            // OSError(errno, detail, location), as for a file that cannot be opened.
            const py::tuple arguments = py::make_tuple(error.error_number(), error.detail(), error.location());
            PyErr_SetObject(PyExc_OSError, arguments.ptr());
        } catch (const io_error& error) {
            if (!error.filename().empty()) {
                // OSError(errno, reason, filename), as the interpreter's own open raises it.
                const py::tuple arguments = py::make_tuple(error.error_number(), error.what(), error.filename());
                PyErr_SetObject(PyExc_OSError, arguments.ptr());
            } else if (error.error_number() == 0) {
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
