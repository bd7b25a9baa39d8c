// Shared helpers: the JSON forms, Unicode, digests, date-times and safe file writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "vorn/base/crypto.hpp"
#include "vorn/base/datetime.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/unicode.hpp"

namespace fs = std::filesystem;
using namespace vorn;

TEST(JsonForms, LineIsCompactAndKeepsUtf8) {
    Json j = Json::object();
    j["b"] = "caf\u00e9 \U0001F600";
    j["a"] = Json::array({1, 2.5, nullptr, true});
    j["q"] = "\"\\\t\n\x01\u2028";
    EXPECT_EQ(dump_line(j), "{\"b\":\"caf\u00e9 \U0001F600\",\"a\":[1,2.5,null,true],\"q\":\"\\\"\\\\\\t\\n\\u0001\u2028\"}");
}

// A request body is the line form (with non-ASCII escaped when asked), the same when its long
// texts are written again from what an earlier request kept.
TEST(JsonForms, RequestBodyIsTheLineFormAlsoWhenItsLongTextsAreReused) {
    std::string prompt;
    for (int i = 0; prompt.size() < 12000; ++i) prompt += "Rule " + std::to_string(i) + ": \"cloze\" \u2014 caf\u00e9\t\n";
    std::string broken = prompt;
    broken[100] = '\xff';  // not UTF-8: replaced, as the line form replaces it
    const std::string image(200000, 'A');
    for (const std::string& text : {prompt, broken}) {
        Json body = Json::object();
        body["model"] = "m";
        body["temperature"] = 0.2;
        body["messages"] = Json::array({{{"role", "system"}, {"content", text}},
                                        {{"role", "user"}, {"content", Json::array({"short 😀", image})}}});
        body["empty"] = Json::object();
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(dump_request(body, false), dump_line(body)) << round;
            EXPECT_EQ(dump_request(body, true), body.dump(-1, ' ', true, Json::error_handler_t::replace)) << round;
        }
    }
}

TEST(JsonForms, SmallFileFormSeparatorsAndEscapes) {
    Json j = Json::object();
    j["tags"] = Json::array({"caf\u00e9", "\U0001F600"});
    j["n"] = 3;
    j["x"] = 0.1;
    j["e"] = Json::object();
    j["l"] = Json::array();
    EXPECT_EQ(dump_small(j), R"({"tags": ["caf\u00e9", "\ud83d\ude00"], "n": 3, "x": 0.1, "e": {}, "l": []})");
}

TEST(JsonForms, ConfigFormIndentsAndEscapes) {
    Json j = Json::object();
    j["deck"] = "\u00c9tudes";
    j["list"] = Json::array({"a", 2});
    j["empty_list"] = Json::array();
    j["empty_obj"] = Json::object();
    j["nested"] = {{"k", false}};
    EXPECT_EQ(dump_config(j),
              "{\n  \"deck\": \"\\u00c9tudes\",\n  \"list\": [\n    \"a\",\n    2\n  ],\n  \"empty_list\": [],\n"
              "  \"empty_obj\": {},\n  \"nested\": {\n    \"k\": false\n  }\n}");
}

TEST(JsonForms, NumbersReadBackToTheSameValue) {
    for (double d : {0.1, 1.0 / 3.0, 1e-7, 123456789.125, 0.30000000000000004, 1e300}) {
        Json back = Json::parse(dump_small(Json(d)));
        EXPECT_EQ(back.get<double>(), d) << dump_small(Json(d));
    }
    EXPECT_EQ(dump_small(Json(42)), "42");
    EXPECT_EQ(dump_line(Json(-7)), "-7");
}

TEST(JsonForms, ParseErrorsCarryAKindAndName) {
    // Bad syntax, and numbers too large for a double (the parser's own out-of-range error).
    for (const char* text : {"{nope", "{\"x\": 3333333e333333}", "[1e400]", "-1e99999"}) {
        try {
            parse_json(text, "prefs.json");
            FAIL() << text;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), "JSONDecodeError") << text;
            EXPECT_NE(std::string(e.what()).find("prefs.json"), std::string::npos) << text;
        }
    }
}

TEST(Unicode, FullLowerCasing) {
    EXPECT_EQ(uni::lower("ABC"), "abc");
    EXPECT_EQ(uni::lower("\u0130"), "i\u0307");  // İ -> i + combining dot above
    EXPECT_EQ(uni::lower("\u00c9COLE"), "\u00e9cole");
    EXPECT_EQ(uni::lower("\u03a3\u039f\u03a6"), "\u03c3\u03bf\u03c6");
}

