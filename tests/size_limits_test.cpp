// Bounds on what one outside input may cost: a reply of an AI service, one line of a card file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/stub_server.hpp"
#include "support/temp_home.hpp"
#include "vorn/ai/anthropic.hpp"
#include "vorn/ai/hosted.hpp"
#include "vorn/ai/openai_compat.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/http.hpp"
#include "vorn/cards/session.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using test::Reply;
using test::StubServer;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ------------------------------------------------------------------ replies

TEST(ReplySize, AReplyLargerThanTheBoundIsNotReadWhole) {
    StubServer server;
    const size_t bound = 64 * 1024;
    struct Case {
        std::string what;
        Reply reply;
    };
    const Case cases[] = {
        // Its length announced up front.
        {"declared", Reply{200, std::string(bound + 1, 'x'), "text/plain"}},
        // Small on the wire, large once decompressed (the server packs JSON for a client that takes it).
        {"compressed", Reply{200, "{\"a\": \"" + std::string(1 << 20, ' ') + "\"}", "application/json"}},
        // An error status is read the same way.
        {"error status", Reply{500, std::string(4 * bound, 'e'), "text/plain"}},
    };
    for (const auto& c : cases) {
        server.reply(c.reply);
        try {
            http::send({.url = server.url() + "/v1/x", .headers = {{"Authorization", "Bearer secret-key"}},
                        .max_reply_bytes = bound});
            FAIL() << c.what;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), http::REPLY_TOO_LARGE) << c.what;
            EXPECT_TRUE(contains(e.message(), "127.0.0.1")) << e.message();
            EXPECT_TRUE(contains(e.message(), "larger than 64 KB")) << e.message();
            EXPECT_FALSE(contains(e.message(), "secret-key"));
            EXPECT_FALSE(contains(e.message(), "xxx") || contains(e.message(), "eee")) << e.message();
        }
    }
    // Up to the bound, a reply is read as it is.
    server.reply(Reply{200, std::string(bound, 'y'), "text/plain"});
    EXPECT_EQ(http::send({.url = server.url() + "/v1/x", .max_reply_bytes = bound}).body.size(), bound);
}

TEST(ReplySize, EveryBackEndStopsAtTheDefaultBound) {
    StubServer server;
    const std::string huge = "{\"detail\": \"" + std::string(http::DEFAULT_MAX_REPLY_BYTES, 'x') + "\"}";
    server.reply(200, huge);
    // The hosted service: not mistaken for an unreachable server.
    try {
        me(server.url(), "code");
        FAIL();
    } catch (const HostedError& e) {
        FAIL() << "reported as the service's error: " << e.message().substr(0, 100);
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), http::REPLY_TOO_LARGE);
    }
    // The Messages API: not a connection error (the capture window would say it could not reach it).
    try {
        AnthropicClient({.api_key = "k", .base_url = server.url()}).create(Json::object());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), http::REPLY_TOO_LARGE);
        EXPECT_FALSE(contains(e.kind(), "Connection"));
        EXPECT_FALSE(contains(e.message(), "connect")) << e.message();
    }
    try {
        _post(server.url() + "/v1/chat/completions", "k", Json::object());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), http::REPLY_TOO_LARGE);
    }
}

TEST(ReplySize, ALongServiceErrorIsShortenedForTheLearner) {
    StubServer server;
    server.reply(400, "{\"detail\": \"" + std::string(1 << 20, 'd') + "\"}");
    try {
        me(server.url(), "code");
        FAIL();
    } catch (const HostedError& e) {
        EXPECT_LE(e.message().size(), 2100u);
        EXPECT_TRUE(e.message().starts_with("dddd"));
    }
}

// ------------------------------------------------------------------ card lines

class CardLineSize : public ::testing::Test {
protected:
    static Card card(const std::string& id, size_t text_bytes = 10) {
        Card c;
        c.id = id;
        c.kind = CardKind::cloze;
        c.text = std::string(text_bytes, 't');
        return c;
    }
    test::TempHome home{"vorn-line-size-"};
    Session day{"2025-03-14"};
};

TEST_F(CardLineSize, AnOversizedLineIsSkippedAndReportedAndTheOthersLoad) {
    day.add(card("first"));
    // A line just over the bound that is a valid card, and one of nothing but brackets.
    Card big = card("big", MAX_CARD_LINE_BYTES);
    append_line(day.cards_path(), big.to_json());
    append_line(day.cards_path(), std::string(MAX_CARD_LINE_BYTES + 1, '['));
    day.add(card("last"));
    testing::internal::CaptureStderr();
    std::vector<Card> cards = day.load();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].id, "first");
    EXPECT_EQ(cards[1].id, "last");
    for (const char* line : {"line 2 ", "line 3 "}) {
        EXPECT_TRUE(contains(err, day.cards_path().string() + ": " + line)) << err;
    }
    EXPECT_TRUE(contains(err, "more than a card line may hold")) << err;
}

TEST_F(CardLineSize, ACardTooLargeToReadBackIsNeverFiled) {
    day.add(card("first"));
    const std::string before = read_file(day.cards_path());
    try {
        day.add(card("big", MAX_CARD_LINE_BYTES));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "ValueError");
        EXPECT_TRUE(contains(e.message(), "big")) << e.message();
    }
    EXPECT_EQ(read_file(day.cards_path()), before);
    // Just under the bound is filed and read back.
    Card fits = card("fits", MAX_CARD_LINE_BYTES - 1000);
    day.add(fits);
    ASSERT_EQ(day.load().size(), 2u);
    EXPECT_EQ(day.load()[1].text.size(), fits.text.size());
}

}  // namespace
