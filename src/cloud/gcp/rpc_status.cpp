#include "cloud/gcp/rpc_status.h"

#include <nlohmann/json.hpp>

#include "text/json_reader.h"

namespace hux::gcp {

namespace {

struct CodeNames {
  Code code;
  const char* name;    // gRPC's
  const char* status;  // the REST "status" field
};

constexpr CodeNames kCodes[] = {
    {Code::kOk, "OK", "OK"},
    {Code::kCanceled, "Canceled", "CANCELLED"},
    {Code::kUnknown, "Unknown", "UNKNOWN"},
    {Code::kInvalidArgument, "InvalidArgument", "INVALID_ARGUMENT"},
    {Code::kDeadlineExceeded, "DeadlineExceeded", "DEADLINE_EXCEEDED"},
    {Code::kNotFound, "NotFound", "NOT_FOUND"},
    {Code::kAlreadyExists, "AlreadyExists", "ALREADY_EXISTS"},
    {Code::kPermissionDenied, "PermissionDenied", "PERMISSION_DENIED"},
    {Code::kResourceExhausted, "ResourceExhausted", "RESOURCE_EXHAUSTED"},
    {Code::kFailedPrecondition, "FailedPrecondition", "FAILED_PRECONDITION"},
    {Code::kAborted, "Aborted", "ABORTED"},
    {Code::kOutOfRange, "OutOfRange", "OUT_OF_RANGE"},
    {Code::kUnimplemented, "Unimplemented", "UNIMPLEMENTED"},
    {Code::kInternal, "Internal", "INTERNAL"},
    {Code::kUnavailable, "Unavailable", "UNAVAILABLE"},
    {Code::kDataLoss, "DataLoss", "DATA_LOSS"},
    {Code::kUnauthenticated, "Unauthenticated", "UNAUTHENTICATED"},
};

}  // namespace

std::string CodeName(Code c) {
  for (const auto& n : kCodes) {
    if (n.code == c) {
      return n.name;
    }
  }
  return "Code(" + std::to_string(static_cast<int>(c)) + ")";
}

Code CodeFromStatusName(std::string_view name) {
  for (const auto& n : kCodes) {
    if (name == n.status) {
      return n.code;
    }
  }
  return Code::kUnknown;
}

Code CodeFromHttpStatus(int status) {
  // Google's mapping of HTTP statuses to canonical codes (google/rpc/code.proto).
  switch (status) {
    case 200:
      return Code::kOk;
    case 400:
      return Code::kInvalidArgument;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kNotFound;
    case 409:
      return Code::kAborted;
    case 416:
      return Code::kOutOfRange;
    case 429:
      return Code::kResourceExhausted;
    case 499:
      return Code::kCanceled;
    case 501:
      return Code::kUnimplemented;
    case 503:
      return Code::kUnavailable;
    case 504:
      return Code::kDeadlineExceeded;
    default:
      if (status >= 500) {
        return Code::kInternal;
      }
      return Code::kUnknown;
  }
}

std::string RpcError::Text() const {
  return "rpc error: code = " + CodeName(code) + " desc = " + message;
}

RpcError RpcErrorFromResponse(int httpStatus, std::string_view body) {
  RpcError e{CodeFromHttpStatus(httpStatus), "unexpected HTTP status " + std::to_string(httpStatus)};
  nlohmann::json j;
  if (!text::ReadJson(body, j) || !j.is_object()) {
    return e;
  }
  auto err = j.find("error");
  if (err == j.end() || !err->is_object()) {
    return e;
  }
  if (auto m = err->find("message"); m != err->end() && m->is_string()) {
    e.message = m->get<std::string>();
  }
  if (auto s = err->find("status"); s != err->end() && s->is_string()) {
    Code c = CodeFromStatusName(s->get<std::string>());
    if (c != Code::kUnknown || s->get<std::string>() == "UNKNOWN") {
      e.code = c;
    }
  }
  return e;
}

}  // namespace hux::gcp
