#pragma once
// A small blocking HTTP client on libcurl. Every HTTP status comes back as a Response (callers
// decide what an error status means); failures below HTTP raise vorn::Error:
//   kind CONNECTION_ERROR  no connection could be made: refused, name not resolved, no answer to
//                          the connection attempt, secure connection failed, connection lost;
//   kind TIMEOUT_ERROR     connected, but no complete answer within the time-out;
//   kind REPLY_TOO_LARGE   the reply (its body once decompressed) is larger than the request's
//                          bound; it is not read further;
//   kind INCOMPLETE_REPLY_ERROR  the answer began but broke off before its end (a closed or reset
//                          connection mid-reply); neither kind nor message speaks of connecting,
//                          since the service was reached;
//   kind "HTTPClientError" anything else libcurl reports.
// Messages name the host and the cause, never a header or a body (they may carry secrets).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/error.hpp"

namespace vorn::http {

inline constexpr const char* CONNECTION_ERROR = "ConnectionError";
inline constexpr const char* TIMEOUT_ERROR = "TimeoutError";
inline constexpr const char* REPLY_TOO_LARGE = "ReplyTooLargeError";
inline constexpr const char* INCOMPLETE_REPLY_ERROR = "IncompleteReplyError";
inline constexpr double DEFAULT_TIMEOUT_S = 120;
// Far above any reply of the AI services (cards and labels are a few kilobytes of JSON).
inline constexpr std::size_t DEFAULT_MAX_REPLY_BYTES = 16u << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url{};
    Headers headers{};
    std::string body{};          // sent when not empty, or always for POST/PUT/PATCH
    double timeout_s = DEFAULT_TIMEOUT_S;  // whole exchange
    std::size_t max_reply_bytes = DEFAULT_MAX_REPLY_BYTES;  // the most of a body that is read
};

struct Response {
    long status = 0;
    Headers headers{};           // names lower-cased, in arrival order
    std::string body{};

    bool ok() const { return status >= 200 && status < 300; }
    // The first header of that (case-insensitive) name, or empty text.
    std::string header(std::string_view name) const;
};

Response send(const Request& request);

// Whether connections stay open after a request, for the same thread's next request to the same
// service (off unless a program turns it on). A service that asks another
// service for every call it answers turns it on; a program that sends a request now and then
// leaves it off, so that it holds no idle connections open on the servers it talks to.
void keep_connections(bool on);

// A service's answer with an HTTP error status, as the AI back ends raise it (each with its own
// kind and message): the status and the wait the service asked for, for callers that try again.
class StatusError : public Error {
public:
    StatusError(std::string kind, const std::string& message, long status,
                std::optional<double> retry_after_s = std::nullopt)
        : Error(std::move(kind), message), status_(status), retry_after_s_(retry_after_s) {}

    long status() const noexcept { return status_; }  // 0: no status (the service was not reached)
    std::optional<double> retry_after_s() const noexcept { return retry_after_s_; }

private:
    long status_;
    std::optional<double> retry_after_s_;
};

// The wait a reply's Retry-After header asks for, in seconds: a whole number of seconds, or an
// HTTP date (the time until then, never below 0). Nothing when the header is absent or unreadable.
std::optional<double> retry_after_s(const Response& response);

// The base URL with every trailing "/" removed, followed by `path`.
std::string join_url(std::string_view base, std::string_view path);

}  // namespace vorn::http
