// Tag import from real SQLite collections and ZIP packages the tests build, and tags.json.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <sqlite3.h>
#include <zip.h>
#include <zstd.h>

#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/tags/tagtree.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::tagtree;
using Tags = std::vector<std::string>;

namespace {

struct Sql {
    // Registers a case-insensitive "unicase", as Anki does on every connection.
    explicit Sql(const fs::path& p) {
        EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    sqlite3_create_collation(db, "unicase", SQLITE_UTF8, nullptr,
                             [](void*, int n1, const void* a, int n2, const void* b) {
                                 std::string x(static_cast<const char*>(a), n1), y(static_cast<const char*>(b), n2);
                                 for (auto* str : {&x, &y})
                                     for (auto& ch : *str) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                                 return x.compare(y);
                             });
    }
    ~Sql() { sqlite3_close(db); }
    void run(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << sql;
    }
    sqlite3* db = nullptr;
};

// A current collection: decks and tags tables (deck levels separated by U+001F), declared with
// Anki's "unicase" collation so that a reader without it could not even prepare statements.
void make_current_collection(const fs::path& p, const Tags& tags) {
    Sql s(p);
    s.run("create table decks (id integer primary key, name text not null collate unicase)");
    s.run("create table tags (tag text not null primary key collate unicase, usn integer, collapsed integer) without rowid");
    s.run("create table notes (id integer primary key, tags text)");
    s.run("create index ix_decks on decks (name collate unicase)");
    s.run("insert into decks (name) values ('Default'), (''), ('Default\x1fSub'), ('Med\x1f" "Cardio\x1fValves'), ('Anatomy')");
    for (const auto& t : tags) s.run("insert into tags (tag) values ('" + t + "')");
    s.run("insert into notes (tags) values (' ignored ')");
    s.run("analyze");  // Anki's files carry planner statistics
}

void make_old_collection(const fs::path& p, bool with_empty_tags_table = false) {
    Sql s(p);
    s.run("create table col (id integer primary key, decks text)");
    s.run(R"(insert into col (decks) values ('{"1": {"name": "Default"}, "2": {"name": "Pharm::Antibiotics"}, "3": {"name": "Anatomy"}}'))");
    s.run("create table notes (id integer primary key, tags text)");
    s.run("insert into notes (tags) values (' b::x  a '), (null), (''), ('a\tc\u3000d')");
    if (with_empty_tags_table) s.run("create table tags (tag text)");
}

std::string zstd_without_size(const std::string& data) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    size_t left = ZSTD_compressStream2(c, &ob, &in, ZSTD_e_end);
    EXPECT_EQ(left, 0u);
    ZSTD_freeCCtx(c);
    out.resize(ob.pos);
    EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    return out;
}

void make_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& members) {
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, data] : members) {
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

class TagImport : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_private_temp_dir("vorn-tags-test-");
        setenv("ANKIVORN_HOME", (dir / "app").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        if (const char* h = std::getenv("HOME")) saved_home = h;
        setenv("HOME", (dir / "home").c_str(), 1);
        unsetenv("ANKI_BASE");
    }
    void TearDown() override {
        unsetenv("ANKIVORN_HOME");
        unsetenv("XDG_DATA_HOME");
        unsetenv("ANKI_BASE");
        if (saved_home) setenv("HOME", saved_home->c_str(), 1);
        else unsetenv("HOME");
        fs::remove_all(dir);
    }
    std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.kind() + ": " + e.what();
        }
        return "no error";
    }
    fs::path dir;
    std::optional<std::string> saved_home;
};

}  // namespace

TEST_F(TagImport, CurrentCollectionDecksAndTags) {
    fs::path col = dir / "collection.anki2";
    make_current_collection(col, {"Zeta", "alpha::Beta", "Alpha"});
    EXPECT_EQ(decks_from_collection(col), (Tags{"Anatomy", "Default::Sub", "Med::Cardio::Valves"}));
    // Rows come in the table's own (case-insensitive) order; `save` sorts them later.
    EXPECT_EQ(import_from_collection(col), (Tags{"Alpha", "alpha::Beta", "Zeta"}));
    // The copies are private; Anki's file is untouched (its statistics table is still there).
    Sql s(col);
    s.run("select * from sqlite_stat1");
}

