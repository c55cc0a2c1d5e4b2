// The verdict of a signature check as the dict both modules return: keys in the order callers
// rely on, `certificate_policy_error` only when the policy check failed.
#pragma once

#include <pybind11/pybind11.h>

#include "signing/x509_verify.hpp"

namespace zelkio::bindings {

inline pybind11::dict verdict_dict(const signature_verdict& verdict) {
    pybind11::dict result;
    result["trusted"] = verdict.trusted;
    result["chain_trusted"] = verdict.chain_trusted;
    result["certificate_policy_valid"] = verdict.certificate_policy_valid;
    result["signature_valid"] = verdict.signature_valid;
    result["risk"] = verdict.risk;
    result["subject"] = verdict.subject;
    result["issuer"] = verdict.issuer;
    result["not_before"] = verdict.not_before;
    result["not_after"] = verdict.not_after;
    result["chain_error"] = verdict.chain_error;
    result["signature_error"] = verdict.signature_error;
    if (verdict.certificate_policy_error) result["certificate_policy_error"] = *verdict.certificate_policy_error;
    return result;
}

}  // namespace zelkio::bindings
