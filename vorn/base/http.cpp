/*
 * Sends one blocking HTTP request at a time per calling thread through libcurl and turns the
 * outcome into a Response or a typed Error. send configures the thread's own handle, and during
 * the transfer libcurl calls back into on_header and on_body, which fill the Response through a
 * shared Reading record and stop once the size bound is passed. Afterwards send sorts a failure by
 * result code, by whether a status had arrived and by connection data. The state shared between
 * threads is the one-time libcurl start and the flag that keeps connections open. The remaining
 * functions read a reply's headers or build URLs and message texts.
 */
#include "vorn/base/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>

#include "vorn/base/error.hpp"

namespace vorn::http {

namespace {

void ensure_curl() {
    // The result is kept with the flag, so after a failed start every later call throws the same
    // error instead of trying again.
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK) throw Error("HTTPClientError", std::string("cannot start the HTTP client: ") + curl_easy_strerror(rc));
}

// Whether requests leave their connection open for the next one (keep_connections).
std::atomic<bool> keeping_connections{false};

// Changes A to Z only, whatever the locale, so header names compare the same on every system.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trim_ascii(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// The reply being read, and the bound on its body.
struct Reading {
    // Not owned: it points to a local of send, which outlives the transfer.
    Response* response;
    std::size_t max_body;
    // Tells send that a callback stopped the transfer on purpose; libcurl itself reports just a
    // write error.
    bool too_large = false;
};

// Returning less than was given makes libcurl stop the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* reading = static_cast<Reading*>(user);
    std::string& body = reading->response->body;
    // The body never grows past max_body, so the subtraction cannot wrap. With a bound of 10 and 8
    // bytes held, a chunk of 3 is refused (3 > 2) and a chunk of 2 still fits.
    if (size * count > reading->max_body - body.size()) {
        reading->too_large = true;
        return 0;
    }
    body.append(data, size * count);
    return size * count;
}

// A declared length over the bound stops the transfer before the body comes.
bool declares_too_much(std::string_view name, std::string_view value, std::size_t max_body) {
    // Expects a lower-cased name. Nineteen digits always fit in 64 bits, so the sum below cannot
    // overflow; a longer or non-numeric value is passed over here, and on_body still enforces the
    // bound.
    if (name != "content-length" || value.empty() || value.size() > 19) return false;
    unsigned long long n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned long long>(c - '0');
    }
    return n > max_body;
}

// libcurl hands over one whole header line per call, not null-terminated and with its line ending,
// which trim_ascii removes. The blank line that ends the headers has no colon and is skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* reading = static_cast<Reading*>(user);
    Response* response = reading->response;
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line (after a 100 Continue or a redirect): start the header list afresh.
        response->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        response->headers.emplace_back(lower_ascii(trim_ascii(line.substr(0, colon))),
                                       trim_ascii(line.substr(colon + 1)));
        const auto& [name, value] = response->headers.back();
        if (declares_too_much(name, value, reading->max_body)) {
            reading->too_large = true;
            return 0;
        }
    }
    return size * count;
}

