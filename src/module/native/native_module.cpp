// Entry of zelkio._native: the private module built from the same core as `cpp`, for everything
// beyond cpp's fixed binding table. Each feature lives in its own native_<feature>.cpp and adds
// its functions through one def_ call here.
#include "module/native/native_bindings.hpp"

PYBIND11_MODULE(_native, m, pybind11::multiple_interpreters::not_supported()) {
    using namespace zelkio::native;
    m.doc() = "zelkio private native module: what the public cpp table does not hold";
    def_errors(m);
    def_core_info(m);
    def_codecs(m);
    def_writer(m);
    def_tensor_record(m);
    def_tensor_table(m);
    def_zelk_file(m);
    def_load_tensors(m);
    def_kv_writer(m);
    def_kv_reader(m);
    def_signing(m);
    def_replacement(m);
    def_remote(m);
}
