#pragma once

// Google's error answers (google.rpc.Status, as the REST APIs send it:
// {"error": {"code": 404, "message": "...", "status": "NOT_FOUND"}}) and the canonical
// codes they carry, numbered and named as gRPC numbers and names them.

#include <string>
#include <string_view>

namespace hux::gcp {

enum class Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "InvalidArgument", "NotFound", ... ("Code(17)" outside the range).
std::string CodeName(Code c);
// From the REST status name ("INVALID_ARGUMENT"); kUnknown for a name not known.
Code CodeFromStatusName(std::string_view name);
// The canonical code an HTTP status stands for when the body names none (400 ->
// InvalidArgument, 404 -> NotFound, 503 -> Unavailable, ...).
Code CodeFromHttpStatus(int status);

struct RpcError {
  Code code = Code::kUnknown;
  std::string message;
  // rpc error: code = NotFound desc = <message>
  std::string Text() const;
};

// The error of a non-2xx answer: code and message from the body when it is Google's error
// JSON, else from the HTTP status alone.
RpcError RpcErrorFromResponse(int httpStatus, std::string_view body);

}  // namespace hux::gcp