TEST_F(TagImport, OlderCollectionFallsBackToColAndNotes) {
    fs::path col = dir / "old.anki2";
    make_old_collection(col);
    EXPECT_EQ(decks_from_collection(col), (Tags{"Anatomy", "Pharm::Antibiotics"}));
    EXPECT_EQ(import_from_collection(col), (Tags{"a", "b::x", "c", "d"}));
    fs::path col2 = dir / "old2.anki2";
    make_old_collection(col2, true);
    EXPECT_EQ(import_from_collection(col2), (Tags{"a", "b::x", "c", "d"}));
}

TEST_F(TagImport, BrokenInputsFailWithClearErrors) {
    fs::path junk = dir / "junk.anki2";
    std::ofstream(junk) << "this is not a database, not at all, not even close..................................";
    EXPECT_NE(error_of([&] { import_from_collection(junk); }).find("DatabaseError"), std::string::npos);
    EXPECT_NE(error_of([&] { import_from_collection(dir / "missing.anki2"); }).find("missing.anki2"), std::string::npos);
    fs::path bare = dir / "bare.anki2";
    { Sql s(bare); s.run("create table other (x)"); }
    EXPECT_NE(error_of([&] { import_from_collection(bare); }).find("notes"), std::string::npos);
    EXPECT_TRUE(decks_from_collection(bare).empty());
    EXPECT_NE(error_of([&] { import_from_apkg(junk); }).find("BadZipFile"), std::string::npos);
}

TEST_F(TagImport, WriteAheadLogIsCopiedAlong) {
    fs::path col = dir / "collection.anki2";
    make_current_collection(col, {"Before"});
    Sql anki(col);  // Anki keeps the collection open; recent changes sit in the -wal file
    anki.run("pragma journal_mode=wal");
    anki.run("pragma wal_autocheckpoint=0");
    anki.run("insert into tags (tag) values ('InWal')");
    ASSERT_TRUE(fs::exists(dir / "collection.anki2-wal"));
    EXPECT_EQ(import_from_collection(col), (Tags{"Before", "InWal"}));
}

TEST_F(TagImport, PackagesPreferTheCompressedCollection) {
    fs::path a = dir / "a.sqlite", b = dir / "b.sqlite";
    make_current_collection(a, {"FromAnki21b"});
    make_current_collection(b, {"FromAnki21"});
    std::string a_bytes = read_file(a), b_bytes = read_file(b);

    fs::path both = dir / "deck.apkg";
    make_zip(both, {{"collection.anki21", b_bytes}, {"collection.anki21b", zstd_without_size(a_bytes)}, {"media", "{}"}});
    EXPECT_EQ(import_from_apkg(both), Tags{"FromAnki21b"});

    fs::path legacy = dir / "legacy.colpkg";
    make_zip(legacy, {{"collection.anki2", b_bytes}});
    EXPECT_EQ(import_from_apkg(legacy), Tags{"FromAnki21"});

    fs::path none = dir / "none.apkg";
    make_zip(none, {{"media", "{}"}});
    EXPECT_NE(error_of([&] { import_from_apkg(none); }).find("collection.anki2"), std::string::npos);

    fs::path damaged = dir / "damaged.apkg";
    std::string z = zstd_without_size(a_bytes);
    make_zip(damaged, {{"collection.anki21b", z.substr(0, z.size() / 2)}});
    EXPECT_NE(error_of([&] { import_from_apkg(damaged); }).find("ZstdError"), std::string::npos);
}

TEST_F(TagImport, ProfilesNewestFirst) {
    EXPECT_FALSE(default_collection().has_value());
    EXPECT_TRUE(anki_profiles().empty());
    fs::path anki = dir / "data" / "Anki2";
    for (const char* p : {"Old", "New"}) {
        fs::create_directories(anki / p);
        std::ofstream(anki / p / "collection.anki2") << "x";
    }
    fs::create_directories(anki / "addons21");
    fs::last_write_time(anki / "Old" / "collection.anki2", fs::file_time_type::clock::now() - std::chrono::hours(5));
    EXPECT_EQ(default_collection(), anki / "New" / "collection.anki2");
    EXPECT_EQ(anki_profiles(), (std::vector<fs::path>{anki / "New" / "collection.anki2", anki / "Old" / "collection.anki2"}));
}

