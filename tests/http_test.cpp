// The HTTP layer: statuses come back with their bodies, failures below HTTP are classified.

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <string>

#include "support/stub_server.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/http.hpp"

namespace vorn {
namespace {

using test::Reply;
using test::StubServer;

// The stub hands out its replies in the order they were given, so the first send gets the 201 and
// the second the 503.
TEST(Http, MethodsHeadersBodiesAndStatuses) {
    StubServer server;
    server.reply(201, "{\"ok\": true}");
    server.reply(Reply{503, "<html>down</html>", "text/html"});
    // The text holds UTF-8 sequences of two, three and four bytes, so a length counted in
    // characters rather than bytes would cut the body short.
    const std::string body = "{\"text\": \"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\"}";
    http::Response a = http::send({.method = "POST", .url = server.url() + "/v1/x?y=1", .headers = {{"X-One", "1"}},
                                   .body = body});
    http::Response b = http::send({.method = "GET", .url = server.url() + "/v1/me"});
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, "{\"ok\": true}");
    // Only presence is checked, as the first reply leaves the content type to the stub.
    EXPECT_FALSE(a.header("Content-Type").empty());
    EXPECT_EQ(b.status, 503);
    // A 503 is an answer like any other: send returns it with its body instead of throwing, and
    // ok() is what tells the two apart.
    EXPECT_FALSE(b.ok());
    EXPECT_EQ(b.body, "<html>down</html>");
    auto reqs = server.requests();
    // This has to be an ASSERT, because the lines below index into the list.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].header("X-One"), "1");
    // An Expect header would ask the server to agree before the body is sent, which can hold up
    // the request.
    EXPECT_FALSE(reqs[0].has_header("Expect"));
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].body, "");
}

TEST(Http, RetryAfterInSecondsOrAsADate) {
    // The response is built by hand, without a server; a null value leaves the header out. The
    // result can be empty, so 0.0 (retry now) is distinct from no usable value.
    auto wait = [](const char* value) {
        http::Response r;
        if (value) r.headers = {{"retry-after", value}};
        return http::retry_after_s(r);
    };
    EXPECT_EQ(wait("0"), 0.0);
    EXPECT_EQ(wait(" 30 "), 30.0);
    EXPECT_EQ(wait("Wed, 21 Oct 2015 07:28:00 GMT"), 0.0);  // a date gone by: no wait
    char soon[64];
    // HTTP dates are in GMT, hence gmtime and not localtime.
    const std::time_t later = std::time(nullptr) + 3600;
    std::strftime(soon, sizeof soon, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
    ASSERT_TRUE(wait(soon));
    // The tolerance covers whole-second rounding and the time that passes between taking the clock
    // and reading the date back.
    EXPECT_NEAR(*wait(soon), 3600, 5);
    EXPECT_FALSE(wait(nullptr));
    EXPECT_FALSE(wait("soon"));
    EXPECT_FALSE(wait("-5"));
    // This many seconds is about three million years; it counts as no value rather than as a wait.
    EXPECT_FALSE(wait("99999999999999"));
}

TEST(Http, RefusedIsAConnectionErrorAndSlowIsATimeOut) {
    try {
        http::send({.url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x",
                    .headers = {{"Authorization", "Bearer very-secret"}}});
        // Without this, a send that returned normally would let the test pass unnoticed.
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), http::CONNECTION_ERROR);
        EXPECT_NE(e.message().find("127.0.0.1"), std::string::npos);
        // The message names the host that failed, but must not carry the request's credentials.
        EXPECT_EQ(e.message().find("very-secret"), std::string::npos);
    }
    StubServer slow;
    // The reply is held back for 1500 ms, five times the 0.3 s that the request allows.
    slow.reply(Reply{200, "{}", "application/json", 1500});
    try {
        http::send({.url = slow.url() + "/x", .timeout_s = 0.3});
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), http::TIMEOUT_ERROR);
    }
}

TEST(Http, KeptConnectionsServeTheNextRequestAndASlowAnswerOnOneIsATimeOut) {
    // The setting belongs to the whole process, so the destructor switches it off even when an
    // ASSERT returns early or a send throws; otherwise later tests would inherit it.
    struct Keeping {
        explicit Keeping(bool on) { http::keep_connections(on); }
        ~Keeping() { http::keep_connections(false); }
    };
    StubServer server;
    server.reply(200, "{}");
    for (bool keep : {false, true}) {
        Keeping keeping(keep);
        http::send({.url = server.url() + "/a"});
        http::send({.url = server.url() + "/b"});
        const auto reqs = server.requests();
        ASSERT_GE(reqs.size(), 2u);
        // The remote port is the client's end, so two equal ports mean one shared connection.
        // Counting from the end picks this pass's two requests, whatever came before them.
        const bool same = reqs[reqs.size() - 1].remote_port == reqs[reqs.size() - 2].remote_port;
        EXPECT_EQ(same, keep) << (keep ? "kept" : "not kept");
    }
    // A kept connection was open before the request: no answer on it is a slow service, not an
    // unreachable one.
    Keeping keeping(true);
    // This request opens the connection that the next one reuses, so it must be answered before
    // the slow reply is set.
    http::send({.url = server.url() + "/c"});
    server.reply(Reply{200, "{}", "application/json", 1500});
    try {
        http::send({.url = server.url() + "/d", .timeout_s = 0.3});
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), http::TIMEOUT_ERROR) << e.message();
    }
}

TEST(Http, AReplyCutOffMidwayIsAnIncompleteReplyNotAConnectionFailure) {
    StubServer server;
    const std::string body = R"({"generation": {"cards": [], "source_summary": "a long summary of the capture"}})";
    // The delay is 0 here; the last field makes the stub break off, 20 being far short of the
    // whole body.
    server.reply(Reply{200, body, "application/json", 0, 20});
    try {
        http::Response r = http::send({.method = "POST", .url = server.url() + "/v1/generate", .body = "{}"});
        FAIL() << "a cut reply came back as " << r.status << " " << r.body;
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), http::INCOMPLETE_REPLY_ERROR);
        // Not to be read as a failure to connect: neither the kind nor the message says so.
        EXPECT_EQ(e.kind().find("Connection"), std::string::npos);
        std::string lower = e.message();
        // Lowercasing lets one search find "Connection" and "connect" alike. The cast matters
        // because tolower is undefined for negative char values.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower.find("connect"), std::string::npos) << e.message();
        EXPECT_EQ(lower.find("could not reach"), std::string::npos) << e.message();
        EXPECT_NE(lower.find("cut off"), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("127.0.0.1"), std::string::npos) << e.message();
    }
}

TEST(Http, JoinUrlRemovesEveryTrailingSlash) {
    // Only the slashes at the end of the base go; the pair after "https:" stays, and the path
    // brings its own separator.
    EXPECT_EQ(http::join_url("https://h.example/api///", "/v1/me"), "https://h.example/api/v1/me");
    EXPECT_EQ(http::join_url("https://h.example", "/v1/me"), "https://h.example/v1/me");
}

}  // namespace
}  // namespace vorn
