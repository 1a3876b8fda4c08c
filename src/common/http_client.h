// The HTTP client of the process (libcurl): one total time-out per request,
// from connecting to reading the whole response; proxies from the usual
// environment variables. Requests run on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.h"

namespace mirovex {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpClient {
public:
    explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::seconds(12));
    std::chrono::milliseconds timeout() const { return timeout_; }

    // Blocking; throws Error with the client's text when the request fails
    // (connection, TLS, time-out). Any HTTP status is a response.
    HttpResponse perform(const HttpRequest& req) const;
    // The same on the blocking pool.
    Task<HttpResponse> send(HttpRequest req) const;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace mirovex
