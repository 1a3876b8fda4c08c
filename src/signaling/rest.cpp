#include "signaling/rest.h"

#include "common/error.h"

namespace mirovex::rest {
namespace {

// The request runs on the blocking pool. The closure is a named object, not a
// temporary inside the co_await expression: GCC 12 destroys such a temporary
// twice, freeing what it captured two times.
Task<Json> send(AppContext ctx, HttpRequest req) {
    auto perform = [ctx, req = std::move(req)]() -> Task<HttpResponse> { co_return ctx->http.perform(req); };
    HttpResponse resp =
        co_await asio::co_spawn(Runtime::current()->blocking_pool(), std::move(perform), asio::use_awaitable);
    co_return decode_body(resp.body);
}

}  // namespace

std::string request_url(std::string_view base, std::string_view path) {
    std::string url(base);
    url += path;
    return url;
}

Task<Json> post_json(AppContext ctx, std::string base, std::string path, Json body,
                     std::optional<std::string> bearer) {
    HttpRequest req;
    req.method = "POST";
    req.url = request_url(base, path);
    req.headers.push_back("Content-Type: application/json");
    if (bearer) req.headers.push_back("Authorization: Bearer " + *bearer);
    req.body = to_compact_json(body);
    co_return co_await send(std::move(ctx), std::move(req));
}

Task<Json> get_json(AppContext ctx, std::string base, std::string path, std::string bearer) {
    HttpRequest req;
    req.method = "GET";
    req.url = request_url(base, path);
    req.headers.push_back("Authorization: Bearer " + bearer);
    co_return co_await send(std::move(ctx), std::move(req));
}

Json decode_body(std::string_view body) {
    try {
        return parse_json_or_throw(body);
    } catch (const Error& e) {
        throw Error("error decoding response body", {e.message()});
    }
}

std::string error_text(const Json& body, std::string_view fallback) {
    if (auto e = json_string(body, "error")) return *e;
    return std::string(fallback);
}

bool ok_is_true(const Json& body) { return json_bool(body, "ok").value_or(false); }

std::optional<std::string> nested_string(const Json& body, const char* outer, const char* inner) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(outer);
    if (it == body.end()) return std::nullopt;
    return json_string(*it, inner);
}

}  // namespace mirovex::rest
