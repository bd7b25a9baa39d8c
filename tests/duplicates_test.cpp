// Duplicate warnings: the texts' common form, near-duplicates on a labelled set of card pairs
// (precision and recall measured and printed), and lookups in the index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <sqlite3.h>

#include "support/temp_home.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/duplicates.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/tags/tagtree.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

struct Pair {
    std::string a, b, why;
    bool duplicate;
};

std::vector<Pair> labelled_pairs() {
    const Json j = read_json_file(fs::path(VORN_DATA_DIR) / ".." / ".." / "tests" / "fixtures" / "duplicate_pairs.json");
    std::vector<Pair> out;
    for (const auto& p : j.at("pairs"))
        out.push_back({p.at("a").get<std::string>(), p.at("b").get<std::string>(), p.at("why").get<std::string>(),
                       p.at("duplicate").get<bool>()});
    return out;
}

struct Score {
    double precision, recall;
};

Score score_at(const std::vector<Pair>& pairs, double threshold) {
    int tp = 0, fp = 0, fn = 0;
    for (const auto& p : pairs) {
        const bool said = duplicate_similarity(p.a, p.b) >= threshold;
        tp += said && p.duplicate;
        fp += said && !p.duplicate;
        fn += !said && p.duplicate;
    }
    return {tp + fp ? static_cast<double>(tp) / (tp + fp) : 1.0, tp + fn ? static_cast<double>(tp) / (tp + fn) : 1.0};
}

}  // namespace