TEST(Unicode, WhiteSpaceTrimAndSplit) {
    EXPECT_EQ(uni::trim("\u00a0\u2003 x y\u3000\n"), "x y");
    EXPECT_EQ(uni::split_ws("a\u2028b\u0085c  d\u00a0"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(uni::is_blank("\u2009\t"));
    EXPECT_FALSE(uni::is_blank("\u200b"));  // zero-width space is not white space
}

TEST(Unicode, LetterAndNumericClasses) {
    EXPECT_TRUE(uni::is_alnum(U'\u00bd'));   // ½
    EXPECT_TRUE(uni::is_alnum(U'\u00b2'));   // ²
    EXPECT_TRUE(uni::is_alnum(U'\u2460'));   // ①
    EXPECT_TRUE(uni::is_alnum(U'\u00e9'));
    EXPECT_FALSE(uni::is_alnum(U'_'));
    EXPECT_FALSE(uni::is_alnum(U'-'));
    EXPECT_TRUE(uni::is_decimal(U'\u0663'));  // Arabic-Indic three
    EXPECT_FALSE(uni::is_decimal(U'\u00b2'));
    EXPECT_EQ(uni::length("a\u00e9\U0001F600"), 3u);
    EXPECT_EQ(uni::prefix("\u00e9t\u00e9", 2), "\u00e9t");
}

TEST(Crypto, DigestsAndBase64) {
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
        EXPECT_EQ(base64_decode(base64_encode(s)), s);
    }
    EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
    EXPECT_THROW(base64_decode("abc"), Error);
    EXPECT_THROW(base64_decode("a*c="), Error);
}

TEST(DateTime, IsoWritesFractionOnlyWhenNeeded) {
    LocalDateTime t{2025, 3, 14, 9, 26, 53, 0};
    EXPECT_EQ(t.iso(), "2025-03-14T09:26:53");
    t.microsecond = 589793;
    EXPECT_EQ(t.iso(), "2025-03-14T09:26:53.589793");
    t.microsecond = 5;
    EXPECT_EQ(t.iso(), "2025-03-14T09:26:53.000005");
    EXPECT_EQ(t.date(), "2025-03-14");
    EXPECT_EQ(t.minute_text(), "2025-03-14 09:26");
    EXPECT_EQ(t.format("%Y%m%d-%H%M%S"), "20250314-092653");
}

TEST(DateTime, ParsesWriterFormAndTolerantForms) {
    struct Case {
        const char* text;
        std::optional<LocalDateTime> want;
    } cases[] = {
        {"2025-03-14T09:26:53", LocalDateTime{2025, 3, 14, 9, 26, 53, 0}},
        {"2025-03-14T09:26:53.000005", LocalDateTime{2025, 3, 14, 9, 26, 53, 5}},
        {"2025-03-14 09:26:53.5", LocalDateTime{2025, 3, 14, 9, 26, 53, 500000}},
        {"2025-03-14T09:26", LocalDateTime{2025, 3, 14, 9, 26, 0, 0}},
        {"2025-03-14T09:26:53Z", LocalDateTime{2025, 3, 14, 9, 26, 53, 0}},
        {"2025-03-14T09:26:53+02:00", LocalDateTime{2025, 3, 14, 9, 26, 53, 0}},
        {"2025-03-14", LocalDateTime{2025, 3, 14, 0, 0, 0, 0}},
        {"2024-02-29T00:00:00", LocalDateTime{2024, 2, 29, 0, 0, 0, 0}},
        {"2025-02-29T00:00:00", std::nullopt},
        {"2025-03-14T24:00:00", std::nullopt},
        {"2025-03-14T09:26:53.", std::nullopt},
        {"yesterday", std::nullopt},
        {"2025-03-14T09:26:53 junk", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LocalDateTime::parse(c.text), c.want) << c.text;
    auto now = LocalDateTime::now();
    EXPECT_EQ(LocalDateTime::parse(now.iso()), now);
}

class FileWrites : public ::testing::Test {
protected:
    void SetUp() override { dir = make_private_temp_dir("vorn-fs-"); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(FileWrites, PrivateTempDirIsOwnerOnly) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileWrites, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    auto p = dir / "sub" / "prefs.json";
    write_file_atomic(p, "old");
    write_file_atomic(p, "new contents");
    EXPECT_EQ(read_file(p), "new contents");
    EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(FileWrites, AppendStartsANewLineAfterATornRecord) {
    auto p = dir / "cards.jsonl";
    append_line(p, "{\"a\":1}");
    {
        std::ofstream f(p, std::ios::app);
        f << "{\"torn";
    }
    append_line(p, "{\"b\":2}");
    EXPECT_EQ(read_file(p), "{\"a\":1}\n{\"torn\n{\"b\":2}\n");
}

TEST_F(FileWrites, ConcurrentAppendsNeverInterleave) {
    auto p = dir / "cards.jsonl";
    const std::string a(5000, 'a'), b(5000, 'b');
    std::thread t1([&] { for (int i = 0; i < 200; ++i) append_line(p, a); });
    std::thread t2([&] { for (int i = 0; i < 200; ++i) append_line(p, b); });
    t1.join();
    t2.join();
    std::ifstream in(p);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        EXPECT_TRUE(line == a || line == b);
        ++count;
    }
    EXPECT_EQ(count, 400);
}

TEST_F(FileWrites, MissingFileErrorNamesThePath) {
    try {
        read_file(dir / "absent.json");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "FileNotFoundError");
        EXPECT_NE(std::string(e.what()).find("absent.json"), std::string::npos);
    }
}