// Anki installed from Flathub keeps its folder in the sandbox's data folder; ANKI_BASE, Anki's own
// override, is the only folder then.
TEST_F(TagImport, ProfilesOfEveryInstall) {
    fs::path native = dir / "data" / "Anki2", flatpak = dir / "home" / ".var" / "app" / "net.ankiweb.Anki" / "data" / "Anki2";
    fs::path based = dir / "elsewhere";
    auto profile = [](const fs::path& anki, const char* name, std::chrono::hours age) {
        fs::create_directories(anki / name);
        std::ofstream(anki / name / "collection.anki2") << "x";
        fs::last_write_time(anki / name / "collection.anki2", fs::file_time_type::clock::now() - age);
        return anki / name / "collection.anki2";
    };
    EXPECT_EQ(anki_dir(), native);  // none exists: Anki's own place on this system
    fs::path boxed = profile(flatpak, "Flat", std::chrono::hours(1));
    EXPECT_EQ(anki_dir(), flatpak);
    EXPECT_EQ(default_collection(), boxed);
    fs::path old = profile(native, "Native", std::chrono::hours(3));
    EXPECT_EQ(anki_dir(), native);
    EXPECT_EQ(anki_profiles(), (std::vector<fs::path>{boxed, old}));

    setenv("ANKI_BASE", based.c_str(), 1);
    EXPECT_EQ(anki_dirs(), (std::vector<fs::path>{based}));
    EXPECT_TRUE(anki_profiles().empty());
    fs::path own = profile(based, "Based", std::chrono::hours(9));
    EXPECT_EQ(anki_profiles(), (std::vector<fs::path>{own}));
    EXPECT_EQ(default_collection(), own);
}

TEST_F(TagImport, CopiesLiveInPrivateFolders) {
    fs::path col = dir / "collection.anki2";
    make_current_collection(col, {"x"});
    fs::path copy = copy_collection(col);
    struct stat st {};
    ASSERT_EQ(stat(copy.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(copy), read_file(col));
    fs::remove_all(copy.parent_path());
}

TEST_F(TagImport, SaveAndLoadTagsJson) {
    Json empty = load();
    EXPECT_EQ(dump_small(empty), R"({"source": "", "imported_at": "", "tags": [], "decks": []})");

    save({"b", "a", "b", "\u00e9t\u00e9"}, "Anki (User 1)", Tags{"Deck"});
    std::string text = read_file(TAGS_PATH());
    EXPECT_NE(text.find(R"("tags": ["a", "b", "\u00e9t\u00e9"], "decks": ["Deck"]})"), std::string::npos) << text;
    EXPECT_EQ(text.rfind(R"x({"source": "Anki (User 1)", "imported_at": ")x", 0), 0u);

    Json again = save({"b", "B"}, "deck.apkg");  // decks kept from the stored file
    EXPECT_EQ(again["tags"], Json::array({"B", "b"}));
    EXPECT_EQ(again["decks"], Json::array({"Deck"}));
    EXPECT_EQ(load(), again);
    EXPECT_EQ(again["imported_at"].get<std::string>().size(), 19u);

    EXPECT_EQ(save({"x"}, "s", Tags{})["decks"], Json::array());

}

TEST_F(TagImport, DamagedTagsJsonReadsAsEmptyAndIsKeptAsideByTheNextImport) {
    const std::string empty = R"({"source": "", "imported_at": "", "tags": [], "decks": []})";
    for (const std::string damaged : {"{broken", "", "  \n", "[\"Med::Cardio\"]", "null"}) {
        fs::path aside = TAGS_PATH();
        aside += ".bad";
        fs::remove(aside);
        write_file_atomic(TAGS_PATH(), damaged);

        ::testing::internal::CaptureStderr();
        Json loaded = load();
        std::string warning = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(dump_small(loaded), empty) << damaged;
        EXPECT_NE(warning.find(TAGS_PATH().string()), std::string::npos) << damaged << ": " << warning;
        EXPECT_NE(warning.find("read as empty"), std::string::npos) << warning;
        EXPECT_EQ(read_file(TAGS_PATH()), damaged);  // reading never changes the file

        ::testing::internal::CaptureStderr();
        Json saved = save({"y"}, "deck.apkg");
        warning = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(saved["tags"], Json::array({"y"})) << damaged;
        EXPECT_EQ(saved["decks"], Json::array()) << damaged;
        EXPECT_EQ(load(), saved) << damaged;
        ASSERT_TRUE(fs::exists(aside)) << damaged;
        EXPECT_EQ(read_file(aside), damaged);
        EXPECT_NE(warning.find(aside.string()), std::string::npos) << warning;
    }
}