TEST(Duplicates, TheCommonFormOfATextIsAnkisFirstFieldRuleAndMore) {
    struct Case {
        const char* html;
        const char* key;
    };
    const Case cases[] = {
        {"The {{c1::mitral}} valve has <b>two</b> cusps.", "the mitral valve has two cusps"},
        {"{{c12::Paris::city}} is  the\ncapital", "paris is the capital"},
        {"Which artery supplies the SA&nbsp;node&#63;", "which artery supplies the sa node"},
        {"&lt;b&gt; is &#x27;bold&#39;", "b is bold"},
        {"1. Loop diuretics", "loop diuretics"},
        {"(b) Thiazides", "thiazides"},
        {"iv) Spironolactone", "spironolactone"},
        {"2025 was a year", "2025 was a year"},
        {"<img src=\"vorn-1.png\"><div class=\"source\">Netter · p. 12</div>", "netter p 12"},
        {"ÉTUDE Straße", "étude straße"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(duplicate_key(c.html), c.key) << c.html;
}

TEST(Duplicates, NearDuplicatesOnTheLabelledSet) {
    const auto pairs = labelled_pairs();
    ASSERT_GE(pairs.size(), 40u);
    std::printf("duplicate pairs: %zu (%zu labelled duplicate)\n  threshold  precision  recall\n", pairs.size(),
                static_cast<size_t>(std::count_if(pairs.begin(), pairs.end(), [](const Pair& p) { return p.duplicate; })));
    for (int t = 50; t <= 95; t += 5) {
        const Score s = score_at(pairs, t / 100.0);
        std::printf("  %s%.2f      %.3f      %.3f\n", t == static_cast<int>(NEAR_DUPLICATE_THRESHOLD * 100 + 0.5) ? "*" : " ",
                    t / 100.0, s.precision, s.recall);
    }
    const Score chosen = score_at(pairs, NEAR_DUPLICATE_THRESHOLD);
    std::printf("at the chosen threshold %.2f: precision %.3f, recall %.3f\n", NEAR_DUPLICATE_THRESHOLD, chosen.precision,
                chosen.recall);
    for (const auto& p : pairs) {
        const double s = duplicate_similarity(p.a, p.b);
        if ((s >= NEAR_DUPLICATE_THRESHOLD) != p.duplicate)
            std::printf("  %s (%.2f, %s): %s | %s\n", p.duplicate ? "missed" : "false alarm", s, p.why.c_str(), p.a.c_str(),
                        p.b.c_str());
    }
    EXPECT_GE(chosen.precision, 0.95);
    EXPECT_GE(chosen.recall, 0.85);
    // The similarity is symmetric.
    for (const auto& p : pairs) EXPECT_DOUBLE_EQ(duplicate_similarity(p.a, p.b), duplicate_similarity(p.b, p.a)) << p.a;
}

TEST(Duplicates, TheIndexFindsWhatTheSimilaritySays) {
    const auto pairs = labelled_pairs();
    DuplicateIndex index;
    for (size_t i = 0; i < pairs.size(); ++i)
        index.add(pairs[i].a, {DuplicateOrigin::Kind::session, "2025-03-" + std::to_string(10 + i % 20), pairs[i].a});
    for (const auto& p : pairs) {
        auto found = index.find(p.b);
        double best = 0;
        for (const auto& q : pairs) best = std::max(best, duplicate_similarity(q.a, p.b));
        if (best >= NEAR_DUPLICATE_THRESHOLD) {
            ASSERT_TRUE(found) << p.b;
            EXPECT_DOUBLE_EQ(found->similarity, best) << p.b;
            EXPECT_GE(duplicate_similarity(found->origin.text, p.b), NEAR_DUPLICATE_THRESHOLD);
        } else {
            EXPECT_FALSE(found) << p.b << " found " << found->origin.text;
        }
    }

    DuplicateIndex mixed;
    mixed.add("The {{c1::mitral}} valve has two cusps.", {DuplicateOrigin::Kind::collection, "", "The mitral valve has two cusps."});
    mixed.add("The LAD supplies the anterior wall.", {DuplicateOrigin::Kind::session, "2025-03-14", "The LAD supplies the anterior wall."});
    auto exact = mixed.find("the MITRAL valve has two cusps");
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->exact);
    EXPECT_EQ(duplicate_label(*exact), "Already in your collection");
    auto near = mixed.find("The anterior wall is supplied by the LAD.");
    ASSERT_TRUE(near);
    EXPECT_FALSE(near->exact);
    EXPECT_EQ(duplicate_label(*near), "Already filed on 2025-03-14");
    EXPECT_FALSE(mixed.find("The mitral valve has three cusps."));
    EXPECT_FALSE(mixed.find(""));
    EXPECT_FALSE(mixed.find("<br>"));
}

TEST(Duplicates, TheLastThirtyDaysAndTheCollectionNotes) {
    test::TempHome home("vorn-duplicates-test-");
    auto file = [](const std::string& day, const std::string& id, const std::string& text, bool accepted = true) {
        Card c;
        c.id = id;
        c.text = text;
        c.accepted = accepted;
        Session(day).add(c);
    };
    file("2025-03-14", "a1", "The {{c1::LAD}} supplies the anterior wall.");
    file("2025-02-13", "a2", "The {{c1::RCA}} supplies the SA node.");            // 29 days before: in
    file("2025-02-12", "a3", "The {{c1::circumflex}} supplies the lateral wall.");  // 30 days before: out
    file("2025-03-14", "a4", "Deleted cards do not count.", false);

    // The collection's notes, read from a collection file the way the tag import reads them.
    const fs::path col = home.dir() / "collection.anki2";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(col.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "create table notes (id integer primary key, flds text not null);"
                               "insert into notes (flds) values ('The <b>mitral</b> valve has two cusps.' || char(31) || 'back'),"
                               " ('Which nerve innervates the deltoid?' || char(31) || 'Axillary');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    save_collection_notes(tagtree::first_fields_from_collection(col));
    EXPECT_EQ(load_collection_notes(),
              (std::vector<std::string>{"The mitral valve has two cusps.", "Which nerve innervates the deltoid?"}));

    const DuplicateSources index = duplicate_sources("2025-03-14");
    EXPECT_EQ(index.recent.size(), 2u);
    EXPECT_EQ(index.collection->size(), 2u);
    EXPECT_EQ(duplicate_sources("2025-03-14").collection, index.collection) << "kept while the file is the same";
    struct Case {
        const char* text;
        const char* label;
        const char* shown;
    };
    const Case cases[] = {
        {"The anterior wall is supplied by the {{c1::LAD}}.", "Already filed on 2025-03-14", "The LAD supplies the anterior wall."},
        {"The RCA supplies the SA node.", "Already filed on 2025-02-13", "The RCA supplies the SA node."},
        {"The {{c2::mitral}} valve has two cusps", "Already in your collection", "The mitral valve has two cusps."},
        {"Which nerve innervates the deltoid muscle?", "Already in your collection", "Which nerve innervates the deltoid?"},
        {"The circumflex supplies the lateral wall.", "", ""},
        {"Deleted cards do not count.", "", ""},
    };
    for (const Case& c : cases) {
        auto found = index.find(c.text);
        if (!*c.label) {
            EXPECT_FALSE(found) << c.text;
            continue;
        }
        ASSERT_TRUE(found) << c.text;
        EXPECT_EQ(duplicate_label(*found), c.label) << c.text;
        EXPECT_EQ(found->origin.text, c.shown) << c.text;
    }

    // A damaged notes file is told and read as none; the sessions still count.
    write_file_atomic(COLLECTION_NOTES_PATH(), "{not json");
    EXPECT_TRUE(load_collection_notes().empty());
    const DuplicateSources after = duplicate_sources("2025-03-14");
    EXPECT_EQ(after.collection->size(), 0u);
    EXPECT_EQ(after.recent.size(), 2u);
}
