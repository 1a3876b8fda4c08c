// How every call to the web service's REST interface is made: the request URL
// is the record's base text followed directly by the path; bodies are compact
// JSON with sorted keys; calls on behalf of an account carry a bearer header;
// the response body is read as JSON whatever the HTTP status, and success is
// judged from the body by each caller. No call is ever retried here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/runtime.h"
#include "identity/app_context.h"

namespace mirovex::rest {

// Paths of the service.
inline constexpr const char* kWebSessionPath = "/v1/remote/auth/web-session";
inline constexpr const char* kPollPath = "/v1/remote/auth/poll";
inline constexpr const char* kPairingClaimPath = "/v1/remote/pairing/claim";
inline constexpr const char* kRegisterDevicePath = "/v1/remote/devices/register";
inline constexpr const char* kDeviceListPath = "/v1/remote/devices";

// The base text followed by the path, nothing added, removed or normalised.
std::string request_url(std::string_view base, std::string_view path);

// POST with `body` as compact sorted JSON ("Content-Type: application/json"),
// with "Authorization: Bearer <token>" when a token is given. Throws the HTTP
// client's error on a transport failure and a decoding error when the
// response body is not JSON.
Task<Json> post_json(AppContext ctx, std::string base, std::string path, Json body,
                     std::optional<std::string> bearer);
// GET without a body, with the bearer header.
Task<Json> get_json(AppContext ctx, std::string base, std::string path, std::string bearer);

// The response body as JSON; throws "error decoding response body" with the
// parser's text as its cause.
Json decode_body(std::string_view body);

// The body's "error" member when it is a JSON string, otherwise `fallback`.
std::string error_text(const Json& body, std::string_view fallback);
// "ok" is JSON true.
bool ok_is_true(const Json& body);
// body[outer][inner] when both levels exist and the inner one is a string.
std::optional<std::string> nested_string(const Json& body, const char* outer, const char* inner);

}  // namespace mirovex::rest