// The host part of a URL, for error messages (the path and query may carry tokens).
std::string host_of(std::string_view url) {
    auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    // The path is cut off before the search for "@", so an "@" in a path or query is not taken for
    // the end of the credentials: "u:p@host:8080/a@b" gives "host:8080".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return std::string(rest);
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Relies on on_header having stored the names in lower case. A header that is absent and one with
// an empty value both give empty text.
std::string Response::header(std::string_view name) const {
    std::string key = lower_ascii(name);
    for (const auto& [n, v] : headers)
        if (n == key) return v;
    return {};
}

std::optional<double> retry_after_s(const Response& response) {
    const std::string value = trim_ascii(response.header("retry-after"));
    if (value.empty()) return std::nullopt;
    if (value.find_first_not_of("0123456789") == std::string::npos) {
        // At most nine digits, so the number fits a long of any size and stol cannot throw.
        if (value.size() > 9) return std::nullopt;
        return static_cast<double>(std::stol(value));
    }
    // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
    std::tm tm{};
    const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The whole value must match: text left over after "GMT" makes it unreadable.
    if (!end || *end) return std::nullopt;
    const std::time_t then = timegm(&tm);
    if (then == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::max(0.0, std::difftime(then, std::time(nullptr)));
}

// Uses a larger unit only when it divides evenly, so the bound is never rounded: 16777216 gives
// "16 MB", 1572864 gives "1536 KB" and 1500 gives "1500 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KB";
    return std::to_string(bytes) + " bytes";
}

// Adds no slash of its own: "base//" and "/v1" give "base/v1", but "base/" and "v1" give "basev1".
std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

// Relaxed order is enough, since the flag guards no other data. Each send reads it once, so a
// change applies from the next request on.
void keep_connections(bool on) { keeping_connections.store(on, std::memory_order_relaxed); }

Response send(const Request& request) {
    ensure_curl();
    // One handle per thread, its options set afresh for each request: a thread that sends many
    // requests keeps the handle's buffers and machinery instead of making them again each time.
    thread_local std::unique_ptr<CURL, CurlDeleter> curl;
    // Must come before any option is set: the old options point to locals of an earlier call. A
    // reset clears options but keeps open connections.
    if (curl) curl_easy_reset(curl.get());
    else curl.reset(curl_easy_init());
    if (!curl) throw Error("HTTPClientError", "cannot start an HTTP request");
    CURL* c = curl.get();

    Response response;
    Reading reading{&response, request.max_reply_bytes};
    char error_buffer[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Kept connections (with their TLS sessions) stay with the thread's handle, for the thread's
    // next request to the same service.
    if (!keeping_connections.load(std::memory_order_relaxed)) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reading);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reading);
    // 1.5 s becomes 1500 ms. A time-out that rounds to 0 or is negative sets neither limit,
    // leaving libcurl's defaults.
    auto timeout_ms = static_cast<long>(std::llround(request.timeout_s * 1000));
    if (timeout_ms > 0) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    }

    const bool with_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                           request.method == "PATCH";
    if (request.method == "GET" && !with_body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        else if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (with_body) {
            if (request.method == "POST") curl_easy_setopt(c, CURLOPT_POST, 1L);
            // The explicit size lets a body hold zero bytes. libcurl does not copy the body, so
            // the request must stay unchanged until the transfer ends.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        if (lower_ascii(name) == "expect") has_expect = true;
        // In libcurl's header syntax "Name;" sends a header without a value, while "Name:" would
        // remove it.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (!next) throw Error("HTTPClientError", "out of memory building request headers");
        // The append returns the head of the same list, so ownership is let go first; a plain
        // reset would free the list just extended. On failure the old list is still owned and gets
        // freed.
        header_list.release();
        header_list.reset(next);
    }
    if (!has_expect) {
        // No "Expect: 100-continue" round trip for large bodies (screenshots).
        curl_slist* next = curl_slist_append(header_list.get(), "Expect:");
        if (!next) throw Error("HTTPClientError", "out of memory building request headers");
        header_list.release();
        header_list.reset(next);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

    CURLcode rc = curl_easy_perform(c);
    // Checked before rc, because the stopped transfer also sets an error code and would end up as
    // a general failure.
    if (reading.too_large) {
        throw Error(REPLY_TOO_LARGE, "The reply from " + host_of(request.url) + " is larger than " +
                                         size_text(request.max_reply_bytes) + " and was not read");
    }
    if (rc != CURLE_OK) {
        std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        const std::string host = host_of(request.url);
        long answered = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answered);
        // A receive error or an empty reply counts as cut off only once a status has arrived;
        // without one it falls through to the connection errors below.
        if (rc == CURLE_PARTIAL_FILE || (answered > 0 && (rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING))) {
            // The service answered and the answer broke off: the way there works, the reply does not.
            curl_off_t got = 0, announced = -1;
            curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &got);
            curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            std::string amount = std::to_string(got) + " bytes";
            // The announced length stays -1 when the service declared none. With 500 of 2000 bytes
            // the text reads "500 bytes of 2000".
            if (announced > got) amount += " of " + std::to_string(announced);
            throw Error(INCOMPLETE_REPLY_ERROR, "The reply from " + host + " was cut off before its end (" + amount +
                                                    " arrived); try again");
        }
        switch (rc) {
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
                throw Error(CONNECTION_ERROR, "Connection error: could not reach " + host + " (" + detail + ")");
            case CURLE_OPERATION_TIMEDOUT: {
                // No answer to the connection attempt is a failure to connect; a slow answer on an
                // open connection is a time-out.
                // A kept connection was open before the request began.
                curl_off_t connect_time = 0;
                long new_connections = 0;
                curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time);
                curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &new_connections);
                // The connect time alone cannot decide, as it can also be 0 on a reused
                // connection; the count of new connections tells the two apart.
                if (connect_time <= 0 && new_connections > 0)
                    throw Error(CONNECTION_ERROR, "Connection error: no answer from " + host + " (" + detail + ")");
                throw Error(TIMEOUT_ERROR, "Request to " + host + " timed out (" + detail + ")");
            }
            default:
                throw Error("HTTPClientError", "Request to " + host + " failed (" + detail + ")");
        }
    }
    // Error statuses such as 404 arrive here too, and so do redirects, which are not followed.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace vorn::http
